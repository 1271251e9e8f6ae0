/*
 * Starts real shell processes for two fake plugins and follows them through the events they cause:
 * numbered output chunks, then one exit event with a code or an error. Running processes and
 * timings are shared by the whole test program, so each test ends by killing what still runs and
 * putting the default timings back. Most tests go through the host's commands; the test of the
 * input queue calls the write function directly. Output is compared after joining the chunks
 * wherever their division is not fixed.
 */
#include "extensions/limits.hpp"
#include "extensions/plugin_process.hpp"
#include "plugin_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <set>

namespace pallex::extensions {
namespace {

using core::Json;
using testing::RecordedEvent;
using testing::TestHost;
using namespace std::chrono_literals;

using testing::error_text;

// Whether `pid` runs (a zombie that no one has reaped yet has ended).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A process that has been reaped has no stat file, so the read fails and it counts as ended.
  if (!std::getline(stat, line)) return false;
  // The program name stands in parentheses and may itself hold spaces or parentheses, so the last
  // one is searched for. From "42 (a) b) S 1" this takes "S", two characters after it.
  return line.substr(line.rfind(')') + 2, 1) != "Z";
}

class PluginProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This changes the shared timings, which the code under test reads too, so it has to be in
    // place before a process is killed.
    extensions_timing().kill_grace = 300ms;
    testing::install_fake_plugin(host, "demo");
    // One id is the start of the other, so a kill by plugin that compared only the beginning of
    // the id would end the wrong processes.
    testing::install_fake_plugin(host, "demo-2");
  }
  void TearDown() override {
    // The kill comes first, while the short grace time still holds; the default timings return
    // after it.
    kill_all_local_processes();
    extensions_timing() = ExtensionsTiming{};
  }

  std::string spawn(const std::string& script, const std::string& plugin = "demo", Json extra = Json::object()) {
    Json a{{"pluginId", plugin}, {"command", "/bin/sh"}, {"args", Json::array({"-c", script})}};
    // Keys in extra win over those set above, so a caller can add a key or replace one.
    a.update(extra);
    return host.ok("process_spawn", a).get<std::string>();
  }

  // The chunks of `id` up to its exit event, and that event.
  std::pair<std::vector<Json>, Json> run_to_exit(const std::string& id) {
    std::vector<Json> chunks;
    for (;;) {
      // The slash after the id keeps proc-1 from matching the events of proc-12. The loop needs
      // wait_event to hand out each event once, in order.
      auto ev = host.wait_event([&](const RecordedEvent& e) { return e.name.starts_with("proc://" + id + "/"); });
      if (!ev) {
        // The null event returned here makes the caller's comparisons fail, so a missing exit does
        // not leave the test waiting forever.
        ADD_FAILURE() << "no exit event for " << id;
        return {chunks, nullptr};
      }
      if (ev->name.ends_with("/exit")) return {chunks, ev->payload};
      chunks.push_back(ev->payload);
    }
  }
  // How output is divided into chunks depends on timing, so tests compare the joined text of one
  // stream.
  static std::string joined(const std::vector<Json>& chunks, const std::string& stream = "stdout") {
    std::string out;
    for (const auto& c : chunks)
      if (c["stream"] == stream) out += c["data"].get<std::string>();
    return out;
  }

  TestHost host;
};

TEST_F(PluginProcessTest, OneByteToEachStreamThenTheExitCode) {
  const auto id = spawn("printf a; printf b >&2; exit 7");
  EXPECT_THAT(id, ::testing::StartsWith("proc-"));
  auto [chunks, exit] = run_to_exit(id);
  ASSERT_EQ(chunks.size(), 2u);
  // The two streams are read independently, so either byte may come first. The set shows that both
  // draw on one counter that starts at 1.
  std::set<std::uint64_t> seqs{chunks[0]["seq"].get<std::uint64_t>(), chunks[1]["seq"].get<std::uint64_t>()};
  EXPECT_EQ(seqs, (std::set<std::uint64_t>{1, 2}));
  EXPECT_LT(chunks[0]["seq"], chunks[1]["seq"]) << "events go out in the order their numbers were taken";
  EXPECT_EQ(joined(chunks, "stdout"), "a");
  EXPECT_EQ(joined(chunks, "stderr"), "b");
  EXPECT_EQ(exit, (Json{{"code", 7}, {"error", nullptr}}));
  // After the exit event the id is no longer known. A process that has ended while its pipes are
  // still open gets another message, as the grandchild test shows.
  EXPECT_EQ(error_text(host.invoke("process_write", {{"procId", id}, {"data", "x"}})), "进程不存在：" + id);
}

TEST_F(PluginProcessTest, ACharacterSplitAtTheReadBoundaryArrivesWhole) {
  // One write of 8191 'a' and a two-byte character: the first read ends inside it.
  const auto id = spawn("s=$(head -c 8191 /dev/zero | tr '\\0' a); printf '%s\\303\\251\\342\\202\\254' \"$s\"");
  auto [chunks, exit] = run_to_exit(id);
  // The output is 8191 + 2 + 3 = 8196 bytes. Byte 8192 is the first half of é, so that half must
  // be held back until the next read brings the other.
  EXPECT_EQ(joined(chunks), std::string(8191, 'a') + "é€");
  // These three bytes are U+FFFD, the character that a decoder puts in place of a broken sequence.
  for (const auto& c : chunks) EXPECT_EQ(c["data"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(exit["code"], 0);
}

TEST_F(PluginProcessTest, WritesReachStdinUnchangedAndKillReportsKilled) {
  const auto id = spawn("cat");
  host.ok("process_write", {{"procId", id}, {"data", "héllo"}});
  auto chunk = host.wait_event_named("proc://" + id + "/chunk");
  ASSERT_TRUE(chunk);
  // cat sends back just what it read, so an added newline would show up here.
  EXPECT_EQ(chunk->payload["data"], "héllo") << "nothing is appended";
  host.ok("process_kill", {{"procId", id}});
  auto exit = host.wait_event_named("proc://" + id + "/exit");
  ASSERT_TRUE(exit);
  // The process was still running when it was killed, so it has no exit code of its own: code is
  // null and error says killed.
  EXPECT_EQ(exit->payload, (Json{{"code", nullptr}, {"error", "killed"}}));
  host.ok("process_kill", {{"procId", id}});  // gone: no error
}

TEST_F(PluginProcessTest, AGrandchildHoldingThePipesDelaysTheExitAndDiesWithTheGroup) {
  // The shell ends at once with 3; its background child keeps stdout open.
  const auto id = spawn("sleep 60 & echo $!; exit 3");
  auto pid_chunk = host.wait_event_named("proc://" + id + "/chunk");
  ASSERT_TRUE(pid_chunk);
  // The shell's echo $! prints the pid of the background sleep; stoi stops at the newline after
  // it.
  const pid_t grandchild = std::stoi(pid_chunk->payload["data"].get<std::string>());
  // The exit event waits for the end of both output pipes and not only for the shell, because
  // output may still come from whoever holds them.
  EXPECT_FALSE(host.wait_event_named("proc://" + id + "/exit", 300ms)) << "the pipes are still open";
  EXPECT_EQ(error_text(host.invoke("process_write", {{"procId", id}, {"data", "x"}})), "进程已退出：" + id);

  host.ok("process_kill", {{"procId", id}});
  auto exit = host.wait_event_named("proc://" + id + "/exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->payload, (Json{{"code", 3}, {"error", nullptr}})) << "the leader had ended: its real code";
  // The shell that started the sleep is gone, so some other process has to reap it, perhaps later.
  // That is why running() counts a zombie as ended.
  EXPECT_FALSE(running(grandchild)) << "the group kill ended the grandchild";
}

TEST_F(PluginProcessTest, KillByPluginEndsOnlyThatPluginsProcesses) {
  const auto a1 = spawn("sleep 60", "demo");
  const auto a2 = spawn("sleep 60", "demo");
  const auto b = spawn("sleep 60", "demo-2");
  host.ok("process_kill_by_plugin", {{"pluginId", "demo"}});
  for (const auto& id : {a1, a2}) {
    auto exit = host.wait_event_named("proc://" + id + "/exit");
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->payload["error"], "killed");
  }
  // A short wait is enough, as the exits of both demo processes have already been seen.
  EXPECT_FALSE(host.wait_event_named("proc://" + b + "/exit", 200ms));
  kill_all_local_processes();
  // The exit comes only after the kill of everything, which proves that the other plugin's process
  // had lived until then.
  EXPECT_TRUE(host.wait_event_named("proc://" + b + "/exit"));
}

TEST_F(PluginProcessTest, SpawnRefusals) {
  // The fixture's spawn expects success and always runs a shell, so refusals need a request of
  // their own with a free choice of command.
  auto spawn_error = [&](const std::string& plugin, const std::string& command, Json extra = Json::object()) {
    Json a{{"pluginId", plugin}, {"command", command}, {"args", Json::array()}};
    a.update(extra);
    return error_text(host.invoke("process_spawn", a));
  };
  EXPECT_EQ(spawn_error("demo", ""), "command 不能为空");
  EXPECT_EQ(spawn_error("Demo", "true"), "invalid plugin id: Demo");
  EXPECT_EQ(spawn_error("not-installed", "true"), "plugin not installed: not-installed");
  EXPECT_EQ(spawn_error("demo", "no-such-program-here"), "启动进程失败（no-such-program-here）：program not found");
  // Only the start is compared, since the rest is the reason for the missing folder.
  EXPECT_THAT(spawn_error("demo", "true", {{"cwd", "/no/such/dir"}}), ::testing::StartsWith("启动进程失败（true）："));
  // Cut at the NUL, the name would start true; the folder would be another.
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"command", std::string("true\0 --rf", 10)},
                                   {"cwd", std::string("/\0tmp", 5)}}) {
    // A request that would work, with one key then replaced by text holding a NUL. The lengths 10
    // and 5 are given because a std::string made from a plain literal stops at the NUL.
    Json a{{"pluginId", "demo"}, {"command", "true"}, {"args", Json::array()}};
    a[key] = value;
    const auto cut = host.invoke("process_spawn", a);
    // The kind is ArgError and not Error: the refusal is about the argument and names both it and
    // the command.
    EXPECT_EQ(cut.kind, core::Reply::Kind::ArgError) << key;
    EXPECT_THAT(cut.value.dump(), ::testing::HasSubstr("`" + key + "` for command `process_spawn`: invalid value: a path with a NUL character"));
  }
  EXPECT_EQ(error_text(host.invoke("process_write", {{"procId", "proc-never"}, {"data", "x"}})), "进程不存在：proc-never");
}

TEST_F(PluginProcessTest, EnvironmentCwdAndAPathEntryOfEnvFindTheProgram) {
  // This folder is on the PATH given in env below and not in the command name, so the program is
  // found only if the lookup uses that PATH.
  const auto bin = host.home() / "tools";
  testing::write_text(bin / "plugin-tool", "#!/bin/sh\necho \"$GREETING from $(pwd)\"\n");
  ::chmod((bin / "plugin-tool").c_str(), 0755);
  const auto id = host.ok("process_spawn", {{"pluginId", "demo"},
                                             {"command", "plugin-tool"},
                                             {"args", Json::array()},
                                             {"cwd", bin.string()},
                                             {"env", {{"GREETING", "hi"}, {"PATH", bin.string() + ":/usr/bin:/bin"}}}})
                      .get<std::string>();
  auto [chunks, exit] = run_to_exit(id);
  // One line proves two things: GREETING came from env, and pwd shows that the script ran in the
  // given folder.
  EXPECT_EQ(joined(chunks), "hi from " + bin.string() + "\n");
  EXPECT_EQ(exit["code"], 0);
}

// A write is queued and answered at once, also to a program that reads
// nothing; the writer gives up on it after the time limit, and the next write
// says so, with what was not written. Writes to other processes go on meanwhile.
TEST_F(PluginProcessTest, WritesToAProcessThatReadsNothingAreQueuedAndTheirFailureIsToldNext) {
  // Has to be set before the first write, whose time limit it shortens.
  extensions_timing().process_write_timeout = 500ms;
  const auto stuck = spawn("sleep 60");
  const auto reader = spawn("cat");
  // This is 5242880 bytes, far more than a Linux pipe holds by default, so most of it stays in the
  // queue. It is accepted all the same: ok means queued, not delivered.
  ASSERT_TRUE(write_local_process(stuck, std::string(5 << 20, 'x')).ok());
  // The first write still waits for the program: the queue has no room for another as large.
  const auto full = write_local_process(stuck, std::string(5 << 20, 'y'));
  ASSERT_FALSE(full.ok());
  EXPECT_THAT(full.error().detail.value_or(""),
              ::testing::StartsWith("写入进程 stdin 失败（" + stuck + "）：the process's input queue is full ("));
  // Sent while the first write is still stuck, so it arrives only if processes do not wait for
  // each other.
  host.ok("process_write", {{"procId", reader}, {"data", "ping"}});
  auto chunk = host.wait_event_named("proc://" + reader + "/chunk");
  ASSERT_TRUE(chunk) << "a write to another process waited";
  EXPECT_EQ(chunk->payload["data"], "ping");

  std::string told;
  // The failure has no event of its own and is told in the answer to a later write, so small
  // writes are tried every 50 ms. The 10 s limit only keeps a broken build from looping forever.
  for (auto until = std::chrono::steady_clock::now() + 10s; told.empty() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    const auto r = write_local_process(stuck, "z");
    if (!r.ok()) told = r.error().detail.value_or("");
  }
  EXPECT_THAT(told, ::testing::StartsWith("写入进程 stdin 失败（" + stuck + "）：the process read nothing for 500 ms ("));
  // The full account of the time-out goes to one write only; the next one, below, hears that the
  // input is closed.
  EXPECT_THAT(told, ::testing::HasSubstr(" bytes of input were not written)"));
  // Its input went only in part: it is closed, and the program still runs.
  EXPECT_EQ(error_text(host.invoke("process_write", {{"procId", stuck}, {"data", "z"}})),
            "写入进程 stdin 失败（" + stuck + "）：its input was closed after a write that went out only in part");
}

}  // namespace
}  // namespace pallex::extensions
