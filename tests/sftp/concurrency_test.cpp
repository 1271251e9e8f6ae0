// Many callers on one client at once: every reply reaches its own request,
// whatever the interleaving, and a session ending under them fails them all.

#include "sftp/file_transfer.hpp"
#include "sftp/sftp_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace pallex::sftp {
namespace {

using testing::run;
using testing::Server;
using testing::SftpServerProcess;

// Green End's server answers from several threads, so its replies come out of order.
class SftpConcurrency : public ::testing::TestWithParam<Server> {};
INSTANTIATE_TEST_SUITE_P(BothServers, SftpConcurrency, ::testing::Values(Server::OpenSsh, Server::GreenEnd),
                         [](const auto& info) { return std::string(testing::program_of(info.param).name); });

// One caller: writes its own file with a pipelined write, reads it back with a
// pipelined read and checks a stat, a listing and an error in between.
core::Task<std::string> caller(SftpClient& c, std::string dir, int n) {
  const std::string path = dir + "/file-" + std::to_string(n);
  const std::string content(200'000 + n * 1000, char('a' + n % 26));
  auto h = co_await c.open(path, wire::kOpenWrite | wire::kOpenCreate | wire::kOpenTruncate);
  if (!h) co_return "open: " + h.error().text();
  std::size_t taken = 0;
  ChunkSource source = [&](std::span<std::uint8_t> buf) -> core::Task<SftpResult<std::size_t>> {
    const std::size_t k = std::min(buf.size(), content.size() - taken);
    std::memcpy(buf.data(), content.data() + taken, k);
    taken += k;
    co_return k;
  };
  if (auto w = co_await write_pipelined(c, *h, 0, source); !w) co_return "write: " + w.error().text();
  if (auto cl = co_await c.close(*h); !cl) co_return "close: " + cl.error().text();
  auto missing = co_await c.stat(path + ".missing");
  if (missing || !missing.error().is_status(wire::kNoSuchFile)) co_return "missing stat answered wrongly";
  auto st = co_await c.stat(path);
  if (!st || st->size != content.size()) co_return "stat size";
  auto r = co_await c.open(path, wire::kOpenRead);
  if (!r) co_return "open read: " + r.error().text();
  std::string got;
  ChunkSink sink = [&](std::span<const std::uint8_t> d) -> core::Task<SftpResult<void>> {
    got.append(d.begin(), d.end());
    co_return SftpResult<void>{};
  };
  if (auto rd = co_await read_pipelined(c, *r, 0, sink); !rd) co_return "read: " + rd.error().text();
  (void)co_await c.close(*r);
  if (got != content) co_return "content differs";
  co_return "";
}

TEST_P(SftpConcurrency, ConcurrentCallersGetTheirOwnReplies) {
  SftpServerProcess server(GetParam());
  constexpr int kCallers = 24;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kCallers; ++i)
    results.push_back(boost::asio::co_spawn(core::new_task_strand(), caller(server.client(), server.dir().path().string(), i),
                                            boost::asio::use_future));
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(results[i].get(), "") << "caller " << i;
  auto listing = run(server.client().read_dir(server.dir().path().string()));
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->size(), std::size_t(kCallers));
}

// Stats in a loop until the session fails under it.
core::Task<void> stat_until_failure(SftpClient& c, std::string dir, std::atomic<int>& failed) {
  for (;;) {
    auto r = co_await c.stat(dir);
    if (!r) {
      ++failed;
      co_return;
    }
  }
}

TEST_P(SftpConcurrency, ShutdownUnderLoadFailsEveryCallerWithoutHanging) {
  SftpServerProcess server(GetParam());
  auto& c = server.client();
  std::atomic<int> failed{0};
  std::vector<std::future<void>> loops;
  for (int i = 0; i < 8; ++i) {
    loops.push_back(boost::asio::co_spawn(core::new_task_strand(),
                                          stat_until_failure(c, server.dir().path().string(), failed),
                                          boost::asio::use_future));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (void)run(c.shutdown());
  for (auto& l : loops) ASSERT_EQ(l.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(failed, 8);
}

}  // namespace
}  // namespace pallex::sftp
