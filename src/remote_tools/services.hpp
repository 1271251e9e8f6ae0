#pragma once
// The services of a host: how it manages them (systemd, or System V style
// through the service program and /etc/init.d), their listing, and start,
// stop and restart of one of them.

#include "core/json.hpp"
#include "remote_tools/runner.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace pallex::remote_tools {

enum class InitBackend { Systemd, Sysv };

// Which way the host manages its services, and a line for the user saying why.
struct ProbeInfo {
  InitBackend backend = InitBackend::Sysv;
  std::string probe;

  core::Json to_json() const;
};

struct ServiceEntry {
  std::string name;
  std::string description;
  // systemd: running, failed, stopped or unknown; sysv: running, stopped,
  // unknown, or the state the init-script line printed.
  std::string state;
  std::string kind;  // "systemd" or "sysv"
  // systemd: enabled, disabled, static, masked or unknown; sysv: unknown.
  std::string enabled;

  core::Json to_json() const;
};

enum class ServiceAction { Start, Stop, Restart };
std::string_view service_action_verb(ServiceAction action);

// The probe's command line, and its answer (standard output then standard error) read.
extern const std::string_view kInitProbeCommand;
ProbeInfo probe_info_from_answer(std::string_view answer);

// Runs the probe on the host.
core::Task<core::Result<ProbeInfo>> probe_init_backend(ToolRunner run);

// systemctl's unit listing joined with its unit-file listing (the enablement
// states), rows in the order of the unit listing; lines that are not rows are skipped.
std::vector<ServiceEntry> parse_systemd_services(std::string_view units, std::string_view unit_files);

// The sysv listing script, and its output read: the service program's status
// lines first, then the /etc/init.d scripts it did not list.
extern const std::string_view kSysvListScript;
std::vector<ServiceEntry> parse_sysv_services(std::string_view output);

// Probes, then lists with the backend found.
core::Task<core::Result<std::vector<ServiceEntry>>> list_services(ToolRunner run);

// A name that could change what the command does is refused: empty, beginning
// with '-', holding '/' or a control character, or longer than
// kServiceNameMaxBytes. Any other name is passed as one quoted word.
core::Result<void> check_service_name(std::string_view name, ServiceAction action);

// The action's command line for the backend.
std::string service_action_command(InitBackend backend, std::string_view name, ServiceAction action);

// Probes, then runs the action; answers the probe's ProbeInfo.
core::Task<core::Result<ProbeInfo>> service_action(ToolRunner run, std::string name, ServiceAction action);

}  // namespace pallex::remote_tools
