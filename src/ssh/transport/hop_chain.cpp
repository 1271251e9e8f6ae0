#include "ssh/transport/hop_chain.hpp"

#include "core/async/timeout.hpp"
#include "ssh/auth/authenticate.hpp"
#include "ssh/failure_text.hpp"
#include "ssh/limits.hpp"
#include "ssh/transport/connect.hpp"
#include "ssh/transport/progress.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace pallex::ssh {
namespace {

core::Task<core::Result<void>> log_in(std::shared_ptr<SshConnection> hop, const AuthMaterial& m, std::string label) {
  co_return co_await core::run_on(hop->strand(),
                                  authenticate_ssh_session(*hop, m.username, std::move(label), m.method));
}

core::Task<void> disconnect_on_strand(std::shared_ptr<SshConnection> hop) {
  // Reason 11 (by application); the connection is freed when its last holder
  // lets go. Our end of its stream stops sending, so the pump that carries it
  // passes the goodbye on and ends.
  // libssh writes a packet at once only when a poll since its last write saw
  // the socket writable; otherwise it queues it, and a disconnect never sends
  // what it queued. One poll round first lets the goodbye out.
  ssh_session s = hop->handle();
  run_libssh_teardown([s] {
    if (ssh_event ev = ssh_event_new()) {
      if (ssh_event_add_session(ev, s) == SSH_OK) {
        ssh_event_dopoll(ev, 0);
        ssh_event_remove_session(ev, s);
      }
      ssh_event_free(ev);
    }
    ssh_disconnect(s);
  });
  ::shutdown(hop->native_handle(), SHUT_WR);
  co_return;
}

}  // namespace

std::string hop_label(std::size_t index, std::size_t total, const std::string& host) {
  if (total == 1) return "";  // a host reached directly is no jump hop
  std::string label = "jump hop " + std::to_string(index) + "/" + std::to_string(total);
  if (index > 1) label += " (" + host + ")";
  return label;
}

ConnectGuard::~ConnectGuard() {
  if (!hops_.empty()) core::spawn_task(cancellable_connect(std::move(hops_)), "cancellable connect");
}

core::Task<void> cancellable_connect(std::vector<ConnectedHop> hops) {
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    auto hop = std::move(*it);
    auto c = hop.connection;
    co_await boost::asio::co_spawn(c->strand(), disconnect_on_strand(c), boost::asio::use_awaitable);
    if (hop.carrier) co_await core::async::with_timeout(hop.carrier->ended.wait(), ssh_timing().hop_drain);
  }
}

core::Task<core::Result<ConnectedChain>> connect_hop_chain(HopChainRequest request, HopStreamOpener open_stream) {
  const auto& hops = request.hops;
  const auto total = static_cast<std::uint32_t>(hops.size());
  if (total == 0) co_return core::fail("jump hop 1/0: no hops to connect");
  auto progress = [&](std::uint32_t i, const char* stage) {
    const auto& h = hops[i - 1];
    emit_ssh_progress(request.request_key, SshProgress{i, total, "", "", h.host, h.port, stage});
  };

  // First hop: TCP or proxy, handshake and host key inside connect_via_proxy.
  ConnectRequest first{{hops[0].host, hops[0].port, request.proxy}, request.request_key, request.known_hosts_path, 1,
                       total};
  auto connected = co_await connect_via_proxy(std::move(first));
  if (!connected) co_return std::move(connected).error();
  ConnectGuard guard;
  std::shared_ptr<SshConnection> previous = *connected;
  guard.add({previous, nullptr});
  if (auto in = co_await log_in(previous, hops[0], hop_label(1, total, hops[0].host)); !in)
    co_return std::move(in).error();
  progress(1, "established");

  for (std::uint32_t i = 2; i <= total; ++i) {
    const auto& hop = hops[i - 1];
    const std::string label = hop_label(i, total, hop.host);
    auto opened = co_await core::async::with_timeout(open_stream(previous, hop.host, hop.port),
                                                     ssh_timing().hop_channel_open);
    if (!opened) co_return core::fail(label + ": channel_open_direct_tcpip timed out");
    if (!*opened) co_return core::fail(label + ": channel_open_direct_tcpip failed: " + failure_text(opened->error()));
    progress(i, "connecting");
    ConnectRequest next{{hop.host, hop.port, std::nullopt}, request.request_key, request.known_hosts_path, i, total};
    auto handshaken = co_await connect_over_stream((*opened)->fd, std::move(next), label);
    if (!handshaken) co_return std::move(handshaken).error();
    previous = *handshaken;
    guard.add({previous, (*opened)->carrier});  // a failed login below disconnects this hop too
    if (auto in = co_await log_in(previous, hop, label); !in) co_return std::move(in).error();
    progress(i, "authenticating");
    progress(i, "established");
  }

  auto all = guard.release();
  ConnectedChain chain;
  chain.target = std::move(all.back());
  all.pop_back();
  chain.jump_hops = std::move(all);
  co_return chain;
}

}  // namespace pallex::ssh
