// with_timeout on the multi-threaded task runtime: races decided in the same
// instant must neither crash nor lose an item.
#include "core/async/bounded_queue.hpp"
#include "core/async/timeout.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace pallex::core {
namespace {

// Items arrive while the timer runs out, over and over: both branches of the
// race finish close together on different pool threads. Every item is either
// received or still queued, never lost, and nothing crashes.
TEST(WithTimeout, RacingCompletionsOnThePool) {
  auto queue = std::make_shared<async::BoundedQueue<int>>(16);
  std::atomic<bool> run{true};
  std::atomic<long> sent{0};
  std::thread producer([&] {
    for (int i = 0; run; ++i)
      if (queue->try_send(i)) ++sent;
  });
  std::promise<long> received;
  asio::co_spawn(
      task_executor(),
      [](std::shared_ptr<async::BoundedQueue<int>> q) -> Task<long> {
        long got = 0;
        for (int i = 0; i < 5000; ++i)
          if (co_await async::with_timeout(q->receive(), std::chrono::microseconds(20))) ++got;
        co_return got;
      }(queue),
      [&](std::exception_ptr e, long got) {
        if (e) got = -1;
        received.set_value(got);
      });
  const long got = received.get_future().get();
  run = false;
  producer.join();
  EXPECT_EQ(got + static_cast<long>(queue->size()), sent.load());
}

}  // namespace
}  // namespace pallex::core
