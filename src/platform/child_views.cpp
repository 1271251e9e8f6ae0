/*
 * Keeps one shared host behind a mutex and hands work to it on the main thread, blocking the
 * calling thread until the result is back.
 */
#include "platform/child_views.hpp"

#include "core/main_thread.hpp"

#include <future>
#include <mutex>

namespace pallex::platform {
namespace {

std::mutex host_mutex;
std::shared_ptr<ChildViewHost>& installed_host() {
  static std::shared_ptr<ChildViewHost> host;
  return host;
}

}  // namespace

void set_child_view_host(std::shared_ptr<ChildViewHost> host) {
  std::lock_guard lock(host_mutex);
  installed_host() = std::move(host);
}

core::Result<void> with_child_views(const std::function<core::Result<void>(ChildViewHost&)>& work) {
  std::shared_ptr<ChildViewHost> host;
  {
    // Locked just for the copy, so installing a host does not wait for running work.
    std::lock_guard lock(host_mutex);
    host = installed_host();
  }
  if (!host) return core::fail("child web views need the desktop window");
  auto done = std::make_shared<std::promise<core::Result<void>>>();
  auto result = done->get_future();
  // The task holds its own reference to the host, which keeps it alive through the work even if
  // another is installed meanwhile.
  if (!core::post_to_main([host, work, done] { done->set_value(work(*host)); }))
    return core::fail("child web views need the desktop window");
  try {
    return result.get();
  } catch (const std::future_error&) {
    return core::fail("the desktop window closed");  // the loop ended before the work ran
  }
}

}  // namespace pallex::platform
