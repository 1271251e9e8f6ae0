/*
 * Hands the channel-open handlers of remote forwards and agent forwarding to their hooks.
 */
#include "ssh/incoming_channels.hpp"

#include "ssh/agent_forward/agent_bridge.hpp"
#include "ssh/forwards/forwarded_tcpip.hpp"

namespace pallex::ssh {

void install_incoming_channel_hooks() {
  set_forwarded_tcpip_hook(on_forwarded_tcpip_open);
  set_agent_channel_hook(on_agent_channel_open);
}

}  // namespace pallex::ssh
