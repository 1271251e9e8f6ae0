// The start and control commands through the whole queue against a real
// sshd: what a refused start leaves (nothing), when a pause or a cancel
// answers (once it has taken effect), which local targets a start takes.
#include "queue_fixture.hpp"
#include "sftp/transfers/control/held_starts.hpp"
#include "sftp/transfers/control/transfer_start.hpp"
#include "sftp/transfers/engines/partial_files.hpp"
#include "sftp/transfers/journal/journal_save.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "support/files.hpp"

namespace pallex::sftp::testing {
namespace {

using pallex::testing::read_file;

class QueueCommands : public TransferQueueOverSsh {
 protected:
  fs::path journal() const { return host_.data_dir() / "transfers.json"; }
  // A folder in the journal's place: no new journal can be renamed over it.
  void block_journal() {
    // A save still writing from the fixture's start would rename a journal
    // over the place between the removal and the folder; once it has ended,
    // nothing changed, so no later save writes.
    ASSERT_TRUE(save_transfer_journal().ok());
    std::error_code ec;
    fs::remove(journal(), ec);
    fs::create_directory(journal(), ec);
    ASSERT_TRUE(fs::is_directory(journal())) << ec.message();
    fs::create_directory(journal() / "inner");
  }
  void unblock_journal() { fs::remove_all(journal()); }
  std::vector<std::string> journalled_ids() const {
    std::vector<std::string> ids;
    auto j = durable::parse_journal(read_file(journal()));
    EXPECT_TRUE(j.ok());
    if (j.ok())
      for (const auto& t : j->tasks) ids.push_back(t.id);
    return ids;
  }
  bool listed(const std::string& id) {
    for (const auto& s : host_.ok("transfers_snapshot"))
      if (s["id"] == id) return true;
    return false;
  }
};

TEST_F(QueueCommands, AStartRefusedAtItsJournalSaveLeavesNothingBehind) {
  put_remote("src.bin", random_bytes(64 * 1024, 1));
  block_journal();
  const auto reply = host_.invoke("sftp_download", with_session({{"remotePath", remote("src.bin")},
                                                                  {"localPath", local("mine.bin")}}));
  ASSERT_EQ(reply.kind, core::Reply::Kind::Error) << reply.value;
  EXPECT_TRUE(reply.value["detail"].get<std::string>().starts_with("write transfer journal ")) << reply.value;
  // The page saw it announced, then removed; nothing holds it any more.
  const auto changed = host_.events_named("transfers://changed");
  ASSERT_EQ(changed.size(), 2u);
  const std::string id = changed[0].payload["id"];
  EXPECT_EQ(changed[1].payload, (Json{{"id", id}, {"revision", 2}, {"removed", true}}));
  EXPECT_FALSE(lookup_transfer(id));
  EXPECT_FALSE(listed(id));

  // The user puts a file there; the next good save does not bring the refused start back.
  write_file(local("mine.bin"), "the user's own file");
  unblock_journal();
  host_.ok("transfer_limits", {{"limits", {{"globalConcurrency", 7}}}});
  EXPECT_TRUE(journalled_ids().empty());
  host_.run_main_for(std::chrono::milliseconds(300));
  EXPECT_EQ(read_file(local("mine.bin")), "the user's own file");
  EXPECT_EQ(std::distance(fs::directory_iterator(local_dir_.path()), {}), 1) << "no partial either";

  // A restart refused the same way keeps its transfer, idle, as it was.
  const std::string kept = download(remote("src.bin"), local("kept.bin"));
  ending(kept);
  stopped(kept);
  block_journal();
  EXPECT_TRUE(refusal("transfer_resume", {{"transferId", kept}}).starts_with("write transfer journal "));
  EXPECT_TRUE(listed(kept));
  EXPECT_FALSE(lookup_transfer(kept)->running.load());
  unblock_journal();
}

// Waiting downloads restarted together (as the flusher resumes a host's
// transfers): one journal save carries all of them before any worker starts;
// refused at that save, none starts and none is left claimed.
TEST_F(QueueCommands, WaitingTransfersRestartTogetherOnOneJournalSave) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "w" + std::to_string(i) + ".bin";
    put_remote(name, random_bytes(48 * 1024, 10 + i));
    auto [id, entry] = register_new_transfer();
    entry->spec.set(file_spec(session_->id(), local(name), remote(name)));
    entry->waiting_for_connection = true;
    ids.push_back(id);
  }
  ids.push_back("no-such-transfer");
  block_journal();
  auto refused = restart_transfers(ids);
  ASSERT_EQ(refused.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(refused[i].ok());
    const std::string why = core::fmt_app_error(refused[i].error());
    EXPECT_NE(why.find("write transfer journal "), std::string::npos) << why;
    EXPECT_FALSE(lookup_transfer(ids[i])->running.load());
  }
  EXPECT_FALSE(refused[3].ok()) << "an unknown id is refused on its own";
  host_.run_main_for(std::chrono::milliseconds(200));
  EXPECT_EQ(std::distance(fs::directory_iterator(local_dir_.path()), {}), 0) << "nothing started writing";
  unblock_journal();
  // Waiting again, and journalled so: each restart changes its record.
  for (int i = 0; i < 3; ++i) lookup_transfer(ids[i])->waiting_for_connection = true;
  ASSERT_TRUE(save_transfer_journal().ok());

  // At a crawl none of them ends (and saves) before the count is read.
  limit_rate(kCrawl);
  const JournalWrites before = transfer_journal_writes();
  auto restarted = restart_transfers({ids.begin(), ids.begin() + 3});
  EXPECT_EQ(transfer_journal_writes().documents - before.documents, 1u) << "one save before the workers start";
  EXPECT_EQ(journalled_ids().size(), 3u);
  limit_rate(0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(restarted[i].ok()) << core::fmt_app_error(restarted[i].error());
    EXPECT_TRUE(ending(ids[i]).value("done", false));
    EXPECT_EQ(read_file(local("w" + std::to_string(i) + ".bin")), random_bytes(48 * 1024, 10 + i));
  }
}

// Restarted together, waiting downloads are checked against each other as a
// single restart is: one at, above or below another's place is refused, by
// whatever spelling; the others start.
TEST_F(QueueCommands, WaitingDownloadsRestartedTogetherKeepEachOthersPlaces) {
  put_remote("free.bin", random_bytes(16 * 1024, 30));
  // Named by index: the place each one waits to write, and the one whose place it overlaps.
  const std::vector<std::pair<std::string, int>> places = {
      {"nest", 1}, {"nest/./inner.bin", 0}, {"same.bin", 3}, {"./same.bin", 2}, {"free.bin", -1}, {"nest-sibling.bin", -1}};
  std::vector<std::string> ids;
  for (const auto& [place, _] : places) {
    auto [id, entry] = register_new_transfer();
    entry->spec.set(file_spec(session_->id(), local_dir_.path().string() + "/" + place, remote("free.bin")));
    entry->waiting_for_connection = true;
    ids.push_back(id);
  }
  const auto results = restart_transfers(ids);
  ASSERT_EQ(results.size(), places.size());
  for (std::size_t i = 0; i < places.size(); ++i) {
    const auto& [place, other] = places[i];
    if (other < 0) {
      EXPECT_TRUE(results[i].ok()) << place << ": " << core::fmt_app_error(results[i].error());
      continue;
    }
    ASSERT_FALSE(results[i].ok()) << place;
    EXPECT_EQ(core::failure_text(results[i].error()),
              "another transfer is writing " + local_dir_.path().string() + "/" + place + " until it is done: " + ids[other]);
    EXPECT_FALSE(lookup_transfer(ids[i])->running.load());
  }
  // The sibling's name starts as the folder's does, but it is not below it.
  for (const std::size_t i : {4u, 5u}) {
    EXPECT_TRUE(ending(ids[i]).value("done", false)) << places[i].first;
    EXPECT_EQ(read_file(local(places[i].first)), random_bytes(16 * 1024, 30));
    stopped(ids[i]);
  }
}

// Restarted together, more waiting downloads than the restart line's bound
// have no more than that many workers alive at once (each holding a slot or
// waiting in the scheduler's line for one); the others wait held, claimed.
// A pause and a cancel of held ones act at once, and every other completes.
TEST_F(QueueCommands, ManyRestartedTogetherHaveABoundedNumberOfWorkersAtOnce) {
  const std::string bytes = random_bytes(64 * 1024, 40);
  put_remote("src.bin", bytes);
  const std::size_t count = kMaxRestartWorkers + 16;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) {
    auto [id, entry] = register_new_transfer();
    entry->spec.set(file_spec(session_->id(), local("r" + std::to_string(i) + ".bin"), remote("src.bin")));
    entry->waiting_for_connection = true;
    ids.push_back(id);
  }
  // At a crawl (the host's four slots share 16 KB/s) none ends while the workers are counted.
  limit_rate(kCrawl);
  for (const auto& restarted : restart_transfers(ids)) ASSERT_TRUE(restarted.ok()) << core::fmt_app_error(restarted.error());
  // Every one is claimed (running) from the restart on; those with no held start have a worker.
  const auto workers = [&] {
    std::size_t n = 0;
    for (const auto& id : ids) n += lookup_transfer(id)->running.load() && !is_start_held(id) ? 1 : 0;
    return n;
  };
  std::size_t most = 0;
  pump_until([&] { return (most = std::max(most, workers())) >= kMaxRestartWorkers; });
  EXPECT_EQ(most, kMaxRestartWorkers) << "the bound's workers are spawned, no more";
  // Time for any more to reach the line.
  for (int i = 0; i < 50; ++i) {
    host_.run_main_for(std::chrono::milliseconds(20));
    most = std::max(most, workers());
  }
  EXPECT_EQ(most, kMaxRestartWorkers);

  // Another session's restart has a line of its own: its workers start at once.
  auto other = connect();
  std::vector<std::string> others;
  for (int i = 0; i < 2; ++i) {
    auto [id, entry] = register_new_transfer();
    entry->spec.set(file_spec(other->id(), local("o" + std::to_string(i) + ".bin"), remote("src.bin")));
    entry->waiting_for_connection = true;
    others.push_back(id);
  }
  for (const auto& restarted : restart_transfers(others)) ASSERT_TRUE(restarted.ok());
  const auto other_held = [&] { return is_start_held(others[0]) || is_start_held(others[1]); };
  pump_until([&] { return !other_held(); });
  EXPECT_FALSE(other_held()) << "they wait behind the first session's line";

  // The last two wait held, shown queued: a pause and a cancel of them answer once their rows say so.
  const std::string paused = ids[count - 1], cancelled = ids[count - 2];
  for (const auto& id : {paused, cancelled}) EXPECT_TRUE(lookup_transfer(id)->queued.load()) << id;
  const auto asked = std::chrono::steady_clock::now();
  host_.ok("transfer_pause", {{"transferId", paused}});
  host_.ok("transfer_cancel", {{"transferId", cancelled}});
  EXPECT_LT(std::chrono::steady_clock::now() - asked, transfer_timing().stop_wait) << "neither waited out the stop's limit";
  for (const auto& [id, cancel] : {std::pair{paused, false}, std::pair{cancelled, true}}) {
    auto entry = lookup_transfer(id);
    EXPECT_FALSE(entry->running.load()) << id;
    EXPECT_EQ(entry->cancelled(), cancel) << id;
    EXPECT_EQ(entry->paused(), !cancel) << id;
    EXPECT_EQ(entry->done.load(), cancel) << id;
    EXPECT_FALSE(entry->queued.load()) << id;
  }
  limit_rate(0);
  for (std::size_t i = 0; i + 2 < count; ++i) {
    EXPECT_TRUE(ending(ids[i]).value("done", false)) << i;
    stopped(ids[i]);
    EXPECT_EQ(read_file(local("r" + std::to_string(i) + ".bin")), bytes) << i;
  }
  for (std::size_t i = 0; i < others.size(); ++i) {
    EXPECT_TRUE(ending(others[i]).value("done", false)) << i;
    stopped(others[i]);
    EXPECT_EQ(read_file(local("o" + std::to_string(i) + ".bin")), bytes) << i;
  }
  core::block_on(ssh::close_ssh_session(other));
  EXPECT_FALSE(fs::exists(local("r" + std::to_string(count - 1) + ".bin")));
  EXPECT_FALSE(fs::exists(local("r" + std::to_string(count - 2) + ".bin")));
}

TEST_F(QueueCommands, APauseOrACancelAnswersOnceItHasTakenEffect) {
  put_remote("src.bin", random_bytes(2 * 1024 * 1024, 2));
  limit_rate(1'000'000);
  const std::string id = download(remote("src.bin"), local("copy.bin"));
  crawl_after(id, 64 * 1024);
  host_.ok("transfer_pause", {{"transferId", id}});
  EXPECT_FALSE(lookup_transfer(id)->running.load()) << "the worker has stopped when the pause answers";
  limit_rate(1'000'000);
  host_.ok("transfer_resume", {{"transferId", id}});
  crawl_after(id, lookup_transfer(id)->transferred.load());
  host_.ok("transfer_pause", {{"transferId", id}});
  host_.ok("transfer_forget", {{"transferId", id}});

  limit_rate(1'000'000);
  const std::string other = download(remote("src.bin"), local("other.bin"));
  crawl_after(other, 64 * 1024);
  const std::string partial = partial_path(*lookup_transfer(other), local("other.bin"));
  host_.ok("transfer_cancel", {{"transferId", other}});
  EXPECT_FALSE(fs::exists(partial)) << "the cancel answers once its worker has removed the partial";
  host_.ok("transfer_forget", {{"transferId", other}});
}

TEST_F(QueueCommands, ADownloadOffsetPastTheSourcesEndIsRefusedAndCountsNothing) {
  put_remote("one.bin", random_bytes(1024, 3));
  put_remote("empty.bin", "");
  const struct {
    const char* name;
    std::uint64_t offset;
    std::uint64_t size;
  } cases[] = {{"one.bin", std::uint64_t(1) << 63, 1024}, {"one.bin", 1025, 1024}, {"empty.bin", 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(c.offset));
    const std::string id =
        start("sftp_download", {{"remotePath", remote(c.name)}, {"localPath", local(c.name)}, {"offset", c.offset}});
    EXPECT_EQ(ending(id)["error"], "error.fallback: offset " + std::to_string(c.offset) +
                                       " larger than remote file size " + std::to_string(c.size));
    stopped(id);
    EXPECT_EQ(host_.ok("transfer_status", {{"transferId", id}}),
              (Json{{"transferred", 0},
                    {"total", c.size},
                    {"done", true},
                    {"paused", false},
                    {"error", "error.fallback: offset " + std::to_string(c.offset) + " larger than remote file size " +
                                  std::to_string(c.size)}}));
    EXPECT_FALSE(fs::exists(local(c.name)));
  }
}

TEST_F(QueueCommands, EveryStartRefusesARelativeLocalPath) {
  put_remote("src.bin", "bytes");
  for (const char* relative : {"copy.bin", "./copy.bin", "sub/../copy.bin"}) {
    SCOPED_TRACE(relative);
    const Json starts[][2] = {
        {"sftp_download", {{"remotePath", remote("src.bin")}, {"localPath", relative}}},
        {"sftp_upload", {{"localPath", relative}, {"remotePath", remote("up.bin")}}},
        {"sftp_download_dir", {{"remoteDir", remote_dir_.path().string()}, {"localDir", relative}}},
        {"upload_dir", {{"localPath", relative}, {"remotePath", remote("up")}, {"presentation", Json::object()}}},
        {"transfer_start",
         {{"direction", "download"}, {"localPath", relative}, {"remotePath", remote("src.bin")}, {"presentation", Json::object()}}},
    };
    for (const auto& [command, args] : starts)
      EXPECT_EQ(refusal(command.get<std::string>(), with_session(args)), "local path is not absolute") << command;
  }
  EXPECT_EQ(host_.ok("transfers_snapshot"), Json::array()) << "nothing was registered";
}

TEST_F(QueueCommands, ASecondDownloadIntoALocalPlaceBeingWrittenIsRefusedUntilTheFirstIsDone) {
  put_remote("src.bin", random_bytes(2 * 1024 * 1024, 4));
  fs::create_directories(remote_dir_.path() / "tree");
  give_to_test_user(remote_dir_.path() / "tree");
  fs::create_directories(local_dir_.path() / "into");
  limit_rate(1'000'000);
  const std::string first = download(remote("src.bin"), local("into/copy.bin"));
  crawl_after(first, 64 * 1024);
  const std::string busy = "another transfer is writing ";
  const std::string until = " until it is done: " + first;
  // The same file, by another spelling, from a folder download above it, and from transfer_start.
  EXPECT_EQ(refusal("sftp_download", with_session({{"remotePath", remote("src.bin")}, {"localPath", local("into/./copy.bin")}})),
            busy + local("into/./copy.bin") + until);
  EXPECT_EQ(refusal("sftp_download_dir", with_session({{"remoteDir", remote("tree")}, {"localDir", local("into")}})),
            busy + local("into") + until);
  EXPECT_EQ(refusal("transfer_start", with_session({{"direction", "download"}, {"localPath", local("into/copy.bin")},
                                                    {"remotePath", remote("src.bin")}, {"presentation", Json::object()}})),
            busy + local("into/copy.bin") + until);
  // A paused transfer is not done: it still holds its place; an upload from there is no writer.
  host_.ok("transfer_pause", {{"transferId", first}});
  EXPECT_EQ(refusal("sftp_download", with_session({{"remotePath", remote("src.bin")}, {"localPath", local("into/copy.bin")}})),
            busy + local("into/copy.bin") + until);
  write_file(local("into/other.bin"), "up");
  const std::string up = upload(local("into/other.bin"), remote("other.bin"));
  ending(up);
  stopped(up);
  // Once the first is done (cancelled here) the place is free; and the first may not come back while the second writes.
  host_.ok("transfer_cancel", {{"transferId", first}});
  limit_rate(1'000'000);
  const std::string second = download(remote("src.bin"), local("into/copy.bin"));
  crawl_after(second, 64 * 1024);
  EXPECT_EQ(refusal("transfer_resume", {{"transferId", first}}),
            busy + local("into/copy.bin") + " until it is done: " + second);
  limit_rate(0);
  EXPECT_EQ(ending(second)["done"], true);
  stopped(second);
  EXPECT_EQ(read_file(local("into/copy.bin")), read_file(remote("src.bin")));
}

}  // namespace
}  // namespace pallex::sftp::testing
