// A new channel that the server closes before it did anything with it, on
// dropbear, which closes every session channel that runs no program yet
// whenever a program of another channel of the connection ends: the channel
// is opened again and the caller never sees the close.
#include "session_fixture.hpp"

#include "fixtures/dropbear.hpp"
#include "core/async/timeout.hpp"
#include "fixtures/tcp_relay.hpp"
#include "ssh/limits.hpp"
#include "ssh/session/exec.hpp"
#include "ssh/session/owned_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace pallex::ssh {
namespace {

using namespace std::chrono_literals;
using pallex::testing::DropbearFixture;
using pallex::testing::SshdFixture;

// How long the other channel's program runs before it ends, and how long the
// test waits past that for the server to have closed the fresh channel.
constexpr auto kOtherProgram = 1200ms;  // the fresh channel is open before it ends, also on a loaded machine
constexpr auto kPastItsEnd = 700ms;
// The longest a fresh channel waits for the server's close of it: the wait
// ends as soon as the close is there, so only a loaded machine (a sanitizer
// build beside other work) comes near it.
constexpr auto kCloseAtTheLatest = 8s;

class FreshChannel : public ::testing::Test {
 protected:
  void SetUp() override { ssh_timing() = SshTiming{}; }

  std::shared_ptr<SshSession> login(const std::string& host, std::uint16_t port) {
    const auto& key = dropbear_.host_public_key();
    return testing::open_password_session(host, port, key.substr(key.find(' ') + 1), dropbear_.dir().path(),
                                          SshdFixture::user(), SshdFixture::password());
  }

  // A program on another channel of the session that ends after kOtherProgram.
  static std::future<core::Result<ExecResult>> other_program(const std::shared_ptr<SshSession>& session) {
    auto ended = std::async(std::launch::async, [session] {
      const auto ms = std::to_string(kOtherProgram.count());
      return core::block_on(exec_with_timeout(session, "sleep " + ms.substr(0, ms.size() - 3) + "." + ms.substr(ms.size() - 3), 10));
    });
    std::this_thread::sleep_for(100ms);  // its channel is open and its program runs
    return ended;
  }

  // The output of a started channel's command, or why it did not start or run.
  static std::string output_of(core::Result<OwnedSshChannel, ChannelStartFailure> started) {
    if (!started) return "not started: " + core::fmt_app_error(started.error().error);
    auto [reader, writer] = owned_channel_writer(std::move(*started));
    auto collected = core::block_on(collect_exec_output(reader));
    return collected ? collected->stdout_text : core::fmt_app_error(collected.error());
  }

  // The other program ended as it should, and the session gives every slot back.
  static void end(const std::shared_ptr<SshSession>& session, std::future<core::Result<ExecResult>>* other) {
    if (other) EXPECT_TRUE(other->get());
    core::block_on(close_ssh_session(session));
    EXPECT_TRUE(testing::all_channel_slots_back(*session));
  }

  DropbearFixture dropbear_;
};

TEST_F(FreshChannel, ClosedBeforeItsFirstRequestIsOpenedAgainAndStarted) {
  auto session = login(dropbear_.address(), dropbear_.port());
  auto other = other_program(session);
  std::atomic<int> starts{0};
  // The first channel waits with its command until the other program has
  // ended and the server has closed it; the next one starts at once.
  ChannelStart start = [&starts](SshChannel& channel) -> core::Task<core::Result<void>> {
    if (++starts == 1) {
      const auto deadline = std::chrono::steady_clock::now() + kCloseAtTheLatest;
      while (!channel.remote_closed() && std::chrono::steady_clock::now() < deadline)
        co_await core::async::sleep_for(10ms);
      EXPECT_TRUE(channel.closed_unused()) << "the server did not close the waiting channel";
    }
    auto exec = channel.request_exec("echo started");
    co_return co_await std::move(exec);
  };
  EXPECT_EQ(output_of(core::block_on(start_owned_ssh_channel(session, start))), "started\n");
  EXPECT_EQ(starts.load(), 2);
  end(session, &other);
}

TEST_F(FreshChannel, ClosedAsItOpensIsOpenedAgain) {
  // The server's confirmation of the open and its close of the channel reach
  // the client together: it has been held back until the server closed it.
  pallex::testing::TcpRelay relay(dropbear_.address(), dropbear_.port());
  auto session = login(relay.address(), relay.port());
  auto other = other_program(session);
  relay.hold_replies();
  auto opening = std::async(std::launch::async, [&] {
    return core::block_on(start_owned_ssh_channel(session, [](SshChannel& channel) { return channel.request_exec("echo opened"); }));
  });
  std::this_thread::sleep_for(kOtherProgram + kPastItsEnd);
  relay.release_replies();
  EXPECT_EQ(output_of(opening.get()), "opened\n");
  end(session, &other);
}

TEST_F(FreshChannel, AnAnswerThatArrivesWithTheOutputAndTheCloseStillCounts) {
  // The server's answer to the command, its output, exit status and close all
  // reach the client together: the command ran, and its output is there.
  pallex::testing::TcpRelay relay(dropbear_.address(), dropbear_.port());
  auto session = login(relay.address(), relay.port());
  std::future<void> release;
  auto started = core::block_on(start_owned_ssh_channel(session, [&](SshChannel& channel) {
    relay.hold_replies();
    release = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(kPastItsEnd);
      relay.release_replies();
    });
    return channel.request_exec("echo answered");
  }));
  release.get();
  EXPECT_EQ(output_of(std::move(started)), "answered\n");
  end(session, nullptr);
}

}  // namespace
}  // namespace pallex::ssh
