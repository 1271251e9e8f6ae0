// Our agent client against a real ssh-agent, and authentication against agents
// that misbehave (silent, refusing, hanging), each a small agent of the test's own.

#include "fixtures/ssh_agent.hpp"
#include "fixtures/sshd.hpp"
#include "login_session.hpp"
#include "ssh/auth/agent_client.hpp"
#include "ssh/auth/agent_status.hpp"
#include "ssh/auth/wire.hpp"
#include "ssh/limits.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

namespace pallex::ssh {
namespace {

using pallex::testing::first_line;
using pallex::testing::make_key_pair;
using pallex::testing::SshAgentFixture;
using pallex::testing::SshdFixture;
using pallex::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The key blob of a public key file ("type base64 comment").
Bytes public_blob(const std::filesystem::path& pub) {
  const std::string line = first_line(pub);
  // In "ssh-ed25519 AAAA user" the first space is at 11, so `start` is 12; the next space is at
  // 16, which gives a length of 4. Without a comment field the second search finds nothing and
  // `substr` simply runs to the end of the line.
  const auto start = line.find(' ') + 1;
  const std::string b64 = line.substr(start, line.find(' ', start) - start);
  Bytes out(b64.size());
  // Decoding gives three bytes for every four characters, so a buffer as long as the text is large
  // enough.
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  // `EVP_DecodeBlock` counts padding as zero bytes. Eight characters ending in "==" give 6, less 2
  // for the padding, so 4 real bytes remain. Looking at the last two characters requires a text of
  // at least two.
  n -= static_cast<int>(std::count(b64.end() - 2, b64.end(), '='));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Builds the message body only: type, key count, then a blob and a comment for each key. The frame
// length is left out because `parse_identities_answer` takes a bare body and `FakeAgent::reply`
// adds the length itself.
Bytes identities_answer(const std::vector<Bytes>& blobs) {
  Bytes out = {kAgentIdentitiesAnswer};
  wire::put_u32(out, static_cast<std::uint32_t>(blobs.size()));
  for (const auto& b : blobs) {
    wire::put_string(out, b);
    wire::put_string(out, std::string_view("comment"));
  }
  return out;
}

class AuthSockScope {
 public:
  // The variable belongs to the whole process and is unset, not restored, at the end of the scope.
  // Scopes must therefore not overlap, and each must outlive the connection attempt that reads the
  // variable.
  explicit AuthSockScope(const std::string& path) { ::setenv("SSH_AUTH_SOCK", path.c_str(), 1); }
  ~AuthSockScope() { ::unsetenv("SSH_AUTH_SOCK"); }
};

// Shortens the agent limits for one test.
class TimingScope {
 public:
  // The copy is taken in the initialiser, before the limits change, so the destructor puts back
  // the values found here.
  TimingScope() : saved_(ssh_timing()) {
    ssh_timing().agent_list = 300ms;
    ssh_timing().agent_identity_auth = 500ms;
  }
  ~TimingScope() { ssh_timing() = saved_; }

 private:
  SshTiming saved_;
};

// An agent that lists the given keys and answers sign requests as told:
// refuse, or never answer; with `silent` it answers nothing at all.
class FakeAgent {
 public:
  // `Hang` still counts the request and keeps the connection open; the client just gets no reply.
  enum class Sign { Refuse, Hang };

  // The socket is already listening when the constructor returns, so a client may connect at once,
  // even before the thread reaches `accept`.
  FakeAgent(std::vector<Bytes> keys, std::map<Bytes, Sign> sign, bool silent = false)
      : keys_(std::move(keys)), sign_(std::move(sign)), silent_(silent) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path().c_str());
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_, 4) != 0)
      throw std::runtime_error("fake agent cannot listen");
    // Nothing reads this eventfd, so once written it stays readable and every later wait sees the
    // stop, however deep in `serve()` the thread is.
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, because `serve()` uses both descriptors and the members set above.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeAgent() {
    // An eventfd takes writes of eight bytes, hence the 64-bit type.
    const std::uint64_t one = 1;
    (void)::write(stop_, &one, sizeof(one));
    // The thread polls both descriptors until it ends, so they may be closed only after the join.
    thread_.join();
    ::close(listen_);
    ::close(stop_);
  }

  std::string path() const { return (dir_ / "agent.sock").string(); }
  // Called from the test's thread while the agent's thread may be counting, which is why the
  // counter is atomic.
  int sign_requests() const { return sign_requests_; }

 private:
  // Waits without a time limit for data or the stop. The stop wins even when `fd` is readable too.
  // A client that hangs up also wakes the poll, and the read that follows then returns 0.
  bool wait_readable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
    return ::poll(p, 2, -1) > 0 && !p[1].revents;
  }
  // A stream socket may deliver a message in pieces, so this reads on until `n` bytes are there.
  // False means the peer closed, the read failed or the agent is stopping.
  bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
      if (!wait_readable(fd)) return false;
      const ssize_t r = ::read(fd, out + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  // The agent protocol puts a four-byte length before each message; it counts the body alone.
  void reply(int fd, const Bytes& body) {
    Bytes frame;
    wire::put_u32(frame, static_cast<std::uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    (void)::write(fd, frame.data(), frame.size());
  }
  // Serves one connection at a time: the next client waits in the listen queue until the current
  // one hangs up. After a stop the inner loop breaks, and the outer wait then returns false as
  // well, so both loops end.
  void serve() {
    while (wait_readable(listen_)) {
      const int fd = ::accept(listen_, nullptr, nullptr);
      for (;;) {
        std::uint8_t len[4];
        if (!read_exact(fd, len, 4)) break;
        Bytes body(wire::Reader(len).u32().value());
        if (!read_exact(fd, body.data(), body.size())) break;
        // The request is read and dropped with the connection left open, so the client sees no end
        // of file and only its own time limit can end the wait.
        if (silent_) continue;
        if (body[0] == kAgentRequestIdentities) {
          reply(fd, identities_answer(keys_));
        } else if (body[0] == kAgentSignRequest) {
          ++sign_requests_;
          // Skips the type byte. The key blob is the first string of a sign request; the data and
          // flags after it do not matter to this agent.
          wire::Reader r(std::span<const std::uint8_t>(body).subspan(1));
          auto blob = r.string().value();
          // `at()` throws for a key missing from the map, so every key the client may ask to sign
          // with needs an entry there.
          if (sign_.at(Bytes(blob.begin(), blob.end())) == Sign::Refuse) reply(fd, {kAgentFailure});
        }
      }
      ::close(fd);
    }
  }

  TempDir dir_;
  std::vector<Bytes> keys_;
  std::map<Bytes, Sign> sign_;
  bool silent_;
  int listen_ = -1;
  int stop_ = -1;
  std::atomic<int> sign_requests_{0};
  std::thread thread_;
};

// The scope lasts until `block_on` returns, so the coroutine finds the path when it connects. A
// failed connection and a failed listing both come back as the error of the one result.
core::Result<std::vector<AgentIdentity>, std::string> list_from(const std::string& socket) {
  AuthSockScope scope(socket);
  return core::block_on([]() -> core::Task<AgentResult<std::vector<AgentIdentity>>> {
    auto agent = co_await connect_ssh_agent();
    if (!agent) co_return agent.error();
    co_return co_await list_agent_identities(*agent);
  }());
}

TEST(AgentIdentities, ListsKeysAndCertificatesInTheAgentsOrder) {
  TempDir keys;
  SshAgentFixture agent;
  // An agent without keys is a success with an empty list, not an error.
  auto empty = list_from(agent.socket_path());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  const auto ca = make_key_pair(keys.path(), "ca");
  const auto user = make_key_pair(keys.path(), "user");
  // Signing writes the certificate next to the public key, and adding the key then loads both.
  // That is why one `add` below yields two identities, the plain key first.
  pallex::testing::run_tool("ssh-keygen", {"-q", "-s", ca.string(), "-I", "id", "-n", "someone", user.string() + ".pub"});
  agent.add(user);
  auto listed = list_from(agent.socket_path());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].key_type, "ssh-ed25519");
  EXPECT_FALSE((*listed)[0].certificate);
  EXPECT_EQ((*listed)[0].comment, "user");
  EXPECT_EQ((*listed)[0].key_blob, public_blob(user.string() + ".pub"));
  EXPECT_EQ((*listed)[1].key_type, "ssh-ed25519-cert-v01@openssh.com");
  EXPECT_TRUE((*listed)[1].certificate);
}

// The second field of `ssh-keygen -lf` (what OpenSSH prints as the fingerprint).
std::string keygen_fingerprint(const std::filesystem::path& pub) {
  // The line reads size, fingerprint, comment and type, so the fingerprint lies between the first
  // and second space.
  const std::string out = pallex::testing::run_tool("ssh-keygen", {"-lf", pub.string()});
  const auto start = out.find(' ') + 1;
  return out.substr(start, out.find(' ', start) - start);
}

AgentStatus status_of(const std::string& socket) {
  AuthSockScope scope(socket);
  return core::block_on(ssh_agent_status());
}

TEST(AgentStatusLines, KeysAndCertificatesAsOpenSshPrintsThem) {
  TempDir keys;
  SshAgentFixture agent;
  const auto ca = make_key_pair(keys.path(), "ca");
  const auto ed = make_key_pair(keys.path(), "user");
  const auto rsa = make_key_pair(keys.path(), "rsa", "rsa");
  for (const auto& key : {ed, rsa})
    pallex::testing::run_tool("ssh-keygen", {"-q", "-s", ca.string(), "-I", "id", "-n", "someone", key.string() + ".pub"});
  // The agent keeps the order of adding: entries 0 and 1 are the Ed25519 key and its certificate,
  // 2 and 3 the RSA pair.
  agent.add(ed);
  agent.add(rsa);

  const auto status = status_of(agent.socket_path());
  EXPECT_TRUE(status.available);
  ASSERT_EQ(status.keys.size(), 4u);
  // A certificate shows its own type with the fingerprint of the key it certifies.
  const std::string ed_fp = keygen_fingerprint(ed.string() + ".pub");
  const std::string rsa_fp = keygen_fingerprint(rsa.string() + ".pub");
  EXPECT_EQ(status.keys[0], "ssh-ed25519 " + ed_fp + " user");
  // Only the start is compared, up to the space after the fingerprint; the certificate's comment
  // is left open.
  EXPECT_TRUE(status.keys[1].starts_with("ssh-ed25519-cert-v01@openssh.com " + ed_fp + " ")) << status.keys[1];
  EXPECT_EQ(status.keys[2], "ssh-rsa " + rsa_fp + " rsa");
  EXPECT_TRUE(status.keys[3].starts_with("ssh-rsa-cert-v01@openssh.com " + rsa_fp + " ")) << status.keys[3];
  EXPECT_EQ(status.to_json(), (core::Json{{"available", true}, {"keys", status.keys}}));
}

TEST(AgentStatusLines, NoAgentOrAnEmptyOneIsNotAFailure) {
  TempDir dir;
  // Nothing listens at this path, so the failed connection must show as `available` false with an
  // empty key list.
  const auto none = status_of((dir / "no-agent.sock").string());
  EXPECT_EQ(none.to_json(), (core::Json{{"available", false}, {"keys", core::Json::array()}}));
  SshAgentFixture agent;
  EXPECT_EQ(status_of(agent.socket_path()).to_json(), (core::Json{{"available", true}, {"keys", core::Json::array()}}));
  // A certificate whose key fields are cut short yields no line, not a wrong one.
  AgentIdentity cut{{}, "c", "ssh-rsa-cert-v01@openssh.com", true};
  // An RSA certificate holds its type, a nonce, the exponent and then the modulus. This blob ends
  // after the exponent, so the certified key cannot be rebuilt for a fingerprint.
  wire::put_string(cut.key_blob, std::string_view("ssh-rsa-cert-v01@openssh.com"));
  wire::put_string(cut.key_blob, std::string_view("nonce"));
  wire::put_string(cut.key_blob, std::string_view("e-only"));
  EXPECT_FALSE(agent_identity_line(cut));
}

TEST(AgentIdentities, AnUndecodableKeyIsSkippedAndAMalformedAnswerFails) {
  TempDir keys;
  const Bytes a = public_blob(make_key_pair(keys.path(), "a").string() + ".pub");
  const Bytes b = public_blob(make_key_pair(keys.path(), "b", "rsa", "", {"-b", "2048"}).string() + ".pub");
  Bytes damaged = a;
  // An Ed25519 blob has 51 bytes, the last 32 being the key. With 46 left the inner length still
  // says 32, but only 27 bytes follow.
  damaged.resize(damaged.size() - 5);  // the key's bytes cut short
  Bytes unknown;
  wire::put_string(unknown, std::string_view("ssh-unknown-type"));

  // The count and the outer string lengths are right for all four entries, so the parser can step
  // over the two bad blobs and still reach `b`.
  auto parsed = parse_identities_answer(identities_answer({a, damaged, unknown, b}));
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].key_blob, a);
  EXPECT_EQ((*parsed)[1].key_blob, b);

  Bytes truncated = identities_answer({a, b});
  // The last comment announces 7 bytes and has 4 left. Here the framing itself is broken, so the
  // whole answer fails although `a` is complete.
  truncated.resize(truncated.size() - 3);
  EXPECT_FALSE(parse_identities_answer(truncated));
  // An answer of another type is an error, not an empty list, whether it reports a failure or
  // belongs to another request.
  EXPECT_FALSE(parse_identities_answer(Bytes{kAgentFailure}));
  EXPECT_FALSE(parse_identities_answer(Bytes{kAgentSignResponse}));
}

TEST(AgentMisbehaviour, ASilentAgentFailsTheListingWithinItsLimit) {
  TimingScope timing;
  FakeAgent agent({}, {}, /*silent=*/true);
  const auto start = std::chrono::steady_clock::now();
  auto listed = list_from(agent.path());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "SSH agent did not respond");
  // The limit is 300 ms; the wide margin allows for a slow machine and still catches a listing
  // that never ends.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

class AgentSignTest : public ::testing::Test {
 protected:
  TempDir keys_;
  SshdFixture sshd_;
  // Makes a key the server accepts, so that a login with it gets as far as asking the agent for a
  // signature.
  std::filesystem::path key(const std::string& name) {
    auto k = make_key_pair(keys_.path(), name);
    sshd_.authorize(first_line(k.string() + ".pub"));
    return k;
  }
};

TEST_F(AgentSignTest, AnErrorOfOneIdentityIsTheReasonWhenTheRestAreRefused) {
  const Bytes refusing = public_blob(key("refusing").string() + ".pub");
  // This key is not authorised on the server, so it is turned down without a signature. It has no
  // entry in the sign map either, and a sign request for it would make `at()` throw.
  const Bytes stranger = public_blob(make_key_pair(keys_.path(), "stranger").string() + ".pub");
  FakeAgent agent({refusing, stranger}, {{refusing, FakeAgent::Sign::Refuse}});
  AuthSockScope scope(agent.path());
  auto hop = testing::connect_for_login(sshd_);
  auto r = testing::login(*hop, AgentAuth{});
  ASSERT_FALSE(r);
  // The later, ordinary refusal of `stranger` must not replace the more telling error from the
  // first key.
  EXPECT_EQ(r.error().detail, "jump hop 1/1: agent authentication failed: the agent refused to sign");
}

TEST_F(AgentSignTest, AHangingSignatureEndsTheLoginAtItsLimit) {
  TimingScope timing;
  const Bytes first = public_blob(key("first").string() + ".pub");
  const Bytes second = public_blob(key("second").string() + ".pub");
  // Both keys hang, so it makes no difference to the time limit which one the login tries first.
  FakeAgent agent({first, second}, {{first, FakeAgent::Sign::Hang}, {second, FakeAgent::Sign::Hang}});
  AuthSockScope scope(agent.path());
  auto hop = testing::connect_for_login(sshd_);
  const auto start = std::chrono::steady_clock::now();
  auto r = testing::login(*hop, AgentAuth{});
  ASSERT_FALSE(r);
  // The 500 ms limit on one identity ends the whole agent login instead of moving on to the next
  // key.
  EXPECT_EQ(r.error().detail, "jump hop 1/1: SSH agent authentication timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(agent.sign_requests(), 1);  // the second identity was never tried
}

}  // namespace
}  // namespace pallex::ssh
