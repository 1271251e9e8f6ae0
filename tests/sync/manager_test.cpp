// The rule manager: saving (limits, running rules, pausing, the baseline
// kept or cleared, the journal write undone when it fails), deleting, the
// owner test, the scheduler's choice of due rules with their claims and its
// pass over the remote watch states, the remote watching switch, and all of
// it at once from several threads.

#include "rule_fixture.hpp"

#include "core/operations.hpp"
#include "ssh/hosts/publish_state.hpp"
#include "sync/rules/rule_validation.hpp"
#include "sync/rules/owner.hpp"
#include "sync/run/rule_scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace pallex::sync {
namespace {

using testing::JournalFolder;
using testing::baseline_of;
using testing::rule_named;

// Installs the hooks a test needs and puts the defaults back after it.
class Hooks {
 public:
  Hooks() {
    set_rule_session_finder([this](std::string_view host) -> std::optional<std::string> {
      std::lock_guard lock(mutex);
      auto it = sessions.find(std::string(host));
      if (it == sessions.end()) return std::nullopt;
      return it->second;
    });
    set_rule_transfer_canceller([this](const std::string& owner) -> core::Result<void> {
      std::lock_guard lock(mutex);
      cancelled.push_back(owner);
      return {};
    });
  }
  ~Hooks() {
    set_rule_session_finder([](std::string_view host) { return ssh::find_online_session(host); });
    set_rule_transfer_canceller(nullptr);
    set_rule_scope_claimer(nullptr);
  }
  // Claims as the scope registry judges them: refused while a held claim
  // overlaps locally, or remotely on the same session or host; a hold
  // releases its claim when its last copy is dropped.
  void claim_scopes() {
    set_rule_scope_claimer([this](const std::string& host, const std::string& session, const std::string& local,
                                  const std::string& remote) -> ScopeClaimHold {
      std::lock_guard lock(mutex);
      for (const auto& [id, held] : claims)
        if (sync_roots_overlap(held.local, local) ||
            (sync_roots_overlap(held.remote, remote) && (held.session == session || held.host == host)))
          return nullptr;
      const int id = ++next_claim;
      claims[id] = Claim{host, session, local, remote};
      return std::make_shared<Release>([this, id] {
        std::lock_guard lock(mutex);
        claims.erase(id);
      });
    });
  }

  struct Release {
    explicit Release(std::function<void()> f) : release(std::move(f)) {}
    ~Release() { release(); }
    std::function<void()> release;
  };
  struct Claim {
    std::string host, session, local, remote;
  };
  std::mutex mutex;
  std::map<std::string, std::string> sessions;
  std::map<int, Claim> claims;
  int next_claim = 0;
  std::vector<std::string> cancelled;
};

std::vector<std::string> ids(const std::vector<ClaimableRule>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.record.rule.id);
  return out;
}

std::string status_of(const SyncRuleManager& m, const std::string& id) {
  const auto list = m.list_snapshots();
  for (const auto& s : *list)
    if (s.rule.id == id) return std::string(rules::rule_status_text(s.status));
  return "none";
}

TEST(RuleSave, NewRulesUpToTheLimit) {
  JournalFolder folder;
  SyncRuleManager m;
  ASSERT_TRUE(folder.load(m));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(m.save_rule(rule_named("r" + std::to_string(100 + i))));
  const auto refused = m.save_rule(rule_named("one-more"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core::app_error_from_message("at most 100 sync rules are supported"));
  Rule edited = rule_named("r150");
  edited.name = "renamed";
  EXPECT_TRUE(m.save_rule(edited));
  ASSERT_TRUE(m.delete_rule("r100"));
  EXPECT_TRUE(m.save_rule(rule_named("one-more")));
  EXPECT_EQ(m.list_snapshots()->size(), 100u);
}

TEST(RuleSave, BaselineKeptOnlyWhileTheComparedPathsStayTheSame) {
  JournalFolder folder;
  SyncRuleManager m;
  ASSERT_TRUE(folder.load(m));
  const Rule base = rule_named("r");
  const struct {
    const char* what;
    std::function<void(Rule&)> change;
    bool kept;
  } cases[] = {
      {"name", [](Rule& r) { r.name = "other"; }, true},
      {"host name", [](Rule& r) { r.host_name = "other"; }, true},
      {"interval", [](Rule& r) { r.interval_seconds = 3600; }, true},
      {"mode, policy, deletes", [](Rule& r) { r.mode = "upload", r.conflict_policy = "local", r.propagate_deletes = true; }, true},
      {"enabled", [](Rule& r) { r.enabled = false; }, true},
      {"trailing and doubled separators", [](Rule& r) { r.local_path = "//data/./r/", r.remote_path = "/srv//r/"; }, true},
      {"host", [](Rule& r) { r.host_id = "other"; }, false},
      {"local root", [](Rule& r) { r.local_path = "/data/R"; }, false},
      {"'\\' is no separator", [](Rule& r) { r.local_path = "/data\\r"; }, false},
      {"remote root", [](Rule& r) { r.remote_path = "/srv/R"; }, false},
      {"pattern order", [](Rule& r) { std::swap(r.excludes[0], r.excludes[1]); }, false},
      {"one more pattern", [](Rule& r) { r.excludes.push_back("x"); }, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(m.save_rule(base));
    ASSERT_TRUE(m.commit_run_baseline("r", baseline_of(3)));
    Rule edited = base;
    c.change(edited);
    ASSERT_TRUE(m.save_rule(edited)) << c.what;
    EXPECT_EQ(m.find_record("r")->baseline->size(), c.kept ? 3u : 0u) << c.what;
    // The journal holds what the manager holds.
    SyncRuleManager reread;
    ASSERT_TRUE(folder.load(reread));
    EXPECT_EQ(reread.find_record("r")->baseline->size(), c.kept ? 3u : 0u) << c.what;
    EXPECT_EQ(reread.find_record("r")->rule, edited);
    ASSERT_TRUE(m.delete_rule("r"));
  }
  // A new rule, also one whose id was deleted, starts empty.
  ASSERT_TRUE(m.save_rule(base));
  EXPECT_TRUE(m.find_record("r")->baseline->empty());
}

TEST(RuleSave, AFailedJournalWriteChangesNothing) {
  JournalFolder folder;
  SyncRuleManager m;
  ASSERT_TRUE(folder.load(m));
  ASSERT_TRUE(m.save_rule(rule_named("a")));
  ASSERT_TRUE(m.commit_run_baseline("a", baseline_of(2)));
  const std::string before = testing::listed(m);
  // A folder in the journal's place: the rename over it fails.
  std::filesystem::remove(folder.journal());
  std::filesystem::create_directories(folder.journal() / "blocker");
  Rule edited = rule_named("a");
  edited.local_path = "/elsewhere";  // would clear the baseline
  edited.enabled = false;            // would pause it
  const auto failed = m.save_rule(edited);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().detail->find("failed to rename"), std::string::npos) << *failed.error().detail;
  EXPECT_FALSE(m.save_rule(rule_named("b")));
  EXPECT_FALSE(m.delete_rule("a"));
  EXPECT_EQ(testing::listed(m), before);
  EXPECT_EQ(m.find_record("a")->rule, rule_named("a"));
  EXPECT_EQ(m.find_record("a")->baseline->size(), 2u);
  EXPECT_TRUE(m.is_owner_active("sync-rule:a"));
  // No temporary file is left beside it.
  for (const auto& e : std::filesystem::directory_iterator(folder.dir()))
    EXPECT_EQ(e.path().filename(), "sync-rules.json") << e.path();
  std::filesystem::remove_all(folder.journal());
  ASSERT_TRUE(m.save_rule(edited));
  EXPECT_EQ(status_of(m, "a"), "paused");
}

// A run's new baseline has no caller to undo it: a failed write keeps it,
// shows the failure in every rule's status, and is written again later.
TEST(RuleSave, AFailedBaselineWriteIsShownAndRetried) {
  JournalFolder folder;
  SyncRuleManager m;
  ASSERT_TRUE(folder.load(m));
  ASSERT_TRUE(m.save_rule(rule_named("a")));
  ASSERT_TRUE(m.save_rule(rule_named("b")));
  std::filesystem::remove(folder.journal());
  std::filesystem::create_directories(folder.journal() / "blocker");
  EXPECT_FALSE(m.commit_run_baseline("a", baseline_of(5)));
  EXPECT_EQ(m.find_record("a")->baseline->size(), 5u);
  const auto listed_now = m.list_snapshots();
  for (const auto& s : *listed_now) {
    ASSERT_TRUE(s.error);
    EXPECT_TRUE(s.error->starts_with("sync journal: error.fallback: failed to rename")) << *s.error;
  }
  m.flush_pending_journal();  // still blocked
  EXPECT_TRUE(m.list_snapshots()->front().error);
  std::filesystem::remove_all(folder.journal());
  m.flush_pending_journal();
  EXPECT_FALSE(m.list_snapshots()->front().error);
  SyncRuleManager reread;
  ASSERT_TRUE(folder.load(reread));
  EXPECT_EQ(reread.find_record("a")->baseline->size(), 5u);
  // The same baseline again writes nothing.
  std::filesystem::remove(folder.journal());
  ASSERT_TRUE(m.commit_run_baseline("a", baseline_of(5)));
  EXPECT_FALSE(std::filesystem::exists(folder.journal()));
  // A save writes everything pending too.
  std::filesystem::create_directories(folder.journal() / "blocker");
  EXPECT_FALSE(m.commit_run_baseline("b", baseline_of(1)));
  std::filesystem::remove_all(folder.journal());
  ASSERT_TRUE(m.save_rule(rule_named("c")));
  EXPECT_FALSE(m.list_snapshots()->front().error);
  SyncRuleManager third;
  ASSERT_TRUE(folder.load(third));
  EXPECT_EQ(third.find_record("b")->baseline->size(), 1u);
}

TEST(RuleSave, RunningRulesCanOnlyBePausedOrResumed) {
  Hooks hooks;
  JournalFolder folder;
  SyncRuleManager m;
  ASSERT_TRUE(folder.load(m));
  ASSERT_TRUE(m.save_rule(rule_named("a")));
  ASSERT_EQ(ids(m.take_due_rules()), std::vector<std::string>{"a"});  // "a" now runs
  auto op = core::register_operation("sync-rule:a");
  ASSERT_TRUE(op);

  std::filesystem::remove(folder.journal());
  EXPECT_TRUE(m.save_rule(rule_named("a")));  // unchanged: nothing written
  EXPECT_FALSE(std::filesystem::exists(folder.journal()));
  Rule renamed = rule_named("a");
  renamed.name = "renamed";
  EXPECT_EQ(m.save_rule(renamed).error().detail, "pause the rule and wait for the current operation before editing");
  EXPECT_EQ(m.delete_rule("a").error().detail, "pause the rule and wait before deleting");

  Rule paused = rule_named("a");
  paused.enabled = false;
  ASSERT_TRUE(m.save_rule(paused));
  EXPECT_EQ(status_of(m, "a"), "pausing");
  EXPECT_FALSE(m.is_owner_active("sync-rule:a"));
  EXPECT_TRUE((*op)->cancelled());
  EXPECT_EQ(hooks.cancelled, std::vector<std::string>{"sync-rule:a"});

  ASSERT_TRUE(m.save_rule(rule_named("a")));
  EXPECT_EQ(status_of(m, "a"), "resuming");
  EXPECT_FALSE(m.is_owner_active("sync-rule:a"));  // until its run has ended
  EXPECT_EQ(hooks.cancelled.size(), 1u);           // enabling cancels nothing
  EXPECT_TRUE(m.take_due_rules().empty());         // still running
}

TEST(RuleSave, StatusOfIdleRules) {
  Hooks hooks;
  JournalFolder folder;
  SyncRuleManager m;
  ASSERT_TRUE(folder.load(m));
  Rule r = rule_named("a");
  r.enabled = false;
  ASSERT_TRUE(m.save_rule(r));
  core::JsonWriter rule_json;
  write_rule(rule_json, r);
  EXPECT_EQ(testing::listed(m), R"({"rule":)" + rule_json.text() +
                                    R"(,"status":"paused","lastRun":null,"results":[],"error":null,"remoteWatch":null})"
                                    "\n");
  EXPECT_EQ(hooks.cancelled, std::vector<std::string>{"sync-rule:a"});  // a pause cancels the rule's transfers
  r.enabled = true;
  ASSERT_TRUE(m.save_rule(r));
  EXPECT_EQ(status_of(m, "a"), "waiting");
  // Disabled rules may overlap anything; enabling one while the overlap remains is refused.
  Rule inner = rule_named("b");
  inner.local_path = "/data/a/inner";
  inner.enabled = false;
  ASSERT_TRUE(m.save_rule(inner));
  inner.enabled = true;
  EXPECT_EQ(m.save_rule(inner).error().detail,
            "enabled sync rules cannot use overlapping roots: localPath /data/a/inner is, holds or lies inside /data/a "
            "of the rule \"rule a\"");
  // An edit beyond the name, the host's name and the interval cancels the
  // rule's transfers too: they were planned for what the rule no longer is.
  hooks.cancelled.clear();
  Rule shown = r;
  shown.name = "renamed", shown.host_name = "other", shown.interval_seconds = 120;
  ASSERT_TRUE(m.save_rule(shown));
  EXPECT_TRUE(hooks.cancelled.empty());
  for (const auto& edit : std::vector<std::function<void(Rule&)>>{
           [](Rule& x) { x.remote_path = "/srv/moved"; }, [](Rule& x) { x.excludes.clear(); },
           [](Rule& x) { x.mode = "upload"; }, [](Rule& x) { x.conflict_policy = "local"; },
           [](Rule& x) { x.propagate_deletes = true; }}) {
    Rule changed = shown;
    edit(changed);
    ASSERT_TRUE(m.save_rule(changed));
    ASSERT_TRUE(m.save_rule(shown));
  }
  EXPECT_EQ(hooks.cancelled, std::vector<std::string>(10, "sync-rule:a"));
  // A canceller's failure is the answer, and the rule stays saved.
  set_rule_transfer_canceller([](const std::string&) -> core::Result<void> { return core::fail("queue broke"); });
  r.enabled = false;
  EXPECT_EQ(m.save_rule(r).error().detail, "queue broke");
  EXPECT_EQ(status_of(m, "a"), "paused");
}

TEST(OwnerTest, WhichTextsNameAnActiveRule) {
  JournalFolder folder;
  SyncRuleManager m;
  ASSERT_TRUE(folder.load(m));
  EXPECT_FALSE(m.is_owner_active("sync-rule:a"));  // no rules at all
  ASSERT_TRUE(m.save_rule(rule_named("a")));
  Rule off = rule_named("off");
  off.enabled = false;
  ASSERT_TRUE(m.save_rule(off));
  const struct {
    std::optional<std::string> owner;
    bool active;
  } cases[] = {
      {std::nullopt, true},       {"", true},           {"sync-rule", true},   {"SYNC-RULE:a", true},
      {"transfer-7", true},       {"sync-rule:", false}, {"sync-rule:a", true}, {"sync-rule: a", false},
      {"sync-rule:off", false},   {"sync-rule:gone", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.is_owner_active(c.owner), c.active) << c.owner.value_or("(none)");
  ASSERT_TRUE(m.delete_rule("a"));
  EXPECT_FALSE(m.is_owner_active("sync-rule:a"));
  EXPECT_TRUE(is_sync_owner_active(std::nullopt));  // the process-wide manager answers the same way
  EXPECT_FALSE(is_sync_owner_active("sync-rule:a"));
}

// A manager on a fresh journal whose clock the test moves, with claims judged as the scope registry does.
struct ClaimingManager {
  ClaimingManager() {
    hooks.claim_scopes();
    loaded = folder.load(m);
  }
  Hooks hooks;
  SyncRuleManager::Clock::time_point now = SyncRuleManager::Clock::now();
  JournalFolder folder;
  SyncRuleManager m{[this] { return now; }};
  bool loaded = false;
};

TEST(DueRules, EveryRuleThatMayRunNowWithItsClaim) {
  ClaimingManager fixture;
  auto& [hooks, now, folder, m, loaded] = fixture;
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(m.take_due_rules().empty());
  // "b" and "c" name the same remote root on two hosts, which validation
  // allows; both hosts are online on one session, so their claims conflict
  // and only the smaller id runs in a pass.
  Rule b = rule_named("b");
  b.host_id = "h1";
  Rule c = rule_named("c");
  c.host_id = "h2";
  c.remote_path = b.remote_path;
  Rule off = rule_named("d");
  off.enabled = false;
  for (const auto& r : {rule_named("a"), b, c, off, rule_named("e"), rule_named("f")}) ASSERT_TRUE(m.save_rule(r));
  hooks.sessions = {{"host", "s1"}, {"h1", "s1"}, {"h2", "s1"}};
  m.set_next_due("e", now + std::chrono::seconds(1));
  m.set_next_due("f", now);  // due exactly now counts
  auto first = m.take_due_rules();
  EXPECT_EQ(ids(first), (std::vector<std::string>{"a", "b", "f"}));
  for (const auto& item : first) {
    EXPECT_EQ(item.session_id, "s1");
    EXPECT_TRUE(item.scope_guard);
  }
  EXPECT_EQ(first[1].record.rule, b);
  EXPECT_EQ(hooks.claims.size(), 3u);
  // Running rules are not handed out again; "e" becomes due; "c" waits for "b"'s claim.
  now += std::chrono::seconds(1);
  EXPECT_EQ(ids(m.take_due_rules()), std::vector<std::string>{"e"});
  EXPECT_TRUE(m.take_due_rules().empty());
  first.clear();  // the runs drop their guards
  EXPECT_EQ(ids(m.take_due_rules()), std::vector<std::string>{"c"});
}

TEST(DueRules, NoSessionMeansNoClaimAndBusyRootsWait) {
  Hooks hooks;
  hooks.claim_scopes();
  JournalFolder folder;
  SyncRuleManager m;
  ASSERT_TRUE(folder.load(m));
  Rule a = rule_named("a");
  Rule b = rule_named("b");
  b.host_id = "other";
  b.local_path = "/data/a/inner";  // overlaps "a" locally: only one may be enabled ...
  b.enabled = false;
  ASSERT_TRUE(m.save_rule(a));
  ASSERT_TRUE(m.save_rule(b));
  // ... so a claim held elsewhere (a transfer, a compare) stands in for the conflict.
  auto busy = rule_scope_claimer()("h", "s0", "/data/a", "/x");
  ASSERT_TRUE(busy);
  hooks.sessions = {{"host", "s1"}};
  EXPECT_TRUE(m.take_due_rules().empty());  // "a" is online, its roots busy: passed over, still due
  busy.reset();
  auto items = m.take_due_rules();
  ASSERT_EQ(ids(items), std::vector<std::string>{"a"});
  // Without a session a rule runs unclaimed.
  hooks.sessions.clear();
  Rule c = rule_named("c");
  ASSERT_TRUE(m.save_rule(c));
  items = m.take_due_rules();
  ASSERT_EQ(ids(items), std::vector<std::string>{"c"});
  EXPECT_FALSE(items[0].session_id);
  EXPECT_FALSE(items[0].scope_guard);
  // With no claimer installed an online rule never runs unclaimed.
  set_rule_scope_claimer(nullptr);
  hooks.sessions = {{"host", "s1"}};
  ASSERT_TRUE(m.save_rule(rule_named("d")));
  EXPECT_TRUE(m.take_due_rules().empty());
}

// A remote watch state as a run leaves it: tied to `session`, with something cached.
RemoteWatchState watched_on(const std::string& session) {
  RemoteWatchState state;
  state.session_id = session;
  state.cache.entries.emplace("f", sftp::Identity{"file", 1, std::nullopt, std::nullopt});
  return state;
}

TEST(RemoteWatchSwitch, IsWrittenFirstThenEveryRuleStartsOver) {
  JournalFolder folder;
  SyncRuleManager m;
  ASSERT_TRUE(folder.load(m));
  for (const char* id : {"a", "b"}) ASSERT_TRUE(m.save_rule(rule_named(id)));
  m.put_remote_watch_state("a", watched_on("s1"));
  m.put_remote_watch_state("gone", watched_on("s1"));  // no such rule: not kept
  EXPECT_FALSE(m.take_remote_watch_state("gone"));
  const auto later = SyncRuleManager::Clock::now() + std::chrono::hours(1);
  m.set_next_due("a", later);
  m.set_next_due("b", later);

  // The current value changes nothing and writes nothing.
  const std::string before = folder.bytes();
  std::filesystem::remove(folder.journal());
  auto same = m.set_remote_watch_enabled(true);
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);
  EXPECT_FALSE(std::filesystem::exists(folder.journal()));
  EXPECT_TRUE(m.take_due_rules().empty());

  auto off = m.set_remote_watch_enabled(false);
  ASSERT_TRUE(off) << core::fmt_app_error(off.error());
  EXPECT_FALSE(*off);
  EXPECT_TRUE(m.remote_watch_disabled());
  const std::string kept = R"(,"remote_watch_disabled":false})";
  ASSERT_TRUE(before.ends_with(kept));
  EXPECT_EQ(folder.bytes(), before.substr(0, before.size() - kept.size()) + R"(,"remote_watch_disabled":true})");
  EXPECT_FALSE(m.take_remote_watch_state("a"));
  EXPECT_EQ(m.take_scan_request("a"), "watch_setting_changed");
  EXPECT_TRUE(m.has_scan_request("b"));
  EXPECT_FALSE(m.has_scan_request("a"));
  EXPECT_EQ(ids(m.take_due_rules()), (std::vector<std::string>{"a", "b"}));  // due at once, unclaimed offline
}

TEST(SchedulerPass, StatesFollowTheirHostsSessionsAndDueRulesStart) {
  ClaimingManager fixture;
  auto& [hooks, now, folder, m, loaded] = fixture;
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(m.save_rule(rule_named("a")));
  hooks.sessions = {{"host", "s1"}};
  m.put_remote_watch_state("a", watched_on("s1"));
  m.set_next_due("a", now + std::chrono::hours(1));

  std::vector<ClaimableRule> started;
  set_rule_run_starter([&](ClaimableRule rule) { started.push_back(std::move(rule)); });
  run_rule_scheduler_pass(m);  // the same session: nothing happens
  EXPECT_TRUE(started.empty());

  // The host came back on another session: the state follows it, and the
  // rule is due at once and starts with its claim on that session.
  hooks.sessions = {{"host", "s2"}};
  run_rule_scheduler_pass(m);
  ASSERT_EQ(ids(started), std::vector<std::string>{"a"});
  EXPECT_EQ(started[0].session_id, "s2");
  EXPECT_TRUE(started[0].scope_guard);
  auto state = m.take_remote_watch_state("a");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->session_id, "s2");
  EXPECT_EQ(state->pending_reason, "transport_changed");
  EXPECT_TRUE(state->cache.entries.empty());
  run_rule_scheduler_pass(m);
  EXPECT_EQ(started.size(), 1u) << "a running rule is not started twice";

  // Without a run installed, a claimed rule ends at once and is due again after its interval.
  set_rule_run_starter(nullptr);
  started.clear();
  m.end_idle_run("a");
  now += std::chrono::seconds(rule_named("a").interval_seconds) - std::chrono::seconds(1);
  run_rule_scheduler_pass(m);
  EXPECT_TRUE(hooks.claims.empty());
  now += std::chrono::seconds(1);
  set_rule_run_starter([&](ClaimableRule rule) { started.push_back(std::move(rule)); });
  run_rule_scheduler_pass(m);
  EXPECT_EQ(ids(started), std::vector<std::string>{"a"});
  set_rule_run_starter(nullptr);
}

// Commands, the scheduler's passes, owner tests and baseline writes from
// several threads at once; the journal then holds exactly what the manager does.
TEST(RuleManagerConcurrency, EverythingAtOnce) {
  Hooks hooks;
  JournalFolder folder;
  SyncRuleManager m;
  ASSERT_TRUE(folder.load(m));
  ASSERT_TRUE(m.save_rule(rule_named("big")));
  ASSERT_TRUE(m.commit_run_baseline("big", baseline_of(2000)));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Rule r = rule_named("t" + std::to_string(t) + "-" + std::to_string(i % 5));
        r.enabled = i % 2 == 0;
        (void)m.save_rule(r);
        if (i % 7 == 0) (void)m.delete_rule(r.id);
      }
    });
  threads.emplace_back([&] {
    while (!stop) {
      (void)m.list_snapshots();
      (void)m.is_owner_active("sync-rule:t0-1");
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      auto items = m.take_due_rules();
      (void)m.commit_run_baseline("big", baseline_of(2000 + i));
    }
  });
  for (std::size_t i = 0; i < threads.size(); ++i)
    if (i != 3) threads[i].join();
  stop = true;
  threads[3].join();
  SyncRuleManager reread;
  ASSERT_TRUE(folder.load(reread));
  const auto final_list = m.list_snapshots();
  for (const auto& s : *final_list) {
    const auto stored = reread.find_record(s.rule.id);
    ASSERT_TRUE(stored) << s.rule.id;
    EXPECT_EQ(stored->rule, s.rule);
    EXPECT_EQ(stored->baseline->size(), m.find_record(s.rule.id)->baseline->size());
  }
  EXPECT_EQ(reread.list_snapshots()->size(), m.list_snapshots()->size());
}

}  // namespace
}  // namespace pallex::sync
