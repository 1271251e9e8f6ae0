// What building a connection checks and runs before any network traffic: the
// jump chain with its errors in chain order, and the pre-connect script.
#include "ssh/hosts/host_registry.hpp"
#include "ssh/hosts/jump_chain.hpp"
#include "ssh/hosts/pre_connect_script.hpp"
#include "ssh/limits.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace pallex::ssh {
namespace {

// Agent authentication needs no stored secret, so a hop built here cannot fail for a missing
// password. Only the address or the chain varies between the entries.
core::Json stored_host(const std::string& id, const std::string& host, core::Json chain = core::Json::array()) {
  return {{"id", id},         {"host", host},
          {"port", 22},       {"username", "u"},
          {"auth", {{"type", "agent"}}}, {"jumpChain", std::move(chain)}};
}

// The id "target" is what the chain {"j1", "target"} collides with. Port 2222 sets the target
// apart from the stored hosts on 22, and the key path lets the last check recognise its
// authentication.
HostProfile target_with(std::vector<std::string> chain) {
  HostProfile p;
  p.id = "target";
  p.host = "10.0.0.9";
  p.port = 2222;
  p.username = "t";
  p.auth = {{"type", "key"}, {"keyPath", "/k"}};
  p.jump_chain = std::move(chain);
  return p;
}

// Fills the stored host list with good hops and with one entry for each way a hop can be refused,
// so that a case only has to name ids.
class JumpChain : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered hosts are taken before stored ones, so an entry left by another test could answer
    // for "j1".
    reset_host_registry_for_tests();
    // The number 7 as an id must not answer to the chain text "7". "nopw" reads as a profile but
    // names a password that is not stored, so it fails later than "broken" does. Had the last "j1"
    // won, the outcomes would show second-j1.
    core::Json hosts = core::Json::array({
        stored_host("j1", "jump-1"),
        stored_host("j2", "jump-2"),
        stored_host("j3", "jump-3"),
        stored_host("j4", "jump-4"),
        stored_host("j5", "jump-5"),
        stored_host("nested", "n", {"j1"}),
        {{"id", 7}, {"host", "numeric-id"}},
        {{"id", "broken"}, {"host", "b"}},  // does not read as a profile
        {{"id", "nopw"},
         {"host", "p"},
         {"port", 22},
         {"username", "u"},
         {"auth", {{"type", "password"}, {"passwordId", "quick-none"}}}},
        stored_host("j1", "second-j1"),  // the first entry with an id decides
    });
    replace_stored_config({{"hosts", {{"hosts", hosts}}}});
  }
  void TearDown() override {
    reset_host_registry_for_tests();
    // The stored document is shared by the whole process, so it is set back to null for the tests
    // that follow.
    replace_stored_config(nullptr);
  }

  static std::string outcome(const std::vector<std::string>& chain) {
    auto hops = resolve_hop_chain(target_with(chain));
    if (!hops) return core::fmt_app_error(hops.error());
    std::string out;
    for (const auto& h : hops.value()) out += (out.empty() ? "" : ",") + h.host + ":" + std::to_string(h.port);
    return out;
  }
};

// Four hops pass and five do not. Length is checked first: five ids that are missing and repeated
// still give too_long. After that the chain is walked hop by hop and the first fault ends it, so
// {"j1", "missing", "j1"} gives missing_host although "j1" also repeats.
TEST_F(JumpChain, ChecksInChainOrder) {
  const struct {
    std::vector<std::string> chain;
    const char* outcome;
  } cases[] = {
      {{}, "10.0.0.9:2222"},
      {{"j1", "j2"}, "jump-1:22,jump-2:22,10.0.0.9:2222"},
      {{"j1", "j2", "j3", "j4"}, "jump-1:22,jump-2:22,jump-3:22,jump-4:22,10.0.0.9:2222"},
      {{"j1", "j2", "j3", "j4", "j5"}, "ssh.invalid_jump_chain: too_long"},
      {{"missing", "missing", "x", "y", "z"}, "ssh.invalid_jump_chain: too_long"},
      {{"j1", "target"}, "ssh.invalid_jump_chain: duplicate_in_chain"},
      {{"j1", "j1"}, "ssh.invalid_jump_chain: duplicate_in_chain"},
      {{"j1", "missing", "j1"}, "ssh.invalid_jump_chain: missing_host"},
      {{"7"}, "ssh.invalid_jump_chain: missing_host"},
      {{"broken"}, "ssh.invalid_jump_chain: missing_host"},
      {{"nested"}, "ssh.invalid_jump_chain: nested_chain"},
      {{"nopw", "missing"}, "ssh.password_missing_in_vault"},
      {{"j1", "nopw"}, "ssh.password_missing_in_vault"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.chain), c.outcome) << ::testing::PrintToString(c.chain);

  // The strings above show only host and port, so the authentication carried over for a hop and
  // for the target is checked here.
  auto hops = resolve_hop_chain(target_with({"j1"}));
  ASSERT_TRUE(hops);
  EXPECT_TRUE(std::holds_alternative<AgentAuth>(hops.value()[0].method));
  ASSERT_TRUE(std::holds_alternative<KeyAuth>(hops.value()[1].method));
  EXPECT_EQ(std::get<KeyAuth>(hops.value()[1].method).key_path, "/k");
}

TEST_F(JumpChain, ARegisteredHostIsTakenBeforeTheStoredList) {
  // Registering a host hands its entry to this starter; an empty one keeps any connection work
  // from running.
  set_host_task_starter([](const auto&) {});
  auto profile = read_host_profile(stored_host("j1", "registered-j1"));
  ASSERT_TRUE(profile);
  ASSERT_TRUE(ensure_host_entry(*profile));
  EXPECT_EQ(outcome({"j1"}), "registered-j1:22,10.0.0.9:2222");
}

TEST(PreConnectScript, RunsEndsOrIsKilled) {
  pallex::testing::TempDir dir;
  const auto marker = dir.path() / "marker";
  const auto late = dir.path() / "late";
  EXPECT_EQ(core::block_on(run_pre_connect_script(" \n\t ")), PreConnectOutcome::Skipped);

  // The profile's text is a shell script: quoting, redirection and ';' work.
  const std::string script = "\n  printf '%s' \"it ran\" > '" + marker.string() + "'; exit 3  \n";
  // The script ends with exit 3 and still counts as Finished, so the outcome does not tell a
  // failing status from success.
  EXPECT_EQ(core::block_on(run_pre_connect_script(script)), PreConnectOutcome::Finished);
  std::ifstream in(marker);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "it ran");

  // One that never ends is killed at its limit, with what it started.
  const auto saved = ssh_timing().pre_connect_script;
  // The limit is a setting shared by the process. It is shortened for this one run and put back
  // right after, before the checks, so that a failing check cannot leave it changed.
  ssh_timing().pre_connect_script = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  // The foreground sleep keeps the script alive far beyond 300 ms, while the background subshell
  // would create the file after 2 s if it outlived the script.
  const std::string forever = "(sleep 2; touch '" + late.string() + "') & sleep 600";
  EXPECT_EQ(core::block_on(run_pre_connect_script(forever)), PreConnectOutcome::TimedOut);
  ssh_timing().pre_connect_script = saved;
  // 20 s leaves room for a slow machine and is still far below the 600 s the script would take by
  // itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // Waits past the moment at which the background subshell would have created the file; checked
  // sooner, its absence would prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(std::filesystem::exists(late)) << "the script's own children die with it";
}

}  // namespace
}  // namespace pallex::ssh
