// What a transfer's worker gives back to the system when it ends.
#include "journal_fixture.hpp"
#include "sftp/transfers/worker/transfer_worker.hpp"

#include <array>
#include <fstream>
#include <memory>
#include <string>

namespace pallex::sftp::testing {
namespace {

double resident_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// A transfer forgotten while its worker ends leaves the worker the last one
// holding its entry: the folder's plan goes back to the system with the rest
// of what the run freed, not after it.
TEST(TransferWorkerMemory, APlanTheWorkerHeldLastGoesBackWhenItEnds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator keeps freed memory its own way";
#endif
  clear_transfer_registry();
  const double before = resident_mib();
  auto [id, entry] = register_new_transfer();
  TransferSpec spec = file_spec("s1", "/local/tree", "/remote/tree");
  spec.kind = TransferKind::Dir;
  spec.baselines.emplace();
  for (int i = 0; i < 300'000; ++i)
    spec.baselines->emplace("/remote/tree/file-" + std::to_string(i) + ".txt", SourceIdentity{7, std::nullopt, 1});
  entry->spec.set(std::move(spec));
  // Something made after the plan keeps it off the heap's top, which a free alone would give back.
  const auto pin = std::make_unique<std::array<char, 64>>();
  const double planned = resident_mib() - before;
  ASSERT_GT(planned, 32) << "the plan holds " << planned << " MiB";
  TransferJob job = [id = id]() -> core::Task<core::Result<void>> {
    (void)remove_transfer(id);  // forgotten while it runs
    co_return core::Result<void>{};
  };
  entry->running = true;
  core::block_on(run_transfer_task(TransferWorker{id, std::move(entry), std::nullopt, std::move(job), false}));
  const double kept = resident_mib() - before;
  EXPECT_LT(kept, planned / 4) << kept << " MiB still resident of a plan of " << planned << " MiB";
}

}  // namespace
}  // namespace pallex::sftp::testing
