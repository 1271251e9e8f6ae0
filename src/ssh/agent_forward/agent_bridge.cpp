#include "ssh/agent_forward/agent_bridge.hpp"

#include "ssh/auth/agent_client.hpp"
#include "ssh/forwards/channel_bridge.hpp"
#include "ssh/session/ssh_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace pallex::ssh {
namespace asio = boost::asio;
namespace {

// Ends when the epoch differs from `epoch` or the session's watch is gone.
// (g++ 12 compiles the braceless `while (…) if (!co_await …) co_return;` to a
// trap (ud2) that the first bridge hit: the awaitable is named and the loop
// left by `break`.)
core::Task<void> forwarding_withdrawn(core::async::WatchReceiver<AgentForwardState>& forward, std::uint64_t epoch) {
  while (forward.borrow_and_mark().epoch == epoch) {
    auto change = forward.changed();
    if (!co_await std::move(change)) break;
  }
  co_return;
}

core::Task<void> session_closed(core::async::WatchReceiver<bool>& closed) {
  while (!closed.borrow_and_mark()) {
    auto change = closed.changed();
    if (!co_await std::move(change)) break;
  }
  co_return;
}

// Ends when the bridge task has ended (its watch's sender is gone).
core::Task<void> bridge_ended(core::async::WatchReceiver<bool>& running) {
  for (;;) {
    auto change = running.changed();
    if (!co_await std::move(change)) break;
  }
  co_return;
}

// The bridge, as a task of its own: it ends when either side ends, or when the
// channel is closed under it (its stream ends, and the socket's read is
// stopped). `running` goes with it, which tells the waiting side.
core::Task<void> copy_through_agent(SshChannel channel, core::async::WatchSender<bool> running) {
  auto agent = co_await connect_ssh_agent();
  if (!agent) co_return;  // the channel is closed by the caller; the reason is not the server's business
  asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), agent->release_socket(), ec);
  if (ec) co_return;
  co_await bridge_channel_unix(std::move(socket), channel, nullptr);
  (void)running;
}

}  // namespace

IncomingChannelDecision on_agent_channel_open(const std::shared_ptr<SshSession>& session) {
  if (!session || session->closing() || !session->agent_forward())
    return IncomingChannelDecision::reject(kOpenAdministrativelyProhibited);
  auto forward = session->agent_forward()->subscribe();
  const AgentForwardState state = forward.borrow_and_mark();
  if (state.active == 0) return IncomingChannelDecision::reject(kOpenAdministrativelyProhibited);
  auto permit = session->agent_bridge_permits().try_acquire();
  if (!permit) return IncomingChannelDecision::reject(kOpenResourceShortage);
  // The decision is a copyable function: the permit travels in a shared box.
  auto held = std::make_shared<core::async::SemaphorePermit>(std::move(*permit));
  return IncomingChannelDecision::accept(
      [held, forward, epoch = state.epoch, closed = session->closed()](SshChannel channel) {
        core::spawn_task(run_agent_forward_bridge(std::move(*held), std::move(channel), forward, epoch, closed),
                         "agent forward bridge");
      });
}

core::Task<void> run_agent_forward_bridge(core::async::SemaphorePermit permit, SshChannel channel,
                                          core::async::WatchReceiver<AgentForwardState> forward, std::uint64_t epoch,
                                          core::async::WatchReceiver<bool> closed) {
  using namespace asio::experimental::awaitable_operators;
  core::async::WatchSender<bool> running(true);
  auto bridge = running.subscribe();
  core::spawn_task(copy_through_agent(channel, std::move(running)), "agent forward copy");
  // Every branch waits on this strand alone: deciding the race cancels no
  // operation on another executor (the bridge's channel calls run on the
  // session's strand and are never cancelled; closing the channel ends them).
  auto race = forwarding_withdrawn(forward, epoch) || session_closed(closed) || bridge_ended(bridge);
  co_await std::move(race);
  co_await channel.close();
  co_await bridge_ended(bridge);
  (void)permit;  // held until the bridge has ended, then back to the connection's bridge permits
}

}  // namespace pallex::ssh
