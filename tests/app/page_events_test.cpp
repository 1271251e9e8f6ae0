// Events from many threads on their way to the page while it listens.

#include "app/page_events.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

// What a command started and named in its reply (an editor, a plugin's
// process) can end before the page has the reply and listens: its output and
// its end wait for the first listener of their name and arrive in order; other
// events nobody listens to are dropped, and what waits is bounded.
TEST(PageEvents, TheOutputAndEndOfWhatACommandStartedWaitForTheirFirstListener) {
  testing::TestHost host;
  std::vector<std::string> got;
  PageEvents events([&](const std::string& kind, const std::string& json) {
    const auto msg = core::Json::parse(json);
    got.push_back(kind + " " + msg["name"].get<std::string>() + " " + msg["payload"].dump());
  });
  auto drain = [&] {  // until the main queue has nothing more to hand over
    for (std::size_t before = got.size() + 1; before != got.size();) {
      before = got.size();
      host.run_main_for(std::chrono::milliseconds(50));
    }
  };
  events.send("proc://p1/chunk", R"({"seq":0})");
  events.send("proc://p1/chunk", R"({"seq":1})");
  events.send("proc://p1/exit", R"({"code":0})");
  events.send("editor://editor-0/exit", R"({"success":false})");
  events.send("pty://1/chunk", R"("x")");
  events.send("transfers://changed", "{}");
  drain();
  EXPECT_TRUE(got.empty()) << "nothing goes out before somebody listens";

  events.listen("proc://p1/exit");
  events.listen("proc://p1/chunk");
  drain();
  EXPECT_EQ(got, (std::vector<std::string>{R"(event proc://p1/exit {"code":0})", R"(event proc://p1/chunk {"seq":0})",
                                          R"(event proc://p1/chunk {"seq":1})"}));
  got.clear();
  events.listen("editor://editor-0/exit");
  events.listen("pty://1/chunk");
  events.listen("proc://p1/chunk");
  drain();
  EXPECT_EQ(got, std::vector<std::string>{R"(event editor://editor-0/exit {"success":false})"})
      << "each held event goes to the first listener only; unheld ones are gone";

  got.clear();
  const std::string big(PageEvents::kHeldBytes / 2, 'b');
  for (int i = 0; i < 3; ++i) events.send("proc://p2/chunk", "\"" + big + "\"");
  for (std::size_t i = 0; i < PageEvents::kHeldEvents + 5; ++i) events.send("proc://p3/chunk", std::to_string(i));
  events.listen("proc://p2/chunk");
  events.listen("proc://p3/chunk");
  drain();
  std::size_t p2 = 0, p3 = 0;
  for (const auto& g : got) (g.find("p2") != std::string::npos ? p2 : p3) += 1;
  EXPECT_EQ(p2, 1u) << "a second half of the byte budget does not fit beside the first";
  EXPECT_EQ(p2 + p3, PageEvents::kHeldEvents) << "at most so many wait";
}

}  // namespace
}  // namespace pallex::app
