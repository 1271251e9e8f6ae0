#pragma once
// The cron jobs of a host: the login user's crontab (its switched-off jobs
// too) and the jobs /etc/crontab and the files of /etc/cron.d run, listed;
// the user's crontab replaced whole.

#include "core/json.hpp"
#include "remote_tools/runner.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::remote_tools {

struct CronProbeInfo {
  bool available = false;
  std::string detail;

  core::Json to_json() const;
};

enum class CronSource { User, System, CronD };

struct CronEntry {
  std::string id;
  CronSource source = CronSource::User;
  std::optional<std::string> source_file;
  std::optional<std::size_t> line_index;
  std::optional<std::string> user;
  std::string schedule;
  std::string command;
  bool enabled = true;

  core::Json to_json() const;
};

struct CronListResult {
  CronProbeInfo probe;
  std::vector<CronEntry> entries;
  // Every line of the user's crontab as it stands (blank lines and comments too).
  std::vector<std::string> user_raw_lines;

  core::Json to_json() const;
};

// One crontab line read as a job: schedule, user (empty without the user
// column), command, and whether it is enabled (not commented out).
struct CronLine {
  std::string schedule;
  std::string user;
  std::string command;
  bool enabled = true;
};

std::optional<CronLine> parse_cron_line(std::string_view line, bool with_user_column);
std::optional<CronLine> parse_system_cron_line(std::string_view line);
bool is_valid_cron_field_value(std::string_view text);

// The listing script. Its section markers end with `token`, a fresh random
// text of every run, so no line of a crontab can pass for a marker.
std::string cron_listing_script(std::string_view token);
// Reads the listing script's output.
CronListResult parse_cron_listing(std::string_view output, std::string_view token);

core::Task<core::Result<CronListResult>> list_cron_jobs(ToolRunner run);

// The install command for `content_bytes` bytes arriving on standard input: it
// installs nothing unless every byte arrived.
std::string crontab_install_command(std::size_t content_bytes);

// Replaces the user's crontab with `content` (a final line feed is added when
// missing; empty content installs an empty crontab).
core::Task<core::Result<void>> save_user_crontab(ToolRunner run, std::string content);

}  // namespace pallex::remote_tools
