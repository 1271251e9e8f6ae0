/*
 * Builds the shell script that prints a host's cron tables and reads its output back into entries.
 * The script separates the tables with marker lines that carry a token, and the parser walks the
 * output line by line, switching section at each marker and handing other lines to the section in
 * force. User lines are kept raw as well as parsed, and their switched-off jobs are listed; system
 * lines yield enabled jobs only. A line counts as a job only if its schedule passes the field
 * checks, which is how prose comments are told from commented-out jobs.
 */
#include "remote_tools/cron.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <map>

namespace pallex::remote_tools {

namespace {

// The script and the parser both build their markers from these texts plus the token, so a change
// here reaches both sides.
constexpr std::string_view kProbeOk = "__CRON_PROBE_OK__";
constexpr std::string_view kProbeMissing = "__CRON_PROBE_MISSING__";
constexpr std::string_view kSectionUser = "__CRON_SECTION_USER__";
constexpr std::string_view kSectionSystem = "__CRON_SECTION_SYSTEM__";
constexpr std::string_view kSectionCronD = "__CRON_SECTION_CROND__";
constexpr std::string_view kSectionEnd = "__CRON_SECTION_END__";

// Kept in lower case, because the word read from a line is lowered before the search.
constexpr std::array<std::string_view, 8> kMacros = {"@reboot",  "@yearly", "@annually", "@monthly",
                                                     "@weekly",  "@daily",  "@midnight", "@hourly"};
// Kept in upper case, because a value is raised before the search; "mon" and "Mon" both match
// "MON".
constexpr std::array<std::string_view, 19> kFieldNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL",
                                                          "AUG", "SEP", "OCT", "NOV", "DEC", "SUN", "MON",
                                                          "TUE", "WED", "THU", "FRI", "SAT"};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// NAME, optional blanks or tabs, '='.
bool is_assignment(std::string_view text) {
  // A name cannot start with a digit or "*", so an ordinary schedule is never taken for an
  // assignment. "MAILTO = root" is one: the name ends at the blank, the blank is skipped and "="
  // follows.
  if (text.empty() || !(is_letter(text[0]) || text[0] == '_')) return false;
  std::size_t i = 1;
  while (i < text.size() && (is_letter(text[i]) || is_digit(text[i]) || text[i] == '_')) ++i;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return i < text.size() && text[i] == '=';
}

// Checks one item of a comma list: a value, a range or "*", with an optional step. For "1-5/2" the
// step "2" is checked and cut off, then "1" and "5" are checked as values.
bool is_valid_cron_part(std::string_view part) {
  if (const std::size_t slash = part.find('/'); slash != std::string_view::npos) {
    const std::string_view step = part.substr(slash + 1);
    if (step.empty() || !std::all_of(step.begin(), step.end(), is_digit)) return false;
    part = part.substr(0, slash);
  }
  if (part.empty()) return false;
  if (part == "*") return true;
  // Splits at the first dash only, so "1-5-7" fails on its right side "5-7".
  if (const std::size_t dash = part.find('-'); dash != std::string_view::npos)
    return is_valid_cron_field_value(part.substr(0, dash)) && is_valid_cron_field_value(part.substr(dash + 1));
  return is_valid_cron_field_value(part);
}

// Every item between commas must pass. "1,,3" and "1," fail, since each leaves an empty item.
bool is_valid_cron_field(std::string_view field) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = field.find(',', start);
    // Without a further comma the count is npos, which takes the rest of the field.
    if (!is_valid_cron_part(field.substr(start, comma == std::string_view::npos ? comma : comma - start))) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

std::string_view source_text(CronSource source) {
  switch (source) {
    case CronSource::User: return "user";
    case CronSource::System: return "system";
    case CronSource::CronD: return "cronD";
  }
  // Reached only by a value outside the enumerators.
  return "user";
}

// An absent value becomes null, so the key stays in the object.
template <class T>
core::Json optional_value(const std::optional<T>& value) {
  return value ? core::Json(*value) : core::Json(nullptr);
}

std::string probe_detail(bool available) {
  return available ? "command -v crontab \u2192 found" : "command -v crontab \u2192 not found; cron unavailable";
}

}  // namespace

core::Json CronProbeInfo::to_json() const {
  core::Json j = core::Json::object();
  j["available"] = available;
  j["detail"] = detail;
  return j;
}

core::Json CronEntry::to_json() const {
  core::Json j = core::Json::object();
  j["id"] = id;
  j["source"] = source_text(source);
  j["sourceFile"] = optional_value(source_file);
  j["lineIndex"] = optional_value(line_index);
  j["user"] = optional_value(user);
  j["schedule"] = schedule;
  j["command"] = command;
  j["enabled"] = enabled;
  return j;
}

core::Json CronListResult::to_json() const {
  core::Json j = core::Json::object();
  j["probe"] = probe.to_json();
  core::Json list = core::Json::array();
  for (const auto& entry : entries) list.push_back(entry.to_json());
  j["entries"] = std::move(list);
  j["userRawLines"] = user_raw_lines;
  return j;
}

bool is_valid_cron_field_value(std::string_view text) {
  // An empty text would otherwise pass the digit test below, since all_of holds for an empty
  // range.
  if (text.empty()) return false;
  if (text == "*") return true;
  if (std::all_of(text.begin(), text.end(), is_digit)) return true;
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return std::find(kFieldNames.begin(), kFieldNames.end(), upper) != kFieldNames.end();
}

// Yields nothing for a blank line, a comment, an assignment or a line without a command. Otherwise
// it finds the index of the first command word, checks the words before it as a schedule, and
// takes the word just before the command as the user when that column exists.
std::optional<CronLine> parse_cron_line(std::string_view line, bool with_user_column) {
  std::string_view text = core::trim_ws(line);
  if (text.empty()) return std::nullopt;
  CronLine out;
  // Only one "#" is removed. "#0 5 * * * x" is a disabled job, while "## 0 5 * * * x" is none,
  // because the second "#" fails as a schedule field.
  if (text.front() == '#') {
    text = core::trim_ws(text.substr(1));
    if (text.empty()) return std::nullopt;
    out.enabled = false;
  }
  // Tested after the "#" is gone, so a commented-out assignment is dropped as well.
  if (is_assignment(text)) return std::nullopt;
  const auto tokens = core::split_words(text);
  if (tokens.empty()) return std::nullopt;
  std::size_t command_from = 0;
  if (tokens[0].front() == '@') {
    const std::string macro = core::ascii_lower(tokens[0]);
    if (std::find(kMacros.begin(), kMacros.end(), macro) == kMacros.end()) return std::nullopt;
    // "@daily root /bin/x" has its user at index 1 and its command from 2; without the user column
    // the command starts at 1.
    command_from = with_user_column ? 2 : 1;
    // Keeps the macro as written; only the comparison ignores case.
    out.schedule = std::string(tokens[0]);
  } else {
    command_from = with_user_column ? 6 : 5;
    // Guards the reads of the five fields below. With a user column a line of six words gets past
    // here but is turned away by the later test, as its command would start at index 6.
    if (tokens.size() < 6) return std::nullopt;
    for (std::size_t i = 0; i < 5; ++i)
      if (!is_valid_cron_field(tokens[i])) return std::nullopt;
    out.schedule = core::join_words({tokens.begin(), tokens.begin() + 5});
  }
  // A schedule with nothing to run is not a job, such as "@daily" alone. This also makes the index
  // of the user word valid.
  if (tokens.size() <= command_from) return std::nullopt;
  if (with_user_column) out.user = std::string(tokens[command_from - 1]);
  out.command = core::join_words(tokens, command_from);
  return out;
}

std::optional<CronLine> parse_system_cron_line(std::string_view line) { return parse_cron_line(line, true); }

std::string cron_listing_script(std::string_view token) {
  // A missing crontab exits 0 after its marker, so it is reported as a result and not as a
  // failure. The user's table is printed by the first crontab call; only if that fails does a
  // second one run to capture its message, in the C locale so that the English pattern can match.
  // The -f test also skips the bare pattern left when /etc/cron.d has no match.
  const std::string t(token);
  return "if ! command -v crontab >/dev/null 2>&1; then printf '%s\\n' '" + std::string(kProbeMissing) + t +
         "'; exit 0; fi\n"
         "printf '%s\\n' '" + std::string(kProbeOk) + t + "'\n"
         "printf '%s\\n' '" + std::string(kSectionUser) + t + "'\n"
         // A user without a crontab has an empty section; any other failure to
         // read it fails the listing, so a later save never writes back a
         // crontab that was only unreadable.
         "if crontab -l 2>/dev/null; then :; else\n"
         "  e=$(LC_ALL=C crontab -l 2>&1 >/dev/null)\n"
         "  case \"$e\" in \"no crontab for \"*) ;; *) printf 'crontab -l failed: %s\\n' \"$e\" >&2; exit 3;; esac\n"
         "fi\n"
         "printf '%s\\n' '" + std::string(kSectionSystem) + t + "'\n"
         "cat /etc/crontab 2>/dev/null\n"
         "for f in /etc/cron.d/*; do\n"
         "  [ -f \"$f\" ] || continue\n"
         "  printf '%s\\n' \"" + std::string(kSectionCronD) + t + ":$f\"\n"
         "  cat \"$f\" 2>/dev/null\n"
         "done\n"
         "printf '%s\\n' '" + std::string(kSectionEnd) + t + "'\n";
}

CronListResult parse_cron_listing(std::string_view output, std::string_view token) {
  enum class Section { None, User, System, CronD };
  const std::string ok = std::string(kProbeOk) + std::string(token);
  const std::string missing = std::string(kProbeMissing) + std::string(token);
  const std::string user = std::string(kSectionUser) + std::string(token);
  const std::string system = std::string(kSectionSystem) + std::string(token);
  // Unlike the others, this marker is followed by a path, so it is searched for inside the line
  // and not at its end.
  const std::string crond = std::string(kSectionCronD) + std::string(token) + ":";
  const std::string end = std::string(kSectionEnd) + std::string(token);

  CronListResult result;
  Section section = Section::None;
  std::string file;
  std::size_t system_count = 0;
  // A separate count for each file; a file seen for the first time starts at 0.
  std::map<std::string, std::size_t> crond_counts;

  auto take_line = [&](std::string_view line) {
    switch (section) {
      case Section::None: return;
      case Section::User: {
        // Taken before the line is added, so it is the zero-based position in user_raw_lines.
        // Blank lines and comments count too: a job on the fourth line gets the id "user:3".
        const std::size_t index = result.user_raw_lines.size();
        result.user_raw_lines.emplace_back(line);
        if (auto job = parse_cron_line(line, false))
          result.entries.push_back({"user:" + std::to_string(index), CronSource::User, std::nullopt, index,
                                    std::nullopt, std::move(job->schedule), std::move(job->command), job->enabled});
        return;
      }
      // The system's files are read-only here and list only what cron runs: a
      // commented line there is a comment (Debian's /etc/crontab explains its
      // columns with "# *  *  *  *  * user-name command to be executed").
      case Section::System:
        // The number in the id counts listed jobs, not lines, and rises only when an entry is
        // added. Lines passed over leave no gap.
        if (auto job = parse_system_cron_line(line); job && job->enabled)
          result.entries.push_back({"system:" + std::to_string(system_count++), CronSource::System, std::nullopt,
                                    std::nullopt, std::move(job->user), std::move(job->schedule),
                                    std::move(job->command), job->enabled});
        return;
      case Section::CronD:
        if (auto job = parse_system_cron_line(line); job && job->enabled)
          result.entries.push_back({"cronD:" + file + ":" + std::to_string(crond_counts[file]++), CronSource::CronD,
                                    file, std::nullopt, std::move(job->user), std::move(job->schedule),
                                    std::move(job->command), job->enabled});
        return;
    }
  };

  // Each line is searched for a marker at its end, then for the cron.d marker. Text before a
  // marker goes to the old section, and only then does the section change.
  for (std::string_view raw : core::output_lines(output)) {
    // Every trailing carriage return goes; nothing else of the line changes.
    while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // A file without a final line feed leaves the next marker at the end of
    // its last line: the token makes that marker unmistakable, so the text
    // before it is still that file's line.
    const std::string_view text = core::trim_ws(raw);
    std::string_view marker;
    std::size_t at = std::string_view::npos;
    for (const std::string* m : {&ok, &missing, &user, &system, &end}) {
      if (text.size() >= m->size() && text.substr(text.size() - m->size()) == *m) {
        marker = *m;
        at = text.size() - m->size();
        break;
      }
    }
    // Runs only when no end marker matched. The assignment sits inside the condition because the
    // position is needed below to split the line and to cut out the path.
    if (marker.empty() && (at = text.find(crond)) != std::string_view::npos) marker = crond;
    if (marker.empty()) {
      take_line(raw);
      continue;
    }
    // The position counts from the trimmed text, so the blanks trimmed from the front are added
    // back. For "  0 5 * * * x" followed by a marker that is 2 + 11, and 13 characters go to the
    // old section, indentation included.
    if (at > 0) take_line(raw.substr(0, static_cast<std::size_t>(text.data() - raw.data()) + at));
    if (marker == crond) {
      section = Section::CronD;
      file = std::string(text.substr(at + crond.size()));
    } else if (marker == ok) {
      result.probe.available = true;
    } else if (marker == missing) {
      result.probe.available = false;
    } else if (marker == user) {
      section = Section::User;
    } else if (marker == system) {
      section = Section::System;
    } else {
      // The end marker: whatever follows it is ignored, as is any text before the first section.
      section = Section::None;
    }
  }
  // Without either probe marker, available keeps its default of false, and the detail says so.
  result.probe.detail = probe_detail(result.probe.available);
  return result;
}

}  // namespace pallex::remote_tools
