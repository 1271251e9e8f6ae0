#include "ssh/commands.hpp"
#include "ssh/forwards/port_forward.hpp"
#include "ssh/hosts/host_registry.hpp"
#include "ssh/hosts/wanted_state.hpp"
#include "ssh/sshd_fix/gateway_ports.hpp"

namespace pallex::ssh {
namespace {

// A record argument read with its strict reader; a bad one is the argument failure.
template <class T, class Reader>
T read_record(const core::Args& a, std::string_view key, Reader read) {
  auto value = read(a.raw(key));
  if (!value) a.fail(key, value.error().message);
  return std::move(*value);
}

// The host's entry; an unknown host is registered from `profile` when it names the same id.
core::Result<std::shared_ptr<HostEntry>> host_entry_for(const std::string& host_id,
                                                        const std::optional<HostProfile>& profile) {
  if (auto entry = lookup_host_entry(host_id)) return entry;
  if (!profile || profile->id != host_id) return core::AppError{core::AppErrorCode::SshHostConfigMissing, std::nullopt};
  return ensure_host_entry(*profile);
}

// The forward for `spec` in a settled state: running, or its own failure (the
// one it is listed with, else the tunnel failure named after it, else why the
// terminal slot is down), never another forward's.
core::Result<connections::ForwardInfo> forward_in_snapshot(const connections::Snapshot& s, const ForwardSpec& spec) {
  for (const auto& f : s.forwards) {
    if (f.kind != spec.kind || f.bind_host != spec.bind_host || f.bind_port != spec.bind_port ||
        f.target_host != spec.target_host || f.target_port != std::to_string(spec.target_port))
      continue;
    if (f.error) return *f.error;
    return f;
  }
  const std::string name = spec.bind_host + ":" + std::to_string(spec.bind_port);
  for (const auto& failure : s.result.failures)
    if (failure.kind == "tunnel" && failure.name == name) return failure.error;
  if (s.terminal.error) return *s.terminal.error;
  return core::AppError{core::AppErrorCode::SshConnectFailedOrTimeout, "the forward is not running on the host's terminal connection"};
}

}  // namespace

// connection_forward_start, connection_forward_stop: forwards are wishes of a
// host, started and stopped by its supervisor; ssh_port_forward_list: the
// running forwards; ssh_probe_remote_forward, ssh_apply_remote_forward_config:
// what the server does with a remote forward's bind host, and the sshd fix.
core::Commands forward_commands() {
  return {
    core::async_command("connection_forward_start", [](core::Args a) -> core::Task<core::CommandResult> {
      const auto host_id = a.required<std::string>("hostId");
      const auto spec = read_record<ForwardSpec>(a, "spec", read_forward_spec);
      const auto rule_id = a.optional<std::string>("ruleId");
      std::optional<HostProfile> profile;
      if (const auto* host = a.find("host"); host && !host->is_null())
        profile = read_record<HostProfile>(a, "host", read_host_profile);
      auto entry = host_entry_for(host_id, profile);
      if (!entry) co_return std::move(entry).error();
      const auto point = want_forward(**entry, spec, rule_id);
      auto state = co_await wait_for_connection_state(*entry, point);
      if (!state) co_return std::move(state).error();
      auto info = forward_in_snapshot(*state, spec);
      if (!info) co_return std::move(info).error();
      co_return connections::to_json(*info);
    }),
    core::async_command("connection_forward_stop", [](core::Args a) -> core::Task<core::CommandResult> {
      auto entry = lookup_host_entry(a.required<std::string>("hostId"));
      if (!entry) co_return std::move(entry).error();
      const auto forward_id = a.required<std::string>("forwardId");
      // An id no wanted forward ran under changes nothing but still waits for a settled state.
      auto point = stop_wanted_forward(**entry, forward_id);
      if (!point) point = bump_entry_counter(**entry);
      auto state = co_await wait_for_connection_state(*entry, *point);
      if (!state) co_return std::move(state).error();
      co_return core::Json(nullptr);
    }),
    core::sync_command("ssh_port_forward_list", [](const core::Args& a) -> core::CommandResult {
      core::Json list = core::Json::array();
      for (const auto& info : list_forward_infos(a.optional<std::string>("sessionId")))
        list.push_back(connections::to_json(info));
      return list;
    }),
    core::async_command("ssh_probe_remote_forward", [](core::Args a) -> core::Task<core::CommandResult> {
      auto probe =
          co_await probe_remote_forward(a.required<std::string>("sessionId"), a.required<std::string>("bindHost"));
      if (!probe) co_return std::move(probe).error();
      co_return probe->to_json();
    }),
    core::async_command("ssh_apply_remote_forward_config", [](core::Args a) -> core::Task<core::CommandResult> {
      auto fixed = co_await apply_remote_forward_config(a.required<std::string>("sessionId"));
      if (!fixed) co_return std::move(fixed).error();
      co_return fixed->to_json();
    }),
  };
}

}  // namespace pallex::ssh
