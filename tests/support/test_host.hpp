#pragma once
// Invokes commands exactly as the bridge does and records the events they emit.
// Synchronous commands run on this thread's main queue, which the host runs
// while it waits for a reply or an event. The data folders (XDG_DATA_HOME,
// XDG_CACHE_HOME, XDG_CONFIG_HOME, HOME) point into a private temporary folder.

#include "core/commands.hpp"
#include "core/events.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pallex::testing {

struct RecordedEvent {
  std::string name;
  core::Json payload;
};

class TestHost {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kDefaultTimeout{10000};

  TestHost();
  ~TestHost();
  TestHost(const TestHost&) = delete;

  // Invokes `name` with a JSON payload; waits for the one reply.
  core::Reply invoke(const std::string& name, core::Json args = core::Json::object(), Duration timeout = kDefaultTimeout);
  // The same with a raw byte payload.
  core::Reply invoke_bytes(const std::string& name, std::vector<std::uint8_t> bytes, Duration timeout = kDefaultTimeout);
  // Nothing when the dispatcher did not take the name; fails the test if no reply comes in time.
  std::optional<core::Reply> try_invoke(const std::string& name, core::Payload payload, Duration timeout = kDefaultTimeout);

  // Shorthands: the result of a successful reply (fails the test otherwise).
  core::Json ok(const std::string& name, core::Json args = core::Json::object(), Duration timeout = kDefaultTimeout);

  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(const std::string& name) const;
  void clear_events();
  // Waits (running the main queue) for an event that `match` accepts; each event is handed to one waiter only.
  std::optional<RecordedEvent> wait_event(const std::function<bool(const RecordedEvent&)>& match,
                                          Duration timeout = kDefaultTimeout);
  std::optional<RecordedEvent> wait_event_named(const std::string& name, Duration timeout = kDefaultTimeout);

  // Runs the main queue for a while (lets posted main-thread work happen).
  void run_main_for(Duration d);

  const TempDir& home() const { return home_; }
  // The sink that records the events, for a test that puts its own in front of it.
  std::shared_ptr<core::EventSink> event_sink() const;
  std::filesystem::path data_dir() const;

 private:
  class Sink;
  TempDir home_;
  // Runs one handler of the main queue, or waits up to `d` for one. Tests may
  // call commands from several threads (an apply on a worker while the test's
  // own thread waits for its events), but the main queue runs its handlers one
  // at a time as the program's main thread does: whoever holds the lock runs it.
  void pump(Duration d);
  boost::asio::io_context main_;
  // The queue never runs out of work, so a thread waiting on it never finds it
  // stopped while another thread is running it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_main_{main_.get_executor()};
  std::mutex pump_mutex_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace pallex::testing
