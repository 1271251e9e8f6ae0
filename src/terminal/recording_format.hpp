#pragma once
// The text a recording writes per chunk in each of its formats, from given
// clock readings so that every byte can be checked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pallex::terminal {

enum class TerminalBackendKind { Pty, Ssh, Serial };
enum class RecordingFormat { Plain, Timestamped, Cast };

std::string_view backend_kind_text(TerminalBackendKind kind);  // "pty", "ssh", "serial"
std::optional<TerminalBackendKind> parse_backend_kind(std::string_view text);
std::string_view recording_format_text(RecordingFormat format);  // "plain", "timestamped", "cast"
std::optional<RecordingFormat> parse_recording_format(std::string_view text);

// "HH:MM:SS.mmm", the UTC time of day of a wall-clock reading in ms since the epoch.
std::string utc_time_of_day(std::uint64_t unix_ms);

// "[HH:MM:SS.mmm] " + text, then " [seq=<seq>]\n" when the text is not empty.
void append_timestamped_chunk(std::string& out, std::uint64_t unix_ms, std::uint64_t seq, std::string_view text);

// The cast header line: {"env":{...},"height":..,"timestamp":..,"version":2,"width":..}\n with
// env names in byte order (the last value of a repeated name wins), 80x24 when no size is given.
void append_cast_header(std::string& out, const std::vector<std::pair<std::string, std::string>>& env,
                        std::optional<std::uint16_t> cols, std::optional<std::uint16_t> rows, std::uint64_t unix_seconds);

// One cast event line: [seconds, "o", text]\n.
void append_cast_event(std::string& out, std::uint64_t elapsed_ms, std::string_view text);

}  // namespace pallex::terminal
