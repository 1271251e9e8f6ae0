#include "ssh/auth/agent_relay.hpp"

#include "ssh/auth/agent_io.hpp"
#include "ssh/auth/wire.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace pallex::ssh {

AgentResult<std::unique_ptr<AgentRelay>> AgentRelay::start(AgentConnection& agent) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return std::string("cannot make the agent relay's socket pair: ") + ::strerror(errno);
  // Our end is non-blocking (every wait has a deadline); libssh's end stays blocking as it expects.
  ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return std::string("cannot make the agent relay's stop signal: ") + ::strerror(errno);
  }
  std::unique_ptr<AgentRelay> relay(new AgentRelay(agent, pair[0], pair[1], stop));
  relay->thread_ = std::thread([r = relay.get()] { r->serve(); });
  return relay;
}

AgentRelay::AgentRelay(AgentConnection& agent, int relay_end, int client_end, int stop_fd)
    : agent_(agent), relay_end_(relay_end), client_end_(client_end), stop_fd_(stop_fd) {}

AgentRelay::~AgentRelay() {
  const std::uint64_t one = 1;
  (void)::write(stop_fd_, &one, sizeof(one));
  if (thread_.joinable()) thread_.join();
  ::close(relay_end_);
  if (client_end_ >= 0) ::close(client_end_);
  ::close(stop_fd_);
}

int AgentRelay::release_client_end() { return std::exchange(client_end_, -1); }

void AgentRelay::present(const AgentIdentity& identity, Deadline deadline) {
  std::lock_guard lock(mutex_);
  identity_ = identity;
  deadline_ = deadline;
  failure_.reset();
}

std::optional<AgentFailure> AgentRelay::last_failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void AgentRelay::serve() {
  for (;;) {
    pollfd fds[2] = {{relay_end_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    Deadline deadline;
    {
      std::lock_guard lock(mutex_);
      deadline = deadline_;
    }
    // libssh writes each request whole; a second is plenty for the rest of it.
    auto request = agent_io::read_message(relay_end_, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    if (!request) return;  // libssh closed its end, or sent garbage
    const auto reply = answer(*request);
    if (!agent_io::write_message(relay_end_, reply, std::max(deadline, std::chrono::steady_clock::now() +
                                                                           std::chrono::seconds(1))))
      return;
  }
}

std::vector<std::uint8_t> AgentRelay::answer(std::span<const std::uint8_t> request) {
  const std::vector<std::uint8_t> refuse = {kAgentFailure};
  std::optional<AgentIdentity> identity;
  Deadline deadline;
  {
    std::lock_guard lock(mutex_);
    identity = identity_;
    deadline = deadline_;
  }
  if (!identity) return refuse;

  if (request[0] == kAgentRequestIdentities) {
    std::vector<std::uint8_t> out = {kAgentIdentitiesAnswer};
    wire::put_u32(out, 1);
    wire::put_string(out, identity->key_blob);
    wire::put_string(out, identity->comment);
    return out;
  }
  if (request[0] == kAgentSignRequest) {
    // Only the presented key may be used, whatever libssh asks.
    wire::Reader r(request.subspan(1));
    auto blob = r.string();
    if (!blob || !std::equal(blob->begin(), blob->end(), identity->key_blob.begin(), identity->key_blob.end()))
      return refuse;
    auto signed_reply = agent_.transact(request, deadline);
    if (!signed_reply) {
      std::lock_guard lock(mutex_);
      failure_ = signed_reply.error();
      return refuse;
    }
    if (signed_reply->empty() || (*signed_reply)[0] != kAgentSignResponse) {
      std::lock_guard lock(mutex_);
      failure_ = AgentFailure{false, "the agent refused to sign"};
    }
    return std::move(*signed_reply);
  }
  return refuse;
}

}  // namespace pallex::ssh
