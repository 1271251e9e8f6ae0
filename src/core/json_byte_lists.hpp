#pragma once
// Reading the page's JSON without a JSON value per byte: the page sends binary
// data (pictures, file contents) as lists of byte values, and a list of 32 Mi
// numbers would take half a gigabyte as JSON values. Here every list of at
// least `min_length` integers that are all 0..255 becomes a binary value
// holding exactly those bytes; shorter or mixed lists stay lists.

#include "core/json.hpp"

#include <cstddef>
#include <string_view>

namespace pallex::core {

// Lists shorter than this are left as lists: too small to matter, and readers
// of short numeric lists expect them as such.
inline constexpr std::size_t kJsonByteListMinLength = 1024;

// Parses `text`; a discarded value (is_discarded()) when it is not JSON or
// nests deeper than kJsonMaxDepth, with the reason in `error` when one is given.
Json parse_json_with_byte_lists(std::string_view text, std::string* error = nullptr,
                                std::size_t min_length = kJsonByteListMinLength);

}  // namespace pallex::core
