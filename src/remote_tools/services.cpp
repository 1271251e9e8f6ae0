/*
 * Runs the service tools on a host through the given runner and turns their results into rows or
 * errors. Listing and acting both probe the init system first, and the backend found picks the
 * commands that follow. Nothing is cached between calls, so each one probes anew. A runner failure
 * is passed on as it is, except for the unit files, which are optional.
 */
#include "remote_tools/services.hpp"

#include "remote_tools/limits.hpp"
#include "core/text.hpp"

namespace pallex::remote_tools {

namespace {

// --all brings in inactive units as well. Colours and the legend are turned off because the parser
// compares whole words, and escape codes would stick to them.
constexpr std::string_view kUnitsCommand =
    "SYSTEMD_COLORS=0 NO_COLOR=1 systemctl list-units --type=service --all --no-pager --no-legend 2>/dev/null";
constexpr std::string_view kUnitFilesCommand =
    "SYSTEMD_COLORS=0 NO_COLOR=1 systemctl list-unit-files --type=service --no-pager --no-legend 2>/dev/null";

// service, and on older hosts systemctl, live in the system folders, which a
// login that is not root often lacks on its PATH: every command here looks there too.
constexpr std::string_view kSystemFoldersOnPath = "PATH=\"${PATH:+$PATH:}/usr/sbin:/sbin\"; export PATH\n";

// The prefix ends in a newline, so the line runs as its own command with the new PATH. The system
// folders come last, leaving the login's own folders first. `${PATH:+$PATH:}` adds the colon only
// for a non-empty PATH, as an empty element would mean the current directory.
ToolCommand services_command(std::string_view line, std::uint64_t limit_s) {
  return {std::string(kSystemFoldersOnPath) + std::string(line), limit_s, std::nullopt};
}

std::string list_failure(const ExecResult& out) {
  return "svc.list_failed: exit=" + std::to_string(out.exit_code) + " stderr=" + core::trimmed(out.stderr_text);
}

}  // namespace

core::Task<core::Result<ProbeInfo>> probe_init_backend(ToolRunner run) {
  auto out_task = run(services_command(kInitProbeCommand, kInitProbeLimitS));
  auto out = co_await std::move(out_task);
  if (!out) co_return std::move(out).error();
  // The exit code is not looked at, since the probe command ends in `|| true`; the text of both
  // streams decides.
  co_return probe_info_from_answer(out->stdout_text + out->stderr_text);
}

core::Task<core::Result<std::vector<ServiceEntry>>> list_services(ToolRunner run) {
  auto probe_task = probe_init_backend(run);
  auto probe = co_await std::move(probe_task);
  if (!probe) co_return std::move(probe).error();
  if (probe->backend == InitBackend::Sysv) {
    auto out_task = run(services_command(kSysvListScript, kServiceListLimitS));
    auto out = co_await std::move(out_task);
    if (!out) co_return std::move(out).error();
    if (out->exit_code != 0) co_return core::fail(list_failure(*out));
    co_return parse_sysv_services(out->stdout_text);
  }
  auto units_task = run(services_command(kUnitsCommand, kServiceListLimitS));
  auto units = co_await std::move(units_task);
  if (!units) co_return std::move(units).error();
  if (units->exit_code != 0) co_return core::fail(list_failure(*units));
  // Without the unit files every unit's enablement is simply unknown.
  auto files_task = run(services_command(kUnitFilesCommand, kServiceListLimitS));
  auto files = co_await std::move(files_task);
  // The view points into `files`, which must outlive the parse below.
  const std::string_view unit_files = files && files->exit_code == 0 ? std::string_view(files->stdout_text) : "";
  co_return parse_systemd_services(units->stdout_text, unit_files);
}

core::Task<core::Result<ProbeInfo>> service_action(ToolRunner run, std::string name, ServiceAction action) {
  // Checked before the probe, so a refused name causes no command on the host.
  if (auto valid = check_service_name(name, action); !valid) co_return std::move(valid).error();
  auto probe_task = probe_init_backend(run);
  auto probe = co_await std::move(probe_task);
  if (!probe) co_return std::move(probe).error();
  auto out_task = run(services_command(service_action_command(probe->backend, name, action), kServiceActionLimitS));
  auto out = co_await std::move(out_task);
  if (!out) co_return std::move(out).error();
  // The action's standard error goes into its standard output (2>&1): the
  // tool's own words are there.
  if (out->exit_code != 0)
    co_return core::fail("svc." + std::string(service_action_verb(action)) + "_failed: " + name +
                         " exit=" + std::to_string(out->exit_code) +
                         " stderr=" + core::trimmed(out->stdout_text + out->stderr_text));
  // Success answers with the probe, which tells the caller which backend carried out the action.
  co_return std::move(*probe);
}

}  // namespace pallex::remote_tools
