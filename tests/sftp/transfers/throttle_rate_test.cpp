// The throttle's pace over seconds with the runtime's real timers, as an
// engine drives it (64 KiB chunks). Kept out of the sanitizer builds, whose
// slower timers would measure the sanitizer rather than the throttle.
#include "journal_fixture.hpp"

#include <chrono>
#include <cstdio>

namespace pallex::sftp::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Moves 64 KiB chunks through the throttle, as an engine does, for `how_long`; bytes per second.
core::Task<double> measured_rate(std::shared_ptr<TransferEntry> e, std::chrono::milliseconds how_long) {
  std::uint64_t moved = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < how_long) {
    if (!(co_await throttle_transfer(e, 65536)).ok()) co_return -1;
    moved += 65536;
  }
  co_return double(moved) / std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(ThrottleRate, TenMegabytesASecondHoldWithinFivePercentOverFiveSeconds) {
  constexpr double kRate = 10'000'000;
  ASSERT_TRUE(apply_transfer_limits(Limits{8, 4, std::uint64_t(kRate), 0}).ok());
  auto entry = new_transfer_entry();
  entry->presentation.with([](Presentation& p) { p.host_id = "h"; });
  const double rate = core::block_on(measured_rate(entry, 5000ms));
  std::printf("throttled to %.0f B/s for a limit of %.0f B/s\n", rate, kRate);
  EXPECT_NEAR(rate, kRate, kRate * 0.05);
  (void)apply_transfer_limits(Limits{});
}

}  // namespace
}  // namespace pallex::sftp::testing
