/*
 * Forwards system proxy snapshots from the platform watcher to the event layer as JSON.
 */
#include "ssh/system_proxy_events.hpp"

#include "core/events.hpp"
#include "platform/system_proxy_watcher.hpp"

#include <mutex>

namespace pallex::ssh {

void start_system_proxy_events() {
  static std::once_flag once;
  // If the watcher's constructor throws, the flag stays unset and a later call tries again.
  std::call_once(once, [] {
    // Watches until the process ends.
    static platform::SystemProxyWatcher* watcher = new platform::SystemProxyWatcher(
        [](const platform::SystemProxySnapshot& snap) { core::emit_event("system-proxy-changed", snap.to_json()); });
    (void)watcher;
  });
}

}  // namespace pallex::ssh
