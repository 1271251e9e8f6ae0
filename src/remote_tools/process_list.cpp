#include "remote_tools/processes.hpp"

#include "core/text.hpp"
#include "core/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace pallex::remote_tools {

// The user column is widened: at its default width ps cuts a longer name to
// seven characters and a '+' ("pallex-+"), which would name no user at all.
const std::string_view kProcessListCommand = "ps -eo pid,user:64,pcpu,pmem,etime,comm,args --no-headers";

namespace {

// A field that does not read as a number leaves its line out; one that reads
// as a number too large for its type fails the whole listing (no ps prints it).
enum class Field { Number, NotANumber, OutOfRange };

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

Field parse_pid(std::string_view text, std::uint32_t& out) {
  if (core::starts_with(text, "+")) text.remove_prefix(1);
  const auto value = core::parse_u64(text);
  if (!value) return all_digits(text) ? Field::OutOfRange : Field::NotANumber;
  if (*value > UINT32_MAX) return Field::OutOfRange;
  out = static_cast<std::uint32_t>(*value);
  return Field::Number;
}

// A decimal number as a 32-bit float ("0.0", "+1.5", "12"); not finite is no number.
Field parse_share(std::string_view text, float& out) {
  if (core::starts_with(text, "+")) text.remove_prefix(1);
  if (text.empty()) return Field::NotANumber;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ptr != text.data() + text.size()) return Field::NotANumber;
  if (ec == std::errc::result_out_of_range) return Field::OutOfRange;
  if (ec != std::errc() || !std::isfinite(out)) return Field::NotANumber;
  return Field::Number;
}

// Length of the text of a field that an error shows.
constexpr std::size_t kShownFieldBytes = 40;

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

core::Result<std::vector<ProcessEntry>> parse_process_list(std::string_view ps_output) {
  std::vector<ProcessEntry> rows;
  std::size_t line_number = 0, lines = 0;
  for (std::string_view line : core::output_lines(ps_output)) {
    ++line_number;
    line = core::trim_ws(line);
    if (line.empty() || core::starts_with(line, "PID")) continue;
    ++lines;
    const auto words = core::split_words(line);
    if (words.size() < 6) continue;
    ProcessEntry row;
    const Field fields[] = {parse_pid(words[0], row.pid), parse_share(words[2], row.pcpu),
                            parse_share(words[3], row.pmem)};
    static constexpr const char* kNames[] = {"pid", "pcpu", "pmem"};
    static constexpr std::size_t kWords[] = {0, 2, 3};
    bool usable = true;
    for (std::size_t i = 0; i < 3; ++i) {
      if (fields[i] == Field::OutOfRange)
        return core::fail("proc.ps_failed: unreadable output, line " + std::to_string(line_number) + ": " + kNames[i] + " " +
                          core::printable_text(words[kWords[i]], kShownFieldBytes) + " is out of range");
      usable = usable && fields[i] == Field::Number;
    }
    if (!usable) continue;
    row.user = std::string(words[1]);
    row.etime = std::string(words[4]);
    row.comm = std::string(words[5]);
    row.args = core::join_words(words, 6);
    rows.push_back(std::move(row));
  }
  // ps lists itself at least: output with lines of which none is a process is no listing.
  if (rows.empty() && lines > 0)
    return core::fail("proc.ps_failed: unreadable output, none of its " + std::to_string(lines) +
                      " lines reads as a process");
  return rows;
}

}  // namespace pallex::remote_tools
