// Applying compares' plans on a real sshd, invoked as the page invokes them:
// mirror applies in both directions with rsync's checksum dry run as the
// oracle that nothing differs afterwards, the plans refused as stale, the
// deletions that need consent or are blocked by an earlier failure, and the
// local side's changes that never pass through a link.
#include "tree_fixture.hpp"

#include <sys/stat.h>

#include "core/async/timeout.hpp"
#include "core/operations.hpp"
#include "platform/launcher.hpp"
#include "support/test_host.hpp"
#include "sftp/limits.hpp"
#include "sftp/session.hpp"
#include "sftp/transfers/engines/local_target.hpp"
#include "sftp/transfers/guard/sync_guard.hpp"
#include "sftp/transfers/journal/journal_load.hpp"
#include "sftp/transfers/journal/journal_save.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "sftp/transfers/scheduler/transfer_scheduler.hpp"
#include "sync/apply/apply_order.hpp"
#include "sync/apply/guard_paths.hpp"
#include "sync/apply/local_changes.hpp"
#include "sync/apply/sync_transfer.hpp"
#include "sync/compare/comparison_registry.hpp"
#include "sync/scan/sync_entry.hpp"
#include "sync/limits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace pallex::sync {
namespace {

using namespace testing;
using Json = core::Json;

// The apply's window, smaller for the tests that need only more files than
// are in flight: what they show does not depend on its size, and under
// ThreadSanitizer a thousand files at once take gigabytes.
constexpr ApplyWindow kTestWindow{128, 256};
class ScopedApplyWindow {
 public:
  explicit ScopedApplyWindow(ApplyWindow window) : before_(apply_window()) { apply_window() = window; }
  ~ScopedApplyWindow() { apply_window() = before_; }
  ScopedApplyWindow(const ScopedApplyWindow&) = delete;
  ScopedApplyWindow& operator=(const ScopedApplyWindow&) = delete;

 private:
  ApplyWindow before_;
};

const Json kPresentation = Json::parse(
    R"({"taskId":"apply-test","options":{"preserveModified":true,"preservePermissions":true,"rejectSymlinks":false}})");

class ApplyPlan : public TreePair {
 protected:
  Json compared(const char* direction, bool mirror, const std::string& op_id = "cmp") {
    hand_over();
    Json args{{"request",
               {{"opId", op_id},
                {"sessionId", session_id()},
                {"localPath", local_.string()},
                {"remotePath", remote_.string()},
                {"direction", direction},
                {"excludes", Json::array()},
                {"mirror", mirror},
                {"presentation", kPresentation}}}};
    auto reply = host_.invoke("sftp_compare", args, std::chrono::seconds(60));
    EXPECT_EQ(reply.kind, core::Reply::Kind::Ok) << reply.value.dump();
    return reply.value;
  }
  // Every actionable path of the plan.
  static std::vector<std::string> actionable(const Json& plan) {
    std::vector<std::string> out;
    for (const auto& c : plan["changes"])
      if (c["action"] != "unchanged" && c["action"] != "skipped" && c["action"] != "blocked") out.push_back(c["path"]);
    return out;
  }
  core::Reply apply(const Json& plan, std::vector<std::string> selected, bool allow_deletes,
                    const std::string& op_id = "apply") {
    hand_over();
    return host_.invoke("sftp_sync",
                        Json{{"opId", op_id}, {"planId", plan["planId"]}, {"selected", selected},
                             {"allowDeletes", allow_deletes}},
                        std::chrono::seconds(120));
  }
  Json applied(const Json& plan, std::vector<std::string> selected, bool allow_deletes) {
    auto reply = apply(plan, std::move(selected), allow_deletes);
    EXPECT_EQ(reply.kind, core::Reply::Kind::Ok) << reply.value.dump();
    return reply.value;
  }
  static std::map<std::string, std::string> outcomes(const Json& results) {
    std::map<std::string, std::string> out;
    for (const auto& r : results)
      out[r["path"]] = r["outcome"].get<std::string>() + (r["message"].is_null() ? "" : ": " + r["message"].get<std::string>());
    return out;
  }
  static std::string refusal(const core::Reply& reply) {
    EXPECT_EQ(reply.kind, core::Reply::Kind::Error) << reply.value.dump();
    return reply.value.value("detail", reply.value.value("code", ""));
  }

  // A tree of folders, files of a few sizes and times, and one of each
  // change the other side will need.
  void populate(const fs::path& source, const fs::path& target) {
    for (int d = 0; d < 4; ++d)
      for (int f = 0; f < 5; ++f) make_file(source / ("d" + std::to_string(d)) / "sub" / ("f" + std::to_string(f)), 10 * f + d, kSomeTime + f);
    make_file(source / "top.txt", 100);
    make_dir(source / "empty/inner");
    make_file(source / "both/same", 7);
    make_file(target / "both/same", 7);
    make_file(source / "both/changed", 9, kSomeTime + 5);
    make_file(target / "both/changed", 9, kSomeTime);
    make_file(target / "gone/deeper/file", 4);
    make_file(target / "gone.txt", 4);
  }

  pallex::testing::TestHost host_;
};

TEST_F(ApplyPlan, AMirrorApplyLeavesNothingForRsyncToChangeInBothDirections) {
  populate(local_, remote_);
  // Every folder the apply creates, at each depth, ends with its source's time.
  const std::vector<std::string> created = {"d0", "d1", "d2", "d3", "d0/sub", "d1/sub", "d2/sub", "d3/sub", "empty",
                                            "empty/inner"};
  const auto seconds_of = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? std::int64_t(st.st_mtim.tv_sec) : -1;
  };
  for (std::size_t k = 0; k < created.size(); ++k) {
    const timespec times[2] = {{kSomeTime + 100 + std::int64_t(k), 0}, {kSomeTime + 100 + std::int64_t(k), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (local_ / created[k]).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  Json up = compared("upload", true);
  Json results = applied(up, actionable(up), true);
  for (const auto& [path, outcome] : outcomes(results)) EXPECT_EQ(outcome, "completed") << path;
  EXPECT_EQ(results.size(), actionable(up).size());
  EXPECT_EQ(rsync_differences(local_, remote_), std::vector<std::string>{});
  for (const auto& dir : created) EXPECT_EQ(seconds_of(remote_ / dir), seconds_of(local_ / dir)) << dir;
  EXPECT_FALSE(fs::exists(remote_ / "gone"));
  EXPECT_TRUE(fs::is_directory(remote_ / "empty/inner"));

  // And back: the remote side changes, the local one follows.
  fs::remove_all(local_);
  fs::create_directory(local_);
  make_file(remote_ / "d0/sub/f0", 33, kSomeTime + 50);
  make_file(local_ / "only-local/x", 2);
  Json down = compared("download", true, "cmp2");
  results = applied(down, actionable(down), true);
  for (const auto& [path, outcome] : outcomes(results)) EXPECT_EQ(outcome, "completed") << path;
  EXPECT_EQ(rsync_differences(remote_, local_), std::vector<std::string>{});
  EXPECT_EQ(fs::file_size(local_ / "d0/sub/f0"), 33u);
  EXPECT_FALSE(fs::exists(local_ / "only-local"));
  EXPECT_EQ(core::operation_registry().size(), 0u) << "both opIds released";
}

TEST_F(ApplyPlan, FinishedTransfersLeaveTheQueueAndAPausedOneStaysForTheUser) {
  const auto queued = [] {
    std::vector<std::shared_ptr<sftp::TransferEntry>> out;
    for (const auto& [id, entry] : sftp::snapshot_transfer_registry())
      if (entry->presentation.copy().task_id == std::optional<std::string>("apply-test")) out.push_back(entry);
    return out;
  };
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) make_file(local_ / name, 10);
  make_file(remote_ / "c.txt", 11);  // changed, so its transfer replaces a file
  Json plan = compared("upload", false);
  // b.txt's transfer is paused by the user as it starts.
  sftp::set_sync_guard_check([](sftp::Guard guard, sftp::SftpClient& client) -> core::Task<core::Result<void>> {
    if (guard.path == "b.txt")
      for (const auto& id : sftp::find_transfers_by_task("apply-test"))
        if (auto entry = sftp::lookup_transfer(id); entry && entry->spec.copy()->sync_guard->path == "b.txt")
          entry->pause->store(true);
    auto checking = verify_transfer_guard(std::move(guard), client);
    co_return co_await std::move(checking);
  });
  Json results = applied(plan, {"a.txt", "b.txt", "c.txt"}, false);
  sftp::set_sync_guard_check(verify_transfer_guard);
  auto o = outcomes(results);
  EXPECT_EQ(o["a.txt"], "completed");
  EXPECT_EQ(o["c.txt"], "completed");
  EXPECT_NE(o["b.txt"].find(kTransferIncompleteMessage), std::string::npos) << o["b.txt"];
  const auto left = queued();
  ASSERT_EQ(left.size(), 1u) << "only the unfinished transfer stays in the queue";
  EXPECT_EQ(left[0]->spec.copy()->sync_guard->path, "b.txt");
  EXPECT_TRUE(left[0]->paused());
  for (const auto& [id, entry] : sftp::snapshot_transfer_registry()) (void)sftp::remove_transfer(id);
}

TEST_F(ApplyPlan, SeveralFilesOfAPlanAreInFlightOnEachSlotAndTheResultsKeepThePlansOrder) {
  // Two slots for the host: the small files of the plan share them, several
  // on each slot and its SFTP session, as many as a slot seats and as its
  // bytes allow, and take no more.
  const sftp::Limits before = sftp::current_transfer_limits();
  sftp::Limits two = before;
  two.host_concurrency = 2;
  ASSERT_TRUE(sftp::apply_transfer_limits(two));
  constexpr std::uint64_t kHalfOfTheLargest = sftp::kSharedLaneFileBytes / 2;
  struct Case {
    const char* folder;
    const char* direction;
    int files;
    std::uint64_t size;  // 0: 1,000 bytes and more, a few bytes more for each file
    std::size_t carried;  // at once on the two slots
    std::size_t open_files;  // local files the files carried keep open meanwhile
  };
  // A small upload reads its source whole and holds no open file; a download
  // keeps its partial open, as an upload of a larger file keeps its source.
  const Case cases[] = {
      {"small", "upload", int(2 * sftp::kFilesPerSharedLane) + 4, 0, 2 * sftp::kFilesPerSharedLane, 0},
      {"large", "upload", int(2 * (sftp::kSharedLaneBytes / kHalfOfTheLargest)) + 8, kHalfOfTheLargest,
       std::size_t(2 * (sftp::kSharedLaneBytes / kHalfOfTheLargest)),
       std::size_t(2 * (sftp::kSharedLaneBytes / kHalfOfTheLargest))},
      {"down", "download", int(2 * sftp::kOpenFilesPerSharedLane) + 8, 0, 2 * sftp::kOpenFilesPerSharedLane,
       2 * sftp::kOpenFilesPerSharedLane},
  };
  const auto count_open_files = [] {
    return std::size_t(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const bool upload = std::string_view(c.direction) == "upload";
    const fs::path& source = upload ? local_ : remote_;
    const fs::path& target = upload ? remote_ : local_;
    for (int i = 0; i < c.files; ++i)
      make_file(source / c.folder / ("f" + std::to_string(10 + i)), c.size ? c.size : 1000 + i);
    Json plan = compared(c.direction, false, std::string("cmp-") + c.folder);
    const std::size_t open_before = count_open_files();
    std::optional<std::size_t> open_when_carried;
    // Each transfer's first look of its guard waits (up to 30 s) until as many
    // files as two shared slots carry have been in it at once, and 200 ms
    // more, time for any file beyond them to come in as well: files that run
    // one after another never overlap there. Meanwhile the files the apply
    // has registered ahead (all of these, in one batch) wait for their turn.
    std::mutex mutex;
    std::multiset<const sftp::SftpClient*> inside;
    std::optional<std::chrono::steady_clock::time_point> carried_at;
    std::size_t most = 0, most_sessions = 0;
    std::uint64_t most_slots = 0;
    std::atomic<int> most_registered{0};
    sftp::set_sync_guard_check([&](sftp::Guard guard, sftp::SftpClient& client) -> core::Task<core::Result<void>> {
      int unfinished = 0;
      for (const auto& [id, entry] : sftp::snapshot_transfer_registry()) unfinished += entry->done.load() ? 0 : 1;
      for (int seen = most_registered.load();
           unfinished > seen && !most_registered.compare_exchange_weak(seen, unfinished);) {
      }
      {
        std::lock_guard lock(mutex);
        inside.insert(&client);
        most = std::max(most, inside.size());
        if (most >= c.carried && !carried_at) {
          carried_at = std::chrono::steady_clock::now();
          open_when_carried = count_open_files();
        }
        most_sessions = std::max(most_sessions, std::set<const sftp::SftpClient*>(inside.begin(), inside.end()).size());
        most_slots = std::max(most_slots, sftp::scheduler_load().counted_slots);
      }
      for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
           std::chrono::steady_clock::now() < until;) {
        {
          std::lock_guard lock(mutex);
          if (carried_at && std::chrono::steady_clock::now() - *carried_at >= std::chrono::milliseconds(200)) break;
        }
        co_await core::async::sleep_for(std::chrono::milliseconds(5));
      }
      {
        std::lock_guard lock(mutex);
        inside.erase(inside.find(&client));
      }
      auto checking = verify_transfer_guard(std::move(guard), client);
      co_return co_await std::move(checking);
    });
    Json results = applied(plan, actionable(plan), false);
    sftp::set_sync_guard_check(verify_transfer_guard);
    EXPECT_EQ(most, c.carried) << "files moving at once";
    // A download's partial opens behind the guard's look: its open files are held to its seats.
    if (upload) {
      ASSERT_TRUE(open_when_carried);
      EXPECT_LE(*open_when_carried, open_before + c.open_files + 16) << "local files open with the files carried";
    }
    EXPECT_LE(most_sessions, 2u) << "SFTP sessions in use at once";
    EXPECT_LE(most_slots, 2u) << "slots held at once";
    EXPECT_EQ(most_registered.load(), c.files) << "files registered at once";
    ASSERT_EQ(results.size(), std::size_t(c.files + 1));
    std::vector<std::string> paths;
    for (const auto& r : results) {
      EXPECT_EQ(r["outcome"], "completed") << r.dump();
      paths.push_back(r["path"]);
    }
    std::vector<std::string> planned = actionable(plan);
    std::stable_sort(planned.begin(), planned.end(), [](const std::string& a, const std::string& b) {
      return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
    });
    EXPECT_EQ(paths, planned) << "the folder first, then the files in the plan's order";
    EXPECT_EQ(rsync_differences(source, target), std::vector<std::string>{});
  }
  ASSERT_TRUE(sftp::apply_transfer_limits(before));
}

TEST_F(ApplyPlan, AFileWritesTheJournalForItsRecordOnlyAndItsRecordIsOnDiskBeforeItMoves) {
  std::filesystem::create_directories(host_.data_dir());
  ASSERT_TRUE(sftp::load_transfer_journal_from(host_.data_dir()).usable);
  // One file at a time moves: every file's end is apart from the others'.
  sftp::Limits one_at_a_time = sftp::current_transfer_limits();
  const sftp::Limits before_limits = one_at_a_time;
  one_at_a_time.host_concurrency = 1;
  ASSERT_TRUE(sftp::apply_transfer_limits(one_at_a_time));
  // One batch of registrations, more files than are in flight at once.
  const ScopedApplyWindow window(kTestWindow);
  constexpr int kFiles = int(kTestWindow.files_in_flight) + 8;
  static_assert(kTestWindow.registration_batch >= std::size_t(kFiles));
  for (int i = 0; i < kFiles; ++i) make_file(local_ / ("f" + std::to_string(i)), 100 + i);
  Json plan = compared("upload", false);
  const auto journal = sftp::transfer_journal_path();
  ASSERT_TRUE(journal);
  // Each transfer's guard runs once it has its slot, before it makes its
  // partial: its record is in transfers.json by then.
  // Read in one go: every file's guard reads it whole (about a megabyte).
  const auto journal_text = [&] {
    std::ifstream in(*journal, std::ios::binary | std::ios::ate);
    std::string text(std::size_t(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(std::size_t(in.gcount()));
    return text;
  };
  const auto all_recorded = [&] {
    const std::string text = journal_text();
    for (int i = 0; i < kFiles; ++i)
      if (text.find((remote_ / ("f" + std::to_string(i))).string()) == std::string::npos) return false;
    return true;
  };
  std::atomic<int> unrecorded{0};
  std::atomic<bool> first{true}, all_at_first{false};
  std::atomic<std::uint64_t> written{0};
  const std::uint64_t before_apply = sftp::transfer_journal_writes().documents;
  std::uint64_t registrations = 0;
  sftp::set_sync_guard_check([&](sftp::Guard guard, sftp::SftpClient& client) -> core::Task<core::Result<void>> {
    if (journal_text().find((remote_ / guard.path).string()) == std::string::npos) ++unrecorded;
    // The first file holds the one slot until every file is registered and
    // on disk (the registrations' writes coalesce as they happen to; how many
    // they take depends on the machine's pace): the writes counted from here
    // are the ends'.
    if (first.exchange(false)) {
      all_at_first = all_recorded();
      registrations = sftp::transfer_journal_writes().documents - before_apply;
      for (int i = 0; i < 1000 && !all_recorded(); ++i) co_await core::async::sleep_for(std::chrono::milliseconds(10));
      written = sftp::transfer_journal_writes().documents;
    }
    auto checking = verify_transfer_guard(std::move(guard), client);
    co_return co_await std::move(checking);
  });
  Json results = applied(plan, actionable(plan), false);
  const std::uint64_t writes = sftp::transfer_journal_writes().documents - written.load();
  sftp::set_sync_guard_check(verify_transfer_guard);
  ASSERT_TRUE(sftp::apply_transfer_limits(before_limits));
  for (const auto& [path, outcome] : outcomes(results)) EXPECT_EQ(outcome, "completed") << path;
  EXPECT_EQ(unrecorded.load(), 0) << "transfers that touched the disk before their record was written";
  EXPECT_TRUE(all_at_first.load()) << "every file's record is on disk before the first file moves";
  // One write carries the batch (a flush of the queue's own may come between).
  EXPECT_LE(registrations, 2u) << "journal writes before the first file of " << kFiles << " moved";
  // A file that ends well writes nothing of its own: its record leaves with
  // the apply's last write (a registration's write may still be running
  // when the count starts). A write for each end would make a dozen more.
  EXPECT_LE(writes, 2u) << "journal writes after every file of " << kFiles << " was registered";
  EXPECT_EQ(rsync_differences(local_, remote_), std::vector<std::string>{});
}

TEST_F(ApplyPlan, ChangesRunParentsFirstAndDeletesDeepestFirst) {
  std::vector<Change> changes{{"x", ChangeAction::Delete, 0, true},
                              {"x/y", ChangeAction::Delete, 0, false},
                              {"a/b.txt", ChangeAction::New, 1, false},
                              {"a", ChangeAction::Mkdir, 0, true}};
  sort_changes_for_apply(changes);
  std::vector<std::string> order;
  for (const auto& c : changes) order.push_back(c.path);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a/b.txt", "x/y", "x"}));
  EXPECT_EQ(count_path_depth(""), 0u);
  EXPECT_EQ(count_path_depth("a/b/c"), 2u);
}

TEST_F(ApplyPlan, StalePlansAreRefusedAndConsumedAndARefusedSelectionKeepsThePlan) {
  make_file(local_ / "new.txt");
  make_file(local_ / "same.txt");
  make_file(remote_ / "same.txt");
  make_file(remote_ / "extra.txt");

  // Taken twice.
  Json plan = compared("upload", true);
  EXPECT_EQ(applied(plan, {}, false), Json::array()) << "an empty selection applies nothing";
  EXPECT_EQ(refusal(apply(plan, {}, false)), "comparison expired; compare again");

  // Too old: registered 1800 s and a moment ago.
  plan = compared("upload", true);
  auto entry = comparison_registry().take_comparison(plan["planId"]);
  ASSERT_TRUE(entry);
  entry->created = comparison_registry().now() - kComparisonLifetime - std::chrono::milliseconds(5);
  comparison_registry().register_comparison(plan["planId"], std::move(entry));
  EXPECT_EQ(refusal(apply(plan, {"new.txt"}, false)), "comparison expired; compare again");
  EXPECT_FALSE(fs::exists(remote_ / "new.txt"));

  // A tree changed between compare and apply, on either side: a time, a
  // size alone, a file more.
  const std::vector<std::pair<fs::path, std::function<void()>>> changes{
      {local_ / "same.txt", [&] { make_file(local_ / "same.txt", 3, kSomeTime + 77); }},
      {remote_ / "same.txt", [&] { make_file(remote_ / "same.txt", 3, kSomeTime + 77); }},
      {local_ / "same.txt", [&] { make_file(local_ / "same.txt", 4); }},
      {remote_ / "later.txt", [&] { make_file(remote_ / "later.txt"); }},
  };
  for (const auto& [touched, change] : changes) {
    plan = compared("upload", true);
    change();
    EXPECT_EQ(refusal(apply(plan, {"new.txt"}, false)), "directories changed since comparison; compare again")
        << touched;
    EXPECT_FALSE(fs::exists(remote_ / "new.txt"));
    if (touched.filename() == "later.txt") fs::remove(touched);
    else make_file(touched, 3);
  }

  // The selection must name actionable changes only; deletes need consent.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused{
      {{"same.txt"}, "sync selection does not match the comparison"},
      {{"nowhere"}, "sync selection does not match the comparison"},
      {{"new.txt", "extra.txt"}, "mirror deletions require explicit confirmation"},
  };
  for (const auto& [selected, message] : refused) {
    plan = compared("upload", true);
    EXPECT_EQ(refusal(apply(plan, selected, false)), message);
    // The plan stays for the selection the user mends.
    EXPECT_EQ(outcomes(applied(plan, {"new.txt"}, false)), (std::map<std::string, std::string>{{"new.txt", "completed"}}));
    fs::remove(remote_ / "new.txt");
  }
  // Only a rule's own run applies under a rule's owner text.
  plan = compared("upload", true);
  const core::Reply rule_op = apply(plan, {"new.txt"}, false, "sync-rule:r1");
  EXPECT_EQ(rule_op.kind, core::Reply::Kind::ArgError);
  EXPECT_EQ(rule_op.value, "invalid args `opId` for command `sftp_sync`: invalid value: opId may not begin with "
                           "\"sync-rule:\", which only sync rules use");
  EXPECT_EQ(outcomes(applied(plan, {"new.txt"}, false)), (std::map<std::string, std::string>{{"new.txt", "completed"}}));
  fs::remove(remote_ / "new.txt");
  EXPECT_FALSE(fs::exists(remote_ / "new.txt"));
  EXPECT_TRUE(fs::exists(remote_ / "extra.txt"));

  // A type conflict is never selected and is left alone; the rest of the
  // selection applies. The same path twice counts once.
  make_file(local_ / "kind/inside");
  make_file(remote_ / "kind");
  plan = compared("upload", false);
  EXPECT_EQ(refusal(apply(plan, {"kind"}, false)), "sync selection does not match the comparison");
  plan = compared("upload", false);
  EXPECT_EQ(outcomes(applied(plan, {"new.txt", "new.txt"}, false)),
            (std::map<std::string, std::string>{{"new.txt", "completed"}}));
  EXPECT_TRUE(fs::is_regular_file(remote_ / "kind"));
  EXPECT_TRUE(fs::is_directory(local_ / "kind"));
  EXPECT_TRUE(fs::exists(remote_ / "extra.txt")) << "without mirror nothing is deleted";
}

TEST_F(ApplyPlan, AFailedChangeBlocksEveryLaterDeletion) {
  make_file(local_ / "newdir/child.txt");
  make_file(remote_ / "old.txt");
  Json plan = compared("upload", true);
  // The child's folder is not selected: its copy fails, and the deletion after it is blocked.
  auto got = outcomes(applied(plan, {"newdir/child.txt", "old.txt"}, true));
  EXPECT_TRUE(got["newdir/child.txt"].starts_with("failed: ")) << got["newdir/child.txt"];
  EXPECT_EQ(got["old.txt"], "failed: mirror deletion blocked by an earlier sync failure");
  EXPECT_TRUE(fs::exists(remote_ / "old.txt"));
}

TEST_F(ApplyPlan, APathChangedAfterTheRescanFailsItsChangeOnly) {
  make_file(local_ / "a.txt");
  make_file(local_ / "b.txt");
  make_file(remote_ / "b.txt", 3, kSomeTime + 1);
  Json plan = compared("download", false);
  // Between the plan and the change the remote file changes: its guard sees it.
  auto entry = comparison_registry().take_comparison(plan["planId"]);
  ASSERT_TRUE(entry);
  // As a rule run's plan: no rescan, the guard alone decides on the scans the plan holds.
  entry->recheck_on_apply = false;
  for (const char* name : {"a.txt", "b.txt"})
    entry->local_inventory.emplace(name, local_identity(*platform::entry_info((local_ / name).string())));
  entry->remote_inventory.emplace("b.txt", sftp::Identity{"file", 3, kSomeTime + 1, std::nullopt});
  entry->request.op_id = "apply";
  comparison_registry().register_comparison(plan["planId"], std::move(entry));
  make_file(remote_ / "b.txt", 5, kSomeTime + 9);
  auto got = outcomes(applied(plan, {"b.txt"}, false));
  EXPECT_EQ(got["b.txt"], "failed: path changed during sync; compare again: " + (remote_ / "b.txt").string());
  EXPECT_EQ(fs::file_size(local_ / "b.txt"), 3u) << "the local file is untouched";
}

// A cancel stops the plan where it is: what was done before stays
// "completed", nothing after it is touched, and the folder made earlier gets
// a failed entry from the metadata pass.
TEST_F(ApplyPlan, ACancelKeepsWhatCompletedAndTouchesNothingAfter) {
  // Twice as many files as the apply keeps in flight: a change starts after
  // the first ones are done, and its progress says so, and the cancel comes
  // well before the last change starts.
  const ScopedApplyWindow window(kTestWindow);
  constexpr int kFiles = 2 * int(kTestWindow.files_in_flight);
  constexpr std::uintmax_t kSize = 128 * 1024;  // two requests' worth: a file can be cut in flight
  for (int i = 0; i < kFiles; ++i) make_file(local_ / "a" / ("f" + std::to_string(1000 + i)), kSize);
  Json plan = compared("upload", false);
  host_.clear_events();
  const std::uint64_t sessions_before = sftp::sftp_sessions_opened();
  auto applying = std::async(std::launch::async, [&] { return apply(plan, actionable(plan), false); });
  // A change is starting with the folder and two files done.
  auto seen = host_.wait_event(
      [](const auto& e) { return e.name == "sync://progress" && e.payload.value("completed", 0) >= 3; },
      std::chrono::seconds(60));
  ASSERT_TRUE(seen);
  core::cancel_operation("apply");
  const core::Reply reply = applying.get();
  ASSERT_EQ(reply.kind, core::Reply::Kind::Ok) << reply.value.dump();
  const Json& results = reply.value;
  ASSERT_EQ(results.size(), std::size_t(kFiles + 2));
  // The changes ended before the cancel completed; the files in flight then
  // either completed or were cancelled in their transfer; every change not
  // started yet is cancelled untouched.
  const std::uint64_t before = seen->payload["completed"];
  std::uint64_t completed = 0, cancelled_in_flight = 0, cancelled_untouched = 0;
  for (std::size_t i = 0; i < std::size_t(kFiles + 1); ++i) {
    const Json& r = results[i];
    const fs::path copy = remote_ / r["path"].get<std::string>();
    if (r["outcome"] == "completed") {
      ++completed;
      if (i > 0) {
        EXPECT_EQ(fs::file_size(copy), kSize) << "whole: " << copy;
      }
      EXPECT_EQ(cancelled_untouched, 0u) << "nothing starts after the cancel: " << r.dump();
      continue;
    }
    EXPECT_EQ(r["outcome"], "cancelled") << r.dump();
    EXPECT_FALSE(fs::exists(copy)) << copy;
    if (r["message"] == "sftp.sync_cancelled")
      ++cancelled_untouched;
    else
      ++cancelled_in_flight;
  }
  EXPECT_GE(completed, before);
  EXPECT_LE(cancelled_in_flight, kTestWindow.files_in_flight);
  const bool stopped = cancelled_untouched > 0;
  EXPECT_TRUE(stopped) << "the cancel came before the last change";
  EXPECT_EQ(results.back(), Json::parse(R"({"path":"a","target":null,"outcome":"failed","message":"sftp.sync_cancelled"})"));
  // The files registered ahead that never ran left the queue with the rest.
  EXPECT_EQ(sftp::find_transfers_by_task("apply-test"), std::vector<std::string>{});
  // The files cancelled in flight removed their partials on their lanes'
  // sessions: no file opened a session of its own for it. The apply opens
  // one, and each slot's lane one (twice at most: a lane that emptied for a
  // moment may find its idle session gone).
  EXPECT_TRUE(ssh::testing::all_channel_slots_back(*session_));
  EXPECT_LE(sftp::sftp_sessions_opened() - sessions_before, 1 + 2 * sftp::current_transfer_limits().host_concurrency)
      << "SFTP sessions opened";
}

// A cancel that lands while a file is being copied, or once the copy is done
// and checked before it takes the target's name (the apply hands its cancel
// on to the transfer at its next look), in either direction, removes that
// transfer's partial file and nothing else, and the target is not made.
TEST_F(ApplyPlan, ACancelOfAFileRemovesThatTransfersPartialAndNothingElse) {
  const auto limit_rate = [](std::uint64_t bytes_per_second) {
    sftp::Limits l;
    l.bytes_per_second = bytes_per_second;
    ASSERT_TRUE(sftp::apply_transfer_limits(l).ok());
  };
  const auto partials = [](const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().ends_with(".pallex-part")) out.push_back(e.path().filename().string());
    return out;
  };
  for (const bool after_copy : {false, true}) {
    for (const std::string direction : {"upload", "download"}) {
      SCOPED_TRACE(direction + (after_copy ? " after the copy" : " in mid-file"));
      const std::string op = "apply-" + direction + (after_copy ? "-late" : "");
      const bool upload = direction == "upload";
      const fs::path source = upload ? local_ : remote_;
      const fs::path target = upload ? remote_ : local_;
      make_file(source / "big.bin", 4 << 20);
      make_file(target / "big.bin.someone-else.pallex-part", 5);
      Json plan = compared(direction.c_str(), false, "cmp-" + op);
      host_.clear_events();
      std::atomic<int> guard_calls{0};
      std::atomic<std::size_t> partials_seen{0};
      if (after_copy) {
        // The second look of the guard, the one right before the commit,
        // lasts until the cancel has reached the transfer.
        sftp::set_sync_guard_check([&](sftp::Guard guard, sftp::SftpClient& client) -> core::Task<core::Result<void>> {
          if (++guard_calls == 2) {
            partials_seen = partials(target).size();
            const auto ids = sftp::find_transfers_by_task("apply-test");
            auto entry = ids.empty() ? nullptr : sftp::lookup_transfer(ids.front());
            core::cancel_operation(op);
            for (int i = 0; i < 500 && entry && !entry->cancelled(); ++i)
              co_await core::async::sleep_for(std::chrono::milliseconds(10));
          }
          auto checking = verify_transfer_guard(std::move(guard), client);
          co_return co_await std::move(checking);
        });
      } else {
        limit_rate(2'000'000);
      }
      auto applying = std::async(std::launch::async, [&] { return apply(plan, {"big.bin"}, false, op); });
      if (!after_copy) {
        const auto moving = host_.wait_event(
            [](const auto& e) { return e.name.starts_with("transfer://") && e.payload.value("transferred", 0) > 200 * 1024; },
            std::chrono::seconds(60));
        ASSERT_TRUE(moving);
        limit_rate(16 * 1024);  // a crawl, so the cancel lands while the copy runs
        partials_seen = partials(target).size();
        core::cancel_operation(op);
      }
      const core::Reply reply = applying.get();
      sftp::set_sync_guard_check(verify_transfer_guard);
      limit_rate(0);
      ASSERT_EQ(reply.kind, core::Reply::Kind::Ok) << reply.value.dump();
      EXPECT_EQ(partials_seen.load(), 2u) << "the copy had its partial";
      EXPECT_EQ(outcomes(reply.value)["big.bin"].rfind("cancelled", 0), 0u) << reply.value.dump();
      EXPECT_EQ(partials(target), std::vector<std::string>{"big.bin.someone-else.pallex-part"});
      EXPECT_FALSE(fs::exists(target / "big.bin"));
      EXPECT_EQ(fs::file_size(source / "big.bin"), 4u << 20);
      fs::remove(source / "big.bin");
      fs::remove(target / "big.bin.someone-else.pallex-part");
    }
  }
}

// A file registered ahead of its turn is in the queue, claimed, before its
// worker runs: a pause or a cancel of it from the queue acts at once (the
// reply comes and the row shows the stop while the apply still waits for
// earlier files), and the apply then reads that file's end as its outcome,
// whether it goes on or is cancelled itself. Nothing stays claimed.
TEST_F(ApplyPlan, APauseOrCancelOfAFileRegisteredAheadActsAtOnce) {
  // The files that move at once: one for each of the apply's lanes, as many
  // as the host's slots carry.
  const ScopedApplyWindow window(kTestWindow);
  const std::size_t moving = std::min<std::size_t>(
      kTestWindow.files_in_flight, sftp::current_transfer_limits().host_concurrency * sftp::kFilesPerSharedLane);
  // Every file's transfer waits in its first look of the guard until let go:
  // the lanes stay at their first files, so the files after them stay registered ahead.
  std::mutex looked_mutex;
  std::set<std::string> looked;
  std::atomic<bool> let_go{false};
  sftp::set_sync_guard_check([&](sftp::Guard guard, sftp::SftpClient& client) -> core::Task<core::Result<void>> {
    {
      std::lock_guard lock(looked_mutex);
      looked.insert(guard.path);
    }
    for (int i = 0; i < 12000 && !let_go.load(); ++i) co_await core::async::sleep_for(std::chrono::milliseconds(10));
    auto checking = verify_transfer_guard(std::move(guard), client);
    co_return co_await std::move(checking);
  });
  const auto looked_count = [&] {
    std::lock_guard lock(looked_mutex);
    return looked.size();
  };
  const auto transfer_of = [](const std::string& path) -> std::shared_ptr<sftp::TransferEntry> {
    for (const auto& id : sftp::find_transfers_by_task("apply-test"))
      if (auto entry = sftp::lookup_transfer(id); entry && entry->spec.copy()->sync_guard->path == path) return entry;
    return nullptr;
  };
  constexpr std::size_t kFiles = kTestWindow.files_in_flight + 4;
  for (const bool apply_cancelled : {false, true}) {
    SCOPED_TRACE(apply_cancelled ? "the apply cancelled after them" : "the apply going on");
    const std::string round = apply_cancelled ? "stopped" : "going";
    const std::string op = "apply-" + round;
    make_dir(remote_ / round);
    std::vector<std::string> files;
    for (std::size_t i = 0; i < kFiles; ++i) {
      files.push_back(round + "/f" + std::to_string(1000 + i));  // names of one width: the plan keeps this order
      make_file(local_ / files.back(), 100 + i);
    }
    Json plan = compared("upload", false, "cmp-" + round);
    {
      std::lock_guard lock(looked_mutex);
      looked.clear();
    }
    let_go = false;
    auto applying = std::async(std::launch::async, [&] { return apply(plan, files, false, op); });
    for (int i = 0; i < 6000 && looked_count() < moving; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(looked_count(), moving) << "the first files hold every lane";
    // The last two files of the run are registered ahead, claimed and not yet looked at.
    const std::string paused_path = files[kFiles - 2], cancelled_path = files[kFiles - 1];
    const auto paused = transfer_of(paused_path), cancelled = transfer_of(cancelled_path);
    ASSERT_TRUE(paused && cancelled);
    for (const auto& path : {paused_path, cancelled_path}) {
      std::lock_guard lock(looked_mutex);
      EXPECT_EQ(looked.count(path), 0u) << path << " has not run";
    }
    EXPECT_TRUE(paused->running.load() && cancelled->running.load());

    struct Stop {
      const char* command;
      std::shared_ptr<sftp::TransferEntry> entry;
    };
    for (const Stop& stop : {Stop{"transfer_pause", paused}, Stop{"transfer_cancel", cancelled}}) {
      SCOPED_TRACE(stop.command);
      const auto asked = std::chrono::steady_clock::now();
      host_.ok(stop.command, {{"transferId", stop.entry->id}}, std::chrono::seconds(60));
      // Seconds apart from the stop wait (15 s) the reply took while the start waited for its lane.
      EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(8));
      EXPECT_FALSE(stop.entry->running.load()) << "its worker has ended";
    }
    EXPECT_TRUE(paused->paused() && !paused->done.load());
    EXPECT_TRUE(cancelled->done.load() && cancelled->cancelled());
    EXPECT_EQ(applying.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the apply still runs";

    if (apply_cancelled) core::cancel_operation(op);
    let_go = true;
    const core::Reply reply = applying.get();
    ASSERT_EQ(reply.kind, core::Reply::Kind::Ok) << reply.value.dump();
    auto o = outcomes(reply.value);
    if (!apply_cancelled) {
      EXPECT_NE(o[paused_path].find(kTransferIncompleteMessage), std::string::npos) << o[paused_path];
      EXPECT_EQ(o[cancelled_path], "failed: cancelled");
      for (const auto& path : files) {
        if (path != paused_path && path != cancelled_path) EXPECT_EQ(o[path], "completed") << path;
      }
    } else {
      EXPECT_EQ(o[paused_path].rfind("cancelled", 0), 0u) << o[paused_path];
      EXPECT_EQ(o[cancelled_path].rfind("cancelled", 0), 0u) << o[cancelled_path];
    }
    // The paused one stays queued for the user; every other transfer left, none claimed.
    EXPECT_EQ(sftp::find_transfers_by_task("apply-test"), std::vector<std::string>{paused->id});
    for (const auto& [id, entry] : sftp::snapshot_transfer_registry()) {
      EXPECT_FALSE(entry->running.load()) << entry->spec.copy()->sync_guard->path;
      (void)sftp::remove_transfer(id);
    }
  }
  sftp::set_sync_guard_check(verify_transfer_guard);
}

// A sync copy's partial never outlives it: a copy that fails for good takes
// its partial with it, also when it failed after the user resumed it from the
// queue, and an unfinished one (paused by the user) leaves the queue with its
// partial once a later apply copies the same path anew.
TEST_F(ApplyPlan, ASyncCopyThatFailsOrIsReplacedLeavesNoPartialBehind) {
  const auto partials = [](const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().ends_with(".pallex-part")) out.push_back(e.path().filename().string());
    return out;
  };
  const auto queued = [] { return sftp::find_transfers_by_task("apply-test"); };
  make_file(local_ / "big.bin", 2 << 20);

  // Failed for good: the source changes once the copy is done, before its commit.
  Json plan = compared("upload", false);
  std::atomic<int> looks{0};
  sftp::set_sync_guard_check([&](sftp::Guard guard, sftp::SftpClient& client) -> core::Task<core::Result<void>> {
    if (++looks == 2) make_file(local_ / "big.bin", 2 << 20, kSomeTime + 1);
    auto checking = verify_transfer_guard(std::move(guard), client);
    co_return co_await std::move(checking);
  });
  auto got = outcomes(applied(plan, {"big.bin"}, false));
  sftp::set_sync_guard_check(verify_transfer_guard);
  // The source's last look runs beside the guard's, so either may see the change first.
  EXPECT_TRUE(got["big.bin"].starts_with("failed: path changed during sync") ||
              got["big.bin"].starts_with("failed: upload source changed while transferring"))
      << got["big.bin"];
  EXPECT_EQ(partials(remote_), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(remote_ / "big.bin"));
  EXPECT_TRUE(queued().empty());

  // Paused in mid-file: it stays queued with its partial, until the next
  // apply of the same path replaces it.
  plan = compared("upload", false);
  ASSERT_TRUE(sftp::apply_transfer_limits(sftp::Limits{.bytes_per_second = 1'000'000}).ok());
  host_.clear_events();
  auto applying = std::async(std::launch::async, [&] { return apply(plan, {"big.bin"}, false); });
  ASSERT_TRUE(host_.wait_event(
      [](const auto& e) { return e.name.starts_with("transfer://") && e.payload.value("transferred", 0) > 100 * 1024; },
      std::chrono::seconds(60)));
  ASSERT_EQ(queued().size(), 1u);
  sftp::lookup_transfer(queued().front())->pause->store(true);
  const core::Reply paused = applying.get();
  ASSERT_TRUE(sftp::apply_transfer_limits(sftp::Limits{}).ok());
  ASSERT_EQ(paused.kind, core::Reply::Kind::Ok) << paused.value.dump();
  EXPECT_NE(outcomes(paused.value)["big.bin"].find(kTransferIncompleteMessage), std::string::npos);
  EXPECT_EQ(partials(remote_).size(), 1u);
  ASSERT_EQ(queued().size(), 1u);

  // Resumed by the user after its source changed: it fails for good on its own,
  // stays in the queue as failed, and its partial is gone.
  const std::string id = queued().front();
  make_file(local_ / "big.bin", 2 << 20, kSomeTime + 2);
  host_.ok("transfer_retry", {{"transferId", id}});
  const auto resumed = sftp::lookup_transfer(id);
  for (int i = 0; i < 3000 && !(resumed->done.load() && !resumed->running.load()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(resumed->done.load() && !resumed->running.load());
  ASSERT_TRUE(resumed->error.copy()) << "the copy's guard sees the changed source";
  EXPECT_EQ(partials(remote_), std::vector<std::string>{});
  EXPECT_TRUE(sftp::lookup_transfer(id)) << "the failure stays shown";

  plan = compared("upload", false);
  got = outcomes(applied(plan, {"big.bin"}, false));
  EXPECT_EQ(got["big.bin"], "completed");
  EXPECT_EQ(partials(remote_), std::vector<std::string>{});
  EXPECT_FALSE(sftp::lookup_transfer(id)) << "the replaced transfer left the queue";
  EXPECT_EQ(rsync_differences(local_, remote_), std::vector<std::string>{});
}

// The local side's folder creations and deletions never follow a link that
// was swapped into an ancestor: nothing outside the root is made or removed.
TEST_F(ApplyPlan, LocalChangesNeverPassThroughALink) {
  const fs::path outside = base_ / "outside";
  make_file(outside / "victim");
  make_dir(outside / "emptied");
  make_link(local_ / "swapped", outside);
  EXPECT_FALSE(make_local_sync_dir(local_.string(), "swapped/new"));
  EXPECT_FALSE(remove_local_sync_entry(local_.string(), "swapped/victim", false));
  EXPECT_FALSE(remove_local_sync_entry(local_.string(), "swapped/emptied", true));
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_TRUE(fs::exists(outside / "victim"));
  EXPECT_TRUE(fs::exists(outside / "emptied"));
  // The link itself is an entry of the root, removed as a link.
  EXPECT_TRUE(remove_local_sync_entry(local_.string(), "swapped", false));
  EXPECT_TRUE(fs::exists(outside / "victim"));
  EXPECT_TRUE(make_local_sync_dir(local_.string() + "/", "made"));
  EXPECT_TRUE(fs::is_directory(local_ / "made"));
  auto again = make_local_sync_dir(local_.string(), "made");
  ASSERT_FALSE(again);
  EXPECT_NE(core::fmt_app_error(again.error()).find("File exists"), std::string::npos) << core::fmt_app_error(again.error());
}

// A sync download's finished partial takes its place only in the folder
// reached from the root without links, and where the compare saw no target it
// never replaces one that appeared since.
TEST_F(ApplyPlan, ASyncCommitNeverReplacesAnUnexpectedTargetNorFollowsALink) {
  const auto partial_at = [&](const fs::path& target) {
    const fs::path partial = target.string() + ".owner.pallex-part";
    make_file(partial, 11);
    return partial.string();
  };
  const sftp::Guard guard{local_.string(), remote_.string(), "d/file", std::nullopt, std::nullopt};
  const fs::path target = local_ / "d/file";
  std::string partial = partial_at(target);
  make_file(target, 2);  // appeared after the compare
  auto refused = sftp::commit_local_sync_target(partial, target.string(), guard, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(core::failure_text(refused.error()), "path changed during sync; compare again: " + target.string());
  EXPECT_EQ(fs::file_size(target), 2u);
  EXPECT_TRUE(fs::exists(partial)) << "the finished copy is kept";
  // Expected there: replaced.
  EXPECT_TRUE(sftp::commit_local_sync_target(partial, target.string(), guard, false));
  EXPECT_EQ(fs::file_size(target), 11u);

  // The folder swapped for a link to one outside the root.
  const fs::path outside = base_ / "elsewhere";
  make_dir(outside);
  partial = partial_at(outside / "file");
  fs::remove_all(local_ / "d");
  make_link(local_ / "d", outside);
  EXPECT_FALSE(sftp::commit_local_sync_target(partial, target.string(), guard, true));
  EXPECT_FALSE(fs::exists(outside / "file"));
}

}  // namespace
}  // namespace pallex::sync
