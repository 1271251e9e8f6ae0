#pragma once
// Installs the answers to the channels servers open to us: forwarded
// connections of remote forwards and agent channels. Called once at start-up.

namespace pallex::ssh {

void install_incoming_channel_hooks();

}  // namespace pallex::ssh
