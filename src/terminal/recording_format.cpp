/*
 * Builds the bytes a recording file holds and maps backend kinds and formats to their names and
 * back. The append functions add to the caller's string without clearing it, so a cast header and
 * its first event can share one buffer. They keep no state: the caller supplies times and sequence
 * numbers and decides when a header is due.
 */
#include "terminal/recording_format.hpp"

#include "terminal/json_text.hpp"
#include "terminal/limits.hpp"

#include <cstdio>
#include <map>

namespace pallex::terminal {

std::string_view backend_kind_text(TerminalBackendKind kind) {
  switch (kind) {
    case TerminalBackendKind::Pty: return "pty";
    case TerminalBackendKind::Ssh: return "ssh";
    case TerminalBackendKind::Serial: return "serial";
  }
  return "pty";
}

// Matches exactly, so "PTY" gives nothing. A new kind must join this list as well as the switch
// above, or its name will not parse.
std::optional<TerminalBackendKind> parse_backend_kind(std::string_view text) {
  for (auto k : {TerminalBackendKind::Pty, TerminalBackendKind::Ssh, TerminalBackendKind::Serial})
    if (backend_kind_text(k) == text) return k;
  return std::nullopt;
}

std::string_view recording_format_text(RecordingFormat format) {
  switch (format) {
    case RecordingFormat::Plain: return "plain";
    case RecordingFormat::Timestamped: return "timestamped";
    case RecordingFormat::Cast: return "cast";
  }
  return "plain";
}

std::optional<RecordingFormat> parse_recording_format(std::string_view text) {
  for (auto f : {RecordingFormat::Plain, RecordingFormat::Timestamped, RecordingFormat::Cast})
    if (recording_format_text(f) == text) return f;
  return std::nullopt;
}

// The day is dropped by the modulo 24. For 3723004 ms, 3723 seconds and 4 ms remain, which gives
// "01:02:03.004".
std::string utc_time_of_day(std::uint64_t unix_ms) {
  const std::uint64_t seconds = unix_ms / 1000;
  char text[16];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u.%03u", static_cast<unsigned>((seconds / 3600) % 24),
                static_cast<unsigned>((seconds / 60) % 60), static_cast<unsigned>(seconds % 60),
                static_cast<unsigned>(unix_ms % 1000));
  return text;
}

// The text goes in unescaped, line breaks included. An empty text leaves only the time mark,
// without a sequence number or line end.
void append_timestamped_chunk(std::string& out, std::uint64_t unix_ms, std::uint64_t seq, std::string_view text) {
  out.push_back('[');
  out.append(utc_time_of_day(unix_ms));
  out.append("] ");
  out.append(text);
  if (!text.empty()) {
    out.append(" [seq=");
    out.append(std::to_string(seq));
    out.append("]\n");
  }
}

// Writes the header as a single line, because readers take the first line of the file as the
// header.
void append_cast_header(std::string& out, const std::vector<std::pair<std::string, std::string>>& env,
                        std::optional<std::uint16_t> cols, std::optional<std::uint16_t> rows, std::uint64_t unix_seconds) {
  // std::map orders std::string keys by their bytes; assignment keeps the last value.
  std::map<std::string, std::string> sorted;
  for (const auto& [name, value] : env) sorted[name] = value;
  out.append("{\"env\":{");
  bool first = true;
  for (const auto& [name, value] : sorted) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, name);
    out.push_back(':');
    append_json_string(out, value);
  }
  out.append("},\"height\":");
  out.append(std::to_string(rows.value_or(kCastDefaultHeight)));
  out.append(",\"timestamp\":");
  out.append(std::to_string(unix_seconds));
  out.append(",\"version\":2,\"width\":");
  out.append(std::to_string(cols.value_or(kCastDefaultWidth)));
  out.append("}\n");
}

void append_cast_event(std::string& out, std::uint64_t elapsed_ms, std::string_view text) {
  out.push_back('[');
  // Cast times are in seconds, so 1500 ms is passed on as 1.5; "o" marks the event as output.
  append_json_double(out, static_cast<double>(elapsed_ms) / 1000.0);
  out.append(",\"o\",");
  append_json_string(out, text);
  out.append("]\n");
}

}  // namespace pallex::terminal
