/*
 * Keeps one process-wide hook slot per kind of server-opened channel, filled by the setters and
 * read by the connection actor at each open.
 */
#include "ssh/session/client_handler.hpp"

#include "core/hook_slot.hpp"
#include "ssh/session/client_handler_hooks.hpp"

namespace pallex::ssh {
namespace {

// Built on first use and never deleted, so it stays usable during static destruction.
core::HookSlot<ForwardedTcpipHook>& forwarded_slot() {
  static auto* slot = new core::HookSlot<ForwardedTcpipHook>();
  return *slot;
}

core::HookSlot<AgentChannelHook>& agent_slot() {
  static auto* slot = new core::HookSlot<AgentChannelHook>();
  return *slot;
}

}  // namespace

void set_forwarded_tcpip_hook(ForwardedTcpipHook hook) { forwarded_slot().set(std::move(hook)); }

void set_agent_channel_hook(AgentChannelHook hook) { agent_slot().set(std::move(hook)); }

// By value: replacing the hook later leaves the caller's copy intact.
ForwardedTcpipHook forwarded_tcpip_hook() { return forwarded_slot().get(); }

AgentChannelHook agent_channel_hook() { return agent_slot().get(); }

}  // namespace pallex::ssh
