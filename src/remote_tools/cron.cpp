/*
 * Lists and replaces cron jobs by running shell scripts through the given runner. Listing sends
 * one script and hands its output to the parser; saving first probes for crontab, then sends the
 * new content on standard input. A runner error is passed on as it is, while a nonzero exit
 * becomes a cron error with the exit code.
 */
#include "remote_tools/cron.hpp"

#include "core/ids.hpp"
#include "remote_tools/limits.hpp"
#include "core/text.hpp"

#include <algorithm>

namespace pallex::remote_tools {

namespace {

// Only letters and digits, so it needs no quoting in the script.
std::string new_marker_token() {
  std::string token = core::new_uuid_v4();
  token.erase(std::remove(token.begin(), token.end(), '-'), token.end());
  return token;
}

}  // namespace

core::Task<core::Result<CronListResult>> list_cron_jobs(ToolRunner run) {
  // Script and parser must share this token: with a different one no marker would match and the
  // listing would come out empty.
  const std::string token = new_marker_token();
  auto out_task = run({cron_listing_script(token), kCronListLimitS, std::nullopt});
  auto out = co_await std::move(out_task);
  if (!out) co_return std::move(out).error();
  // A host without crontab does not end here: the script exits 0 for it, and the parser reports it
  // as unavailable.
  if (out->exit_code != 0)
    co_return core::fail("cron.list_failed: exit=" + std::to_string(out->exit_code) +
                         " stderr=" + core::trimmed(out->stderr_text));
  co_return parse_cron_listing(out->stdout_text, token);
}

std::string crontab_install_command(std::size_t content_bytes) {
  // The input goes to a temporary file first, because its size must be known before crontab
  // replaces anything. The arithmetic expansion around wc drops the padding some versions print,
  // and the trap removes the file on every normal exit.
  const std::string n = std::to_string(content_bytes);
  return "t=$(mktemp) || exit 1\n"
         "trap 'rm -f \"$t\"' EXIT\n"
         "cat > \"$t\" || exit 1\n"
         "n=$(($(wc -c < \"$t\")))\n"
         "if [ \"$n\" -ne " + n + " ]; then echo \"received $n of " + n +
         " bytes; crontab left unchanged\" >&2; exit 1; fi\n"
         "crontab - < \"$t\"\n";
}

core::Task<core::Result<void>> save_user_crontab(ToolRunner run, std::string content) {
  auto probe_task = run({"command -v crontab >/dev/null 2>&1", kCronProbeLimitS, std::nullopt});
  auto probe = co_await std::move(probe_task);
  if (!probe) co_return std::move(probe).error();
  if (probe->exit_code != 0)
    co_return core::fail("cron.unavailable: crontab not found on remote (exit=" + std::to_string(probe->exit_code) +
                         ")");
  if (!content.empty() && content.back() != '\n') content += '\n';
  // Counted after the line feed is added and before the content is moved away: "a" becomes two
  // bytes, and the script compares with exactly that number.
  const std::size_t bytes = content.size();
  auto out_task = run({crontab_install_command(bytes), kCronSaveLimitS, std::move(content)});
  auto out = co_await std::move(out_task);
  if (!out) co_return std::move(out).error();
  if (out->exit_code != 0)
    co_return core::fail("cron.save_failed: exit=" + std::to_string(out->exit_code) +
                         " stderr=" + core::trimmed(out->stderr_text));
  co_return core::Result<void>{};
}

}  // namespace pallex::remote_tools
