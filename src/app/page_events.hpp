#pragma once
// Events on their way to the page: which names the page listens to, and the
// event sink that carries each listened event onto the main thread and into
// the page. Events the page itself emits can also be observed by the shell.
//
// An event nobody listens to is dropped, except the output and end of
// something a command started and named in its reply ("editor://<id>/exit",
// "proc://<procId>/chunk" and "/exit"): those can come before the page has
// the reply and listens, so they are held (at most kHeldEvents of them,
// kHeldBytes in all, each for kHeldFor) and handed, in the order sent, to the
// first listener of their name.

#include "core/events.hpp"
#include "core/json.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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

  static constexpr std::size_t kHeldEvents = 256;
  static constexpr std::size_t kHeldBytes = 4 * 1024 * 1024;
  static constexpr std::chrono::seconds kHeldFor{60};

  // Whether an event of this name waits for its first listener.
  static bool is_held_until_listened(std::string_view name);

  // `deliver` runs on the main thread and hands a message to the page.
  explicit PageEvents(Deliver deliver);

  // The page starts listening to `name` (and gets what was held for it); the id ends it again.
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
  struct Held {
    std::string name;
    std::string message;
    std::chrono::steady_clock::time_point at;
  };
  bool post(std::string message);  // with mutex_ held, so that messages keep their order
  void hold(std::string_view name, std::string message);

  Deliver deliver_;
  mutable std::mutex mutex_;
  std::deque<Held> held_;
  std::size_t held_bytes_ = 0;
  bool told_held_full_ = false;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
  std::uint64_t next_id_ = 1;
  Observer observer_;
};

}  // namespace pallex::app
