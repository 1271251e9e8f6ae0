#include "remote_tools/processes.hpp"

#include "core/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace pallex::remote_tools {

// The user column is widened: at its default width ps cuts a longer name to
// seven characters and a '+' ("pallex-+"), which would name no user at all.
const std::string_view kProcessListCommand = "ps -eo pid,user:64,pcpu,pmem,etime,comm,args --no-headers";

namespace {

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (core::starts_with(text, "+")) text.remove_prefix(1);
  const auto value = core::parse_u64(text);
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// A decimal number as a 32-bit float ("0.0", "+1.5", "12"); not finite is no number.
std::optional<float> parse_share(std::string_view text) {
  if (core::starts_with(text, "+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  float value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// A 32-bit float as the JSON number that prints like the float itself (0.1, not 0.10000000149).
core::Json float_number(float value) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::strtod(std::string(buf, r.ptr).c_str(), nullptr);
}

}  // namespace

core::Json ProcessEntry::to_json() const {
  core::Json j = core::Json::object();
  j["pid"] = pid;
  j["user"] = user;
  j["pcpu"] = float_number(pcpu);
  j["pmem"] = float_number(pmem);
  j["etime"] = etime;
  j["comm"] = comm;
  j["args"] = args;
  return j;
}

std::vector<ProcessEntry> parse_process_list(std::string_view ps_output) {
  std::vector<ProcessEntry> rows;
  for (std::string_view line : core::output_lines(ps_output)) {
    line = core::trim_ws(line);
    if (line.empty() || core::starts_with(line, "PID")) continue;
    const auto words = core::split_words(line);
    if (words.size() < 6) continue;
    const auto pid = parse_pid(words[0]);
    const auto pcpu = parse_share(words[2]);
    const auto pmem = parse_share(words[3]);
    if (!pid || !pcpu || !pmem) continue;
    rows.push_back({*pid, std::string(words[1]), *pcpu, *pmem, std::string(words[4]), std::string(words[5]),
                    core::join_words(words, 6)});
  }
  return rows;
}

}  // namespace pallex::remote_tools
