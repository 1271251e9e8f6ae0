#pragma once
// Small text steps shared by the readers of command output: lines split at
// line feeds with a carriage return before the feed dropped, white-space
// trimming, white-space word splitting and strict decimal numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::core {

// The lines of `text` split at '\n', each without one '\r' before the feed. A
// final line feed does not start another line.
std::vector<std::string_view> output_lines(std::string_view text);

// Without leading and trailing ASCII white space (blank, \t, \n, \v, \f, \r).
std::string_view trim_ws(std::string_view text);
std::string trimmed(std::string_view text);

// The words of `text`, split at runs of ASCII white space.
std::vector<std::string_view> split_words(std::string_view text);
// The words joined with single blanks.
std::string join_words(const std::vector<std::string_view>& words, std::size_t from = 0);

// An unsigned decimal number of ASCII digits only, within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text);
// A signed 32-bit decimal number with an optional leading '+' or '-'.
std::optional<std::int32_t> parse_i32(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);
std::string ascii_lower(std::string_view text);

}  // namespace pallex::core
