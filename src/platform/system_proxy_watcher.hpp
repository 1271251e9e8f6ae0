#pragma once
// Watches the desktop's proxy settings on a thread of its own and reports
// each change that alters the system proxy snapshot, once.

#include "platform/system_proxy.hpp"

#include <functional>
#include <memory>

namespace pallex::platform {

class SystemProxyWatcher {
 public:
  using Changed = std::function<void(const SystemProxySnapshot&)>;

  // Starts watching; `changed` runs on the watcher's thread. Returns once the
  // settings are being watched, so a change made after it is seen.
  explicit SystemProxyWatcher(Changed changed);
  ~SystemProxyWatcher();  // stops and joins the thread
  SystemProxyWatcher(const SystemProxyWatcher&) = delete;
  SystemProxyWatcher& operator=(const SystemProxyWatcher&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pallex::platform
