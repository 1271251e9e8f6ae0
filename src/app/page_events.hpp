#pragma once
// Events on their way to the page: which names the page listens to, and the
// event sink that carries each listened event onto the main thread and into
// the page. Events the page itself emits can also be observed by the shell.

#include "core/events.hpp"
#include "core/json.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace pallex::app {

class PageEvents {
 public:
  using Deliver = std::function<void(const std::string& kind, const std::string& json)>;
  using Observer = std::function<void(const std::string& name, const core::Json& payload)>;

  // `deliver` runs on the main thread and hands a message to the page.
  explicit PageEvents(Deliver deliver);

  // The page starts listening to `name`; the id ends it again.
  std::uint64_t listen(const std::string& name);
  void unlisten(const std::string& name, std::uint64_t id);

  // Sends an event to the page when it listens to it; any thread.
  bool send(std::string_view name, std::string payload_json);
  // An event the page emitted: to its own listeners, then to the observer.
  void page_emitted(const std::string& name, const core::Json& payload);
  void set_observer(Observer observer);

  // The process-wide sink that routes backend events through send().
  std::shared_ptr<core::EventSink> sink();

 private:
  Deliver deliver_;
  mutable std::mutex mutex_;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
  std::uint64_t next_id_ = 1;
  Observer observer_;
};

}  // namespace pallex::app
