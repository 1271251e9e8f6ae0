/*
 * Runs a small test program as a plugin's sidecar and checks the calls made to it over its pipes:
 * matching by id, time limits, error replies, exits and kills. Running sidecars are kept outside
 * the fixture, so each test installs and spawns under its own plugin id, and teardown kills them
 * all. Tests that need a call to wait in the background call the sidecar functions directly from
 * another thread; the others use the host's commands. Two plain rule tests need no process at all.
 */
#include "extensions/limits.hpp"
#include "extensions/sidecar.hpp"
#include "plugin_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <sstream>
#include <thread>

namespace pallex::extensions {
namespace {

using core::Json;
using testing::TestHost;
using namespace std::chrono_literals;

using testing::error_text;
// The overload taken in above reads a failed Reply from the host; this one reads the error of a
// function called directly.
std::string error_text(const core::AppError& e) { return e.detail.value_or(""); }

class SidecarTest : public ::testing::Test {
 protected:
  // Installs plugin `id` with the test sidecar at bin/sidecar.
  std::filesystem::path install(const std::string& id) {
    const auto dir = testing::install_fake_plugin(host, id);
    std::filesystem::create_directories(dir / "bin");
    // copy_file carries the permissions over, so the copy stays executable. Overwriting lets one
    // id be installed twice.
    std::filesystem::copy_file(PALLEX_TEST_SIDECAR, dir / "bin" / "sidecar",
                               std::filesystem::copy_options::overwrite_existing);
    return dir;
  }
  Json spawn(const std::string& id, Json args = Json::array()) {
    return host.ok("sidecar_spawn", {{"pluginId", id}, {"binPath", "bin/sidecar"}, {"args", args}});
  }
  core::Reply call(const std::string& id, const std::string& method, Json params = nullptr, int timeout_ms = 5000) {
    Json a{{"pluginId", id}, {"method", method}, {"timeoutMs", timeout_ms}};
    // Parameters travel as JSON text inside the request. A null leaves the key out, so this helper
    // cannot send an explicit null.
    if (!params.is_null()) a["paramsJson"] = params.dump();
    return host.invoke("sidecar_call", a);
  }
  void TearDown() override { kill_all_sidecars(); }

  TestHost host;
};

TEST(SidecarRules, BinPathIsAPlainRelativePathInsideThePluginFolder) {
  // The cases also fix the order of the checks: "../other/x" starts with a dot but gets the
  // message about . and .., so that check comes before the one for hidden segments. "bin/" and
  // "bin//x" fail because they hold an empty segment.
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  } cases[] = {
      {"bin/sidecar", ""},
      {"sidecar-linux-x86_64", ""},
      {"", "sidecar bin_path 不能为空"},
      {"bin\\x", "sidecar bin_path 不能包含反斜杠"},
      {"/../x\\y", "sidecar bin_path 不能包含反斜杠"},  // the backslash wins over other faults
      {"/usr/bin/env", "sidecar bin_path 不能是绝对路径"},
      {"bin/", "sidecar bin_path 只能包含普通路径段（不能是 . 或 ..）"},
      {"bin//x", "sidecar bin_path 只能包含普通路径段（不能是 . 或 ..）"},
      {"./x", "sidecar bin_path 只能包含普通路径段（不能是 . 或 ..）"},
      {"../other/x", "sidecar bin_path 只能包含普通路径段（不能是 . 或 ..）"},
      {".hidden/x", "sidecar bin_path 不能包含隐藏路径段"},
      {"bin/.x", "sidecar bin_path 不能包含隐藏路径段"},
  };
  for (const auto& c : cases) {
    auto checked = check_sidecar_bin_path(c.path);
    EXPECT_EQ(checked.ok() ? "" : error_text(checked.error()), c.error) << c.path;
  }
}

TEST(SidecarRules, CallTimeLimitIsClamped) {
  // No value means 10000 ms; a given value is brought into the range 1 to 120000. Zero therefore
  // becomes 1 ms and does not mean waiting without limit.
  EXPECT_EQ(effective_call_timeout_ms(std::nullopt), 10000u);
  EXPECT_EQ(effective_call_timeout_ms(0), 1u);
  EXPECT_EQ(effective_call_timeout_ms(5), 5u);
  EXPECT_EQ(effective_call_timeout_ms(120001), 120000u);
}

TEST_F(SidecarTest, PlatformKeyNamesThisBuild) {
  // The expected text is fixed, so this passes only in a build for that platform.
  EXPECT_EQ(host.ok("sidecar_platform_key"), "linux-x86_64");
}

TEST_F(SidecarTest, CallsGetTheirRepliesAndIdsStartAgainAfterARespawn) {
  install("echo");
  spawn("echo", Json::array({"--flag", "two words"}));
  EXPECT_EQ(call("echo", "argv").value, Json::array({"--flag", "two words"}));
  EXPECT_EQ(call("echo", "echo", Json{{"a", 1}, {"b", "ü"}}).value, (Json{{"a", 1}, {"b", "ü"}}));
  EXPECT_EQ(call("echo", "echo").value, Json::object()) << "absent params are an empty object";
  // The method returns the id of its own request. Ids count from 1, and argv and the two echo
  // calls took 1, 2 and 3.
  EXPECT_EQ(call("echo", "id").value, 4);

  // Spawning again replaces the running sidecar, and the new one has its own count from 1.
  spawn("echo");
  EXPECT_EQ(call("echo", "id").value, 1);
  // Sent without the helper, which could only produce valid JSON. This call takes id 2 before its
  // parameters are parsed, so the next one gets 3.
  auto bad = host.invoke("sidecar_call", {{"pluginId", "echo"}, {"method", "echo"}, {"paramsJson", "{oops"}});
  EXPECT_THAT(error_text(bad), ::testing::StartsWith("params 不是合法 JSON："));
  EXPECT_EQ(call("echo", "id").value, 3) << "a call that failed after the lookup used its id up";
}

TEST_F(SidecarTest, RepliesAreMatchedByIdWhenTheyComeOutOfOrder) {
  install("order");
  spawn("order");
  // This call gets no answer until the flush, so it needs a thread of its own.
  auto first = std::async(std::launch::async, [] { return call_sidecar("order", "defer", "\"first\"", 5000); });
  // The deferred request must be written before the flush.
  std::this_thread::sleep_for(100ms);
  auto second = call_sidecar("order", "flush", std::nullopt, 5000);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "flushed");
  auto r = first.get();
  ASSERT_TRUE(r.ok()) << core::fmt_app_error(r.error());
  EXPECT_EQ(*r, "first");
}

TEST_F(SidecarTest, ErrorRepliesAndRepliesWithoutResult) {
  install("errs");
  spawn("errs");
  // The first two cases differ in types: a code that is not a whole number is told as 0, and a
  // message that is not text as "unknown sidecar error". A null error gives the same two defaults,
  // and a reply with neither result nor error has its own message.
  struct Case {
    std::string method;
    Json params;
    std::string error;
  } cases[] = {
      {"error", Json{{"code", -32000}, {"message", "boom"}}, "sidecar 错误（-32000）：boom"},
      {"error", Json{{"code", 1.5}, {"message", 7}}, "sidecar 错误（0）：unknown sidecar error"},
      {"error_null", nullptr, "sidecar 错误（0）：unknown sidecar error"},
      {"no_result", nullptr, "sidecar 应答缺少 result/error"},
      {"nope", nullptr, "sidecar 错误（-32601）：method not found"},
  };
  for (const auto& c : cases) {
    auto r = call("errs", c.method, c.params);
    ASSERT_EQ(r.kind, core::Reply::Kind::Error) << c.method;
    EXPECT_EQ(r.value["code"], "error.fallback");
    EXPECT_EQ(error_text(r), c.error) << c.method;
  }
}

TEST_F(SidecarTest, NotificationsBadLinesAndForeignIdsAreSkippedAndReadingGoesOn) {
  install("noisy");
  spawn("noisy");
  EXPECT_EQ(call("noisy", "noise").value, "after noise");
  // A result that is present but null is a valid answer, unlike the reply without a result in the
  // test above.
  EXPECT_EQ(call("noisy", "stderr").value, nullptr);
  // Parameters need not be an object; a bare number comes back as it went.
  EXPECT_EQ(call("noisy", "echo", 5).value, 5);
}

// Each notification is a line the reader logs, but at most one a second:
// the others are counted, and the count is told.
TEST_F(SidecarTest, ManyNotificationsAreLoggedAtMostOnceASecondWithTheCountOfTheRest) {
  constexpr int kSent = 3000;
  install("chatty");
  spawn("chatty");
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  const auto r = call("chatty", "notify", Json{{"count", kSent}}, 60000);
  // Must come before the captured text is fetched, or the last count would be missing from it.
  kill_all_sidecars();  // the reader ends and tells what it still owes
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.value, "notified");
  int lines = 0;
  long counted = 0;
  std::istringstream in(logged);
  for (std::string line; std::getline(in, line);) {
    if (line == "[sidecar] 应答缺少 id，忽略") ++lines;
    const std::string prefix = "[sidecar:chatty] 另有 ";
    // stol reads the number after the prefix and stops at the text that follows it.
    if (line.starts_with(prefix)) counted += std::stol(line.substr(prefix.size()));
  }
  EXPECT_GE(lines, 1);
  // The seconds are cut to whole ones, hence the allowance of 2: one for the line at the very
  // start, one for the lost fraction. A run of 2.4 s counts as 2 and may log up to 4 lines.
  EXPECT_LE(lines, 2 + seconds.count()) << "logged " << lines << " lines in " << seconds.count() << " s";
  // Nothing may be lost: with a single line logged, the counts told must add up to 2999.
  EXPECT_EQ(lines + counted, kSent) << logged.substr(0, 2000);
}

TEST_F(SidecarTest, ExitOnItsOwnIsAnnouncedOnlyForANonZeroCode) {
  install("quits");
  spawn("quits");
  // The sidecar ends without answering, and its exit does not wake the call, which runs into its
  // own 300 ms limit. A kill does interrupt a waiting call, as the next test shows.
  auto r = call("quits", "exit", Json{{"code", 3}}, 300);
  EXPECT_EQ(error_text(r), "sidecar 调用超时（exit，300ms）");
  auto ev = host.wait_event_named("sidecar://quits/exit");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->payload, 3);
  // Still registered: the next call fails at the write.
  EXPECT_THAT(error_text(call("quits", "echo")), ::testing::StartsWith("sidecar 进程不可写（可能已退出）："));

  install("clean");
  spawn("clean");
  call("clean", "exit", Json{{"code", 0}}, 200);
  // The wait has to run its full time here, as it is the absence of the event that counts.
  EXPECT_FALSE(host.wait_event_named("sidecar://clean/exit", 500ms));
}

TEST_F(SidecarTest, KillEndsAWaitingCallAtOnceAndAnnouncesNothing) {
  install("killed");
  spawn("killed");
  auto waiting = std::async(std::launch::async, [] { return call_sidecar("killed", "defer", std::nullopt, 60000); });
  // Gives the other thread time to register its call; after the kill it would find no sidecar and
  // fail with another message.
  std::this_thread::sleep_for(100ms);
  const auto started = std::chrono::steady_clock::now();
  host.ok("sidecar_kill", {{"pluginId", "killed"}});
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_text(r.error()), "sidecar 进程已退出，调用被中断");
  // The call itself may wait 60 s, so an end within 10 s can only come from the kill.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(host.wait_event_named("sidecar://killed/exit", 300ms));
  // A kill removes the entry, so the sidecar counts as not started. One that ended by itself stays
  // registered and fails at the write.
  EXPECT_EQ(error_text(call("killed", "echo")), "sidecar 未启动（插件 killed）");
  host.ok("sidecar_kill", {{"pluginId", "killed"}});  // nothing left to kill: no error
}

// Signal 0 sends nothing and only tests whether the pid exists. A zombie still exists, so a false
// result after a kill means that the process was reaped too.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST_F(SidecarTest, ASidecarThatClosedItsOutputsButRunsOnCanStillBeKilled) {
  install("mute");
  spawn("mute");
  // Has to be asked first: once the outputs are closed, no reply can arrive.
  const pid_t pid = call("mute", "pid").value.get<pid_t>();
  EXPECT_EQ(call("mute", "close_outputs").value, "closing");
  std::this_thread::sleep_for(200ms);  // the reader sees the end of both outputs
  // Without this check the last line would also pass for a sidecar that had ended by itself.
  ASSERT_TRUE(process_alive(pid));
  host.ok("sidecar_kill", {{"pluginId", "mute"}});
  EXPECT_FALSE(process_alive(pid));
}

TEST_F(SidecarTest, ASidecarThatStopsReadingHoldsUpOnlyItsOwnCalls) {
  install("stuck");
  install("free");
  spawn("stuck");
  spawn("free");
  // The result is ignored: the call is there to make the sidecar stop reading, and its short limit
  // keeps the test from waiting.
  call("stuck", "stall", nullptr, 100);
  // Enough to fill the pipe: this call's write waits until its own deadline.
  const std::string big = Json(std::string(1 << 20, 'x')).dump();
  auto blocked = std::async(std::launch::async, [&] { return call_sidecar("stuck", "echo", big, 1500); });
  // Lets the big write fill the pipe and get stuck before the other sidecar is timed.
  std::this_thread::sleep_for(200ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call("free", "echo", 1).value, 1);
  // About 1300 ms of the blocked call's 1500 are left at this point, so a call that had to wait
  // for it would take longer than the 1 s allowed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "another sidecar waited for the stuck one";
  auto r = blocked.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_text(r.error()), "sidecar 调用超时（echo，1500ms）");
  // The half-written line closed the input; the sidecar is still killable.
  EXPECT_EQ(error_text(call("stuck", "echo")), "sidecar 进程已退出（插件 stuck）");
  // The entry outlives the closed input, so the sidecar can still be ended through the command.
  host.ok("sidecar_kill", {{"pluginId", "stuck"}});
}

TEST_F(SidecarTest, KillDoesNotWaitForAWriteThatIsStuck) {
  install("stuck");
  spawn("stuck");
  call("stuck", "stall", nullptr, 100);
  const std::string big = Json(std::string(1 << 20, 'x')).dump();
  auto blocked = std::async(std::launch::async, [&] { return call_sidecar("stuck", "echo", big, 60000); });
  std::this_thread::sleep_for(200ms);
  const auto started = std::chrono::steady_clock::now();
  host.ok("sidecar_kill", {{"pluginId", "stuck"}});
  auto r = blocked.get();
  // The stuck write has a limit of 60 s. Ending within 10 s shows that the kill neither waits for
  // the write nor leaves its caller waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_text(r.error()), "sidecar 进程已退出，调用被中断");
}

TEST_F(SidecarTest, SpawnChecksThePathInsideThePluginFolder) {
  const auto dir = install("paths");
  std::filesystem::create_directories(dir / "folder");
  // The link leads to a valid program in the same plugin folder and is refused all the same,
  // because the last segment must itself be a regular file.
  std::filesystem::create_symlink(dir / "bin" / "sidecar", dir / "link");
  // Here the last segment is an ordinary file and a folder on the way is the link, so only the
  // resolved path shows that it lies outside the plugin folder.
  std::filesystem::create_directory_symlink("/usr/bin", dir / "outside");
  testing::write_text(dir / "plain.txt", "not a program");
  auto spawn_error = [&](const std::string& plugin, const std::string& bin) {
    return error_text(host.invoke("sidecar_spawn", {{"pluginId", plugin}, {"binPath", bin}, {"args", Json::array()}}));
  };
  EXPECT_EQ(spawn_error("Bad_Id", "bin/sidecar"), "invalid plugin id: Bad_Id");
  EXPECT_EQ(spawn_error("paths", "missing"),
            "sidecar 二进制不可用（" + (dir / "missing").string() + "）：No such file or directory (os error 2)");
  EXPECT_EQ(spawn_error("paths", "folder"), "sidecar 二进制不是普通文件：" + (dir / "folder").string());
  EXPECT_EQ(spawn_error("paths", "link"), "sidecar 二进制不是普通文件：" + (dir / "link").string());
  EXPECT_EQ(spawn_error("paths", "outside/env"), "sidecar 二进制不在插件目录内：" + (dir / "outside/env").string());
  EXPECT_EQ(spawn_error("paths", "plain.txt"), "sidecar 二进制不可执行：" + (dir / "plain.txt").string());
  // Cut at the NUL, the name would start bin/sidecar.
  const auto cut = host.invoke("sidecar_spawn", {{"pluginId", "paths"}, {"binPath", std::string("bin/sidecar\0.sig", 16)},
                                                 {"args", Json::array()}});
  EXPECT_EQ(cut.kind, core::Reply::Kind::ArgError);
  // The text has 11 + 1 + 4 = 16 characters, and the NUL is at index 11, counted from zero.
  EXPECT_THAT(cut.value.dump(), ::testing::HasSubstr("invalid value: a path with a NUL character (at byte 11)"));
  // None of the refused spawns may leave an entry behind.
  EXPECT_EQ(error_text(call("paths", "echo")), "sidecar 未启动（插件 paths）");
  // No sidecar runs here, yet the message is about the method name, so that is checked before the
  // sidecar is looked up.
  EXPECT_EQ(error_text(call("paths", "")), "sidecar 方法名不能为空");
}

// Every sidecar process whose program is `path`.
std::vector<pid_t> processes_running(const std::filesystem::path& path) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    // Many entries of /proc are not processes, and others may not be read or may vanish meanwhile;
    // the error code lets the loop pass over them without an exception.
    const auto exe = std::filesystem::read_symlink(e.path() / "exe", ec);
    // stoi sees only names that passed the comparison. An entry such as self leads to the test
    // program and not to the sidecar, so it never gets that far.
    if (!ec && exe == path) out.push_back(std::stoi(e.path().filename().string()));
  }
  return out;
}

TEST_F(SidecarTest, SpawnsAtOnceLeaveOneSidecarAndNoOrphanAndExitEndsIt) {
  // The exe links in /proc hold resolved paths, so the path must be resolved as well before the
  // two can be equal.
  const auto program = std::filesystem::canonical(install("twice") / "bin" / "sidecar");
  std::vector<std::future<core::Result<void>>> spawns;
  for (int i = 0; i < 4; ++i)
    spawns.push_back(std::async(std::launch::async, [] { return spawn_sidecar("twice", "bin/sidecar", {}); }));
  // All four spawns must succeed: one that finds a sidecar in place replaces it and does not fail.
  for (auto& s : spawns) ASSERT_TRUE(s.get().ok());
  const pid_t pid = call("twice", "pid").value.get<pid_t>();
  // Compared with the whole list, so a process left over from a replaced spawn would fail the
  // test, as would a registered sidecar other than the one running.
  EXPECT_EQ(processes_running(program), std::vector<pid_t>{pid});
  kill_all_sidecars();
  EXPECT_TRUE(processes_running(program).empty());
}

}  // namespace
}  // namespace pallex::extensions
