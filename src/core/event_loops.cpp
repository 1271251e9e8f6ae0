#include "core/event_loops.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace pallex::core {
namespace asio = boost::asio;

struct EventLoopLease::Loop {
  Loop() : context(1), work(asio::make_work_guard(context)), thread([this] { run(); }) {}

  void run() {
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[runtime] an event loop's job threw: %s\n", e.what());
      } catch (...) {
        std::fputs("[runtime] an event loop's job threw\n", stderr);
      }
    }
  }

  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  bool leased = false;  // under the registry's mutex
  std::thread thread;   // last: it starts running once the rest is ready
};

namespace {

// Never destroyed, nor are its loops: work on them may still run while the
// process exits, as on the task runtime.
struct Loops {
  std::mutex mutex;
  std::vector<EventLoopLease::Loop*> all;
};

Loops& loops() {
  static auto* l = new Loops();
  return *l;
}

}  // namespace

EventLoopLease::EventLoopLease() {
  auto& l = loops();
  std::lock_guard lock(l.mutex);
  for (auto* loop : l.all) {
    if (!loop->leased) {
      loop->leased = true;
      loop_ = loop;
      return;
    }
  }
  loop_ = new Loop();
  loop_->leased = true;
  l.all.push_back(loop_);
}

EventLoopLease::~EventLoopLease() {
  if (!loop_) return;
  auto& l = loops();
  std::lock_guard lock(l.mutex);
  loop_->leased = false;
}

EventLoopLease::EventLoopLease(EventLoopLease&& other) noexcept : loop_(std::exchange(other.loop_, nullptr)) {}

asio::any_io_executor EventLoopLease::executor() const { return loop_->context.get_executor(); }

int event_loops_started() {
  auto& l = loops();
  std::lock_guard lock(l.mutex);
  return static_cast<int>(l.all.size());
}

}  // namespace pallex::core
