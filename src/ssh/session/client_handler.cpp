#include "ssh/session/client_handler.hpp"

#include "ssh/session/client_handler_hooks.hpp"

#include <mutex>

namespace pallex::ssh {
namespace {

struct Hooks {
  std::mutex mutex;
  ForwardedTcpipHook forwarded;
  AgentChannelHook agent;
};

Hooks& hooks() {
  static auto* h = new Hooks();
  return *h;
}

}  // namespace

void set_forwarded_tcpip_hook(ForwardedTcpipHook hook) {
  std::lock_guard lock(hooks().mutex);
  hooks().forwarded = std::move(hook);
}

void set_agent_channel_hook(AgentChannelHook hook) {
  std::lock_guard lock(hooks().mutex);
  hooks().agent = std::move(hook);
}

ForwardedTcpipHook forwarded_tcpip_hook() {
  std::lock_guard lock(hooks().mutex);
  return hooks().forwarded;
}

AgentChannelHook agent_channel_hook() {
  std::lock_guard lock(hooks().mutex);
  return hooks().agent;
}

}  // namespace pallex::ssh
