#pragma once
// One monitor task per host entry: while the host's terminal session is
// online it samples the host's figures about every 1.5 s and measures the SSH
// round trip about every 5 s, and it publishes a report at every step. It
// follows the host entry's published state by itself: it restarts when the
// host reconnects or changes session, shows "offline" while the host is
// offline, pauses without an online session, and ends when the entry goes away.

#include "core/async/watch.hpp"
#include "core/runtime.hpp"
#include "remote_tools/runner.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace pallex::remote_tools {

// What the monitor follows of its host entry.
struct MonitorConnectionView {
  std::string status;  // the terminal connection's status ("online", "offline", "connecting" ...)
  std::optional<std::string> session_id;  // only while status is "online"
  std::uint64_t generation = 0;
  bool removed = false;

  bool operator==(const MonitorConnectionView&) const = default;
};

// The terminal slot of a host entry's published state, as the monitor reads it.
struct PublishedTerminal {
  std::uint64_t generation = 0;
  bool removed = false;
  std::string status;
  std::optional<std::string> session_id;
};

// The host entry as the monitor sees it: its current view, and a wait for the next change.
class HostStateSource {
 public:
  virtual ~HostStateSource() = default;
  virtual MonitorConnectionView read() = 0;
  // Waits until the entry's state or generation changes: true; false once
  // either sender is gone (the entry was dropped).
  virtual core::Task<bool> changed() = 0;
};

// The view from the entry's current generation and its published terminal
// state: a state published for an older generation reads as "connecting".
MonitorConnectionView monitor_connection_view(std::uint64_t current_generation, const PublishedTerminal& published);

// A source over the entry's two watch channels: its published state (any
// record, read through `terminal`) and its generation.
template <class State>
class WatchHostStateSource : public HostStateSource {
 public:
  using Projection = std::function<PublishedTerminal(const State&)>;
  WatchHostStateSource(core::async::WatchReceiver<State> state, core::async::WatchReceiver<std::uint64_t> generation,
                       Projection terminal)
      : state_(std::move(state)), generation_(std::move(generation)), terminal_(std::move(terminal)) {}

  MonitorConnectionView read() override {
    const std::uint64_t generation = generation_.borrow_and_mark();
    return monitor_connection_view(generation, terminal_(state_.borrow_and_mark()));
  }

  core::Task<bool> changed() override {
    using namespace boost::asio::experimental::awaitable_operators;
    auto state = state_.changed();
    auto generation = generation_.changed();
    auto first = co_await (std::move(state) || std::move(generation));
    co_return std::visit([](bool changed) { return changed; }, first);
  }

 private:
  core::async::WatchReceiver<State> state_;
  core::async::WatchReceiver<std::uint64_t> generation_;
  Projection terminal_;
};

// A runner on the named session; the monitor's only way to the host.
using SessionRunners = std::function<ToolRunner(const std::string& session_id)>;

// The monitor task of host `host_id`. Ends after a last report with entry null
// once the source reports its entry gone.
core::Task<void> run_host_monitor(std::string host_id, std::shared_ptr<HostStateSource> source,
                                  SessionRunners runners = session_tool_runner);

// Starts run_host_monitor as a task of its own.
void spawn_host_monitor(std::string host_id, std::shared_ptr<HostStateSource> source,
                        SessionRunners runners = session_tool_runner);

}  // namespace pallex::remote_tools
