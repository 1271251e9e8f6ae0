// Events from many threads on their way to the page while it listens.

#include "app/page_events.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pallex::app {
namespace {

TEST(PageEvents, ManyThreadsSendWhileThePageListens) {
  testing::TestHost host;  // the main queue
  constexpr int kThreads = 8, kEach = 500;
  std::atomic<int> delivered{0}, foreign{0};
  PageEvents events([&](const std::string& kind, const std::string& json) {
    const auto msg = core::Json::parse(json);
    if (kind == "event" && msg["name"] == "pty://1/chunk") ++delivered;
    else ++foreign;
  });
  events.listen("pty://1/chunk");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(events.send("pty://1/chunk", "\"x\""));
        events.send("pty://2/chunk", "\"y\"");  // nobody listens
      }
    });
  // Listeners come and go meanwhile; the listened name stays listened throughout.
  for (int i = 0; i < 200; ++i) events.unlisten("pty://3/chunk", events.listen("pty://3/chunk"));
  for (auto& t : threads) t.join();
  for (int i = 0; i < 500 && delivered < kThreads * kEach; ++i) host.run_main_for(std::chrono::milliseconds(5));
  EXPECT_EQ(delivered, kThreads * kEach);
  EXPECT_EQ(foreign, 0);
}

}  // namespace
}  // namespace pallex::app
