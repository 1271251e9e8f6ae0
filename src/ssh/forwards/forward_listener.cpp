/*
 * Accepts clients on a bound TCP port and hands each to a spawned task, which carries it over the
 * SSH session. The local and dynamic entry points differ only in the callback they build; both
 * then run the same accept loop. The callback captures the session and the stop flag by shared
 * pointer, so a spawned task stays valid after the loop has returned. Stopping needs the flag set
 * before the signal is given, because a wake only makes the loop read the flag again.
 */
#include "ssh/forwards/forward_listener.hpp"

#include "core/async/timeout.hpp"
#include "ssh/forwards/socks5_server.hpp"
#include "ssh/limits.hpp"
#include "ssh/session/session_registry.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <functional>
#include <iostream>

namespace pallex::ssh {
namespace asio = boost::asio;
using asio::ip::tcp;
namespace {

using ServeClient = std::function<void(tcp::socket)>;

// The loop both listeners share: accept until the stop flag is set.
core::Task<void> run_listener(tcp::acceptor listener, ForwardEntryPtr forward, std::string_view what,
                              ServeClient serve) {
  using namespace asio::experimental::awaitable_operators;
  while (!forward->stop_flag->load()) {
    // Whichever finishes first cancels the other. The accept returns its error as a value, so a
    // failed accept also ends the wait instead of throwing.
    auto accepted = co_await (forward->stop_signal->wait() ||
                              listener.async_accept(asio::as_tuple(asio::use_awaitable)));
    if (accepted.index() == 0) continue;  // woken: the loop looks at the stop flag
    auto [ec, client] = std::move(std::get<1>(accepted));
    // A stop may arrive just as an accept completes; the client is then dropped unserved, and its
    // socket closes with it.
    if (forward->stop_flag->load()) break;
    if (ec) {
      std::cerr << what << " listener accept failed: " << ec.message() << "\n";
      // The pause keeps a lasting accept error from spinning the loop. It does not watch the stop
      // signal, so a stop given meanwhile takes effect when it ends.
      co_await core::async::sleep_for(kForwardAcceptRetry);
      continue;
    }
    serve(std::move(client));
  }
  boost::system::error_code ignored;
  listener.close(ignored);
  // Set after the close, so whoever sees it true finds the listener already closed.
  forward->finished->store(true);
}

core::Task<void> serve_socks5(std::shared_ptr<SshSession> session, tcp::socket client, StopFlag stop) {
  auto served = co_await serve_socks5_client(std::move(session), std::move(client), std::move(stop));
  if (!served) std::cerr << "socks5 connection ended: " << core::fmt_app_error(served.error()) << "\n";
}

core::Task<core::Result<SshChannel>> open_direct(std::shared_ptr<ConnectionActor> actor, std::string host,
                                                 std::uint16_t port) {
  auto job = actor->open_direct_tcpip(std::move(host), port, "127.0.0.1", 0);
  co_return co_await std::move(job);
}

}  // namespace

core::Task<void> run_local_forward_listener(tcp::acceptor listener, ForwardEntryPtr forward,
                                            std::shared_ptr<SshSession> session) {
  // Target and flag are copied out here because `forward` is moved into the loop below.
  ServeClient serve = [session, host = forward->spec.target_host, port = forward->spec.target_port,
                       stop = StopFlag(forward->stop_flag)](tcp::socket client) {
    core::spawn_task(open_direct_tcpip_bridge(session, std::move(client), host, port, stop), "local forward bridge");
  };
  co_await run_listener(std::move(listener), std::move(forward), "local", std::move(serve));
}

core::Task<void> run_dynamic_forward_listener(tcp::acceptor listener, ForwardEntryPtr forward,
                                              std::shared_ptr<SshSession> session) {
  ServeClient serve = [session, stop = StopFlag(forward->stop_flag)](tcp::socket client) {
    core::spawn_task(serve_socks5(session, std::move(client), stop), "socks5 client");
  };
  co_await run_listener(std::move(listener), std::move(forward), "dynamic", std::move(serve));
}

core::Task<void> open_direct_tcpip_bridge(std::shared_ptr<SshSession> session, tcp::socket client,
                                          std::string target_host, std::uint16_t target_port, StopFlag stop) {
  auto open = open_direct(session->target(), target_host, target_port);
  auto opened = co_await core::async::with_timeout(std::move(open), ssh_timing().forward_channel_open);
  // Two layers: an empty outer value means the time limit passed, an inner error means the open
  // itself failed. The outer one must be tested first.
  if (!opened || !*opened) {
    if (!opened)
      std::cerr << "direct-tcpip open to " << target_host << ":" << target_port << " timed out\n";
    else
      std::cerr << "direct-tcpip open failed: " << core::failure_text(opened->error()) << "\n";
    boost::system::error_code ignored;
    client.close(ignored);
    // A refused target leaves the transport open, so the session and its other forwards carry on.
    if (!session->closing() && !session->target()->transport_open()) co_await close_ssh_session(session);
    co_return;
  }
  SshChannel channel = std::move(**opened);
  // The bridge only borrows the channel, which lives in this frame, so it is closed after both
  // directions have ended.
  co_await bridge_channel_tcp(std::move(client), channel, std::move(stop));
  co_await channel.close();
}

}  // namespace pallex::ssh
