#include "app/page_events.hpp"

#include "core/main_thread.hpp"

namespace pallex::app {
namespace {

class Sink : public core::EventSink {
 public:
  explicit Sink(PageEvents& events) : events_(events) {}
  bool emit(std::string_view name, std::string payload_json) override {
    return events_.send(name, std::move(payload_json));
  }

 private:
  PageEvents& events_;
};

}  // namespace

PageEvents::PageEvents(Deliver deliver) : deliver_(std::move(deliver)) {}

std::uint64_t PageEvents::listen(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto id = next_id_++;
  listeners_[name].insert(id);
  return id;
}

void PageEvents::unlisten(const std::string& name, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(name);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) listeners_.erase(it);
}

bool PageEvents::send(std::string_view name, std::string payload_json) {
  {
    std::lock_guard lock(mutex_);
    if (listeners_.find(name) == listeners_.end()) return true;  // nobody listens: nothing to carry
  }
  std::string message = "{\"name\":" + core::dump_json(core::Json(std::string(name))) + ",\"payload\":" +
                        payload_json + "}";
  return core::post_to_main([deliver = deliver_, message = std::move(message)] { deliver("event", message); });
}

void PageEvents::page_emitted(const std::string& name, const core::Json& payload) {
  send(name, core::dump_json(payload));
  Observer observer;
  {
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
