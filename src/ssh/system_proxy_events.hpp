#pragma once

namespace pallex::ssh {

// Sends "system-proxy-changed" with the system proxy snapshot each time the
// desktop's proxy settings change it, for the life of the process. Once;
// later calls do nothing.
void start_system_proxy_events();

}  // namespace pallex::ssh
