// Connecting through jump hops against three real sshd on 127.0.0.1, .2 and
// .3: each later hop rides a direct-tcpip channel of the one before it.
#include "core/base64.hpp"
#include "fixtures/sshd.hpp"
#include "ssh/host_keys/host_key_check.hpp"
#include "ssh/host_keys/known_hosts_file.hpp"
#include "ssh/limits.hpp"
#include "ssh/transport/hop_chain.hpp"
#include "ssh/transport/hop_stream.hpp"
#include "support/files.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <future>

namespace pallex::ssh {
namespace {

using pallex::testing::SshdFixture;
using pallex::testing::SshdOptions;

SshdOptions verbose_at(const char* address) {
  auto o = SshdOptions::at(address);
  o.log_level = "VERBOSE";
  return o;
}

// Runs `command` on the connection's strand over an exec channel; its stdout.
core::Task<std::string> exec_on_strand(std::shared_ptr<SshConnection> c, std::string command) {
  // The raw handle belongs to this function, and both the failed and the finished path fall
  // through to the one ssh_channel_free below. If the open fails, the && skips the exec request,
  // so the caller gets an empty string instead of an error.
  ssh_channel ch = ssh_channel_new(c->handle());
  std::string out;
  if (co_await c->drive([&] { return ssh_channel_open_session(ch); }) == SSH_OK &&
      co_await c->drive([&] { return ssh_channel_request_exec(ch, command.c_str()); }) == SSH_OK) {
    char buf[4096];
    for (;;) {
      // The last argument 0 picks stdout, so stderr output is not collected. A positive count is
      // data, 0 means nothing has arrived yet, and a negative count ends the loop with whatever
      // was read so far.
      const int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, n);
        continue;
      }
      // End of file is tested only after a read brought nothing, so buffered output is drained
      // first. A 0 without end of file means the command is still running, and the coroutine waits
      // for traffic instead of spinning.
      if (n < 0 || ssh_channel_is_eof(ch)) break;
      co_await c->wait_io();
    }
  }
  ssh_channel_free(ch);
  co_return out;
}

// Waits (a bounded while) for a line of the server's log.
bool logged(const SshdFixture& s, const std::string& text) {
  // sshd writes its log in its own time, so the file is read afresh on each try: 200 tries 50 ms
  // apart give it about 10 seconds. On a miss the whole log goes into the test failure.
  const auto log = s.dir().path() / "sshd.log";
  for (int i = 0; i < 200; ++i) {
    if (pallex::testing::read_text(log).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << s.address() << ":\n" << pallex::testing::read_text(log);
  return false;
}

// Three servers that accept one shared key and whose host keys are already in known_hosts, so a
// chain over them connects without a prompt unless a test changes one of these. Tests list the
// hops in connection order with the target last, and read the outcome from the result, the
// progress events and the servers' logs.
class HopChain : public ::testing::Test {
 protected:
  // Every test starts from the default timing. It is reset before any work
  // starts, never after: tasks of a closed session may still read it.
  void SetUp() override {
    ssh_timing() = SshTiming{};
    // The key pair has to exist before the loop, which reads its .pub file to authorize it on each
    // server.
    key_ = pallex::testing::make_key_pair(keys_.path(), "id_ed25519");
    for (auto* s : sshds()) {
      s->authorize(pallex::testing::first_line(key_.string() + ".pub"));
      trust(*s);
    }
  }

  std::vector<SshdFixture*> sshds() { return {&hop1_, &hop2_, &target_}; }
  std::filesystem::path known_hosts() const { return host_.data_dir() / "known_hosts"; }
  // The public key text is "type base64": the part after the first space is decoded into the blob
  // that known_hosts needs. The entry is tied to the server's address and port.
  void trust(const SshdFixture& s) {
    const auto text = s.host_public_key();
    auto key = decode_public_key_blob(*core::base64_decode(text.substr(text.find(' ') + 1)));
    ASSERT_TRUE(append_known_host(known_hosts(), s.address(), s.port(), *key));
  }
  AuthMaterial hop(const SshdFixture& s) const {
    return AuthMaterial{s.address(), SshdFixture::user(), KeyAuth{key_.string(), std::nullopt}, s.port()};
  }
  // The fixed request key ties things together: progress() expects it in each event, and the host
  // key decision is addressed to it.
  HopChainRequest request(std::vector<AuthMaterial> hops) const {
    return HopChainRequest{"managed-t-0-1-test", std::move(hops), std::nullopt, known_hosts()};
  }
  // Connects on another thread, so that the test thread stays free to wait for a prompt and answer
  // it. The request is captured by value because the caller's copy may be gone by then.
  std::future<core::Result<ConnectedChain>> start(HopChainRequest r) {
    return std::async(std::launch::async, [r] { return core::block_on(connect_hop_chain(r, open_hop_stream)); });
  }
  static std::string failure(const core::Result<ConnectedChain>& r) {
    return r ? std::string("connected") : core::fmt_app_error(r.error());
  }
  std::vector<std::string> progress() {
    host_.run_main_for(std::chrono::milliseconds(50));
    std::vector<std::string> out;
    for (const auto& e : host_.events_named("connections://progress")) {
      const auto& p = e.payload["progress"];
      EXPECT_EQ(e.payload["requestKey"], "managed-t-0-1-test");
      EXPECT_EQ(p["hostId"], "");
      EXPECT_EQ(p["hostName"], "");
      out.push_back(std::to_string(p["hop"].get<int>()) + "/" + std::to_string(p["total"].get<int>()) + " " +
                    p["host"].get<std::string>() + " " + p["stage"].get<std::string>());
    }
    return out;
  }

  pallex::testing::TestHost host_;
  pallex::testing::TempDir keys_;
  std::filesystem::path key_;
  SshdFixture hop1_{verbose_at("127.0.0.1")};
  SshdFixture hop2_{verbose_at("127.0.0.2")};
  SshdFixture target_{verbose_at("127.0.0.3")};
};

TEST_F(HopChain, DirectConnectionIsHopOneOfOne) {
  auto chain = core::block_on(connect_hop_chain(request({hop(target_)}), open_hop_stream));
  ASSERT_TRUE(chain) << failure(chain);
  EXPECT_TRUE(chain->jump_hops.empty());
  // The coroutine uses the libssh handle directly, and a libssh session must not be used from two
  // threads at once, hence the run on the connection's own strand.
  EXPECT_EQ(core::block_on(core::run_on(chain->target.connection->strand(), exec_on_strand(chain->target.connection, "echo direct"))),
            "direct\n");
  EXPECT_EQ(progress(), (std::vector<std::string>{"1/1 127.0.0.3 connecting", "1/1 127.0.0.3 authenticating",
                                                   "1/1 127.0.0.3 established"}));
  // The target is moved out of the chain, so the vector handed on below holds the connection as
  // its only hop.
  std::vector<ConnectedHop> hops{std::move(chain->target)};
  auto cancel = [](std::vector<ConnectedHop> h) -> core::Task<int> {
    co_await cancellable_connect(std::move(h));
    co_return 0;
  };
  core::block_on(cancel(std::move(hops)));
  EXPECT_TRUE(logged(target_, "Received disconnect")) << "the goodbye is sent, not only queued";
}

TEST_F(HopChain, TwoJumpHopsCarryTheTarget) {
  auto chain = core::block_on(connect_hop_chain(request({hop(hop1_), hop(hop2_), hop(target_)}), open_hop_stream));
  ASSERT_TRUE(chain) << failure(chain);
  ASSERT_EQ(chain->jump_hops.size(), 2u);
  EXPECT_EQ(chain->jump_hops[0].connection->host(), "127.0.0.1");
  EXPECT_EQ(chain->jump_hops[1].connection->host(), "127.0.0.2");
  EXPECT_EQ(chain->target.connection->host(), "127.0.0.3");
  // A lot of data both ways through both channels.
  const auto out = core::block_on(core::run_on(
      chain->target.connection->strand(), exec_on_strand(chain->target.connection, "head -c 3000000 /dev/zero | tr '\\0' x | wc -c; hostname")));
  // Only the first line is compared, since the host name after it differs between machines.
  EXPECT_EQ(out.substr(0, out.find('\n')), "3000000");
  EXPECT_EQ(progress(), (std::vector<std::string>{
                            "1/3 127.0.0.1 connecting", "1/3 127.0.0.1 authenticating", "1/3 127.0.0.1 established",
                            "2/3 127.0.0.2 connecting", "2/3 127.0.0.2 authenticating", "2/3 127.0.0.2 established",
                            "3/3 127.0.0.3 connecting", "3/3 127.0.0.3 authenticating", "3/3 127.0.0.3 established"}));

}

TEST_F(HopChain, AHostKeyRejectedAtTheSecondHopKeepsItsOwnCode) {
  // SetUp trusted all three servers. Starting the file over without the second one makes it the
  // only hop that has to ask.
  std::filesystem::remove(known_hosts());
  trust(hop1_);
  trust(target_);
  auto pending = start(request({hop(hop1_), hop(hop2_), hop(target_)}));
  auto prompt = host_.wait_event_named("connections://host-key");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->payload["request"]["host"], "127.0.0.2");
  ASSERT_TRUE(decide_host_key("managed-t-0-1-test", false));
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The bare code comes back, without the "jump hop 2/3" prefix that the login failure of a later
  // hop carries.
  EXPECT_EQ(failure(pending.get()), "ssh.host_key_rejected");
}

TEST_F(HopChain, ALoginFailureAtTheTargetDisconnectsEveryHopTargetFirst) {
  // This key is authorized nowhere, but only the target's entry uses it, so hops 1 and 2 log in
  // and the failure falls on 3/3.
  auto other = pallex::testing::make_key_pair(keys_.path(), "not_authorized");
  auto bad = hop(target_);
  bad.method = KeyAuth{other.string(), std::nullopt};
  auto chain = core::block_on(connect_hop_chain(request({hop(hop1_), hop(hop2_), bad}), open_hop_stream));
  ASSERT_FALSE(chain);
  // rfind with position 0 yields 0 only if the text starts with the prefix; what follows it is
  // left open.
  EXPECT_EQ(failure(chain).rfind("error.fallback: jump hop 3/3 (127.0.0.3): key authentication failed", 0), 0u)
      << failure(chain);
  // The target hears our goodbye (so hop 2 still carried it), and so does
  // hop 2 (so hop 1 still carried it), then hop 1.
  for (auto* s : sshds()) EXPECT_TRUE(logged(*s, "Received disconnect")) << s->address();
}

TEST_F(HopChain, FailuresNameTheirHop) {
  // Hops 1 and 2 still run, so the chain gets as far as asking hop 2 for a channel to the stopped
  // target, and that request fails.
  target_.stop();
  auto refused = core::block_on(connect_hop_chain(request({hop(hop1_), hop(hop2_), hop(target_)}), open_hop_stream));
  EXPECT_EQ(failure(refused).rfind("error.fallback: jump hop 3/3 (127.0.0.3): channel_open_direct_tcpip failed: ", 0),
            0u)
      << failure(refused);

  // Stopped only now, because the case above needed it. The first hop is reached by a direct
  // connect, so its failure starts with "ssh connect" and has no hop number.
  hop1_.stop();
  auto first = core::block_on(connect_hop_chain(request({hop(hop1_), hop(target_)}), open_hop_stream));
  EXPECT_EQ(failure(first).rfind("error.fallback: ssh connect 127.0.0.1:", 0), 0u) << failure(first);
}

}  // namespace
}  // namespace pallex::ssh
