#pragma once
// The installed client-handler hooks, for the connection actor.

#include "ssh/session/client_handler.hpp"

namespace pallex::ssh {

ForwardedTcpipHook forwarded_tcpip_hook();
AgentChannelHook agent_channel_hook();

}  // namespace pallex::ssh
