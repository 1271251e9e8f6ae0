#pragma once
// Child web views over the main window's content: second views showing outside
// pages at a rectangle the page gives. The window layer installs the real
// host when the program starts; without one every call fails with
// "child web views need the desktop window". Every call runs on the main thread.

#include "core/result.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pallex::platform {

// In logical pixels relative to the main window's content area.
struct ViewRect {
  double x = 0, y = 0, width = 1, height = 1;
};

// Decides, before every navigation of a child view, whether it may go there.
using NavigationFilter = std::function<bool(const std::string& uri)>;

class ChildViewHost {
 public:
  virtual ~ChildViewHost() = default;
  // Fails when `label` is taken ("a webview with label `<label>` already exists").
  virtual core::Result<void> create(const std::string& label, const std::string& url, const ViewRect& rect,
                                    NavigationFilter filter) = 0;
  virtual bool exists(const std::string& label) = 0;
  virtual core::Result<void> set_rect(const std::string& label, const ViewRect& rect) = 0;
  virtual core::Result<void> set_visible(const std::string& label, bool visible) = 0;
  virtual core::Result<void> close(const std::string& label) = 0;
  // The address the view shows now.
  virtual core::Result<std::string> current_uri(const std::string& label) = 0;
};

void set_child_view_host(std::shared_ptr<ChildViewHost> host);

// Runs `work` with the host on the main thread and waits for its result
// (from a thread that is not the main thread).
core::Result<void> with_child_views(const std::function<core::Result<void>(ChildViewHost&)>& work);

}  // namespace pallex::platform
