#include "ssh/auth/authenticate.hpp"

#include "core/async/timeout.hpp"
#include "core/ids.hpp"
#include "ssh/auth/agent_client.hpp"
#include "ssh/auth/agent_relay.hpp"
#include "ssh/auth/private_key.hpp"
#include "ssh/libssh_error.hpp"
#include "ssh/limits.hpp"
#include "ssh/transport/connection.hpp"

#include <limits.h>
#include <unistd.h>

namespace pallex::ssh {
namespace {

using core::fail;
using Clock = std::chrono::steady_clock;

// The outcome of one libssh authentication call driven to its end.
enum class Step { Success, Refused, Error, TimedOut };

// Calls `attempt` until it stops asking to be called again, waiting for the
// socket in between, within `deadline`.
template <class Attempt>
core::Task<Step> drive(Attempt attempt, const WaitIo& wait_io, Deadline deadline) {
  for (;;) {
    const int rc = attempt();
    switch (rc) {
      case SSH_AUTH_SUCCESS:
        co_return Step::Success;
      case SSH_AUTH_DENIED:
      case SSH_AUTH_PARTIAL:  // more methods wanted: not logged in, so refused
        co_return Step::Refused;
      case SSH_AUTH_AGAIN:
        break;
      default:
        co_return Step::Error;
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero() || !co_await core::async::with_timeout(wait_io(), left))
      co_return Step::TimedOut;
  }
}

core::Task<core::Result<void>> with_key(ssh_session session, const WaitIo& wait_io, const std::string& username,
                                        const std::string& prefix, const KeyAuth& auth) {
  auto key = load_private_key(auth.key_path, auth.passphrase);
  if (!key) {
    // A path longer than any the system opens is named only in part.
    const auto shown = auth.key_path.size() > PATH_MAX ? core::echoed_id(auth.key_path) : auth.key_path;
    co_return fail("failed to read key (" + shown + "): " + key.error());
  }
  // libssh picks rsa-sha2-512 or -256 for an RSA key from the server's
  // signature-algorithm extension, and plain ssh-rsa only when none was announced.
  const auto step = co_await drive([&] { return ssh_userauth_publickey(session, username.c_str(), key->get()); },
                                   wait_io, Clock::now() + ssh_timing().auth_step);
  switch (step) {
    case Step::Success:
      co_return core::Result<void>();
    case Step::Refused:
      co_return fail(prefix + "key authentication failed (" + auth.key_path + ")");
    case Step::Error:
      co_return fail(prefix + "key authentication failed (" + auth.key_path + "): " + libssh_error(session));
    case Step::TimedOut:
      break;
  }
  co_return fail(prefix + "key authentication timed out");
}

core::Task<core::Result<void>> with_password(ssh_session session, const WaitIo& wait_io, const std::string& username,
                                             const std::string& prefix, const PasswordAuth& auth) {
  const auto step =
      co_await drive([&] { return ssh_userauth_password(session, username.c_str(), auth.password.c_str()); }, wait_io,
                     Clock::now() + ssh_timing().auth_step);
  switch (step) {
    case Step::Success:
      co_return core::Result<void>();
    case Step::Refused:
      co_return fail(prefix + "password authentication failed");
    case Step::Error:
      co_return fail(prefix + "password authentication failed: " + libssh_error(session));
    case Step::TimedOut:
      break;
  }
  co_return fail(prefix + "password authentication timed out");
}

core::Task<core::Result<void>> with_agent(ssh_session session, const WaitIo& wait_io, const std::string& username,
                                          const std::string& prefix) {
  auto agent = co_await connect_ssh_agent();
  if (!agent) co_return fail(prefix + agent.error());
  auto identities = co_await list_agent_identities(*agent);
  if (!identities) co_return fail(prefix + identities.error());
  if (identities->empty()) co_return fail(prefix + "ssh-agent has no identities");

  auto relay = AgentRelay::start(*agent);
  if (!relay) co_return fail(prefix + "agent authentication failed: " + relay.error());
  const int libssh_end = (*relay)->release_client_end();
  if (ssh_set_agent_socket(session, libssh_end) != SSH_OK) {
    ::close(libssh_end);  // libssh did not take it
    co_return fail(prefix + "agent authentication failed: " + libssh_error(session));
  }

  std::string last_reason = "server rejected the agent identities";
  for (const auto& identity : *identities) {
    const Deadline deadline = Clock::now() + ssh_timing().agent_identity_auth;
    (*relay)->present(identity, deadline);
    // A certificate goes the same way: libssh signs with the certificate's
    // algorithm when the listed blob is one.
    const auto step =
        co_await drive([&] { return ssh_userauth_agent(session, username.c_str()); }, wait_io, deadline);
    const auto agent_failure = (*relay)->last_failure();
    if (step == Step::TimedOut || (agent_failure && agent_failure->timed_out))
      co_return fail(prefix + "SSH agent authentication timed out");
    if (step == Step::Success) co_return core::Result<void>();
    if (step == Step::Error) last_reason = agent_failure ? agent_failure->text : libssh_error(session);
  }
  co_return fail(prefix + "agent authentication failed: " + last_reason);
}

}  // namespace

core::Task<core::Result<void>> authenticate_ssh_session(ssh_session session, WaitIo wait_io, std::string username,
                                                        std::string hop_label, AuthMethod method) {
  // A host reached directly has no label: its failures are the bare texts.
  const std::string prefix = hop_label.empty() ? "" : hop_label + ": ";
  if (auto* key = std::get_if<KeyAuth>(&method)) co_return co_await with_key(session, wait_io, username, prefix, *key);
  if (auto* password = std::get_if<PasswordAuth>(&method))
    co_return co_await with_password(session, wait_io, username, prefix, *password);
  co_return co_await with_agent(session, wait_io, username, prefix);
}

core::Task<core::Result<void>> authenticate_ssh_session(SshConnection& hop, std::string username,
                                                        std::string hop_label, AuthMethod method) {
  co_return co_await authenticate_ssh_session(
      hop.handle(), [&hop] { return hop.wait_io(); }, std::move(username), std::move(hop_label), std::move(method));
}

}  // namespace pallex::ssh
