// A transfer's outcome as readers on other threads see it while workers end:
// never finished without the failure it ended with.
#include "journal_fixture.hpp"
#include "sftp/transfers/registry/transfer_views.hpp"
#include "sftp/transfers/worker/transfer_worker.hpp"

#include <atomic>
#include <thread>

namespace pallex::sftp::testing {
namespace {

TEST(TransferOutcome, AFailedWorkerNeverShowsDoneWithoutItsError) {
  clear_transfer_registry();
  // No TransferSpec: no summary, no journal write, so each run ends in microseconds.
  auto [id, entry] = register_new_transfer();
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> polls{0}, torn{0};
  std::thread reader([&, id = id] {
    while (running) {
      const auto status = transfer_status(id);
      ++polls;
      if ((*status)["done"].get<bool>() && (*status)["error"].is_null()) ++torn;
    }
  });
  constexpr int kRuns = 5000;
  for (int run = 0; run < kRuns && torn == 0; ++run) {
    entry->set_outcome(false, std::nullopt);
    entry->running = true;
    TransferJob job = []() -> core::Task<core::Result<void>> { co_return core::fail("remote read failed: Timeout"); };
    core::block_on(run_transfer_task(TransferWorker{id, entry, std::nullopt, std::move(job), false}));
  }
  running = false;
  reader.join();
  EXPECT_EQ(torn.load(), 0u) << "of " << polls.load() << " polls, some saw done with no error";
  EXPECT_EQ(entry->outcome().error, "error.fallback: remote read failed: Timeout");
  clear_transfer_registry();
}

// A cancel that reaches the worker once its job has committed the target does
// not call the copy cancelled: the target is there (a sync apply had reported
// a file cancelled that the server held whole).
TEST(TransferOutcome, ACancelAfterTheCommitLeavesTheTransferCompletedAndOneBeforeItCancelled) {
  clear_transfer_registry();
  auto [id, entry] = register_new_transfer();
  for (const bool committed : {true, false}) {
    entry->set_outcome(false, std::nullopt);
    entry->cancel->store(false);
    entry->running = true;
    TransferJob job = [entry = entry, committed]() -> core::Task<core::Result<void>> {
      entry->cancel->store(true);  // the cancel arrives as the job ends
      if (committed) co_return core::Result<void>{};
      co_return core::fail("remote write failed: stopped");
    };
    core::block_on(run_transfer_task(TransferWorker{id, entry, std::nullopt, std::move(job), false}));
    const TransferOutcome outcome = entry->outcome();
    EXPECT_TRUE(outcome.done);
    if (committed)
      EXPECT_FALSE(outcome.error) << *outcome.error;
    else
      EXPECT_EQ(outcome.error, "error.fallback: cancelled");
  }
  clear_transfer_registry();
}

}  // namespace
}  // namespace pallex::sftp::testing
