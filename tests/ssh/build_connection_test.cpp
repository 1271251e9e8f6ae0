// Building a host's connection end to end against real sshd: a jump host from
// the stored host list, the scripts before and after, the session registered
// with the host's channel limit, and the attempt's request key let go; a proxy
// profile whose login comes from the vault.
#include "core/base64.hpp"
#include "core/ids.hpp"
#include "fixtures/proxies.hpp"
#include "fixtures/sshd.hpp"
#include "ssh/auth/vault.hpp"
#include "ssh/host_keys/known_hosts_file.hpp"
#include "ssh/hosts/build_connection.hpp"
#include "ssh/hosts/host_registry.hpp"
#include "ssh/session/session_registry.hpp"
#include "support/files.hpp"
#include "support/private_keyring.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace pallex::ssh {
namespace {

using pallex::testing::SshdFixture;

// Runs before any test, so the vault used by the proxy test works on a private keyring.
const bool keyring = (pallex::testing::use_private_keyring(), true);

// Gives `block_on` a task with a plain value. The session is taken by value, so the coroutine
// holds its own reference until the close has finished.
core::Task<int> close_session(std::shared_ptr<SshSession> s) {
  co_await close_ssh_session(std::move(s));
  co_return 0;
}

// The same shape serves both uses: as an entry in the stored host list for the jump host, and as
// input to `read_host_profile` for the target.
core::Json host_json(const std::string& id, const SshdFixture& s, const std::string& key_path) {
  return {{"id", id},
          {"host", s.address()},
          {"port", s.port()},
          {"username", SshdFixture::user()},
          {"auth", {{"type", "key"}, {"keyPath", key_path}}}};
}

class BuildConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry is shared by the whole process, so entries left by an earlier test would
    // otherwise be found again.
    reset_host_registry_for_tests();
    // A starter that does nothing, so the registry launches no host tasks and each test runs its
    // builds itself.
    set_host_task_starter([](const auto&) {});
    key_ = pallex::testing::make_key_pair(keys_.path(), "id_ed25519");
    // Both servers accept the same user key, and both host keys are recorded up front, so no hop
    // has to ask about an unknown host.
    for (auto* s : {&jump_, &target_}) {
      s->authorize(pallex::testing::first_line(key_.string() + ".pub"));
      const auto text = s->host_public_key();
      // The text is the key type, a space and the base64 blob, and everything after the first
      // space is decoded.
      auto k = decode_public_key_blob(*core::base64_decode(text.substr(text.find(' ') + 1)));
      ASSERT_TRUE(append_known_host(host_.data_dir() / "known_hosts", s->address(), s->port(), *k));
    }
    // Only the jump host is stored; the target reaches the build through its profile. Empty
    // settings mean that no proxy is configured.
    replace_stored_config({{"hosts", {{"hosts", core::Json::array({host_json("jump", jump_, key_.string())})}}},
                           {"settings", core::Json::object()}});
  }
  void TearDown() override {
    // The registry and the stored config outlive the fixture, so both are cleared for the next
    // test.
    reset_host_registry_for_tests();
    replace_stored_config(nullptr);
  }

  pallex::testing::TestHost host_;
  pallex::testing::TempDir keys_;
  std::filesystem::path key_;
  // Each server has a loopback address of its own, which keeps the two hops apart in the known
  // hosts file.
  SshdFixture jump_{pallex::testing::SshdOptions::at("127.0.0.2")};
  SshdFixture target_{pallex::testing::SshdOptions::at("127.0.0.3")};
};

TEST_F(BuildConnection, ThroughAJumpHostWithBothScripts) {
  auto read = read_host_profile(host_json("target", target_, key_.string()));
  ASSERT_TRUE(read);
  HostProfile profile = *read;
  // The chain names hosts by id, looked up in the stored list. With the target that makes two
  // hops, hence the "/2" in the stages below.
  profile.jump_chain = {"jump"};
  // Far above the ceiling of 256, so that the checks below can see the clamping.
  profile.ssh_pool.channels_per_connection = 1000;
  const auto local_marker = keys_.path() / "pre";
  // The server runs as its own test user: its marker goes where that user may write.
  const std::string remote_marker = "/tmp/pallex-post-" + core::new_uuid_v4();
  // The blanks around the command belong to the test: the script must still run with them.
  profile.pre_connect_script = "  echo before > '" + local_marker.string() + "'\n";
  profile.post_connect_script = "echo after > " + remote_marker;
  auto entry = *ensure_host_entry(profile);

  // Starts at 0, so reading 256 later shows both that the callback ran and that it was given the
  // clamped limit, not the 1000 from the profile.
  std::uint64_t recorded_limit = 0;
  auto built = core::block_on(build_ssh_connection(
      BuildRequest{entry, profile, 0, 0, false},
      [&](const std::shared_ptr<SshSession>&, std::uint64_t limit) { recorded_limit = limit; }));
  ASSERT_TRUE(built) << core::fmt_app_error(built.error());
  auto session = *built;
  EXPECT_TRUE(is_ssh_session_alive(session->id()));
  EXPECT_EQ(session->channel_capacity(), 256u) << "the host's limit, clamped";
  EXPECT_EQ(recorded_limit, 256u);
  EXPECT_EQ(entry->prompt_key_count(), 0u) << "the attempt's request key is let go";
  EXPECT_EQ(pallex::testing::read_text(local_marker), "before\n");
  EXPECT_TRUE(std::filesystem::exists(remote_marker)) << "the post-connect script ran on the server";
  // The marker lies outside the temporary directories, so nothing else here removes it.
  std::filesystem::remove(remote_marker);

  // Events are delivered by the main loop, which has to run for a moment before they can be read
  // back.
  host_.run_main_for(std::chrono::milliseconds(50));
  std::vector<std::string> stages;
  for (const auto& e : host_.events_named("connections://progress")) {
    // `rfind` with position 0 matches only at the start, so this is a prefix test. The key holds
    // the host's id and the two zeros from the request, followed by a part that is not compared.
    EXPECT_EQ(e.payload["requestKey"].get<std::string>().rfind("managed-target-0-0-", 0), 0u);
    stages.push_back(std::to_string(e.payload["progress"]["hop"].get<int>()) + "/2 " +
                     e.payload["progress"]["stage"].get<std::string>());
  }
  // The last stage must be the target's: had the progress ended at the jump host, this would begin
  // with "1/2".
  EXPECT_EQ(stages.back(), "2/2 established");
  EXPECT_FALSE(host_.events_named("ssh://" + session->id() + "/status").empty());

  core::block_on(close_session(session));
  EXPECT_FALSE(is_ssh_session_alive(session->id()));
}

TEST_F(BuildConnection, AChainProblemFailsBeforeAnyTraffic) {
  auto read = read_host_profile(host_json("target", target_, key_.string()));
  ASSERT_TRUE(read);
  HostProfile profile = *read;
  // The first id exists and the second does not, so the whole chain has to be checked before the
  // first hop is dialled.
  profile.jump_chain = {"jump", "nowhere"};
  // The script would leave a file behind, which makes a run before the chain check visible.
  profile.pre_connect_script = "touch '" + (keys_.path() / "never").string() + "'";
  auto entry = *ensure_host_entry(profile);
  auto built = core::block_on(build_ssh_connection(BuildRequest{entry, profile, 3, 1, false}, nullptr));
  ASSERT_FALSE(built);
  EXPECT_EQ(core::fmt_app_error(built.error()), "ssh.invalid_jump_chain: missing_host");
  EXPECT_FALSE(std::filesystem::exists(keys_.path() / "never")) << "no script before the checks pass";
  // Without running the loop, the list would be empty simply because nothing had been delivered
  // yet.
  host_.run_main_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(host_.events_named("connections://progress").empty());
  EXPECT_EQ(entry->prompt_key_count(), 0u);
}

// The proxy's login is read from the vault when the connection is built, and
// the vault's secret wins over a clear one. The target answers directly too,
// so a build that quietly skipped an unusable proxy would succeed.
TEST_F(BuildConnection, ThroughAProxyWhoseLoginIsInTheVault) {
  // The proxy accepts this login only, so a build that gets through it must have sent exactly this
  // password.
  pallex::testing::HttpConnectProxy proxy(pallex::testing::ProxyCredentials{"proxyuser", "proxy-vault-pw"});
  ASSERT_TRUE(vault().set("proxy-secret-px", "proxy-vault-pw"));
  ASSERT_TRUE(vault().set("proxy-secret-wrong", "not-the-proxy-pw"));
  // Makes sure that the id is absent, so the third case meets a missing secret.
  ASSERT_TRUE(vault().remove("proxy-secret-gone"));
  auto read = read_host_profile(host_json("target", target_, key_.string()));
  ASSERT_TRUE(read);
  // The profile and entry are shared by all the cases; only the stored config changes between
  // them.
  const HostProfile profile = *read;
  auto entry = *ensure_host_entry(profile);

  const struct {
    const char* secret_id;
    const char* expected;  // "" for a session, else text the failure contains
  } cases[] = {
      {"proxy-secret-px", ""},
      {"proxy-secret-wrong", "failed with HTTP 401"},  // refused by tinyproxy
      {"proxy-secret-gone", "proxy profile \"px\": the vault holds no secret \"proxy-secret-gone\""},
  };
  for (const auto& c : cases) {
    // The clear field holds the right password: only the vault's is used.
    const core::Json px = {{"id", "px"},           {"kind", "http"},
                           {"host", proxy.address()}, {"port", proxy.port()},
                           {"username", "proxyuser"}, {"password", "proxy-vault-pw"},
                           {"passwordId", c.secret_id}};
    // The proxy is reached through the settings: the mode selects a profile, and the id picks "px"
    // from the list. Replacing the config on each turn works because the build reads it anew. The
    // host list can be empty, as this profile has no jump chain.
    replace_stored_config({{"hosts", {{"hosts", core::Json::array()}}},
                           {"settings",
                            {{"globalProxyMode", "profile"},
                             {"globalProxyProfileId", "px"},
                             {"proxyProfiles", core::Json::array({px})}}}});
    auto built = core::block_on(build_ssh_connection(BuildRequest{entry, profile, 0, 0, false}, nullptr));
    if (std::string(c.expected).empty()) {
      ASSERT_TRUE(built) << c.secret_id << ": " << core::fmt_app_error(built.error());
      EXPECT_TRUE(is_ssh_session_alive((*built)->id()));
      // Each session is closed within its own turn, so none is left registered when the next case
      // starts.
      core::block_on(close_session(*built));
      continue;
    }
    ASSERT_FALSE(built) << c.secret_id << ": the connection was built anyway";
    const std::string text = core::fmt_app_error(built.error());
    // The second case must carry the proxy's own refusal, the third must name both the profile and
    // the missing secret's id.
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    // The right password stands in the clear field in every case, so this also checks that an
    // error does not quote the profile's contents.
    EXPECT_EQ(text.find("proxy-vault-pw"), std::string::npos) << text;
  }
  // One success and two failures have used this entry, and none of them may leave a request key
  // behind.
  EXPECT_EQ(entry->prompt_key_count(), 0u);
}

}  // namespace
}  // namespace pallex::ssh
