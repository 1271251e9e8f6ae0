/*
 * Starts, stops and lists port forwards. A start either binds a listener here and hands it to a
 * background task, or asks the server to listen; the resulting entry then goes into the global
 * registry and the session's own table. That one shared entry carries the stop flag, stop signal
 * and finished flag through which a later stop reaches the listener task and waits for it. A
 * forward that could not start is registered too, with its error and both flags already set, so
 * the list can show it and a stop only has to drop it.
 */
#include "ssh/forwards/port_forward.hpp"

#include "core/async/timeout.hpp"
#include "core/ids.hpp"
#include "ssh/forwards/forward_listener.hpp"
#include "ssh/limits.hpp"
#include "ssh/session/session_registry.hpp"

#include <boost/asio/ip/address.hpp>

#include <iostream>

namespace pallex::ssh {
namespace asio = boost::asio;
using asio::ip::tcp;
namespace {

std::string host_port(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

// Binds at host:port as given: each address of the host in turn until one binds.
core::Task<core::Result<tcp::acceptor>> bind_listener(const std::string& host, std::uint16_t port) {
  const auto ex = co_await asio::this_coro::executor;
  const auto fail = [&](const std::string& why) { return core::fail("bind " + host_port(host, port) + " failed: " + why); };
  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  const auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) co_return fail(ec.message());
  for (const auto& entry : endpoints) {
    // Each address gets its own acceptor, so one that opened but could not bind is closed at the
    // end of its turn and does not affect the next.
    tcp::acceptor acceptor(ex);
    const auto endpoint = entry.endpoint();
    acceptor.open(endpoint.protocol(), ec);
    // A port just given up by an earlier forward (connections in TIME_WAIT) can be bound again.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return std::move(acceptor);
  }
  // After a failed loop `ec` holds the error of the last address tried, not the first; "no
  // address" is reached only when the lookup succeeded with an empty list.
  co_return fail(ec ? ec.message() : "no address");
}

core::Task<core::Result<std::uint16_t>> request_remote_listen(std::shared_ptr<SshSession> session,
                                                              const ForwardSpec& spec) {
  const auto& actor = session->target();
  // On a closed transport the session itself is closed before the failure is returned, so the
  // caller must not expect to use that session again.
  if (!actor->transport_open()) {
    auto close = close_ssh_session(session);
    co_await std::move(close);
    co_return core::fail("lock_online_handle failed: " + core::fmt_app_error(core::fail("ssh transport closed")));
  }
  auto job = actor->request_remote_forward(spec.bind_host, spec.bind_port, ssh_timing().remote_forward_request);
  auto bound = co_await std::move(job);
  if (bound) co_return *bound;
  const auto text = core::failure_text(bound.error());
  // Failures are told apart by their wording, so this text and the one tested below must stay in
  // step with what the connection actor reports; other texts get the general "tcpip_forward
  // failed" form.
  if (text.ends_with("request timed out"))
    co_return core::fail("tcpip_forward timed out: remote port " + host_port(spec.bind_host, spec.bind_port) +
                         " may be in use, or sshd did not reply");
  if (text.starts_with("sshd returned invalid remote port")) co_return std::move(bound).error();
  co_return core::fail("tcpip_forward failed: " + text);
}

}  // namespace

// Until the entry is registered near the end, a failure simply returns: neither table holds
// anything to undo. The session is kept alive by the local reference throughout.
core::Task<core::Result<std::string>> start_port_forward(std::string session_id, ForwardSpec spec) {
  auto found = lookup_ssh_session(session_id);
  if (!found) co_return std::move(found).error();
  auto session = std::move(*found);

  auto forward = std::make_shared<ForwardEntry>();
  forward->id = core::new_uuid_v4();
  forward->session_id = session_id;

  if (spec.kind == ForwardKind::Remote) {
    auto job = request_remote_listen(session, spec);
    auto bound = co_await std::move(job);
    if (!bound) co_return std::move(bound).error();
    forward->actual_port = *bound;
    // The spec can be moved only now, because the request above works on a reference to it until
    // its await ends.
    forward->spec = std::move(spec);
  } else {
    auto job = bind_listener(spec.bind_host, spec.bind_port);
    auto listener = co_await std::move(job);
    if (!listener) co_return std::move(listener).error();
    boost::system::error_code ec;
    // Asks the socket for its port, since the spec may say 0: with bind_port 0 and the system
    // choosing 50123, actual_port becomes 50123 while spec.bind_port stays 0.
    const auto local = listener->local_endpoint(ec);
    if (ec) co_return core::fail("local_addr failed: " + ec.message());
    forward->actual_port = local.port();
    if (spec.kind == ForwardKind::Dynamic && !local.address().is_loopback())
      std::cerr << "dynamic forward on " << host_port(spec.bind_host, forward->actual_port)
                << " is open to the network: anyone who reaches it can connect through the SSH server\n";
    // Must be filled in before the listener task is spawned, because the task shares this entry.
    forward->spec = std::move(spec);
    if (forward->spec.kind == ForwardKind::Local)
      core::spawn_task(run_local_forward_listener(std::move(*listener), forward, session), "local forward listener");
    else
      core::spawn_task(run_dynamic_forward_listener(std::move(*listener), forward, session),
                       "dynamic forward listener");
  }

  // Registered under its id for stopping and listing, and in the session's table by where it
  // listens, which is where incoming forwarded-tcpip channels are matched.
  forward_registry().insert_or_replace(forward->id, forward);
  session->remote_forwards().insert(forward);
  // A session that began closing meanwhile may have stopped its forwards
  // before this one was registered: it must not outlive the session.
  if (session->closing()) {
    auto job = stop_port_forward(session_id, forward->id);
    auto stopped = co_await std::move(job);
    (void)stopped;
    co_return core::fail("ssh transport closed");
  }
  co_return forward->id;
}

std::optional<std::string> register_failed_forward(const std::string& session_id, ForwardSpec spec, FailedStart failed) {
  auto session = lookup_ssh_session(session_id);
  if (!session) return std::nullopt;
  auto forward = std::make_shared<ForwardEntry>();
  forward->id = core::new_uuid_v4();
  forward->session_id = session_id;
  // Nothing was bound, so the asked port stands in for the real one; for a forward asked for port
  // 0 this stays 0.
  forward->actual_port = spec.bind_port;
  forward->spec = std::move(spec);
  forward->error = std::move(failed.error);
  forward->permanent = failed.permanent;
  forward->ask = failed.ask;
  // With no listener behind the entry, both flags are set at once: the list shows it as inactive,
  // and it counts as already finished.
  forward->stop_flag->store(true);
  forward->finished->store(true);
  forward_registry().insert_or_replace(forward->id, forward);
  // A session whose close has begun may have dropped its forwards already.
  if ((*session)->closing()) {
    // The closing check comes after the insert on purpose: checked earlier, a close starting in
    // between could leave an entry that nothing removes.
    forward_registry().remove(forward->id);
    return std::nullopt;
  }
  return forward->id;
}

core::Task<core::Result<void>> stop_port_forward(std::string session_id, std::string forward_id) {
  // Removing comes first and hands over the entry, so a second stop of the same id finds nothing
  // and fails instead of repeating the work.
  auto forward = forward_registry().remove(forward_id);
  if (!forward) co_return core::fail("port forward not found: " + core::echoed_id(forward_id));
  // One that never started has nothing else to stop.
  if ((*forward)->error) co_return core::Result<void>{};
  (*forward)->stop_flag->store(true);
  (*forward)->stop_signal->notify();

  // A session that is already gone only skips this block; a local or dynamic listener is still
  // waited for below.
  if (auto session = lookup_ssh_session(session_id)) {
    (*session)->remote_forwards().remove({forward_key(**forward)});
    if ((*forward)->spec.kind == ForwardKind::Remote) {
      // The cancel names the port really bound: a forward asked for port 0 that got 40022 is
      // cancelled as 40022, since 0 would not identify the listener.
      auto job = (*session)->target()->cancel_remote_forward((*forward)->spec.bind_host, (*forward)->actual_port);
      auto cancelled = co_await std::move(job);
      (void)cancelled;  // best effort: the server drops the listener with the session anyway
    }
  }
  // Remote forwards have no listener of ours; the flag stays unset and the wait runs out.
  if ((*forward)->spec.kind == ForwardKind::Remote) co_return core::Result<void>{};
  // Polls until the listener reports that it finished, for at most kForwardStopChecks sleeps.
  // Running out of checks is not an error: the stop still succeeds, so success does not prove that
  // the port is free yet.
  for (int i = 0; i < kForwardStopChecks && !(*forward)->finished->load(); ++i) {
    co_await core::async::sleep_for(kForwardStopCheck);
  }
  co_return core::Result<void>{};
}

std::vector<connections::ForwardInfo> list_forward_infos(const std::optional<std::string>& session_id) {
  std::vector<connections::ForwardInfo> out;
  for (const auto& [id, forward] : forward_registry().entries()) {
    if (session_id && forward->session_id != *session_id) continue;
    const auto& spec = forward->spec;
    // `active` comes from the stop flag alone, so a forward that failed to start is listed as
    // inactive. Both ports are given: bind_port as asked, actual_port as bound.
    out.push_back(connections::ForwardInfo{
        .id = forward->id,
        .session_id = forward->session_id,
        .kind = spec.kind,
        .bind_host = spec.bind_host,
        .bind_port = spec.bind_port,
        .target_host = spec.target_host,
        .target_port = std::to_string(spec.target_port),
        .actual_port = forward->actual_port,
        .active = !forward->stop_flag->load(),
        .error = forward->error,
    });
  }
  return out;
}

}  // namespace pallex::ssh
