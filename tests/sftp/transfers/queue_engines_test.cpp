// Single-file transfers through the whole queue against a real sshd: the
// events of a download and of an upload, pause and resume through the
// partial file (its windows checked, its source judged), a source changed
// under the copy, what a commit does to the target, conflict answers, retry
// and forget, the guard's two calls, a session that ends under a transfer.
#include "queue_fixture.hpp"
#include "core/events.hpp"
#include "sftp/transfers/engines/partial_files.hpp"
#include "sftp/transfers/guard/sync_guard.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "support/files.hpp"

#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace pallex::sftp::testing {
namespace {

using pallex::testing::read_file;

// The events of one transfer in the order they were sent: its progress and its summaries.
std::vector<pallex::testing::RecordedEvent> events_of(const pallex::testing::TestHost& host, const std::string& id) {
  std::vector<pallex::testing::RecordedEvent> out;
  for (auto& e : host.events())
    if (e.name == transfer_event_name(id) || (e.name == "transfers://changed" && e.payload.value("id", "") == id))
      out.push_back(std::move(e));
  return out;
}

// A sent sequence: first the summary of the start (running), then "transferring"
// progress with a growing count, the final progress, and the summary of the end.
void expect_sequence(const std::vector<pallex::testing::RecordedEvent>& events, const std::string& id,
                     std::uint64_t size) {
  for (const auto& e : events) std::printf("%s %s\n", e.name.c_str(), e.payload.dump().c_str());
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front().name, "transfers://changed");
  EXPECT_TRUE(events.front().payload["running"].get<bool>());
  EXPECT_FALSE(events.front().payload["done"].get<bool>());
  std::uint64_t last = 0;
  std::size_t moving = 0;
  std::optional<Json> final_progress;
  for (const auto& e : events) {
    if (e.name != transfer_event_name(id)) continue;
    ASSERT_FALSE(final_progress) << "nothing comes after the final progress but its summary: " << e.payload;
    if (e.payload["done"].get<bool>()) {
      final_progress = e.payload;
      continue;
    }
    EXPECT_EQ(e.payload.value("stage", ""), "transferring") << e.payload;
    EXPECT_EQ(e.payload["total"], size);
    EXPECT_GT(e.payload["transferred"].get<std::uint64_t>(), last) << "each progress has moved on";
    last = e.payload["transferred"].get<std::uint64_t>();
    ++moving;
  }
  EXPECT_GE(moving, 2u) << "a throttled copy of a few hundred milliseconds reports as it goes";
  EXPECT_EQ(final_progress, (Json{{"transferred", size}, {"total", size}, {"done", true}}));
  const Json& end = events.back().payload;
  EXPECT_EQ(events.back().name, "transfers://changed");
  EXPECT_FALSE(end["running"].get<bool>());
  EXPECT_TRUE(end["done"].get<bool>());
  EXPECT_TRUE(end["error"].is_null());
  EXPECT_EQ(end["transferred"], size);
  EXPECT_EQ(end["stage"], "transferring");
}

TEST_F(TransferQueueOverSsh, ADownloadAndAnUploadSendTheirEventsInOrder) {
  const std::uint64_t size = 3 * 1024 * 1024;
  const std::string bytes = random_bytes(size, 1);
  put_remote("src.bin", bytes);
  limit_rate(8'000'000);  // about 400 ms
  const std::string down = download(remote("src.bin"), local("copy.bin"));
  ending(down);
  stopped(down);
  expect_sequence(events_of(host_, down), down, size);
  EXPECT_EQ(read_file(local("copy.bin")), bytes);

  const std::string up = upload(local("copy.bin"), remote("back.bin"));
  ending(up);
  stopped(up);
  expect_sequence(events_of(host_, up), up, size);
  EXPECT_EQ(read_file(remote("back.bin")), bytes);
  for (const auto& name : fs::directory_iterator(remote_dir_.path()))
    EXPECT_FALSE(is_partial_name(name.path().filename().string())) << "no partial is left: " << name.path();
}

TEST_F(TransferQueueOverSsh, SeparateTransfersOfOneHostShareAnIdleSessionThatClosesAfterAWhile) {
  transfer_timing().idle_session_keep = std::chrono::milliseconds(400);
  const auto channels = [&] { return session_->channel_permits().in_use(); };
  put_remote("a.txt", "first");
  put_remote("b.txt", "second");
  for (const char* name : {"a.txt", "b.txt"}) {
    const std::string id = download(remote(name), local(name));
    ending(id);
    stopped(id);
    EXPECT_EQ(channels(), 1u) << "the transfer after " << name << " finds the one session kept";
  }
  EXPECT_EQ(read_file(local("b.txt")), "second");
  const std::string up = upload(local("a.txt"), remote("up.txt"));
  ending(up);
  stopped(up);
  EXPECT_EQ(channels(), 1u) << "an upload takes the same session";
  EXPECT_TRUE(ssh::testing::all_channel_slots_back(*session_)) << "the kept session closes by itself";

  // A transfer that fails closes its session rather than keeping it.
  const std::string missing = download(remote("missing.txt"), local("missing.txt"));
  EXPECT_TRUE(ending(missing).contains("error"));
  stopped(missing);
  for (int i = 0; i < 20 && channels() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(channels(), 0u) << "closed at once, not kept for " << transfer_timing().idle_session_keep.count() << " ms";
  transfer_timing().idle_session_keep = TransferTiming{}.idle_session_keep;
}

TEST_F(TransferQueueOverSsh, PausedTransfersKeepAPrivatePartialAndResumeFromItByteForByte) {
  const std::uint64_t size = 4 * 1024 * 1024;
  const std::string bytes = random_bytes(size, 2);
  put_remote("src.bin", bytes);
  write_file(local("copy.bin"), "an old copy");
  ::chmod(local("copy.bin").c_str(), 0640);
  limit_rate(4'000'000);
  const std::string down = download(remote("src.bin"), local("copy.bin"));
  pause_after(down, 1024 * 1024);
  Json paused = ending(down);
  EXPECT_EQ(paused.value("paused", false), true) << paused;
  auto entry = lookup_transfer(down);
  const std::string partial = partial_path(*entry, local("copy.bin"));
  ASSERT_TRUE(fs::exists(partial));
  EXPECT_EQ(mode_of(partial), 0600u) << "the partial is its owner's alone";
  EXPECT_EQ(fs::file_size(partial), entry->transferred.load()) << "the count holds only what reached the partial";
  EXPECT_EQ(read_file(local("copy.bin")), "an old copy") << "the target is untouched until the end";
  const std::uint64_t held = fs::file_size(partial);

  host_.clear_events();
  limit_rate(8'000'000);
  host_.ok("transfer_resume", {{"transferId", down}});
  EXPECT_EQ(ending(down), (Json{{"transferred", size}, {"total", size}, {"done", true}}));
  stopped(down);
  EXPECT_EQ(read_file(local("copy.bin")), bytes);
  EXPECT_EQ(mode_of(local("copy.bin")), 0640u) << "the old target's mode carries over";
  EXPECT_FALSE(fs::exists(partial));
  for (const auto& e : host_.events_named(transfer_event_name(down)))
    EXPECT_GE(e.payload["transferred"].get<std::uint64_t>(), held) << "resumed, not started again: " << e.payload;

  // The same for an upload, whose partial lies on the host.
  limit_rate(4'000'000);
  const std::string up = upload(local("copy.bin"), remote("up.bin"));
  pause_after(up, 1024 * 1024);
  auto up_entry = lookup_transfer(up);
  const std::string remote_partial = partial_path(*up_entry, remote("up.bin"));
  ASSERT_TRUE(fs::exists(remote_partial));
  EXPECT_EQ(mode_of(remote_partial), 0600u);
  EXPECT_FALSE(fs::exists(remote("up.bin")));
  const std::uint64_t up_held = fs::file_size(remote_partial);
  EXPECT_GE(up_held, up_entry->transferred.load()) << "the count holds only acknowledged bytes";
  host_.clear_events();
  limit_rate(8'000'000);
  host_.ok("transfer_resume", {{"transferId", up}});
  ending(up);
  stopped(up);
  EXPECT_EQ(read_file(remote("up.bin")), bytes);
  EXPECT_EQ(mode_of(remote("up.bin")), 0640u & kNewFileMode) << "a new remote file: the default less what its source lacks";
  for (const auto& e : host_.events_named(transfer_event_name(up)))
    EXPECT_GE(e.payload["transferred"].get<std::uint64_t>(), up_held) << e.payload;
}

TEST_F(TransferQueueOverSsh, ANewTargetIsNeverOpenToMorePeopleThanItsSource) {
  ::umask(022);
  const mode_t local_default = platform::new_file_mode();
  for (const mode_t mode : {0600, 0640, 0755, 0400}) {
    SCOPED_TRACE(mode);
    const std::string name = "m" + std::to_string(mode);
    put_remote(name, "remote " + name);
    ASSERT_EQ(::chmod(remote(name).c_str(), mode), 0);
    const std::string down = download(remote(name), local(name + ".down"));
    EXPECT_EQ(ending(down).value("done", false), true);
    stopped(down);
    EXPECT_EQ(mode_of(local(name + ".down")), mode & local_default);

    write_file(local(name), "local " + name);
    ASSERT_EQ(::chmod(local(name).c_str(), mode), 0);
    const std::string up = upload(local(name), remote(name + ".up"));
    EXPECT_EQ(ending(up).value("done", false), true);
    stopped(up);
    EXPECT_EQ(mode_of(remote(name + ".up")), mode & kNewFileMode);
  }
}

// How a resume treats its partial once the source looks another way.
struct SourceChange {
  const char* what;
  bool resumes;
  // Changes `bytes` (the source, `held` bytes of it already copied) and says whether to keep its times.
  std::function<void(std::string& bytes, std::uint64_t held)> change;
  bool keep_times;
};

const SourceChange kSourceChanges[] = {
    {"unchanged", true, [](std::string&, std::uint64_t) {}, true},
    {"same size and times, another head", false, [](std::string& b, std::uint64_t) { b[10] ^= 1; }, true},
    {"same size and times, another tail", false, [](std::string& b, std::uint64_t held) { b[held - 100] ^= 1; }, true},
    {"another size", false, [](std::string& b, std::uint64_t) { b += "more"; }, false},
};

// Sets the file's times to `when` (whole seconds).
void set_times(const std::string& path, std::time_t when) {
  timeval tv[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

class SourceChanges : public TransferQueueOverSsh, public ::testing::WithParamInterface<std::string> {};

// The error of a transfer whose source changed under its copy.
std::string changed_text(bool downloading, const std::string& source) {
  return downloading ? "error.fallback: download source changed while transferring: " + source
                     : "error.fallback: upload source changed while transferring; partial kept, target untouched";
}

TEST_P(SourceChanges, OnlyAnUnchangedSourceResumesEveryOtherRestartsAtZero) {
  const bool downloading = GetParam() == "download";
  const std::uint64_t size = 1536 * 1024;
  std::printf("%-38s %s\n", "source between the runs", GetParam().c_str());
  int row = 0;
  for (const auto& c : kSourceChanges) {
    std::string bytes = random_bytes(size, 10 + row);
    const std::string name = "src" + std::to_string(row++) + ".bin";
    const std::string source = downloading ? remote(name) : local(name);
    const std::string target = downloading ? local(name + ".copy") : remote(name + ".copy");
    write_file(source, bytes);
    if (downloading) give_to_test_user(source);
    set_times(source, 1'700'000'000);
    // Slow enough that what is sent while the count passes 600 KiB and the
    // crawl begins cannot be the rest of the file, however late the
    // acknowledgements come.
    limit_rate(1'000'000);
    const std::string id = downloading ? download(source, target) : upload(source, target);
    pause_after(id, 600 * 1024);
    auto entry = lookup_transfer(id);
    const std::string partial = partial_path(*entry, target);
    const std::uint64_t held = fs::file_size(partial);
    c.change(bytes, held);
    write_file(source, bytes);
    if (c.keep_times) set_times(source, 1'700'000'000);
    if (!downloading) ::chmod(partial.c_str(), 0644);  // a partial already on the host, opened to others

    host_.clear_events();
    // The first progress (after 80 ms) shows where the copy began. An upload
    // goes slower, so that the look at its partial once the count has passed
    // 200 KiB past the pause lands while the copy still runs, even when a
    // loaded machine under a sanitizer sees the count late.
    limit_rate(downloading ? 2'000'000 : 600'000);
    host_.ok("transfer_resume", {{"transferId", id}});
    if (!downloading) {
      crawl_after(id, held + 200 * 1024);
      EXPECT_EQ(mode_of(partial), 0600u) << c.what << ": a partial reused or begun again is its owner's alone";
      limit_rate(0);
    }
    EXPECT_EQ(ending(id)["done"], true) << c.what;
    stopped(id);
    EXPECT_TRUE(read_file(target) == bytes) << c.what << ": the target is the source as it is now";
    std::uint64_t lowest = size * 2;
    for (const auto& e : host_.events_named(transfer_event_name(id)))
      lowest = std::min(lowest, e.payload["transferred"].get<std::uint64_t>());
    const bool resumed = lowest >= held;
    std::printf("%-38s %s\n", c.what, resumed ? "resumed" : "restarted from 0");
    EXPECT_EQ(resumed, c.resumes) << c.what << " (" << held << " bytes in the partial, lowest count " << lowest << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Directions, SourceChanges, ::testing::Values("download", "upload"),
                         [](const auto& info) { return info.param; });

TEST_P(SourceChanges, ASourceChangedDuringTheCopyFailsKeepsThePartialAndLeavesTheTarget) {
  const bool downloading = GetParam() == "download";
  const std::string bytes = random_bytes(2 * 1024 * 1024, 9);
  const std::string source = downloading ? remote("live.bin") : local("live.bin");
  const std::string target = downloading ? local("live.copy") : remote("live.copy");
  write_file(source, bytes);
  if (downloading) give_to_test_user(source);
  write_file(target, "old");
  if (!downloading) give_to_test_user(target);
  limit_rate(2'000'000);
  const std::string id = downloading ? download(source, target) : upload(source, target);
  crawl_after(id, 256 * 1024);
  {  // The same size, other bytes in place, a later time.
    std::fstream f(source, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.write("changed", 7);
  }
  set_times(source, 1'900'000'000);
  limit_rate(0);
  const Json end = ending(id);
  stopped(id);
  EXPECT_EQ(end["error"], changed_text(downloading, source)) << end;
  EXPECT_EQ(read_file(target), "old") << "nothing is committed";
  EXPECT_TRUE(fs::exists(partial_path(*lookup_transfer(id), target))) << "the partial is kept";
}

TEST_P(SourceChanges, ASourceThatYieldsMoreThanItsSizeIsNeverReadOnAndFailsAsChanged) {
  const bool downloading = GetParam() == "download";
  // A log that grows under the copy, and a /proc file, whose listed size is 0 whatever it yields.
  for (const bool proc : {false, true}) {
    SCOPED_TRACE(proc ? "/proc/cpuinfo" : "a growing file");
    const std::string source = proc ? std::string("/proc/cpuinfo") : downloading ? remote("grows.log") : local("grows.log");
    const std::string target = downloading ? local(proc ? "cpuinfo" : "grows.copy") : remote(proc ? "cpuinfo" : "grows.copy");
    const std::uint64_t size = 1024 * 1024;
    if (!proc) {
      write_file(source, random_bytes(size, 21));
      if (downloading) give_to_test_user(source);
      limit_rate(500'000);
    }
    const std::string id = downloading ? download(source, target) : upload(source, target);
    if (!proc) {
      crawl_after(id, 64 * 1024);  // its size is taken, and the copy is far from its end
      std::ofstream(source, std::ios::binary | std::ios::app) << random_bytes(4 * size, 22);
      limit_rate(0);
    }
    const Json end = ending(id);
    stopped(id);
    EXPECT_EQ(end["error"], changed_text(downloading, source)) << end;
    auto entry = lookup_transfer(id);
    EXPECT_EQ(entry->total.load(), proc ? 0u : size);
    EXPECT_LE(entry->transferred.load(), entry->total.load()) << "never more than the size seen at the start";
    const std::string partial = partial_path(*entry, target);
    ASSERT_TRUE(fs::exists(partial));
    EXPECT_LE(fs::file_size(partial), entry->total.load()) << "nothing past the size seen at the start is written";
    EXPECT_FALSE(fs::exists(target));
  }
}

TEST_P(SourceChanges, ASourceThatShrinksUnderTheCopyFailsAsChanged) {
  const bool downloading = GetParam() == "download";
  const std::string source = downloading ? remote("shrinks.bin") : local("shrinks.bin");
  const std::string target = downloading ? local("shrinks.copy") : remote("shrinks.copy");
  write_file(source, random_bytes(2 * 1024 * 1024, 23));
  if (downloading) give_to_test_user(source);
  limit_rate(500'000);
  const std::string id = downloading ? download(source, target) : upload(source, target);
  crawl_after(id, 64 * 1024);
  fs::resize_file(source, 512 * 1024);
  limit_rate(0);
  const Json end = ending(id);
  stopped(id);
  EXPECT_EQ(end["error"], changed_text(downloading, source)) << end;
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(TransferQueueOverSsh, CancelDeletesThePartialAndEndsCancelled) {
  put_remote("src.bin", random_bytes(2 * 1024 * 1024, 4));
  limit_rate(2'000'000);
  const std::string down = download(remote("src.bin"), local("c.bin"));
  crawl_after(down, 200 * 1024);
  const std::string partial = partial_path(*lookup_transfer(down), local("c.bin"));
  ASSERT_TRUE(fs::exists(partial));
  host_.ok("transfer_cancel", {{"transferId", down}});
  stopped(down);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(local("c.bin")));
  const Json results = host_.ok("transfer_results", {{"transferId", down}});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["outcome"], "cancelled");
  EXPECT_EQ(results[0]["message"], "error.fallback: cancelled");
  EXPECT_EQ(host_.ok("transfer_status", {{"transferId", down}})["error"], "error.fallback: cancelled");
}

// A download of a sync run (its TransferSpec carries a guard), started from the TransferSpec as a restart starts it.
std::string guarded_download(const std::string& session_id, const std::string& from, const std::string& to,
                             Options options = {}) {
  auto [id, entry] = register_new_transfer();
  TransferSpec spec = file_spec(session_id, to, from);
  // Its roots hold both files (a sync file is committed in the folder reached from its local root).
  spec.sync_guard = Guard{fs::path(to).parent_path().string(), fs::path(from).parent_path().string(),
                          fs::path(to).filename().string(), std::nullopt, std::nullopt};
  entry->spec.set(spec);
  entry->presentation.with([&](Presentation& p) { p.options = options; });
  return id;
}

TEST_F(TransferQueueOverSsh, ATimesStepThatFailsAfterTheCommitStillCompletesWithAFailedResult) {
  // The guard's second call, right before the commit, is where a sync run's
  // check would look; here it takes the source away, so its times cannot be read.
  put_remote("src.bin", random_bytes(300 * 1024, 5));
  std::atomic<int> calls{0};
  set_sync_guard_check([&](Guard, SftpClient&) -> core::Task<core::Result<void>> {
    if (++calls == 2) fs::remove(remote("src.bin"));
    co_return core::Result<void>{};
  });
  const std::string id = guarded_download(session_->id(), remote("src.bin"), local("t.bin"), Options{true, false, false});
  host_.ok("transfer_resume", {{"transferId", id}});
  const Json end = ending(id);
  stopped(id);
  set_sync_guard_check({});
  EXPECT_EQ(end, (Json{{"transferred", 300 * 1024}, {"total", 300 * 1024}, {"done", true}}))
      << "the target is whole, so the transfer completed";
  EXPECT_EQ(calls.load(), 2) << "once before the source is read, once before the commit";
  EXPECT_EQ(fs::file_size(local("t.bin")), 300u * 1024);
  const Json results = host_.ok("transfer_results", {{"transferId", id}});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["outcome"], "failed");
  EXPECT_EQ(results[0]["path"], remote("src.bin"));
  EXPECT_EQ(results[0]["target"], local("t.bin"));
  EXPECT_TRUE(results[0]["message"].get<std::string>().starts_with("error.fallback: No such file")) << results[0];
}

TEST_F(TransferQueueOverSsh, AGuardThatRefusesBeforeTheCommitLeavesTheTargetAlone) {
  put_remote("src.bin", random_bytes(100 * 1024, 6));
  write_file(local("t.bin"), "old");
  std::atomic<int> calls{0};
  set_sync_guard_check([&](Guard, SftpClient&) -> core::Task<core::Result<void>> {
    if (++calls == 2) co_return core::fail("path changed during sync; compare again: /x");
    co_return core::Result<void>{};
  });
  const std::string id = guarded_download(session_->id(), remote("src.bin"), local("t.bin"));
  host_.ok("transfer_resume", {{"transferId", id}});
  const Json end = ending(id);
  stopped(id);
  set_sync_guard_check({});
  EXPECT_EQ(end["error"], "error.fallback: path changed during sync; compare again: /x");
  EXPECT_EQ(read_file(local("t.bin")), "old");
  // A sync transfer that failed for good takes its partial with it: sync
  // copies the file again as a new transfer.
  for (const auto& e : fs::directory_iterator(fs::path(local("t.bin")).parent_path()))
    EXPECT_FALSE(e.path().string().ends_with(".pallex-part")) << e.path();
}

TEST_F(TransferQueueOverSsh, ATransferWhoseSessionEndsWaitsForItsConnection) {
  put_remote("src.bin", random_bytes(2 * 1024 * 1024, 7));
  limit_rate(1'000'000);
  const std::string id = download(remote("src.bin"), local("w.bin"));
  crawl_after(id, 100 * 1024);
  core::block_on(ssh::close_ssh_session(session_));
  const Json end = ending(id);
  stopped(id);
  EXPECT_EQ(end["done"], false) << end;
  const Json status = host_.ok("transfer_status", {{"transferId", id}});
  EXPECT_FALSE(status["done"].get<bool>());
  EXPECT_FALSE(status["paused"].get<bool>()) << "the pause of the session's end is taken back";
  auto entry = lookup_transfer(id);
  EXPECT_TRUE(entry->waiting_for_connection.load());
  EXPECT_TRUE(fs::exists(partial_path(*entry, local("w.bin"))));
}

// A managed transfer (started by transfer_start) whose target exists asks the
// page, and each answer does what it says.
struct ConflictAnswer {
  const char* action;
  bool download;
  const char* target;  // the requested target's name; it exists with "old"
  const char* taken;   // another name that exists too, or empty
  const char* lands;   // where the copy ends up
};

const ConflictAnswer kConflictAnswers[] = {
    {"overwrite", true, "report.txt", "", "report.txt"},
    {"skip", true, "report.txt", "", ""},
    {"rename", true, "report.txt", "report (1).txt", "report (2).txt"},
    {"rename", true, "archive.tar.gz", "", "archive.tar (1).gz"},
    {"rename", true, ".bashrc", "", ".bashrc (1)"},
    {"overwrite", false, "report.txt", "", "report.txt"},
    {"skip", false, "report.txt", "", ""},
    {"rename", false, "report.txt", "report (1).txt", "report (2).txt"},
};

TEST_F(TransferQueueOverSsh, AnExistingTargetAsksAndEachAnswerDoesWhatItSays) {
  int row = 0;
  for (const auto& c : kConflictAnswers) {
    SCOPED_TRACE(std::string(c.action) + (c.download ? " download " : " upload ") + c.target);
    const std::string dir = "case" + std::to_string(row++);
    fs::create_directory(remote_dir_.path() / dir);
    give_to_test_user(remote_dir_.path() / dir);
    fs::create_directory(local_dir_.path() / dir);
    auto at = [&](const std::string& name) { return (c.download ? local_dir_.path() : remote_dir_.path()) / dir / name; };
    const std::string bytes = random_bytes(200 * 1024, 20 + row);
    const std::string source = c.download ? remote(dir + "/src.bin") : local(dir + "/src.bin");
    write_file(source, bytes);
    if (c.download) give_to_test_user(source);
    write_file(at(c.target), "old");
    if (*c.taken) write_file(at(c.taken), "taken");
    if (!c.download) give_to_test_user(at(c.target));
    const std::string target = at(c.target).string();

    const std::string id = start("transfer_start", {{"direction", c.download ? "download" : "upload"},
                                                     {"localPath", c.download ? target : source},
                                                     {"remotePath", c.download ? source : target},
                                                     {"presentation", Json::object()}});
    auto asked = host_.wait_event([&](const pallex::testing::RecordedEvent& e) {
      return e.name == transfer_event_name(id) && e.payload.value("stage", "") == "awaiting-conflicts";
    });
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->payload["needsConflicts"],
              (Json::array({{{"remotePath", c.download ? source : target},
                             {"localPath", c.download ? target : source},
                             {"size", bytes.size()},
                             {"existingSize", 3}}})));
    const std::uint64_t request = lookup_transfer(id)->conflict_request.load();
    Json decision = {{"action", c.action}};
    if (std::string(c.action) == "rename") decision["localPath"] = c.download ? target : source;
    const Json answer = {{"transferId", id}, {"decisions", {{c.download ? source : target, decision}}}};
    Json stale = answer;
    stale["request"] = request - 1;
    EXPECT_EQ(refusal("transfer_resolve_conflicts", stale), "conflict request has expired");
    Json current = answer;
    current["request"] = request;
    host_.ok("transfer_resolve_conflicts", current);
    EXPECT_EQ(ending(id)["done"], true);
    stopped(id);
    EXPECT_EQ(refusal("transfer_resolve_conflicts", current), "conflict request has expired")
        << "a finished transfer takes no answer";

    if (*c.lands) EXPECT_EQ(read_file(at(c.lands)), bytes);
    if (std::string(c.lands) != c.target) EXPECT_EQ(read_file(at(c.target)), "old");
    if (*c.taken) EXPECT_EQ(read_file(at(c.taken)), "taken");
    const Json results = host_.ok("transfer_results", {{"transferId", id}});
    if (std::string(c.action) == "skip") {
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0]["outcome"], "skipped");
      EXPECT_EQ(results[0]["message"], "conflict decision");
    } else {
      EXPECT_TRUE(results.empty()) << results;
    }
    const auto spec = lookup_transfer(id)->spec.with([](const std::optional<TransferSpec>& s) { return s; });
    ASSERT_TRUE(spec);
    if (*c.lands) EXPECT_EQ(c.download ? spec->local_path : spec->remote_path, at(c.lands).string())
        << "the transfer records where the copy went, so a restart asks nothing";
  }
}

TEST_F(TransferQueueOverSsh, ATargetThatIsAFolderFailsRetryResumesAndForgetRemovesOnlyItsOwnPartial) {
  const std::string bytes = random_bytes(1024 * 1024, 8);
  put_remote("src.bin", bytes);
  limit_rate(2'000'000);
  const std::string id = download(remote("src.bin"), local("r.bin"));
  pause_after(id, 100 * 1024);
  auto entry = lookup_transfer(id);
  const std::string partial = partial_path(*entry, local("r.bin"));
  // The target became a folder: the resumed run fails and keeps its partial.
  fs::create_directory(local("r.bin"));
  host_.clear_events();
  host_.ok("transfer_resume", {{"transferId", id}});
  EXPECT_EQ(ending(id)["error"], "error.fallback: target is a directory");
  stopped(id);
  EXPECT_TRUE(entry->done.load());
  ASSERT_TRUE(fs::exists(partial)) << "the partial is kept";
  const std::uint64_t held = fs::file_size(partial);
  // An upload onto a remote folder fails the same way.
  fs::create_directory(remote("folder"));
  write_file(local("up.bin"), bytes);
  const std::string up = upload(local("up.bin"), remote("folder"));
  EXPECT_EQ(ending(up)["error"], "error.fallback: target is a directory");
  stopped(up);

  fs::remove(local("r.bin"));
  limit_rate(0);
  host_.clear_events();
  host_.ok("transfer_retry", {{"transferId", id}});
  EXPECT_EQ(ending(id), (Json{{"transferred", bytes.size()}, {"total", bytes.size()}, {"done", true}}));
  stopped(id);
  EXPECT_EQ(read_file(local("r.bin")), bytes);
  EXPECT_TRUE(host_.ok("transfer_status", {{"transferId", id}})["error"].is_null()) << "a retry clears the error";
  for (const auto& e : host_.events_named(transfer_event_name(id)))
    EXPECT_GE(e.payload["transferred"].get<std::uint64_t>(), held) << "the retry resumed the partial: " << e.payload;

  // Forget: refused while running; of a paused transfer it removes that
  // transfer's partial, and leaves another owner's partial and a park alone.
  // Its source is large enough to be still moving at a crawl: a download's
  // count moves in steps of half a MiB, and what was asked for before the
  // crawl (under ThreadSanitizer all of a 1 MiB file) still arrives.
  put_remote("other.bin", random_bytes(8 * 1024 * 1024, 9));
  limit_rate(1'000'000);
  const std::string other = download(remote("other.bin"), local("f.bin"));
  crawl_after(other, 50 * 1024);
  EXPECT_EQ(refusal("transfer_forget", {{"transferId", other}}), "cannot remove a running transfer");
  host_.ok("transfer_pause", {{"transferId", other}});
  stopped(other);
  const std::string own = partial_path(*lookup_transfer(other), local("f.bin"));
  const std::string foreign = partial_path_for(local("f.bin"), "someone-else");
  const std::string park = parked_path_for(local("f.bin"), owner_token(*lookup_transfer(other)));
  write_file(foreign, "x");
  write_file(park, "x");
  ASSERT_TRUE(fs::exists(own));
  host_.ok("transfer_forget", {{"transferId", other}});
  EXPECT_FALSE(lookup_transfer(other));
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(park)) << "a park is never removed by a forget";
  EXPECT_EQ(refusal("transfer_forget", {{"transferId", other}}), "transfer not found: " + other);
}

// A forget the page sends on a transfer's final event is taken, though the
// worker that sent the event has not let the transfer go yet. A sink in front
// of the host's holds the worker for a while right after it sent that event.
TEST_F(TransferQueueOverSsh, AForgetSentOnTheFinalEventWaitsForTheWorkerToLetGo) {
  struct HoldingSink : core::EventSink {
    std::shared_ptr<core::EventSink> next;
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::string> held;  // the event name of the first final event
    bool emit(std::string_view name, std::string payload_json) override {
      const bool sent = next->emit(name, payload_json);
      if (!name.starts_with("transfer://") || !core::Json::parse(payload_json).value("done", false)) return sent;
      {
        std::lock_guard lock(m);
        if (held) return sent;
        held = std::string(name);
      }
      cv.notify_all();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return sent;
    }
  };
  auto holding = std::make_shared<HoldingSink>();
  holding->next = host_.event_sink();
  write_file(remote("small.bin"), "a few bytes");
  core::set_event_sink(holding);
  const std::string id = download(remote("small.bin"), local("small.bin"));
  {
    std::unique_lock lock(holding->m);
    ASSERT_TRUE(holding->cv.wait_for(lock, std::chrono::seconds(30), [&] { return holding->held.has_value(); }));
    ASSERT_EQ(*holding->held, transfer_event_name(id));
  }
  ASSERT_TRUE(lookup_transfer(id)->running.load()) << "the worker is held after its final event";
  host_.ok("transfer_forget", {{"transferId", id}});
  EXPECT_FALSE(lookup_transfer(id));
  core::set_event_sink(host_.event_sink());
  EXPECT_EQ(read_file(local("small.bin")), "a few bytes");
}

// The source's times carried over as the options ask: down the modification
// time alone, up both times; without preserveModified the target's times are
// those of its writing.
TEST_F(TransferQueueOverSsh, TimesCarryOverOnlyWhenTheOptionsAskForThem) {
  const struct {
    bool download;
    bool preserve_modified;
    bool preserve_permissions;
  } cases[] = {{true, true, false}, {true, false, true}, {false, true, false}, {false, false, true}, {false, false, false}};
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.download ? "download" : "upload") + " preserveModified " +
                 std::to_string(c.preserve_modified) + " preservePermissions " + std::to_string(c.preserve_permissions));
    const std::string name = "m" + std::to_string(row++);
    const std::string source = c.download ? remote(name) : local(name);
    const std::string target = c.download ? local(name + ".copy") : remote(name + ".copy");
    write_file(source, random_bytes(64 * 1024, 30 + row));
    if (c.download) give_to_test_user(source);
    // An access time ahead of now, which reading the source does not move (relatime).
    const std::time_t access = std::time(nullptr) + 2 * 86400;
    timeval tv[2] = {{access, 0}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimes(source.c_str(), tv), 0);
    const Json options = {{"preserveModified", c.preserve_modified},
                          {"preservePermissions", c.preserve_permissions},
                          {"rejectSymlinks", false}};
    const std::string id = start("transfer_start", {{"direction", c.download ? "download" : "upload"},
                                                     {"localPath", c.download ? target : source},
                                                     {"remotePath", c.download ? source : target},
                                                     {"presentation", {{"options", options}}}});
    EXPECT_EQ(ending(id)["done"], true);
    stopped(id);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    if (c.preserve_modified) {
      EXPECT_EQ(st.st_mtime, 1'700'000'000);
      if (!c.download) EXPECT_EQ(st.st_atime, access) << "an upload carries the access time too";
    } else {
      EXPECT_GT(st.st_mtime, 1'700'000'000) << "the time of the copy";
    }
    EXPECT_TRUE(host_.ok("transfer_results", {{"transferId", id}}).empty());
  }
}

}  // namespace
}  // namespace pallex::sftp::testing
