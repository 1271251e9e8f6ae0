#include "ssh/agent_forward/agent_bridge.hpp"

#include "ssh/auth/agent_client.hpp"
#include "ssh/forwards/channel_bridge.hpp"
#include "ssh/session/ssh_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace pallex::ssh {
namespace asio = boost::asio;
namespace {

// Ends when the epoch differs from `epoch` or the session's watch is gone.
core::Task<void> forwarding_withdrawn(core::async::WatchReceiver<AgentForwardState>& forward, std::uint64_t epoch) {
  while (forward.borrow_and_mark().epoch == epoch)
    if (!co_await forward.changed()) co_return;
}

core::Task<void> session_closed(core::async::WatchReceiver<bool>& closed) {
  while (!closed.borrow_and_mark())
    if (!co_await closed.changed()) co_return;
}

core::Task<void> copy_through_agent(SshChannel& channel) {
  auto agent = co_await connect_ssh_agent();
  if (!agent) co_return;  // the channel is closed by the caller; the reason is not the server's business
  asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), agent->release_socket(), ec);
  if (ec) co_return;
  co_await bridge_channel_unix(std::move(socket), channel, nullptr);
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
  auto race = forwarding_withdrawn(forward, epoch) || session_closed(closed) || copy_through_agent(channel);
  co_await std::move(race);
  co_await channel.close();
  (void)permit;  // held until here, then back to the connection's bridge permits
}

}  // namespace pallex::ssh
