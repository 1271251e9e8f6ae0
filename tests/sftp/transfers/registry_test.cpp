// The transfer registry, its two events and its views, as the page sees them
// through the test host; cancel_transfer and the end of an SSH session.
#include "journal_fixture.hpp"
#include "sftp/transfers/control/transfer_control.hpp"
#include "sftp/transfers/registry/transfer_events.hpp"
#include "sftp/transfers/registry/transfer_views.hpp"
#include "ssh/manager/session_layer.hpp"

#include <algorithm>
#include <regex>
#include <thread>

namespace pallex::sftp::testing {
namespace {

using core::Json;

class TransferRegistryTest : public HostedTransferTest {
 protected:
  std::optional<durable::Journal> journal_on_disk() {
    auto j = durable::parse_journal(pallex::testing::read_file(host_.data_dir() / "transfers.json"));
    if (!j) return std::nullopt;
    return std::move(*j);
  }
};

TransferProgress progress(std::uint64_t transferred, std::uint64_t total) {
  TransferProgress p;
  p.transferred = transferred;
  p.total = total;
  return p;
}

TEST_F(TransferRegistryTest, ProgressIsStoredMergedAnnouncedAndSentAsGiven) {
  auto [id, entry] = add_transfer();
  TransferProgress first = progress(1, 10);
  first.folder = FolderProgress{4, 1, "a", 0, 0};
  first.stage = "scanning";
  emit_transfer_progress(transfer_event_name(id), first);
  TransferProgress second = progress(2, 10);
  second.needs_conflicts.emplace();  // present though empty
  second.error = "x";
  emit_transfer_progress(transfer_event_name(id), second);
  emit_transfer_progress(transfer_event_name(id), progress(3, 10));

  const auto sent = host_.events_named(transfer_event_name(id));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].payload, transfer_progress_json(first));
  EXPECT_EQ(sent[2].payload, (Json{{"transferred", 3}, {"total", 10}, {"done", false}}))
      << "the event carries only what its sender set";
  const auto stored = entry->last_progress.copy();
  EXPECT_EQ(stored.folder, first.folder) << "the stored progress keeps the latest folder counts";
  EXPECT_EQ(stored.stage, "scanning");
  EXPECT_FALSE(stored.needs_conflicts) << "questions are never carried over";
  EXPECT_EQ(entry->conflict_request.load(), 1u);

  const auto summaries = changed_for(id);
  ASSERT_EQ(summaries.size(), 3u);
  for (std::size_t i = 0; i < summaries.size(); ++i) EXPECT_EQ(summaries[i]["revision"], i + 1);
  EXPECT_EQ(summaries[1]["needsConflicts"], Json::array());
  EXPECT_FALSE(summaries[2].contains("needsConflicts"));
  EXPECT_EQ(summaries[2]["stage"], "scanning");
  EXPECT_EQ(summaries[2]["totalFiles"], 4);
}

TEST_F(TransferRegistryTest, ProgressOfAnUnknownIdOrAnotherNameIsSentAndNothingStored) {
  emit_transfer_progress("transfer://nobody", progress(1, 2));
  emit_transfer_progress("elsewhere", progress(1, 2));
  EXPECT_EQ(host_.events_named("transfer://nobody").size(), 1u);
  EXPECT_EQ(host_.events_named("elsewhere").size(), 1u);
  EXPECT_TRUE(host_.events_named("transfers://changed").empty());
}

TEST_F(TransferRegistryTest, AnEntryWithoutSpecRaisesItsRevisionButIsNeverShown) {
  auto [id, entry] = register_new_transfer();
  emit_transfers_changed(id, *entry);
  EXPECT_EQ(entry->revision.load(), 1u);
  EXPECT_TRUE(changed_for(id).empty());
  EXPECT_EQ(host_.ok("transfers_snapshot"), Json::array());
  EXPECT_EQ(host_.ok("transfer_status", {{"transferId", id}}),
            (Json{{"transferred", 0}, {"total", 0}, {"done", false}, {"paused", false}, {"error", nullptr}}));
  entry->details.set({{"p", std::nullopt, PathOutcome::Completed, std::nullopt}});
  EXPECT_EQ(host_.ok("transfer_results", {{"transferId", id}}),
            Json::array({Json{{"path", "p"}, {"target", nullptr}, {"outcome", "completed"}, {"message", nullptr}}}));
  entry->spec.set(file_spec("s", "/l", "/r"));
  emit_transfers_changed(id, *entry);
  ASSERT_EQ(changed_for(id).size(), 1u);
  EXPECT_EQ(changed_for(id)[0]["revision"], 2);
}

TEST_F(TransferRegistryTest, NewTransfersGetTheirOwnIdsAndOwnerTokens) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto [a, ea] = register_new_transfer();
  auto [b, eb] = register_new_transfer();
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_TRUE(std::regex_match(ea->owner.copy(), uuid));
  EXPECT_NE(ea->owner.copy(), eb->owner.copy());
  EXPECT_NE(ea->owner.copy(), a);
}

TEST_F(TransferRegistryTest, TransfersOfATaskAreTheUnfinishedOnesThatNameIt) {
  auto [mine, e1] = add_transfer();
  auto [finished, e2] = add_transfer();
  auto [untagged, e3] = add_transfer();
  auto [other, e4] = add_transfer();
  for (auto* e : {e1.get(), e2.get()}) e->presentation.with([](Presentation& p) { p.task_id = "sync-rule:r"; });
  e4->presentation.with([](Presentation& p) { p.task_id = "sync-rule:q"; });
  e2->done = true;
  EXPECT_EQ(find_transfers_by_task("sync-rule:r"), std::vector<std::string>{mine});
}

TEST_F(TransferRegistryTest, TheSummaryHasItsKeysInByteOrderAndItsDefaults) {
  auto [id, entry] = add_transfer("s1", "report.pdf");
  auto summary = serialize_transfer_summary(id, *entry);
  ASSERT_TRUE(summary);
  std::vector<std::string> keys;
  for (const auto& [k, v] : summary->items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << summary->dump();
  EXPECT_EQ(*summary, (Json{{"bytesPerSecond", 0.0}, {"conflictGroup", nullptr}, {"conflictRequest", 0},
                            {"detailCount", 0}, {"direction", "download"}, {"done", false}, {"error", nullptr},
                            {"fileName", "report.pdf"}, {"hostId", nullptr}, {"hostName", ""}, {"id", id},
                            {"kind", "file"}, {"localPath", "/local/report.pdf"}, {"managed", true},
                            {"parentId", nullptr}, {"paused", false}, {"priority", "normal"}, {"queued", false},
                            {"remotePath", "/remote/report.pdf"}, {"revision", 0}, {"running", false},
                            {"sessionId", "s1"}, {"skippedSymlinks", 0}, {"taskId", id}, {"total", 0},
                            {"transferred", 0}, {"waitingForConnection", false}}));

  // With a speed and not done: an estimate; done: none.
  entry->total = 1000;
  entry->transferred = 200;
  entry->rate.with([](RateSample& r) { r.bytes_per_second = 100.0; });
  EXPECT_DOUBLE_EQ((*serialize_transfer_summary(id, *entry))["etaSeconds"].get<double>(), 8.0);
  entry->done = true;
  EXPECT_FALSE(serialize_transfer_summary(id, *entry)->contains("etaSeconds"));
}

// The command's snapshot is written as text: it is the text dump_json makes
// of the summaries, whatever members a transfer has (a folder's progress,
// open conflicts, an error, text that needs escaping or is not UTF-8, a
// fractional speed).
TEST_F(TransferRegistryTest, TheSnapshotsTextIsTheSummariesDump) {
  auto [plain, plain_entry] = add_transfer("s1", "plain.txt");
  auto [busy, busy_entry] = add_transfer("s2", "d\"ir\\na\u00e9me\tx.bin");
  busy_entry->total = 3000;
  busy_entry->transferred = 1000;
  busy_entry->running = true;
  busy_entry->queued = true;
  busy_entry->rate.with([](RateSample& r) { r.bytes_per_second = 333.3333; });
  busy_entry->presentation.with([](Presentation& p) {
    p.host_id = "h1";
    p.host_name = "Host \"one\"";
    p.task_id = "task-7";
    p.parent_id = "parent";
    p.conflict_group = "group";
    p.priority = TransferPriority::Preview;
  });
  TransferProgress folder = progress(1000, 3000);
  folder.folder = FolderProgress{12, 5, "sub/file \x01 \xff.txt"};
  folder.stage = "copying";
  folder.needs_conflicts = std::vector<ConflictCandidate>{{"/remote/a", "/local/a", 10, 20}};
  emit_transfer_progress(transfer_event_name(busy), folder);
  auto [failed, failed_entry] = add_transfer("s3", "failed.txt");
  failed_entry->set_outcome(true, std::string("permission denied"));
  failed_entry->pause->store(true);
  register_new_transfer();  // no TransferSpec: shown in neither

  const auto text = transfers_snapshot_text().text;
  EXPECT_EQ(text, core::dump_json(transfers_snapshot()));
  const Json list = Json::parse(text);
  ASSERT_EQ(list.size(), 3u) << text;
  for (const auto& summary : list)
    if (summary["id"] == busy) {
      EXPECT_EQ(summary["currentFile"], "sub/file \x01 \uFFFD.txt") << "an ill-formed byte is replaced";
      EXPECT_EQ(summary["needsConflicts"].size(), 1u);
      EXPECT_EQ(summary["hostName"], "Host \"one\"");
    }
  EXPECT_EQ(host_.ok("transfers_snapshot"), list);
}

TEST(TransferFileName, TheLastComponentOfTheSourceOrTheWholePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\data\\report.pdf", "report.pdf"}, {"/var/log/", "log"}, {"/", "/"}, {"", ""},
      {"a/..", "a/.."}, {"C:\\", "C:\\"},        {"name", "name"},  {"/a/b/.", "b"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(transfer_file_name(path), name) << path;
}

TEST_F(TransferRegistryTest, ViewsOfUnknownIdsAndTheSnapshot) {
  EXPECT_EQ(host_.ok("transfer_status", {{"transferId", "nope"}}), Json(nullptr));
  EXPECT_EQ(host_.invoke("transfer_results", {{"transferId", "nope"}}).value,
            (Json{{"code", "error.fallback"}, {"detail", "transfer not found: nope"}}));
  auto [a, ea] = add_transfer();
  auto [b, eb] = add_transfer();
  register_new_transfer();
  const Json list = host_.ok("transfers_snapshot");
  ASSERT_EQ(list.size(), 2u);
  std::set<std::string> ids;
  for (const auto& s : list) ids.insert(s["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{a, b}));
}

TEST_F(TransferRegistryTest, CancellingFinishesATransferAtOnceAndSavesTheJournal) {
  auto [id, entry] = add_transfer();
  entry->pause->store(true);
  entry->waiting_for_connection = true;
  entry->transferred = 4;
  entry->total = 8;
  EXPECT_EQ(host_.ok("transfer_cancel", {{"transferId", id}}), Json(nullptr));
  EXPECT_TRUE(entry->cancelled() && entry->done.load());
  EXPECT_FALSE(entry->paused() || entry->waiting_for_connection.load());
  EXPECT_EQ(entry->error.copy(), "cancelled");
  EXPECT_TRUE(entry->details.copy().empty()) << "no worker, no path result";
  const auto sent = host_.events_named(transfer_event_name(id));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, (Json{{"transferred", 4}, {"total", 8}, {"done", true}, {"error", "cancelled"}}));
  ASSERT_EQ(changed_for(id).size(), 1u);
  const auto j = journal_on_disk();
  ASSERT_TRUE(j);
  ASSERT_EQ(j->tasks.size(), 1u);
  EXPECT_TRUE(j->tasks[0].cancelled && j->tasks[0].done);

  // An id that was never registered: the journal is saved and the reply is null.
  EXPECT_EQ(host_.ok("transfer_cancel", {{"transferId", "never"}}), Json(nullptr));
}

TEST_F(TransferRegistryTest, AnEndedSessionPutsItsUnfinishedTransfersOnHold) {
  auto [running, e1] = add_transfer("gone", "1");
  auto [idle, e2] = add_transfer("gone", "2");
  auto [paused, e3] = add_transfer("gone", "3");
  auto [finished, e4] = add_transfer("gone", "4");
  auto [elsewhere, e5] = add_transfer("alive", "5");
  e1->running = true;
  e3->pause->store(true);
  e4->done = true;

  // Through the hook the SSH side calls when it cleans up an ended session.
  EXPECT_EQ(ssh::real_session_layer().interrupt_transfers("gone"), 3u);
  EXPECT_TRUE(e1->paused() && e1->waiting_for_connection.load()) << "the worker stops and the transfer waits";
  EXPECT_TRUE(!e2->paused() && e2->waiting_for_connection.load());
  EXPECT_TRUE(e3->paused() && !e3->waiting_for_connection.load()) << "a paused transfer stays paused";
  EXPECT_FALSE(e4->waiting_for_connection.load() || e5->waiting_for_connection.load());
  for (const auto& id : {running, idle, paused}) EXPECT_EQ(changed_for(id).size(), 1u) << id;
  EXPECT_TRUE(changed_for(finished).empty() && changed_for(elsewhere).empty());
  // The journal is saved after the walk, off the caller's thread.
  std::optional<durable::Journal> j;
  for (int i = 0; i < 200 && !(j = journal_on_disk()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(j);
  for (const auto& t : j->tasks) EXPECT_EQ(t.waiting, t.id == running || t.id == idle) << t.id;
}

TEST(TransferStops, CancelWinsOverPauseAndTheStopsAreToldFromFailures) {
  auto entry = new_transfer_entry();
  EXPECT_TRUE(check_stop_flags(*entry).ok());
  entry->pause->store(true);
  EXPECT_EQ(check_stop_flags(*entry).error(), core::AppError(core::AppErrorCode::ErrorFallback, "paused"));
  entry->cancel->store(true);
  const auto stop = check_stop_flags(*entry).error();
  EXPECT_EQ(core::fmt_app_error(stop), "error.fallback: cancelled");
  EXPECT_TRUE(app_error_is(stop, "cancelled"));
  EXPECT_FALSE(app_error_is(stop, "paused"));
  EXPECT_TRUE(app_error_is(core::AppError(core::AppErrorCode::SftpSyncCancelled, "cancelled"), "cancelled"));
  EXPECT_TRUE(app_error_is(core::AppError(core::AppErrorCode::SftpSyncCancelled), "sftp.sync_cancelled"));
  EXPECT_FALSE(app_error_is(core::app_error_from_message("cancelled later"), "cancelled"));
}

TEST_F(TransferRegistryTest, LimitsAreReadCheckedInstalledAndJournalled) {
  const Json defaults{{"globalConcurrency", 8}, {"hostConcurrency", 4}, {"bytesPerSecond", 0}, {"hostBytesPerSecond", 0}};
  EXPECT_EQ(host_.ok("transfer_limits"), defaults);
  EXPECT_FALSE(std::filesystem::exists(host_.data_dir() / "transfers.json")) << "no argument, no write";
  EXPECT_EQ(host_.ok("transfer_limits", {{"limits", {{"hostConcurrency", 2}, {"bytesPerSecond", 1000000000000}}}}),
            (Json{{"globalConcurrency", 8}, {"hostConcurrency", 2}, {"bytesPerSecond", 1000000000000},
                  {"hostBytesPerSecond", 0}}));
  ASSERT_TRUE(journal_on_disk());
  EXPECT_EQ(journal_on_disk()->limits, (Limits{8, 2, 1000000000000, 0}));
  EXPECT_EQ(host_.ok("transfer_limits", {{"limits", Json::object()}}), defaults);

  for (const Json& bad : {Json{{"globalConcurrency", 0}}, Json{{"globalConcurrency", 33}}, Json{{"hostConcurrency", 17}}})
    EXPECT_EQ(host_.invoke("transfer_limits", {{"limits", bad}}).value,
              (Json{{"code", "error.fallback"}, {"detail", "concurrency limits must be global 1–32 and per host 1–16"}}));
  EXPECT_EQ(host_.invoke("transfer_limits", {{"limits", {{"hostBytesPerSecond", 1000000000001}}}}).value,
            (Json{{"code", "error.fallback"}, {"detail", "rate limit is too large"}}));
  EXPECT_EQ(host_.ok("transfer_limits"), defaults) << "a refused change changes nothing";
  const auto wrong = host_.invoke("transfer_limits", {{"limits", {{"bytesPerSecond", -1}}}});
  EXPECT_EQ(wrong.kind, core::Reply::Kind::ArgError);
  EXPECT_EQ(wrong.value, "invalid args `limits` for command `transfer_limits`: invalid value: integer `-1`, expected u64");
}

}  // namespace
}  // namespace pallex::sftp::testing
