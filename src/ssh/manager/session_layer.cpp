/*
 * Binds the SessionLayer functions to the real registries and channel tasks. Channel counts and
 * permits find the session through the given host state, while liveness and exit codes are asked
 * for by id alone. The transfer hook is looked up at each call, so it can be installed after the
 * layer has been built.
 */
#include "ssh/manager/session_layer.hpp"

#include "core/hook_slot.hpp"
#include "ssh/manager/pane_channel.hpp"
#include "ssh/session/channel_registry.hpp"
#include "ssh/session/session_registry.hpp"
#include "ssh/shell/shell_channel.hpp"

namespace pallex::ssh {
namespace {

core::HookSlot<SessionTransferInterrupter>& interrupter_slot() {
  // Never freed, so calls made late in program exit still find it.
  static auto* slot = new core::HookSlot<SessionTransferInterrupter>();
  return *slot;
}

// The pointer is borrowed: it is good only while a shared_ptr such as the state's keeps the
// session alive, so do not hold it across an await.
SshSession* session_of(const HostConnectionState& state, const std::string& id) {
  auto it = state.sessions.find(id);
  return it == state.sessions.end() ? nullptr : it->second.get();
}

core::Task<core::Result<BuiltSession>> build_real(BuildRequest request) {
  auto built = co_await build_ssh_connection(std::move(request), nullptr);
  if (!built) co_return std::move(built).error();
  co_return BuiltSession{(*built)->id(), *built};
}

core::Task<void> close_real(std::shared_ptr<SshSession> session) {
  if (!session) co_return;
  co_await close_ssh_session(session);
  // Another caller may have begun the close: wait for its end too.
  auto closed = session->closed();
  // The current value is read before waiting, so a close that has already ended returns at once. A
  // false from changed() stops the loop, which would otherwise wait for a value that cannot come.
  while (!closed.borrow_and_mark()) {
    const bool changed = co_await closed.changed();
    if (!changed) break;
  }
}

std::optional<std::int32_t> exit_code_real(const std::string& channel_id) {
  auto entry = ssh_channel_registry().get(channel_id);
  if (!entry) return std::nullopt;
  // Held over both the null test and the read, so they see the same `output`.
  std::lock_guard lock((*entry)->output_mutex);
  if (!(*entry)->output) return std::nullopt;
  return terminal::output_exit_code(*(*entry)->output);
}

SessionLayer make_real_layer() {
  SessionLayer layer;
  layer.is_alive = [](const std::string& id) { return is_ssh_session_alive(id); };
  layer.channels_in_use = [](const HostConnectionState& state, const std::string& id) -> std::uint64_t {
    auto* s = session_of(state, id);
    return s ? s->channel_permits().in_use() : 0;
  };
  layer.try_permit = [](const HostConnectionState& state, const std::string& id) -> std::optional<ChannelPermit> {
    auto* s = session_of(state, id);
    if (!s) return std::nullopt;
    // None here means no slot is free now, the same answer as for an unknown session above; a
    // caller cannot tell the two apart.
    return s->channel_permits().try_acquire();
  };
  layer.build = build_real;
  layer.close_session = close_real;
  layer.open_pane = open_pane_channel;
  layer.close_channel = close_shell_channel;
  layer.exit_code = exit_code_real;
  layer.write = write_channel_data;
  layer.interrupt_transfers = [](const std::string& session_id) -> std::uint64_t {
    const auto interrupter = interrupter_slot().get();
    return interrupter ? interrupter(session_id) : 0;
  };
  return layer;
}

}  // namespace

const SessionLayer& real_session_layer() {
  static const SessionLayer layer = make_real_layer();
  return layer;
}

void set_session_transfer_interrupter(SessionTransferInterrupter interrupter) {
  interrupter_slot().set(std::move(interrupter));
}

}  // namespace pallex::ssh
