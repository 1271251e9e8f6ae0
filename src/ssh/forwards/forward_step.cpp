/*
 * Brings the running forwards in line with the wanted ones, matching them by key. One pass first
 * stops what is unwanted or due for another try, then starts each wanted key that has no entry in
 * `running`. Failed starts are registered too and get an id in `running`, which lets a later pass
 * tell a lasting failure from a passing one. The caller owns the maps and passes them in again, so
 * they carry the state between passes.
 */
#include "ssh/forwards/forward_step.hpp"

#include "ssh/forwards/forward_entry.hpp"
#include "ssh/forwards/port_forward.hpp"

namespace pallex::ssh {

namespace {

// A key never asked for counts as 0, the same as a new entry's `ask`.
std::uint64_t ask_of(const ForwardAsks& asks, const std::string& key) {
  auto it = asks.find(key);
  return it == asks.end() ? 0 : it->second;
}

// A failed forward of `running` that is to be tried in this pass: after a
// passing failure, or once asked for again.
bool worth_another_try(const std::string& id, const ForwardAsks& asks, const std::string& key) {
  // A permanent failure recorded under ask 1 is left alone while the key's ask is 1 and tried
  // again once it is 2. A passing failure is tried on every pass.
  auto entry = forward_registry().get(id);
  if (!entry) return false;
  const auto& forward = **entry;
  if (!forward.error) return false;
  return !forward.permanent || ask_of(asks, key) > forward.ask;
}

}  // namespace

// A key that is dropped and later wanted again on port 0 thus starts without its old port.
void forget_unwanted_ports(const WantedForwards& wanted, RememberedPorts& remembered) {
  std::erase_if(remembered, [&](const auto& kv) { return !wanted.contains(kv.first); });
}

// The decision rests on how the error text begins, so rewording one of these messages where it is
// made would turn its failure into one retried on every pass.
bool is_permanent_forward_failure(const core::AppError& error) {
  const auto text = core::failure_text(error);
  return text.starts_with("bind ") || text.starts_with("tcpip_forward failed: tcpip-forward request failed") ||
         text.starts_with("sshd returned invalid remote port");
}

core::Task<void> apply_wanted_forwards(const WantedForwards& wanted, RunningForwards& running,
                                       RememberedPorts& remembered, std::optional<std::string> terminal_session_id,
                                       std::optional<core::AppError> terminal_error,
                                       std::vector<connections::Failure>& failures, std::function<bool()> superseded,
                                       ForwardAsks asks) {
  const auto stop_here = [&] { return superseded && superseded(); };
  // Stale forwards first, so a port they hold is free for a wanted one; then
  // the failed ones to be tried again.
  std::vector<std::string> stale;
  // Keys are gathered first because erasing from `running` inside this loop would invalidate its
  // iterator.
  for (const auto& [key, id] : running)
    if (!wanted.contains(key) || worth_another_try(id, asks, key)) stale.push_back(key);
  for (const auto& key : stale) {
    // Checked only between forwards, so a stop or start once begun is finished and recorded before
    // the pass gives way.
    if (stop_here()) co_return;
    const auto id = running[key];
    running.erase(key);
    auto job = stop_port_forward(terminal_session_id.value_or(""), id);
    auto stopped = co_await std::move(job);
    (void)stopped;  // a forward already gone is as good as stopped
  }

  for (const auto& [key, wanted_spec] : wanted) {
    // This also skips a permanent failure not asked for again, so its error is not added to
    // `failures` a second time.
    if (running.contains(key)) continue;
    if (stop_here()) co_return;
    auto fail = [&](core::AppError error) {
      failures.push_back(connections::Failure{
          .kind = "tunnel",
          .name = wanted_spec.bind_host + ":" + std::to_string(wanted_spec.bind_port),
          .error = std::move(error),
      });
    };
    // Nothing enters `running` here, so the next pass tries these keys again.
    if (!terminal_session_id) {
      fail(terminal_error.value_or(connections::no_terminal_session_error()));
      continue;
    }
    ForwardSpec spec = wanted_spec;
    // A forward wanted on port 0 that was first bound on 40123 asks for 40123 when restarted. A
    // wanted port other than 0 is used as it is.
    if (auto port = remembered.find(key); spec.bind_port == 0 && port != remembered.end()) spec.bind_port = port->second;
    auto job = start_port_forward(*terminal_session_id, spec);
    auto started = co_await std::move(job);
    if (!started) {
      auto error = std::move(started).error();
      // Passes a copy, since the error is still needed for the classification and the registration
      // below.
      fail(error);
      const bool permanent = is_permanent_forward_failure(error);
      if (auto id = register_failed_forward(*terminal_session_id, std::move(spec),
                                            FailedStart{std::move(error), permanent, ask_of(asks, key)}))
        running[key] = *id;
      continue;
    }
    // The entry may already have left the registry; the port is then not remembered, but the id is
    // still recorded.
    if (auto forward = forward_registry().get(*started)) remembered[key] = (*forward)->actual_port;
    running[key] = *started;
  }
}

std::vector<connections::ForwardInfo> wanted_forward_infos(const WantedForwards& wanted,
                                                           const RunningForwards& running,
                                                           const std::optional<std::string>& terminal_session_id) {
  // The pointers lead into `wanted`, which outlives this map.
  std::map<std::string, const ForwardSpec*> wanted_by_id;
  for (const auto& [key, id] : running)
    if (auto spec = wanted.find(key); spec != wanted.end()) wanted_by_id[id] = &spec->second;
  std::vector<connections::ForwardInfo> out;
  for (auto& info : list_forward_infos(terminal_session_id)) {
    auto spec = wanted_by_id.find(info.id);
    if (spec == wanted_by_id.end()) continue;
    // Shows the port as wanted, not as bound: a forward wanted on 0 and listening on 40123 is
    // listed with 0.
    info.bind_port = spec->second->bind_port;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace pallex::ssh
