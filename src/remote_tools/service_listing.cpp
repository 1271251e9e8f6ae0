/*
 * Holds the text side of service handling: the scripts that probe and list, the parsers for their
 * output, and the builder of the action command. Nothing here runs a command. The probe's answer
 * selects a backend, and that choice decides which parser and which command form apply. Both
 * parsers yield the same row type, with states reduced to a small set of words and "unknown" for
 * what cannot be told.
 */
#include "remote_tools/services.hpp"

#include "remote_tools/limits.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

namespace pallex::remote_tools {

// is-system-running exits non-zero for states such as degraded, and `|| true` turns that, or a
// missing systemctl, into status 0. The printed word carries the answer.
const std::string_view kInitProbeCommand =
    "command -v systemctl >/dev/null 2>&1 && systemctl --no-pager is-system-running 2>&1 || true";

// Prints two line forms, both read by parse_sysv_services: the bracketed lines of service, then
// tab-separated lines for the executable init scripts. The bracketed ones must come first, since
// they carry the real state and suppress the later duplicates. If /etc/init.d is empty or missing,
// the unexpanded pattern fails the -x test and is skipped.
const std::string_view kSysvListScript =
    "if command -v service >/dev/null 2>&1; then service --status-all 2>&1; fi\n"
    "for f in /etc/init.d/*; do\n"
    "  [ -x \"$f\" ] || continue\n"
    "  printf 'unknown\\t%s\\t\\n' \"$(basename \"$f\")\"\n"
    "done\n";

namespace {

// The glyphs systemctl may put before a unit to show its state.
constexpr std::array<std::string_view, 13> kStatusGlyphs = {
    "\u25CF", "\u25CB", "\u25EF", "\u25A0", "\u25A1", "\u2605", "\u2606", "\u2713", "\u2717", "\u00D7", "\u2715", "!", "?"};

// Words that stand in the job column between SUB and the description.
constexpr std::array<std::string_view, 10> kJobWords = {"-",           "start",       "stop",       "restart",
                                                        "reload",      "reload-or-restart", "try-restart",
                                                        "try-reload",  "verify-active", "isolate"};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Takes the ACTIVE column, not SUB. Passing states such as "activating" end up as "unknown".
std::string unit_state(std::string_view active) {
  if (active == "active") return "running";
  if (active == "failed") return "failed";
  if (active == "inactive" || active == "dead") return "stopped";
  return "unknown";
}

std::string enablement(std::string_view word) {
  if (word == "enabled" || word == "disabled" || word == "static" || word == "masked") return std::string(word);
  return "unknown";
}

// Maps unit name to enablement from the first two columns; further columns are ignored, and a
// repeated name keeps its last value. "ssh.service enabled enabled" gives ssh.service the value
// enabled.
std::map<std::string, std::string, std::less<>> enablement_table(std::string_view unit_files) {
  std::map<std::string, std::string, std::less<>> table;
  for (std::string_view line : core::output_lines(unit_files)) {
    const auto words = core::split_words(line);
    if (words.size() < 2 || words[0] == "UNIT") continue;
    table[std::string(words[0])] = enablement(words[1]);
  }
  return table;
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Without the unsigned cast, bytes of UTF-8 text from 0x80 up would be negative where char is
    // signed and would count as control characters.
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

core::Json ProbeInfo::to_json() const {
  core::Json j = core::Json::object();
  j["backend"] = backend == InitBackend::Systemd ? "systemd" : "sysv";
  j["probe"] = probe;
  return j;
}

core::Json ServiceEntry::to_json() const {
  core::Json j = core::Json::object();
  j["name"] = name;
  j["description"] = description;
  j["state"] = state;
  j["kind"] = kind;
  j["enabled"] = enabled;
  return j;
}

std::string_view service_action_verb(ServiceAction action) {
  switch (action) {
    case ServiceAction::Start: return "start";
    case ServiceAction::Stop: return "stop";
    case ServiceAction::Restart: return "restart";
  }
  return "restart";
}

ProbeInfo probe_info_from_answer(std::string_view answer) {
  const std::string text = core::trimmed(answer);
  // Degraded means systemd is up with some failed units, so it can still be used. The whole
  // trimmed answer must match; other text, or none, selects sysv.
  if (text == "running" || text == "degraded")
    return {InitBackend::Systemd, "systemctl is-system-running \u2192 running"};
  return {InitBackend::Sysv, "systemctl absent or not running (" + text + "); using service / /etc/init.d"};
}

std::vector<ServiceEntry> parse_systemd_services(std::string_view units, std::string_view unit_files) {
  const auto table = enablement_table(unit_files);
  std::vector<ServiceEntry> rows;
  for (std::string_view line : core::output_lines(units)) {
    auto words = core::split_words(line);
    if (words.size() < 4) continue;
    // Dropping the glyph puts the unit name back at index 0. "● nginx.service loaded failed failed
    // Web server" then has "failed" at index 2 and its description from index 4. The count is
    // checked again because the glyph was one of the words counted.
    if (one_of(words[0], kStatusGlyphs)) {
      words.erase(words.begin());
      if (words.size() < 4) continue;
    }
    if (words[0] == "UNIT") continue;
    // A job word is skipped only if something follows it: "a.service loaded inactive dead start My
    // app" is described as "My app", while a fifth and last word "restart" stays as the
    // description.
    const std::size_t description_from = words.size() >= 6 && one_of(words[4], kJobWords) ? 5 : 4;
    ServiceEntry row;
    row.name = std::string(words[0]);
    row.description = core::join_words(words, description_from);
    row.state = unit_state(words[2]);
    row.kind = "systemd";
    const auto found = table.find(row.name);
    row.enabled = found == table.end() ? "unknown" : found->second;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<ServiceEntry> parse_sysv_services(std::string_view output) {
  std::vector<ServiceEntry> rows;
  std::set<std::string, std::less<>> listed;
  for (std::string_view raw : core::output_lines(output)) {
    const std::string_view line = core::trim_ws(raw);
    if (line.empty()) continue;
    const std::size_t close = line.find(']');
    if (line.front() == '[' && close != std::string_view::npos) {
      // For "[ + ]  ssh" the bracket closes at index 4, so the three characters between the
      // brackets trim to "+", and the name is ssh with state running.
      const std::string_view status = core::trim_ws(line.substr(1, close - 1));
      const std::string_view name = core::trim_ws(line.substr(close + 1));
      if (name.empty()) continue;
      const char* state = status == "+" ? "running" : status == "-" ? "stopped" : "unknown";
      // Only bracketed names are remembered, so a later "unknown<tab>ssh" line adds no second row
      // for ssh.
      listed.emplace(name);
      rows.push_back({std::string(name), "", state, "sysv", "unknown"});
      continue;
    }
    std::string_view fields[3];
    std::string_view rest = line;
    for (int i = 0; i < 3; ++i) {
      // The third field takes the whole rest, further tabs included. A line that ends early leaves
      // its remaining fields empty, so one without a tab has no name and is dropped below.
      const std::size_t tab = i < 2 ? rest.find('\t') : std::string_view::npos;
      fields[i] = core::trim_ws(rest.substr(0, tab));
      if (tab == std::string_view::npos) break;
      rest = rest.substr(tab + 1);
    }
    if (fields[1].empty() || listed.count(fields[1])) continue;
    rows.push_back({std::string(fields[1]), std::string(fields[2]), std::string(fields[0]), "sysv", "unknown"});
  }
  return rows;
}

// The first rule broken gives the reason. A slash is refused because the name is appended to
// /etc/init.d/ and could lead out of that folder. The length is counted in bytes, and a name of
// exactly the maximum passes.
core::Result<void> check_service_name(std::string_view name, ServiceAction action) {
  std::string reason;
  if (name.empty())
    reason = "it is empty";
  else if (name.front() == '-')
    reason = "it begins with '-'";
  else if (name.find('/') != std::string_view::npos)
    reason = "it holds '/'";
  else if (has_control_character(name))
    reason = "it holds a control character";
  else if (name.size() > kServiceNameMaxBytes)
    reason = "it is longer than " + std::to_string(kServiceNameMaxBytes) + " bytes";
  if (reason.empty()) return {};
  return core::fail("svc." + std::string(service_action_verb(action)) + "_failed: invalid service name: " + reason);
}

std::string service_action_command(InitBackend backend, std::string_view name, ServiceAction action) {
  const std::string verb(service_action_verb(action));
  const std::string word = shell_quote(name);
  if (backend == InitBackend::Systemd) return "systemctl " + verb + " -- " + word + " 2>&1";
  // The service program reads "--" as a service name, so the name follows it
  // directly; the name checks keep it from being read as an option.
  const std::string script = "/etc/init.d/" + word + " " + verb + " 2>&1";
  // The init script runs when service is absent and also when service fails, so the verb may be
  // tried twice; the exit status is that of the last command run. The shell joins /etc/init.d/ and
  // the quoted name into one path.
  return "if command -v service >/dev/null 2>&1; then service " + word + " " + verb + " 2>&1 || " + script +
         "; else " + script + "; fi";
}

}  // namespace pallex::remote_tools
