#pragma once
// Channels the server opens to us: "forwarded-tcpip" (a connection arrived at
// one of our remote forwards) and "auth-agent@openssh.com" (a remote program
// wants the local agent). The connection's actor calls the installed hook on
// the connection's strand with the open's details; the hook decides at once,
// without waiting for anything, and on accept receives the accepted channel,
// which it hands to a task of its own. A connection without a session (a jump
// hop, or a session that is closing) rejects every such open; so does a kind
// with no hook installed.
//
// libssh 0.10 answers every rejection with reason 1 (administratively
// prohibited), whatever reason a hook names; the reason is kept for the day
// the library can send it.

#include "ssh/session/channel.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pallex::ssh {

class SshSession;

struct ForwardedTcpipOpen {
  // Where the server's listener took the connection.
  std::string connected_address;
  std::uint16_t connected_port = 0;
  // Who connected to it.
  std::string originator_address;
  std::uint16_t originator_port = 0;
};

// Reason codes of a refused channel open (RFC 4254).
inline constexpr std::uint32_t kOpenAdministrativelyProhibited = 1;
inline constexpr std::uint32_t kOpenConnectFailed = 2;
inline constexpr std::uint32_t kOpenResourceShortage = 4;

// A hook's answer.
struct IncomingChannelDecision {
  // Empty: reject. Otherwise called on the strand with the accepted channel; must not block.
  std::function<void(SshChannel)> on_accepted;
  std::uint32_t reject_reason = 1;

  static IncomingChannelDecision accept(std::function<void(SshChannel)> f) { return {std::move(f), 0}; }
  static IncomingChannelDecision reject(std::uint32_t reason) { return {{}, reason}; }
};

using ForwardedTcpipHook =
    std::function<IncomingChannelDecision(const std::shared_ptr<SshSession>&, const ForwardedTcpipOpen&)>;
using AgentChannelHook = std::function<IncomingChannelDecision(const std::shared_ptr<SshSession>&)>;

// Installed once at start-up by the forward and agent-forwarding code; replaces an earlier hook.
void set_forwarded_tcpip_hook(ForwardedTcpipHook hook);
void set_agent_channel_hook(AgentChannelHook hook);

}  // namespace pallex::ssh
