// Interactive shell channels against a real sshd: the pane's shell in a PTY,
// its output through the buffer and the pump to the page's events, typing and
// resizing through the page's commands, back-pressure, the command queue, the end.
#include "session_fixture.hpp"
#include "shell_only_server.hpp"

#include "core/base64.hpp"
#include "core/ids.hpp"
#include "ssh/limits.hpp"
#include "ssh/session/owned_channel.hpp"
#include "ssh/manager/pane_channel.hpp"
#include "ssh/shell/bootstrap_upload.hpp"
#include "ssh/shell/remote_bootstrap.hpp"
#include "ssh/shell/shell_channel.hpp"
#include "terminal/limits.hpp"
#include "support/temp_dir.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace pallex::ssh {
namespace {

using pallex::testing::SshdFixture;
using pallex::testing::SshdOptions;
using namespace std::chrono_literals;

// The test user's login shell is /bin/sh; sessions of this server see bash as
// their SHELL, so the bootstrap starts bash with its integration.
SshdOptions bash_as_shell() {
  SshdOptions options;
  options.extra_config = {"SetEnv SHELL=/bin/bash"};
  return options;
}

class ShellChannel : public ::testing::Test {
 protected:
  void SetUp() override { ssh_timing() = SshTiming{}; }

  // Opens a channel with a PTY on the session, registers it as a pane's
  // channel would be and starts its task with `start_command`.
  std::string open_shell(const std::shared_ptr<SshSession>& session, std::string start_command, std::uint32_t cols = 80,
                         std::uint32_t rows = 24) {
    auto owned = core::block_on(open_owned_ssh_channel(session));
    if (!owned) throw std::runtime_error(core::fmt_app_error(owned.error()));
    auto pty = core::block_on(owned->channel().request_pty("xterm-256color", cols, rows));
    if (!pty) throw std::runtime_error(core::fmt_app_error(pty.error()));
    const auto id = core::new_uuid_v4();
    auto entry = new_shell_channel_entry(id, *session);
    ssh_channel_registry().insert_or_replace(id, entry);
    auto [reader, writer] = owned_channel_writer(std::move(*owned));
    ShellChannelStart start{entry, std::move(reader), entry->commands, std::move(writer), std::move(start_command), {}, false};
    core::spawn_task(run_shell_channel_task(std::move(start)), "test shell channel");
    host_.ok("terminal_output_subscribe", {{"backendId", id}, {"consumerId", "page"}});
    return id;
  }

  // The output the page got so far; acknowledged unless `ack` is false.
  std::string emitted(const std::string& id, bool ack = true) {
    std::string text;
    std::uint64_t last = 0;
    for (const auto& e : host_.events_named("sshch://" + id + "/chunk"))
      for (const auto& chunk : e.payload) {
        text += chunk["data"].get<std::string>();
        last = chunk["seq"].get<std::uint64_t>();
      }
    if (ack && last) host_.ok("terminal_output_ack", {{"backendId", id}, {"consumerId", "page"}, {"seq", last}});
    return text;
  }

  bool wait_output(const std::string& id, const std::string& needle, std::chrono::milliseconds limit = 15s,
                   bool ack = true) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (emitted(id, ack).find(needle) != std::string::npos) return true;
      host_.run_main_for(30ms);
    }
    return false;
  }

  // The pane's shell integration stored on the server as a pane's opener
  // stores it: the short command its shell starts with, and the stored file.
  static StagedBootstrap stored_bootstrap(const std::shared_ptr<SshSession>& session, const PaneSpec& pane) {
    auto permit = session->channel_permits().try_acquire();
    if (!permit) throw std::runtime_error("no channel slot");
    auto staged = core::block_on(stage_remote_bootstrap(session, std::move(*permit), pane));
    if (!staged) throw std::runtime_error(core::fmt_app_error(staged.error()));
    EXPECT_FALSE(staged->start_command.empty());
    EXPECT_LE(staged->start_command.size(), kRemoteShellCommandMaxBytes);
    staged->permit.release();  // the test's shell takes a slot of its own
    return std::move(*staged);
  }

  // A plain shell (the test user's dash) at its first prompt: what is typed
  // before the shell has its terminal may be dropped with the terminal's input.
  std::string open_plain_shell(const std::shared_ptr<SshSession>& session) {
    const auto id = open_shell(session, "");
    EXPECT_TRUE(wait_output(id, "$ ")) << emitted(id);
    return id;
  }

  // Closes the session and waits until its channels' tasks are done with it,
  // so that the next test's timing is not changed under them.
  static void end_session(const std::shared_ptr<SshSession>& session) {
    core::block_on(close_ssh_session(session));
    EXPECT_TRUE(testing::all_channel_slots_back(*session));
  }

  void write(const std::string& id, const std::string& data) {
    host_.ok("ssh_write", {{"channelId", id}, {"data", data}});
  }

  std::optional<core::Json> wait_exit(const std::string& id) {
    auto e = host_.wait_event_named("sshch://" + id + "/exit", 15s);
    if (!e) return std::nullopt;
    return e->payload;
  }

  // The detail of a failed command's error.fallback reply.
  static std::string failure(const core::Reply& reply) {
    if (reply.kind != core::Reply::Kind::Error) return "not an error: " + reply.value.dump();
    EXPECT_EQ(reply.value["code"], "error.fallback");
    return reply.value.value("detail", std::string());
  }

  static std::string text_of(const core::Json& snapshot) {
    std::string text;
    for (const auto& chunk : snapshot["chunks"]) text += chunk["data"].get<std::string>();
    return text;
  }

  pallex::testing::TestHost host_;
};

TEST_F(ShellChannel, BootstrappedBashTypesResizesAndReplaysAfterDetach) {
  SshdFixture sshd(bash_as_shell());
  auto session = testing::open_test_session(sshd);
  const auto id = open_shell(session, stored_bootstrap(session, PaneSpec{}).start_command);

  // The integration's prompt marks come from bash on the server.
  ASSERT_TRUE(wait_output(id, "\x1b]133;A")) << emitted(id);
  write(id, "echo typed-$((6*7))\n");
  ASSERT_TRUE(wait_output(id, "typed-42"));
  EXPECT_EQ(host_.ok("ssh_resize", {{"channelId", id}, {"cols", 101}, {"rows", 37}}), nullptr);
  EXPECT_EQ(host_.invoke("ssh_resize", {{"channelId", id}, {"cols", 70000}, {"rows", 37}}).kind,
            core::Reply::Kind::ArgError);
  write(id, "stty size\n");
  ASSERT_TRUE(wait_output(id, "37 101"));

  // The page detaches and attaches again: the output is replayed from the buffer.
  EXPECT_EQ(host_.ok("ssh_detach_channel", {{"channelId", id}}), nullptr);
  const auto all = host_.ok("ssh_attach_channel", {{"channelId", id}});
  EXPECT_TRUE(all["running"].get<bool>());
  EXPECT_NE(text_of(all).find("typed-42"), std::string::npos);
  EXPECT_NE(text_of(all).find("37 101"), std::string::npos);
  // From a sequence number on, only what came after it (bash may still be
  // printing its next prompt, so there can be some).
  const auto last = all["chunks"].back()["seq"].get<std::uint64_t>();
  const auto after = host_.ok("ssh_attach_channel", {{"channelId", id}, {"afterSeq", last}});
  for (const auto& c : after["chunks"]) EXPECT_GT(c["seq"].get<std::uint64_t>(), last);
  EXPECT_EQ(text_of(after).find("37 101"), std::string::npos) << text_of(after);

  write(id, "exit 7\n");
  EXPECT_EQ(wait_exit(id), core::Json(7));
  end_session(session);
}

TEST_F(ShellChannel, ExitStatusAfterTheLastOutputThenClosedForWritesButStillAttachable) {
  SshdFixture sshd;
  auto session = testing::open_test_session(sshd);
  const auto id = open_plain_shell(session);
  write(id, "stty -echo; printf 'end\\342\\202'; exit 3\n");
  EXPECT_EQ(wait_exit(id), core::Json(3));

  // Every chunk came before the exit event, the cut UTF-8 sequence as U+FFFD at the very end.
  const auto text = emitted(id);
  EXPECT_TRUE(text.ends_with("end\xEF\xBF\xBD")) << text;
  EXPECT_EQ(failure(host_.invoke("ssh_write", {{"channelId", id}, {"data", "x"}})), "ssh channel closed: " + id);
  const auto snapshot = host_.ok("ssh_attach_channel", {{"channelId", id}});
  EXPECT_FALSE(snapshot["running"].get<bool>());
  EXPECT_EQ(snapshot["exitCode"], 3);
  EXPECT_TRUE(text_of(snapshot).ends_with("end\xEF\xBF\xBD"));

  // Closing the pane removes it: later requests do not find it.
  core::block_on(close_shell_channel(id));
  EXPECT_EQ(failure(host_.invoke("ssh_resize", {{"channelId", id}, {"cols", 10}, {"rows", 10}})),
            "ssh channel not found: " + id);
  EXPECT_TRUE(testing::all_channel_slots_back(*session));
  end_session(session);
}

TEST_F(ShellChannel, EndsWithMinusOneWithoutAnExitStatus) {
  SshdFixture sshd;
  auto session = testing::open_test_session(sshd);
  struct Case {
    const char* what;
    std::function<void(const std::string& id)> end;
  };
  const std::vector<Case> cases = {
      {"killed by a signal", [&](const std::string& id) { write(id, "kill -9 $$\n"); }},
      {"pane closed", [&](const std::string& id) { core::block_on(close_shell_channel(id)); }},
  };
  for (const auto& c : cases) {
    const auto id = open_plain_shell(session);
    write(id, "echo up\n");
    ASSERT_TRUE(wait_output(id, "up")) << c.what;
    c.end(id);
    EXPECT_EQ(wait_exit(id), core::Json(-1)) << c.what;
  }
  EXPECT_TRUE(testing::all_channel_slots_back(*session));
  end_session(session);
}

TEST_F(ShellChannel, AServerThatRefusesTheStartCommandGetsAPlainShell) {
  pallex::testing::ShellOnlyServer server;
  pallex::testing::TempDir dir;
  auto session =
      testing::open_password_session("127.0.0.1", server.port(), server.public_key_base64(), dir.path(), "u", "p");
  const auto id = open_shell(session, *remote_bootstrap_start_command("/tmp/pallex-shell.x/bootstrap"));
  ASSERT_TRUE(wait_output(id, "plain shell"));
  EXPECT_EQ(server.exec_requests_refused(), 1);
  write(id, "still here\n");
  ASSERT_TRUE(wait_output(id, "still here"));
  write(id, "exit 5\n");
  EXPECT_EQ(wait_exit(id), core::Json(5));
  end_session(session);
}

TEST_F(ShellChannel, TheStoredBootstrapCarriesEveryPageValueWhileTheRequestStaysShort) {
  SshdFixture sshd(bash_as_shell());
  auto session = testing::open_test_session(sshd);
  const std::string hostile = "a'b\"c $(touch pwned) `touch pwned2` \\ \n'PALLEX_ !x";
  PaneSpec pane;
  pane.environment_mode = "names";
  pane.environment_names = {"TVALUE", "QUOTES"};
  pane.environment_restore = {{"TVALUE", hostile}};
  // A value that quotes badly (a quote grows fourfold at each level of a
  // command line: this one would have made a line of about 10 KiB) comes along whole.
  pane.environment_restore["QUOTES"] = std::string(600, '\'');
  const auto staged = stored_bootstrap(session, pane);
  EXPECT_EQ(staged.start_command, "exec /bin/sh '" + staged.path + "'");

  const auto id = open_shell(session, staged.start_command);
  ASSERT_TRUE(wait_output(id, "\x1b]133;A")) << emitted(id);
  write(id, "printf '%s' \"$TVALUE\" | base64 -w0; echo; ls ~ | grep -c pwned; printf '%s' \"$QUOTES\" | wc -c\n");
  ASSERT_TRUE(wait_output(id, core::base64_encode(hostile)));
  ASSERT_TRUE(wait_output(id, "\r\n0\r\n600\r\n"));
  // The stored file and its folder went as the shell started.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(staged.path).parent_path()));
  write(id, "exit 0\n");
  EXPECT_EQ(wait_exit(id), core::Json(0));
  end_session(session);
}

TEST(RemoteBootstrap, ThePathTheServerNamesAndTheCommandsThatCarryIt) {
  const std::pair<std::string, std::optional<std::string>> outputs[] = {
      {"PALLEX_BOOTSTRAP=/tmp/pallex-shell.a1/bootstrap\n", "/tmp/pallex-shell.a1/bootstrap"},
      // A login shell that prints lines of its own first.
      {"Welcome!\nPALLEX_BOOTSTRAP=/tmp/x/bootstrap\r\n", "/tmp/x/bootstrap"},
      {"no path here\n", std::nullopt},
      {"echoPALLEX_BOOTSTRAP=/tmp/x/bootstrap\n", std::nullopt},
  };
  for (const auto& [output, path] : outputs) EXPECT_EQ(remote_bootstrap_path(output), path) << output;

  EXPECT_EQ(remote_bootstrap_start_command("/tmp/it's here/bootstrap"), "exec /bin/sh '/tmp/it'\\''s here/bootstrap'");
  EXPECT_EQ(remote_bootstrap_cleanup_command("/tmp/x/bootstrap"),
            "exec /bin/sh -c 'rm -rf -- \"${0%/*}\"' '/tmp/x/bootstrap'");
  for (const std::string& bad : std::vector<std::string>{"relative/bootstrap", "/tmp/a\nb/bootstrap", "/", "/" + std::string(600, 'x')}) {
    EXPECT_FALSE(remote_bootstrap_start_command(bad)) << bad;
    EXPECT_FALSE(remote_bootstrap_cleanup_command(bad)) << bad;
  }
  EXPECT_LE(remote_bootstrap_upload_command().size(), kRemoteShellCommandMaxBytes);
}

TEST_F(ShellChannel, APaneOnAServerThatRunsNoCommandsOpensWithAPlainShell) {
  pallex::testing::ShellOnlyServer server;
  pallex::testing::TempDir dir;
  auto session =
      testing::open_password_session("127.0.0.1", server.port(), server.public_key_base64(), dir.path(), "u", "p");
  auto permit = session->channel_permits().try_acquire();
  ASSERT_TRUE(permit);
  PaneSpec pane;
  pane.id = "p";
  auto opened = core::block_on(open_pane_channel(session->id(), std::move(*permit), pane));
  ASSERT_TRUE(opened) << core::fmt_app_error(opened.error());
  host_.ok("terminal_output_subscribe", {{"backendId", *opened}, {"consumerId", "page"}});
  ASSERT_TRUE(wait_output(*opened, "plain shell"));
  EXPECT_EQ(server.exec_requests_refused(), 1) << "the upload's exec; the shell itself was asked for plainly";
  write(*opened, "exit 4\n");
  EXPECT_EQ(wait_exit(*opened), core::Json(4));
  end_session(session);
}

TEST_F(ShellChannel, AFullPumpStopsTheReadsWhileCommandsAreStillAnswered) {
  SshdFixture sshd;
  auto session = testing::open_test_session(sshd);
  const auto id = open_plain_shell(session);
  auto entry = *lookup_channel_handle(id);
  auto buffered = [&] {
    std::lock_guard lock(entry->output_mutex);
    return entry->output->total_bytes();
  };

  // A flood the page does not acknowledge.
  write(id, "yes flood-line-of-some-length\n");
  ASSERT_TRUE(wait_output(id, "flood-line-of-some-length\r\nflood", 15s, false));
  // Stalled once the count holds for half a second (a slow build reads in
  // bursts with gaps of a tenth of a second between them).
  std::uint64_t before = 0;
  for (int i = 0, still = 0; i < 200 && still < 5; ++i) {
    host_.run_main_for(100ms);
    const auto now = buffered();
    still = now > 0 && now == before ? still + 1 : 0;
    before = now;
  }
  // Stalled: the window stays shut, so nothing more is read, and what was read is small.
  host_.run_main_for(500ms);
  EXPECT_EQ(buffered(), before);
  EXPECT_LT(before, 4u * 1024 * 1024);
  // The page got at most the pump's window of unacknowledged output, then the
  // batch that crossed it: up to a batch's worth of small chunks and one whole
  // chunk, which can be a full channel read.
  EXPECT_LE(emitted(id, false).size(),
            terminal::kOutputAckWindowBytes + terminal::kOutputBatchMaxBytes + kChannelReadChunk);

  // Typing and resizing are answered all the same.
  EXPECT_EQ(host_.ok("ssh_resize", {{"channelId", id}, {"cols", 90}, {"rows", 30}}), nullptr);
  write(id, "\x03");

  // Acknowledging lets the output flow again until the interrupt has stopped it.
  std::size_t seen = 0;
  for (int quiet = 0, rounds = 0; quiet < 5 && rounds < 300; ++rounds) {
    host_.run_main_for(100ms);
    const auto now = emitted(id).size();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  write(id, "stty size\n");
  ASSERT_TRUE(wait_output(id, "30 90", 30s));
  end_session(session);
  EXPECT_EQ(wait_exit(id), core::Json(-1));
}

TEST_F(ShellChannel, TheQueueHoldsSixtyFourCommandsPushesBackOnTheNextAndAPaneCloseSkipsIt) {
  ssh_timing().shell_command_reply = 300ms;
  ssh_timing().shell_command_queue_room = 300ms;
  ssh_timing().close_step = 1s;
  SshdFixture sshd;
  auto session = testing::open_test_session(sshd);
  const auto id = open_plain_shell(session);
  auto entry = *lookup_channel_handle(id);

  // The shell stops reading its terminal: a big write waits for the window.
  write(id, "stty raw -echo; sleep 60\n");
  host_.run_main_for(500ms);
  const std::string big(8 * 1024 * 1024, 'x');
  auto stuck = core::block_on(write_channel_data(id, big));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(core::failure_text(stuck.error()), "ssh write timed out");

  // Behind it the queue takes 64 commands, each timing out on its answer…
  std::vector<std::future<core::Result<void>>> waiting;
  for (int i = 0; i < 64; ++i)
    waiting.push_back(std::async(std::launch::async, [&] { return core::block_on(write_channel_data(id, "y")); }));
  for (auto& w : waiting) {
    auto r = w.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(core::failure_text(r.error()), "ssh write timed out");
  }
  std::shared_ptr<ShellCommandQueue> queue;
  {
    std::lock_guard lock(entry->commands_mutex);
    queue = entry->commands;
  }
  EXPECT_EQ(queue->size(), kShellCommandQueueCapacity);
  // …and the next one is not queued at all: it gives up waiting for room.
  auto refused = core::block_on(resize_channel(id, 10, 10));
  ASSERT_FALSE(refused);
  EXPECT_EQ(core::failure_text(refused.error()), "ssh resize timed out");
  EXPECT_EQ(queue->size(), kShellCommandQueueCapacity);

  // Closing the pane does not wait its turn behind them: the channel closes
  // at once, the held-up write fails and the task ends.
  core::block_on(close_shell_channel(id));
  EXPECT_EQ(wait_exit(id), core::Json(-1));
  end_session(session);
}

}  // namespace
}  // namespace pallex::ssh
