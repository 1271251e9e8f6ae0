/*
 * Connects to the local SSH agent over its Unix socket and asks it for its identities. The two
 * coroutines at the end fix a deadline and run the blocking work on the pool: one opens a
 * connection, the other sends the list request through transact and parses the answer. A
 * connection owns its descriptor, and -1 marks it as closed, moved from or handed over. Low-level
 * failures come up as AgentFailure and are turned into the user's text here.
 */
#include "ssh/auth/agent_client.hpp"

#include "ssh/auth/agent_io.hpp"
#include "ssh/auth/wire.hpp"
#include "ssh/limits.hpp"

#include <libssh/libssh.h>
#include <openssl/evp.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

namespace pallex::ssh {
namespace {

constexpr std::string_view kConnectFailed = "Cannot connect to SSH agent: ";
constexpr std::string_view kConnectTimedOut = "SSH agent connection timed out";
constexpr std::string_view kListFailed = "Cannot list SSH agent identities: ";
constexpr std::string_view kListTimedOut = "SSH agent did not respond";

// Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock appends
// but does not count. Four bytes give a buffer of 4 * 2 + 1 = 9; the call returns 8, and the
// resize drops the NUL.
std::string base64(std::span<const std::uint8_t> data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Whether libssh can make a public key of the blob (a plain key or a certificate).
bool decodes_as_key(const std::string& type, std::span<const std::uint8_t> blob) {
  const auto key_type = ssh_key_type_from_name(type.c_str());
  if (key_type == SSH_KEYTYPE_UNKNOWN) return false;
  ssh_key key = nullptr;
  const int rc = ssh_pki_import_pubkey_base64(base64(blob).c_str(), key_type, &key);
  // After a failed import the key is still null, which ssh_key_free accepts.
  ssh_key_free(key);
  return rc == SSH_OK;
}

}  // namespace

AgentResult<std::vector<AgentIdentity>> parse_identities_answer(std::span<const std::uint8_t> body) {
  wire::Reader r(body);
  const auto type = r.byte();
  if (type == kAgentFailure) return std::string("the agent refused to list its identities");
  // An empty body has no type byte, so it matches neither constant and is reported as type "none".
  if (type != kAgentIdentitiesAnswer)
    return "unexpected answer of type " + (type ? std::to_string(*type) : std::string("none"));
  const auto count = r.u32();
  // The count comes from the agent, so it is capped before it drives the loop; a count larger than
  // the entries present ends in the same error below.
  if (!count || *count > kAgentIdentitiesMax) return std::string("malformed identities answer");
  std::vector<AgentIdentity> out;
  for (std::uint32_t i = 0; i < *count; ++i) {
    // Both fields are read before an entry can be skipped, so that the reader stands at the next
    // entry.
    auto blob = r.string();
    auto comment = r.text();
    if (!blob || !comment) return std::string("malformed identities answer");
    // A key we cannot decode (a type this build does not know, a damaged blob)
    // is left out; the agent's other keys stay usable.
    auto key_type = wire::key_blob_type(*blob);
    if (!key_type || !decodes_as_key(*key_type, *blob)) continue;
    const bool certificate = key_type->find("-cert-v01") != std::string::npos;
    out.push_back(AgentIdentity{{blob->begin(), blob->end()}, std::move(*comment), std::move(*key_type), certificate});
  }
  return out;
}

AgentResult<AgentConnection> AgentConnection::open(const std::string& path, Deadline deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The `>=` keeps one byte for the terminating NUL, which the zeroed address supplies.
  if (path.size() >= sizeof(addr.sun_path)) return std::string(kConnectFailed) + "socket path is too long";
  std::memcpy(addr.sun_path, path.data(), path.size());

  for (;;) {
    // Each attempt gets a fresh socket. It is non-blocking so that connect reports a full backlog
    // as EAGAIN instead of waiting past the deadline; the exchange later relies on the same mode.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string(kConnectFailed) + ::strerror(errno);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return AgentConnection(fd);
    // Saved first, since close may change errno.
    const int err = errno;
    ::close(fd);
    // A full backlog: the agent is busy, try again until the deadline.
    if (err != EAGAIN && err != EINTR) return std::string(kConnectFailed) + ::strerror(err) + " (" + path + ")";
    // Gives up when the pause would reach the deadline, rather than sleep through it. The check
    // follows the attempt, so connect is tried at least once even with a deadline already past.
    if (std::chrono::steady_clock::now() + kAgentConnectRetry >= deadline) return std::string(kConnectTimedOut);
    std::this_thread::sleep_for(kAgentConnectRetry);
  }
}

// The source is left at -1, so just one of the two objects closes the descriptor.
AgentConnection::AgentConnection(AgentConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AgentConnection& AgentConnection::operator=(AgentConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AgentConnection::~AgentConnection() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<std::vector<std::uint8_t>, AgentFailure> AgentConnection::transact(std::span<const std::uint8_t> request,
                                                                                 Deadline deadline) {
  // This is also the state after release_socket or an earlier failed exchange: a failure is final
  // for the connection, and the caller has to open another.
  if (fd_ < 0) return AgentFailure{false, "the agent connection is closed"};
  auto failed = [&](AgentFailure f) {
    // A half-done exchange leaves the stream out of step: nothing more on it.
    ::close(std::exchange(fd_, -1));
    return f;
  };
  if (auto w = agent_io::write_message(fd_, request, deadline); !w) return failed(std::move(w).error());
  auto answer = agent_io::read_message(fd_, deadline);
  if (!answer) return failed(std::move(answer).error());
  return answer;
}

AgentResult<std::vector<AgentIdentity>> AgentConnection::list_identities(Deadline deadline) {
  const std::uint8_t request[] = {kAgentRequestIdentities};
  auto answer = transact(request, deadline);
  if (!answer) {
    if (answer.error().timed_out) return std::string(kListTimedOut);
    return std::string(kListFailed) + answer.error().text;
  }
  // A refusal or a malformed answer leaves the connection open, because the exchange itself was
  // completed.
  auto identities = parse_identities_answer(*answer);
  if (!identities) return std::string(kListFailed) + identities.error();
  return identities;
}

core::Task<AgentResult<AgentConnection>> connect_ssh_agent() {
  const char* env = ::getenv("SSH_AUTH_SOCK");
  if (!env || !*env) co_return std::string(kConnectFailed) + "SSH_AUTH_SOCK is not set";
  const std::string path = env;
  // Taken before the job is handed to the pool, so time spent waiting for a thread counts against
  // the limit.
  const Deadline deadline = std::chrono::steady_clock::now() + ssh_timing().agent_connect;
  // A named job: g++ 12 destroys a prvalue argument of a coroutine twice.
  auto job = [path, deadline] { return AgentConnection::open(path, deadline); };
  auto joined = co_await core::join_blocking_job(std::move(job));
  // Two layers of failure: this one means the job gave no result, while an error from open itself
  // travels inside the value and is passed on unchanged.
  if (!joined.ok()) co_return std::string(kConnectFailed) + joined.failure;
  co_return std::move(*joined.value);
}

core::Task<AgentResult<std::vector<AgentIdentity>>> list_agent_identities(AgentConnection& agent) {
  const Deadline deadline = std::chrono::steady_clock::now() + ssh_timing().agent_list;
  // The agent is captured by reference: it must stay alive, and be left alone by others, until the
  // job has ended.
  auto job = [&agent, deadline] { return agent.list_identities(deadline); };
  auto joined = co_await core::join_blocking_job(std::move(job));
  if (!joined.ok()) co_return std::string(kListFailed) + joined.failure;
  co_return std::move(*joined.value);
}

}  // namespace pallex::ssh
