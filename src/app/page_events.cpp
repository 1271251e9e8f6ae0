/*
 * Carries named events to the page and keeps some back until the page listens. send() builds one
 * message and either posts it to the main thread, holds it or drops it; listen() releases what was
 * held for its name. The listeners and the queue share one mutex, which also covers posting.
 */
#include "app/page_events.hpp"

#include "core/main_thread.hpp"

#include <cstdio>

namespace pallex::app {
namespace {

class Sink : public core::EventSink {
 public:
  explicit Sink(PageEvents& events) : events_(events) {}
  bool emit(std::string_view name, std::string payload_json) override {
    return events_.send(name, std::move(payload_json));
  }

 private:
  // Not owned, so the PageEvents must outlive each holder of the sink.
  PageEvents& events_;
};

}  // namespace

PageEvents::PageEvents(Deliver deliver) : deliver_(std::move(deliver)) {}

bool PageEvents::is_held_until_listened(std::string_view name) {
  if (name.starts_with("editor://")) return name.ends_with("/exit");
  if (name.starts_with("proc://")) return name.ends_with("/exit") || name.ends_with("/chunk");
  return false;
}

std::uint64_t PageEvents::listen(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto id = next_id_++;
  listeners_[name].insert(id);
  // Done under the lock that registered the listener, so no newer event can overtake the held
  // ones.
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->name != name) {
      ++it;
      continue;
    }
    // Subtracted first, because the message is moved away next.
    held_bytes_ -= it->message.size();
    (void)post(std::move(it->message));
    it = held_.erase(it);
  }
  return id;
}

void PageEvents::unlisten(const std::string& name, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(name);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  // send() takes a name's presence as proof of a listener, so an empty set must not remain.
  if (it->second.empty()) listeners_.erase(it);
}

bool PageEvents::send(std::string_view name, std::string payload_json) {
  const bool held = is_held_until_listened(name);
  {
    std::lock_guard lock(mutex_);
    if (!held && listeners_.find(name) == listeners_.end()) return true;  // nobody listens: nothing to carry
  }
  // The payload goes in verbatim and must already be JSON text. Listeners are looked up again
  // below, since they can change while the lock is free.
  std::string message = "{\"name\":" + core::dump_json(core::Json(std::string(name))) + ",\"payload\":" +
                        payload_json + "}";
  std::lock_guard lock(mutex_);
  if (listeners_.find(name) != listeners_.end()) return post(std::move(message));
  if (held) hold(name, std::move(message));
  return true;
}

bool PageEvents::post(std::string message) {
  return core::post_to_main([deliver = deliver_, message = std::move(message)] { deliver("event", message); });
}

void PageEvents::hold(std::string_view name, std::string message) {
  const auto now = std::chrono::steady_clock::now();
  // Messages are appended in time order, so the first one young enough ends the sweep.
  while (!held_.empty() && now - held_.front().at > kHeldFor) {
    held_bytes_ -= held_.front().message.size();
    held_.pop_front();
  }
  // The newcomer is dropped, not the oldest: with 256 held, the 257th is lost.
  if (held_.size() >= kHeldEvents || held_bytes_ + message.size() > kHeldBytes) {
    if (!told_held_full_)
      std::fprintf(stderr, "page events: %.*s and later events dropped: %zu events wait for a listener already\n",
                   int(name.size()), name.data(), held_.size());
    told_held_full_ = true;
    return;
  }
  told_held_full_ = false;
  held_bytes_ += message.size();
  held_.push_back(Held{std::string(name), std::move(message), now});
}

void PageEvents::page_emitted(const std::string& name, const core::Json& payload) {
  send(name, core::dump_json(payload));
  Observer observer;
  {
    // Copied out so that the observer can call back into this object without deadlock.
    std::lock_guard lock(mutex_);
    observer = observer_;
  }
  if (observer) observer(name, payload);
}

void PageEvents::set_observer(Observer observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::shared_ptr<core::EventSink> PageEvents::sink() { return std::make_shared<Sink>(*this); }

}  // namespace pallex::app
