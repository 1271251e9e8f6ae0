/*
 * Keeps the table of live sessions and runs each from registration to its end. Registering starts
 * the actor, stores the session and spawns a watcher that holds it weakly. The watcher, like other
 * callers, ends a session through `close_ssh_session`, where an atomic flag lets one caller
 * through. That caller unregisters the session, spawns the close task and waits on the session's
 * `closed` watch, which the task sets as its last step.
 */
#include "ssh/session/session_registry.hpp"

#include "core/async/timeout.hpp"
#include "core/events.hpp"
#include "core/ids.hpp"
#include "core/keyed_map.hpp"
#include "ssh/limits.hpp"
#include "ssh/session/channel_registry.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <mutex>

namespace pallex::ssh {
namespace asio = boost::asio;
namespace {

using SshSessionRegistry = core::KeyedMap<std::shared_ptr<SshSession>>;

SshSessionRegistry& registry() {
  // Never deleted, so tasks still running while statics are destroyed at process exit can go on
  // using the map.
  static auto* r = new SshSessionRegistry();
  return *r;
}

struct CloseHooks {
  std::mutex mutex;
  std::vector<SessionCloseHook> hooks;
};

CloseHooks& close_hooks() {
  static auto* h = new CloseHooks();
  return *h;
}

void emit_status(const std::string& id, const char* status) {
  core::emit_event("ssh://" + id + "/status", core::Json(status));
}

// Ends a shell channel of a closing session: exit code -1 unless it has one,
// and its close command.
core::Task<void> end_shell_channel(std::shared_ptr<SshChannelEntry> entry) {
  {
    std::lock_guard lock(entry->output_mutex);
    if (entry->output) terminal::set_output_exit_code(*entry->output, -1);
  }
  std::shared_ptr<ShellCommandQueue> commands;
  {
    // Only the pointer is copied under the lock; the send below may wait for room in the queue.
    // The pointer is null once the shell's task has ended, and there is then nothing to close.
    std::lock_guard lock(entry->commands_mutex);
    commands = entry->commands;
  }
  if (commands) {
    ShellChannelCommand close = ShellChannelClose{};
    auto job = commands->send(std::move(close));
    co_await std::move(job);
  }
}

core::Task<void> run_session_close_task(std::shared_ptr<SshSession> session) {
  const auto step_limit = ssh_timing().close_step;
  // 1. Shell channels; their entries stay for the ended-session cleanup.
  for (auto& entry : channel_entries_of_session(session->id())) {
    auto job = end_shell_channel(entry);
    // The limit counts for each channel in turn, so three stuck ones can take three times
    // `close_step`. The result is ignored: a step that runs out of time does not keep the later
    // ones from running.
    co_await core::async::with_timeout(std::move(job), step_limit);
  }
  // 2. Forwards: stopped, a remote one cancelled on the server with the port really bound.
  {
    auto target = session->target();
    // `target` lives in the lambda object, not in the coroutine's frame, so the callback has to
    // outlive the tasks it starts.
    CancelRemoteForward cancel = [target](std::string host, std::uint16_t port) -> core::Task<void> {
      auto job = target->cancel_remote_forward(std::move(host), port);
      (void)co_await std::move(job);
    };
    auto job = stop_session_forwards(session->id(), session->remote_forwards(), std::move(cancel));
    co_await core::async::with_timeout(std::move(job), step_limit);
  }
  // 3. The installed steps.
  std::vector<SessionCloseHook> hooks;
  {
    // Copied so that no hook is awaited under the lock; a hook added after this point does not run
    // for this session.
    std::lock_guard lock(close_hooks().mutex);
    hooks = close_hooks().hooks;
  }
  for (auto& hook : hooks) {
    auto job = hook(session);
    co_await core::async::with_timeout(std::move(job), step_limit);
  }
  // 4. The handler slot: the server's own channel opens are refused from now on.
  session->target()->clear_session();
  // 5. The target first, then the hops that carry it, the last one first.
  co_await session->target()->disconnect();
  auto hops = session->take_jump_hops();
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) co_await (*it)->disconnect();
  // 6. Offline once, then closed.
  emit_status(session->id(), "offline");
  // Comes last because it wakes the caller waiting in `close_ssh_session`, which may then count on
  // every step above being over.
  session->mark_closed();
}

// Closes the session as soon as its transport is found gone; checks at least
// once per transport-watch interval, and at once when the actor reports it.
core::Task<void> watch_ssh_session(std::weak_ptr<SshSession> weak) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<SshSession> session = weak.lock();
  if (!session) co_return;
  auto lost = session->target()->transport_lost();
  session.reset();
  for (;;) {
    session = weak.lock();
    if (!session || session->closing()) co_return;
    if (!session->target()->transport_open()) {
      co_await close_ssh_session(std::move(session));
      co_return;
    }
    // Dropped before the wait, so a sleeping watcher does not keep the session alive; the next
    // `lock()` shows whether it is gone.
    session.reset();
    asio::steady_timer timer(co_await asio::this_coro::executor, ssh_timing().transport_watch);
    // Whichever finishes first ends the wait. Neither result is used, as the loop asks the
    // transport itself again.
    co_await (lost.changed() || timer.async_wait(asio::use_awaitable));
  }
}

}  // namespace

std::shared_ptr<SshSession> register_ssh_session(std::shared_ptr<SshConnection> target,
                                                 std::vector<std::shared_ptr<ConnectionActor>> jump_hops,
                                                 SessionOptions options) {
  auto actor = ConnectionActor::start(std::move(target));
  auto session =
      std::make_shared<SshSession>(core::new_uuid_v4(), actor, std::move(jump_hops), options.agent_forwarding);
  actor->set_session(session);
  // Stored before "online" goes out, so a listener that reacts to the event by looking up the id
  // finds the session.
  registry().insert_or_replace(session->id(), session);
  emit_status(session->id(), "online");
  core::spawn_task(watch_ssh_session(session), "ssh session watcher");
  return session;
}

core::Result<std::shared_ptr<SshSession>> lookup_ssh_session(const std::string& id) {
  auto session = registry().get(id);
  if (!session) return core::fail("ssh session not found: " + core::echoed_id(id));
  return std::move(*session);
}

bool is_ssh_session_alive(const std::string& id) {
  auto session = registry().get(id);
  return session && !(*session)->closing() && (*session)->target()->transport_open();
}

std::vector<std::shared_ptr<SshSession>> registered_ssh_sessions() {
  std::vector<std::shared_ptr<SshSession>> out;
  for (auto& [id, s] : registry().entries()) out.push_back(s);
  return out;
}

core::Task<void> close_ssh_session(std::shared_ptr<SshSession> session) {
  // A later caller returns here while the close may still be running; `closed()` is what tells
  // when it has finished.
  if (!session || !session->begin_closing()) co_return;
  registry().remove_if(session->id(), [&](const std::shared_ptr<SshSession>& s) { return s == session; });
  session->channel_permits().close();
  // Subscribed before the task is spawned, and the loop below reads the value before it waits, so
  // a close that finishes early is not missed.
  auto closed = session->closed();
  core::spawn_task(run_session_close_task(session), "ssh session close");
  while (!closed.borrow_and_mark()) {
    if (!co_await closed.changed()) break;
  }
}

void add_session_close_hook(SessionCloseHook hook) {
  std::lock_guard lock(close_hooks().mutex);
  close_hooks().hooks.push_back(std::move(hook));
}

}  // namespace pallex::ssh
