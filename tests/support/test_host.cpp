/*
 * Posts each command to a main queue and runs that queue on the waiting thread until the wanted
 * reply or event is there. The invoking methods all go through try_invoke, which keeps the reply
 * in a shared slot; events reach the sink's list instead. Both kinds of wait alternate a check
 * with a short pump. Replies and events may come from other threads, so the slot and the sink each
 * have a mutex, while pump_mutex_ lets one thread at a time run handlers.
 */
#include "support/test_host.hpp"

#include "app/dispatcher.hpp"
#include "app/subsystems.hpp"
#include "core/events.hpp"
#include "core/main_thread.hpp"
#include "platform/paths.hpp"
#include "terminal/start.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <thread>

namespace pallex::testing {

// events and consumed run in parallel: index i in both is the same event, so they grow and are
// cleared together under the mutex.
class TestHost::Sink : public core::EventSink {
 public:
  bool emit(std::string_view name, std::string payload_json) override {
    std::lock_guard lock(mutex);
    events.push_back({std::string(name), core::Json::parse(payload_json)});
    consumed.push_back(false);
    cv.notify_all();
    return true;
  }
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::vector<RecordedEvent> events;
  std::vector<bool> consumed;  // events already handed to a waiter
};

TestHost::TestHost() : sink_(std::make_shared<Sink>()) {
  const auto root = home_.path();
  for (const char* sub : {"data", "cache", "config"}) std::filesystem::create_directories(root / sub);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  // The folders, the sink and the poster are in place before the subsystems start, so whatever
  // they read, emit or post while starting already goes to this host.
  core::set_event_sink(sink_);
  core::set_main_thread_poster([this](std::function<void()> work) { boost::asio::post(main_, std::move(work)); });
  app::start_subsystems();
}

TestHost::~TestHost() {
  // What the commands started ends with the host, as at program exit: the
  // terminals end and their reader threads are joined.
  terminal::stop();
  // The poster captures this host, so it is removed before the final drain.
  core::set_main_thread_poster({});
  core::set_event_sink({});
  // Drain main-thread work that is already queued so nothing refers to a dead host.
  std::lock_guard lock(pump_mutex_);
  // poll() runs what is ready and returns; run() would never return here, because keep_main_ keeps
  // the queue supplied with work.
  main_.poll();
}

std::shared_ptr<core::EventSink> TestHost::event_sink() const { return sink_; }

std::filesystem::path TestHost::data_dir() const { return *platform::resolve_app_data_dir(); }

std::optional<core::Reply> TestHost::try_invoke(const std::string& name, core::Payload payload, Duration timeout) {
  struct Slot {
    std::mutex m;
    bool dispatched = false;
    bool taken = false;
    std::optional<core::Reply> reply;
  };
  // Shared with the posted handler and the reply callback, because either may still run after a
  // timeout has ended this call.
  auto slot = std::make_shared<Slot>();
  // The dispatch may run on whichever thread pumps the queue next, so it owns
  // everything it uses.
  boost::asio::post(main_, [slot, name, payload = std::move(payload)]() mutable {
    // Dispatched without holding the slot's lock: a command may reply before dispatch_command
    // returns, and the callback takes that same lock.
    const bool taken = app::dispatch_command(core::Invocation{name, std::move(payload), [slot](core::Reply r) {
                                                                std::lock_guard lock(slot->m);
                                                                EXPECT_FALSE(slot->reply.has_value()) << "replied twice";
                                                                slot->reply = std::move(r);
                                                              }});
    std::lock_guard lock(slot->m);
    slot->taken = taken;
    slot->dispatched = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(slot->m);
      // dispatched tells a refused name from a handler that has not run yet; taken is false in
      // both cases.
      if (slot->dispatched && !slot->taken) return std::nullopt;
      if (slot->reply) {
        // Tests read the value as a tree, also when the command wrote it as text.
        slot->reply->read_text_into_value();
        return std::move(slot->reply);
      }
    }
    // Checked after the slot, so a reply that came during the last pump still counts.
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "no reply to " << name << " within " << timeout.count() << " ms";
      return core::Reply::arg_error("<no reply>");
    }
    // A reply from another thread does not wake the queue, so short slices bound how late it is
    // noticed.
    pump(std::chrono::milliseconds(2));
  }
}

core::Reply TestHost::invoke(const std::string& name, core::Json args, Duration timeout) {
  auto r = try_invoke(name, core::Payload(std::move(args)), timeout);
  if (!r) {
    ADD_FAILURE() << "dispatcher did not take " << name;
    return core::Reply::arg_error("<not taken>");
  }
  return std::move(*r);
}

core::Reply TestHost::invoke_bytes(const std::string& name, std::vector<std::uint8_t> bytes, Duration timeout) {
  auto r = try_invoke(name, core::Payload(std::move(bytes)), timeout);
  if (!r) {
    ADD_FAILURE() << "dispatcher did not take " << name;
    return core::Reply::arg_error("<not taken>");
  }
  return std::move(*r);
}

core::Json TestHost::ok(const std::string& name, core::Json args, Duration timeout) {
  auto r = invoke(name, std::move(args), timeout);
  // EXPECT_EQ does not stop the test: after a failure the caller gets the error value.
  EXPECT_EQ(r.kind, core::Reply::Kind::Ok) << name << " failed: " << r.value.dump();
  return r.value;
}

std::vector<RecordedEvent> TestHost::events() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->events;
}

std::vector<RecordedEvent> TestHost::events_named(const std::string& name) const {
  std::vector<RecordedEvent> out;
  // events() returns a copy, so the sink stays unlocked while the names are compared.
  for (auto& e : events())
    if (e.name == name) out.push_back(e);
  return out;
}

void TestHost::clear_events() {
  std::lock_guard lock(sink_->mutex);
  sink_->events.clear();
  sink_->consumed.clear();
}

std::optional<RecordedEvent> TestHost::wait_event(const std::function<bool(const RecordedEvent&)>& match,
                                                  Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(sink_->mutex);
      // The oldest unclaimed match wins, including one recorded before the wait began. match runs
      // under the sink's lock, so it must not call events() or emit. A claimed event stays in the
      // list for events().
      for (std::size_t i = 0; i < sink_->events.size(); ++i) {
        if (!sink_->consumed[i] && match(sink_->events[i])) {
          sink_->consumed[i] = true;
          return sink_->events[i];
        }
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(std::chrono::milliseconds(2));
  }
}

std::optional<RecordedEvent> TestHost::wait_event_named(const std::string& name, Duration timeout) {
  return wait_event([&](const RecordedEvent& e) { return e.name == name; }, timeout);
}

void TestHost::run_main_for(Duration d) {
  const auto until = std::chrono::steady_clock::now() + d;
  // With 5 ms to run, the slices are at most 2 ms each. A remainder under 1 ms rounds down to 0,
  // which only runs a handler that is already due.
  while (std::chrono::steady_clock::now() < until)
    pump(std::min<Duration>(std::chrono::duration_cast<Duration>(until - std::chrono::steady_clock::now()),
                            std::chrono::milliseconds(2)));
}

void TestHost::pump(Duration d) {
  // A thread that finds the lock taken sleeps for at most 1 ms instead of blocking, so it soon
  // returns to check its own reply, event or deadline while the other thread runs the handlers.
  std::unique_lock lock(pump_mutex_, std::try_to_lock);
  if (lock)
    main_.run_one_for(d);
  else
    std::this_thread::sleep_for(std::min<Duration>(d, std::chrono::milliseconds(1)));
}

}  // namespace pallex::testing
