// The host registry and its entries: registering and reviving hosts, the
// changes each command makes to a host's wanted state with the signal it
// needs, the wait for the published state that answers a change, and the
// publishing of a host's connection state with its events.
#include "core/base64.hpp"
#include "ssh/auth/quick_secrets.hpp"
#include "ssh/host_keys/host_key_check.hpp"
#include "ssh/hosts/host_registry.hpp"
#include "ssh/hosts/publish_state.hpp"
#include "ssh/hosts/wanted_state.hpp"
#include "support/test_host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <set>

namespace pallex::ssh {
namespace {

using connections::ForwardInfo;
using connections::Snapshot;

// Leaves every other member at its default, so two profiles made here differ only in id and host
// unless a test changes more.
HostProfile profile(std::string id, std::string host = "127.0.0.1") {
  HostProfile p;
  p.id = std::move(id);
  p.host = std::move(host);
  p.port = 22;
  p.username = "u";
  return p;
}

// The registry and its task starter are shared by the whole process, so they are reset before and
// after each test. The starter installed here records ids and runs no tasks, which leaves waking,
// publishing and withdrawing entirely to the test body.
class HostRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_host_registry_for_tests();
    // Must be in place before a host is ensured, because registration fails without a starter. It
    // adds one id per call, so a second start of the same host would show as an extra element.
    set_host_task_starter([this](const std::shared_ptr<HostEntry>& e) { started_.push_back(e->id()); });
  }
  void TearDown() override { reset_host_registry_for_tests(); }

  std::shared_ptr<HostEntry> ensure(const HostProfile& p) {
    auto e = ensure_host_entry(p);
    EXPECT_TRUE(e) << core::fmt_app_error(e.error());
    return *e;
  }
  // Copies the wanted state under the entry's mutex. The copy does not follow later changes, so a
  // test can hold one from before a change and compare it with one from after. Do not call it with
  // that mutex already held.
  static WantedHostState wanted(HostEntry& e) {
    std::lock_guard lock(e.mutex);
    return e.wanted;
  }

  pallex::testing::TestHost host_;
  std::vector<std::string> started_;
};

TEST_F(HostRegistryTest, EntriesAreRegisteredOnceAndRevivedWhenUnlisted) {
  EXPECT_EQ(lookup_host_entry("nope").error(), core::AppError(core::AppErrorCode::SshHostConfigMissing));

  auto saved = ensure(profile("h1"));
  auto quick = ensure(profile("quick-1"));
  EXPECT_EQ(started_, (std::vector<std::string>{"h1", "quick-1"}));
  const auto w = wanted(*saved);
  // A new entry starts at generation 0 and request 1; the later counts in this test build on that
  // pair.
  EXPECT_EQ(WaitPoint(w.generation, w.request), WaitPoint(0, 1));
  EXPECT_TRUE(w.terminal_wanted && w.file_wanted);
  EXPECT_FALSE(w.unlisted || w.removed);
  const auto q = wanted(*quick);
  EXPECT_TRUE(q.terminal_wanted);
  // The two profiles differ only in their id, and that decides the demands: quick-1 starts with
  // the terminal alone, h1 with terminal and file.
  EXPECT_FALSE(q.file_wanted);
  // Kept in a local so that the reference into its snapshot stays valid while the checks below use
  // it.
  const auto published = saved->published();
  const auto& first = published->snapshot;
  EXPECT_EQ(first.host_id, "h1");
  EXPECT_EQ(first.terminal, connections::offline_session_state());
  EXPECT_EQ(first.file, (connections::SessionState{"", "offline", std::nullopt}));
  EXPECT_EQ(first.revision, 0u);
  // The stored JSON text must match the snapshot it is published with, from the first state on.
  EXPECT_EQ(saved->published()->json, connections::to_json_text(first));

  // A listed host keeps its entry and everything in it, whatever profile comes.
  EXPECT_EQ(ensure(profile("h1", "elsewhere")), saved);
  EXPECT_EQ(wanted(*saved).profile.host, "127.0.0.1");
  EXPECT_EQ(wanted(*saved).generation, 0u);

  // An unlisted host comes back with the new profile and both demands.
  ASSERT_TRUE(mark_host_unlisted(*saved));
  EXPECT_FALSE(mark_host_unlisted(*quick)) << "quick-connect hosts are never unlisted";
  EXPECT_EQ(ensure(profile("h1", "elsewhere")), saved);
  const auto revived = wanted(*saved);
  EXPECT_EQ(revived.profile.host, "elsewhere");
  // Unlisting moved the pair from 0, 1 to 1, 2, and the revival moved it once more to 2, 3.
  EXPECT_EQ(WaitPoint(revived.generation, revived.request), WaitPoint(2, 3));
  EXPECT_TRUE(revived.terminal_wanted && revived.file_wanted && !revived.unlisted);
  EXPECT_EQ(started_.size(), 2u) << "a revived entry keeps its tasks";
}

TEST_F(HostRegistryTest, NoEntryWithoutItsTasks) {
  // Takes away the starter that SetUp installed. Ensuring then fails with the same code as looking
  // up an unknown host, and the entry must be gone again, or a later lookup would find a host that
  // nothing serves.
  set_host_task_starter(nullptr);
  EXPECT_EQ(ensure_host_entry(profile("h1")).error(), core::AppError(core::AppErrorCode::SshHostConfigMissing));
  EXPECT_FALSE(lookup_host_entry("h1")) << "the failed entry must not stay registered";
}

// Each change of the wanted state with its signal: a new generation (which
// also raises request) or a request bump alone.
TEST_F(HostRegistryTest, WantedStateChangesAndTheirSignals) {
  const ForwardSpec fwd{ForwardKind::Local, "127.0.0.1", 8080, "db", 5432};
  const PaneSpec pane{"p1", "h", 80, 24, std::nullopt, "", {}, {}};
  // One row runs against a new entry: before prepares it, change is the call under test, and check
  // looks at the resulting state. The counts are what change alone adds, because the starting
  // counters are read after before has run.
  struct Case {
    const char* name;
    std::function<void(HostEntry&)> before;  // state to start from (demands, panes …)
    std::function<std::optional<WaitPoint>(HostEntry&)> change;
    std::uint64_t generations;  // added to the generation
    std::uint64_t requests;     // added to the request
    std::function<void(const WantedHostState&)> check;
  };
  // A new entry wants both terminal and file, so rows about an unwanted owner have to switch them
  // off first.
  auto off = [](HostEntry& e) { disconnect_host(e); };
  auto with_pane = [&](HostEntry& e) { set_wanted_panes(e, {{"p1", pane}}); };
  // Two replacement profiles: this one has another host, which is a connection setting, while the
  // renamed one differs in name only. The first raises both counters when it replaces the profile
  // offline; the second is stored without a signal.
  auto other = profile("h", "other");
  auto renamed = profile("h");
  renamed.name = "renamed";
  // A row with 1 and 2 raises the request once with the new generation and once more besides. For
  // a forward started while nothing is wanted, the pair goes from 0, 1 to 1, 2 by the disconnect,
  // then to 2, 4 by the forward.
  const Case cases[] = {
      {"panes added while the terminal is wanted", nullptr,
       [&](HostEntry& e) { return set_wanted_panes(e, {{"p1", pane}}); }, 0, 1,
       [](const WantedHostState& w) { EXPECT_EQ(w.panes.size(), 1u); }},
      {"a pane added while the terminal is not wanted", off,
       [&](HostEntry& e) { return set_wanted_panes(e, {{"p1", pane}}); }, 1, 2,
       [](const WantedHostState& w) { EXPECT_TRUE(w.terminal_wanted); }},
      {"panes only removed while the terminal is not wanted", [&](HostEntry& e) { with_pane(e), off(e); },
       [&](HostEntry& e) { return set_wanted_panes(e, {}); }, 0, 1,
       [](const WantedHostState& w) { EXPECT_FALSE(w.terminal_wanted); }},
      {"the same panes again", with_pane, [&](HostEntry& e) { return set_wanted_panes(e, {{"p1", pane}}); }, 0, 0,
       [](const WantedHostState& w) { EXPECT_EQ(w.panes.size(), 1u); }},
      {"file transport wanted", off, [](HostEntry& e) { return want_file_transport(e); }, 0, 1,
       [](const WantedHostState& w) { EXPECT_TRUE(w.file_wanted && !w.terminal_wanted); }},
      {"ensure an owner already wanted", nullptr,
       [&](HostEntry& e) { return ensure_owner_wanted(e, other, OwnerKind::File); }, 0, 1,
       [](const WantedHostState& w) { EXPECT_EQ(w.profile.host, "127.0.0.1"); }},
      {"ensure an owner not wanted", off,
       [&](HostEntry& e) { return ensure_owner_wanted(e, other, OwnerKind::File); }, 1, 2,
       [](const WantedHostState& w) {
         // The given profile is taken over because the owner was not wanted; in the row above,
         // where it already was, the old host stays. Only the owner asked for is switched on, so
         // the terminal remains off.
         EXPECT_EQ(w.profile.host, "other");
         EXPECT_TRUE(w.file_wanted && !w.terminal_wanted);
       }},
      {"reconnect", off, [&](HostEntry& e) { return reconnect_host(e, other); }, 1, 1,
       [](const WantedHostState& w) { EXPECT_TRUE(w.terminal_wanted && w.profile.host == "other"); }},
      {"forward started while the terminal is wanted", nullptr,
       [&](HostEntry& e) { return want_forward(e, fwd, "rule-1"); }, 0, 1,
       [&](const WantedHostState& w) {
         // Forwards and their rules are held in two maps under the same key, the serialized spec,
         // so a removal has to clear both. A forward started without a rule gets no entry in the
         // second map.
         EXPECT_EQ(w.forwards.at(serialize_forward_spec(fwd)), fwd);
         EXPECT_EQ(w.forward_rules.at(serialize_forward_spec(fwd)), "rule-1");
       }},
      {"forward started while nothing is wanted", off, [&](HostEntry& e) { return want_forward(e, fwd, {}); }, 1,
       2, [](const WantedHostState& w) { EXPECT_TRUE(w.terminal_wanted && w.forward_rules.empty()); }},
      {"pane removed", with_pane, [](HostEntry& e) { return remove_wanted_pane(e, "p1"); }, 0, 1,
       [](const WantedHostState& w) { EXPECT_TRUE(w.panes.empty()); }},
      {"unknown pane removed", with_pane, [](HostEntry& e) { return remove_wanted_pane(e, "p2"); }, 0, 0,
       [](const WantedHostState& w) { EXPECT_EQ(w.panes.size(), 1u); }},
      {"disconnect", [&](HostEntry& e) { with_pane(e), want_forward(e, fwd, "r"); },
       [](HostEntry& e) { return disconnect_host(e); }, 1, 1,
       [](const WantedHostState& w) {
         // Disconnecting drops both demands and the forwards with their rules, but keeps the
         // panes. That is why removing a quick host later needs its panes removed separately.
         EXPECT_FALSE(w.terminal_wanted || w.file_wanted);
         EXPECT_TRUE(w.forwards.empty() && w.forward_rules.empty());
         EXPECT_EQ(w.panes.size(), 1u) << "panes stay";
       }},
      {"unlisted", nullptr, [](HostEntry& e) { return mark_host_unlisted(e); }, 1, 1,
       [](const WantedHostState& w) { EXPECT_TRUE(w.unlisted && !w.terminal_wanted && !w.file_wanted); }},
      {"connection settings changed while offline", nullptr,
       [&](HostEntry& e) { return replace_host_profile(e, other); }, 1, 1,
       [](const WantedHostState& w) { EXPECT_EQ(w.profile.host, "other"); }},
      {"only the name changed while offline", nullptr, [&](HostEntry& e) { return replace_host_profile(e, renamed); },
       0, 0, [](const WantedHostState& w) { EXPECT_EQ(w.profile.name, "renamed"); }},
      {"stale rule forwards removed", [&](HostEntry& e) { want_forward(e, fwd, "gone"); },
       [](HostEntry& e) { return remove_rule_forwards(e, [](const std::string&, const std::string& r) { return r == "gone"; }); }, 0, 1,
       [](const WantedHostState& w) { EXPECT_TRUE(w.forwards.empty() && w.forward_rules.empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each row a new entry with counters 0 and 1, so that no row depends on the one before
    // it. The starter is set again before the entry is made.
    reset_host_registry_for_tests();
    set_host_task_starter([](const auto&) {});
    auto e = ensure(profile("h"));
    if (c.before) c.before(*e);
    const auto before = wanted(*e);
    // Subscribed after the preparation, so the value read below can be compared with the
    // generation the change left behind.
    auto demand = e->demand_watch.subscribe();
    // Drains a wake left over from registering or preparing the entry. Without this, a row that
    // expects no wake would find the old one.
    e->wake.try_take();
    const auto point = c.change(*e);
    const auto after = wanted(*e);
    EXPECT_EQ(after.generation, before.generation + c.generations);
    EXPECT_EQ(after.request, before.request + c.requests);
    // Some changes give no point to wait for. Where one is given it must hold the counters after
    // the change, or a waiter would accept a state that came before it.
    if (point) {
      EXPECT_EQ(*point, WaitPoint(after.generation, after.request));
    }
    // The watch carries the generation, not the request. In rows that add no generation it must
    // still show the unchanged number.
    EXPECT_EQ(demand.borrow_and_mark(), after.generation);
    // The request count decides the wake: a row that adds 0 requests must leave the supervisor
    // asleep, even when the profile was replaced.
    EXPECT_EQ(e->wake.try_take(), c.requests > 0) << "every change wakes the supervisor";
    c.check(after);
  }
}

TEST_F(HostRegistryTest, ForwardStopFindsTheForwardByItsRunningIds) {
  auto e = ensure(profile("h"));
  const ForwardSpec fwd{ForwardKind::Dynamic, "127.0.0.1", 1080, "", 0};
  want_forward(*e, fwd, "rule");
  // A wanted forward is stored under its spec, while the caller knows only a running id. The link
  // between them comes from published states, so nothing can be found before the first publish.
  EXPECT_FALSE(stop_wanted_forward(*e, "fwd-1")) << "no forward ran under that id yet";
  Snapshot s = e->published()->snapshot;
  // The target port is text here, and "0" has to lead to the same key as the number 0 in the spec,
  // or the running id would not be linked to the wanted forward.
  s.forwards.push_back(ForwardInfo{"fwd-1", "s1", fwd.kind, fwd.bind_host, fwd.bind_port, "", "0", 1080, true, std::nullopt});
  publish_connection_state(*e, wanted(*e).generation, s);
  auto point = stop_wanted_forward(*e, "fwd-1");
  ASSERT_TRUE(point);
  const auto w = wanted(*e);
  // Stopping clears the spec, its rule and the id history together.
  EXPECT_TRUE(w.forwards.empty() && w.forward_rules.empty() && w.forward_ids.empty());
}

TEST_F(HostRegistryTest, ChangingTheDemandWithdrawsOpenHostKeyPrompts) {
  auto e = ensure(profile("h"));
  const auto key = *decode_public_key_blob(
      *core::base64_decode("AAAAC3NzaC1lZDI1NTE5AAAAIKugT4fcSd1IuDwsv0U1am5Czsmfyxvhd8zIrRR3+kef"));
  // Two attempts whose prompts are shown, and a key with no prompt.
  std::vector<std::future<core::Result<void>>> checks;
  // Each request key is registered with the entry before its check starts, since the entry
  // withdraws prompts by the keys it holds.
  for (const char* request_key : {"managed-h-0-0-a", "managed-h-0-0-b"}) {
    e->add_prompt_key(request_key);
    HostKeyCheck check{"127.0.0.9", 22, host_.data_dir() / "known_hosts", request_key};
    checks.push_back(boost::asio::co_spawn(core::new_task_strand(), check_server_key(std::move(check), key),
                                           boost::asio::use_future));
    // Waits until the prompt is shown before going on, so that both are open when the demand
    // changes.
    ASSERT_TRUE(host_.wait_event_named("connections://host-key"));
  }
  e->add_prompt_key("managed-h-0-0-none");
  host_.clear_events();
  {
    // The call is handed the wanted state, which this mutex guards, so the lock is held around it.
    // The block releases it before the checks below.
    std::lock_guard lock(e->mutex);
    publish_host_entry_change(*e, e->wanted);
  }
  // All three keys are dropped, also the one for which no check was started.
  EXPECT_EQ(e->prompt_key_count(), 0u);
  for (auto& c : checks) {
    ASSERT_EQ(c.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(c.get()) << "a withdrawn prompt fails its check";
  }
  // Events arrive through the main loop, so it has to run before they are counted.
  host_.run_main_for(std::chrono::milliseconds(50));
  // Each shown prompt is closed once, though both the withdrawal and the ended
  // check clean it up; the key without a prompt sends nothing.
  std::multiset<std::string> closed;
  // A multiset keeps duplicates, so a prompt closed twice would fail the comparison; a plain set
  // would hide it.
  for (const auto& ev : host_.events_named("connections://host-key-closed")) closed.insert(ev.payload);
  EXPECT_EQ(closed, (std::multiset<std::string>{"managed-h-0-0-a", "managed-h-0-0-b"}));

  // The attempt withdrawn before it asked shows no prompt when it asks later.
  host_.clear_events();
  // Reuses the third key, withdrawn above before any check asked with it. The withdrawal must be
  // remembered by key, or this late check would open a prompt for a demand that has already
  // changed.
  HostKeyCheck late{"127.0.0.9", 22, host_.data_dir() / "known_hosts", std::string("managed-h-0-0-none")};
  auto refused = boost::asio::co_spawn(core::new_task_strand(), check_server_key(std::move(late), key),
                                       boost::asio::use_future);
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto result = refused.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(core::failure_text(result.error()), "ssh.host_key_confirmation_unavailable: the attempt was withdrawn");
  host_.run_main_for(std::chrono::milliseconds(50));
  // The refusal has to come without a prompt event, so the main loop runs first to let a wrongly
  // sent one arrive.
  EXPECT_TRUE(host_.events_named("connections://host-key").empty());
  close_host_key_prompt("managed-h-0-0-none");  // the attempt ends
}

TEST_F(HostRegistryTest, WaitingForTheStateThatAnswersAChange) {
  auto e = ensure(profile("h"));
  // Raises the request alone, giving the pair 0, 2. The wait then needs a published state of this
  // generation that is settled and has request 2 or higher.
  const auto point = bump_entry_counter(*e);
  // Runs on a strand of its own, so this thread can go on publishing while the wait is pending.
  auto waiter = boost::asio::co_spawn(core::new_task_strand(), wait_for_connection_state(e, point),
                                      boost::asio::use_future);
  // Starts from the published snapshot and sets the three members the wait depends on.
  auto state = [&](std::uint64_t request, bool settled) {
    Snapshot s = e->published()->snapshot;
    s.generation = point.generation;
    s.request = request;
    s.settled = settled;
    s.attempt += 1;  // every pass differs, so each one is published
    return s;
  };
  // Settled but with request 1, so it is too old to answer. The next one has request 2 but is not
  // settled, so the wait must still be pending after both.
  publish_connection_state(*e, point.generation, state(point.request - 1, true));
  publish_connection_state(*e, point.generation, state(point.request, false));
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Request 3 answers a wait for 2: a settled later pass covers the earlier change as well.
  publish_connection_state(*e, point.generation, state(point.request + 1, true));
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto got = waiter.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->request, point.request + 1);

  // A change of the generation while waiting supersedes the wait.
  bump_entry_counter(*e);
  // Two bumps are needed. The entry's request was 2 and the published one is 3, so a single bump
  // would give 3, which is already answered; the second gives 4.
  const auto second = bump_entry_counter(*e);  // beyond what is published
  ASSERT_GT(second.request, e->published()->snapshot.request);
  auto superseded = boost::asio::co_spawn(core::new_task_strand(), wait_for_connection_state(e, second),
                                          boost::asio::use_future);
  // Disconnecting raises the generation, so the awaited one can no longer be reached and the wait
  // ends with an error instead of hanging.
  disconnect_host(*e);
  ASSERT_EQ(superseded.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(superseded.get().error(), core::AppError(core::AppErrorCode::SshConnectionSuperseded));
}

// The publishing rules: what is stored, what is sent, and what a stale pass leaves.
TEST_F(HostRegistryTest, PublishingOnlyRealChanges) {
  auto e = ensure(profile("h"));
  const ForwardSpec fwd{ForwardKind::Remote, "0.0.0.0", 9000, "web", 80};
  want_forward(*e, fwd, std::nullopt);
  const auto gen = wanted(*e).generation;
  // Fills everything but the id and target port from the wanted spec, so a published forward leads
  // back to the same key.
  auto forward = [&](std::string id, std::string target_port = "80") {
    return ForwardInfo{std::move(id), "s1", fwd.kind, fwd.bind_host, fwd.bind_port, fwd.target_host,
                       std::move(target_port), 9000, true, std::nullopt};
  };
  Snapshot pass;
  pass.host_id = "h";
  pass.generation = gen;
  pass.terminal = connections::offline_session_state("s1");
  pass.file = connections::offline_session_state();
  pass.attempt = 1;
  pass.forwards = {forward("f1")};
  host_.clear_events();

  // The first publish differs from the initial state and moves the revision from 0 to 1. The
  // publisher counts revisions itself; the pass does not set one.
  publish_connection_state(*e, gen, pass);
  EXPECT_EQ(e->published()->snapshot.revision, 1u);
  publish_connection_state(*e, gen, pass);  // the same outcome again
  EXPECT_EQ(e->published()->snapshot.revision, 1u);
  pass.attempt = 2;  // only the attempt differs: still a change
  publish_connection_state(*e, gen, pass);
  EXPECT_EQ(e->published()->snapshot.revision, 2u);
  Snapshot stale = pass;
  stale.forwards = {forward("stale")};
  // A pass whose generation is not the wanted one is dropped whole: the revision stays, no event
  // is sent and its forward id is not recorded.
  publish_connection_state(*e, gen - 1, stale);
  EXPECT_EQ(e->published()->snapshot.revision, 2u) << "a superseded pass publishes nothing";

  host_.run_main_for(std::chrono::milliseconds(50));
  const auto changed = host_.events_named("connections://changed");
  // Four publishes gave two events: the repeated pass and the superseded one sent nothing.
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].payload["revision"], 1);
  EXPECT_EQ(changed[1].payload["attempt"], 2);
  EXPECT_EQ(changed[1].payload, connections::to_json(e->published()->snapshot));
  const auto fwd_events = host_.events_named("forward://changed");
  ASSERT_EQ(fwd_events.size(), 1u) << "only the first publish changed the forwards";
  // The event names the host and session but not the forwards, so a receiver has to read those
  // from the published state.
  EXPECT_EQ(fwd_events[0].payload, (core::Json{{"hostId", "h"}, {"sessionId", "s1"}}));
  const std::string key = serialize_forward_spec(fwd);
  EXPECT_EQ(wanted(*e).forward_ids.at(key), (std::vector<std::string>{"f1"})) << "the stale id stays out";

  // The history keeps the last three ids of a wanted forward; a known id is not added twice.
  for (const char* id : {"f2", "f1", "f3", "f4"}) {
    // The history starts as f1. Adding f2 gives f1, f2; f1 is known and changes nothing, not even
    // its place; f3 makes three; f4 pushes out the oldest, f1.
    pass.forwards = {forward(id)};
    publish_connection_state(*e, gen, pass);
  }
  EXPECT_EQ(wanted(*e).forward_ids.at(key), (std::vector<std::string>{"f2", "f3", "f4"}));

  // A target port that is not a number keys the forward with port 0; a forward
  // that is not wanted gets no history.
  const ForwardSpec odd{ForwardKind::Local, "127.0.0.1", 1, "t", 0};
  want_forward(*e, odd, std::nullopt);
  // Read again after the new forward, since a pass is accepted only for the generation now wanted.
  const auto gen2 = wanted(*e).generation;
  pass.generation = gen2;
  // The text "x1" is not a number, so it counts as port 0 and matches the odd spec. The second
  // forward binds port 2, which no wanted spec does.
  pass.forwards = {ForwardInfo{"o1", "s1", odd.kind, "127.0.0.1", 1, "t", "x1", 1, true, std::nullopt},
                   ForwardInfo{"u1", "s1", odd.kind, "127.0.0.1", 2, "t", "7", 2, true, std::nullopt}};
  publish_connection_state(*e, gen2, pass);
  const auto ids = wanted(*e).forward_ids;
  EXPECT_EQ(ids.at(serialize_forward_spec(odd)), (std::vector<std::string>{"o1"}));
  // The two keys are the odd forward and the first one, whose history stays although this pass no
  // longer lists it.
  EXPECT_EQ(ids.size(), 2u);

  // An unlisted host is published as removed whatever the pass says.
  mark_host_unlisted(*e);
  // Unlisting raised the generation. With the old number the pass would be dropped and this would
  // not test the removed flag.
  pass.generation = wanted(*e).generation;
  pass.removed = false;
  publish_connection_state(*e, pass.generation, pass);
  EXPECT_TRUE(e->published()->snapshot.removed);
}

TEST_F(HostRegistryTest, SessionLookups) {
  auto a = ensure(profile("a", "host-a"));
  auto b = ensure(profile("b", "host-b"));
  // Puts a host online with the given terminal session; an empty file id means that slot is
  // offline.
  auto publish = [&](HostEntry& e, std::string terminal, std::string file) {
    Snapshot s = e.published()->snapshot;
    s.terminal = {std::move(terminal), "online", std::nullopt};
    // Worked out before the file id is moved, because the string's content is unspecified
    // afterwards.
    const char* status = file.empty() ? "offline" : "online";
    s.file = {std::move(file), status, std::nullopt};
    publish_connection_state(e, wanted(e).generation, s);
  };
  publish(*a, "shared", "");
  publish(*b, "b-term", "shared");
  // The first host has an empty file id, so comparing ids without this rule would return it for an
  // empty search.
  EXPECT_FALSE(find_host_profile_by_session("")) << "empty slots never match";
  // The same id sits in the first host's terminal slot and the second host's file slot. Both slots
  // are searched, and the first host wins.
  EXPECT_EQ(find_host_profile_by_session("shared")->host, "host-a") << "first host in registry order";
  EXPECT_EQ(find_host_profile_by_session("b-term")->host, "host-b");
  EXPECT_FALSE(find_host_profile_by_session("none"));

  auto alive = [](std::string_view id) { return id == "shared"; };
  // Only the file slot counts here. The first host has the same live id in its terminal slot and
  // still gives nothing below.
  EXPECT_EQ(find_online_session("b", alive), "shared");
  EXPECT_FALSE(find_online_session("b", [](std::string_view) { return false; })) << "the session already ended";
  EXPECT_FALSE(find_online_session("a", alive)) << "file slot offline";
  EXPECT_FALSE(find_online_session("missing", alive));
  // With no test function given, the session registry decides whether the session is alive, and
  // these ids were never opened there.
  EXPECT_FALSE(find_online_session("b")) << "no such session in the session registry";
  EXPECT_EQ(clone_published_snapshot("b")->file.session_id, "shared");
  EXPECT_FALSE(clone_published_snapshot("missing"));

  // All three panes belong to s1. The first has a channel but has exited, the second is offline
  // without a channel, so the online third one supplies the answer.
  EXPECT_EQ(connections::find_live_pane_backend(
                {{"p1", "ch1", "s1", "exited", 0, std::nullopt}, {"p2", std::nullopt, "s1", "offline", {}, {}},
                 {"p3", "ch3", "s1", "online", {}, {}}},
                "s1"),
            "ch3");
}

TEST_F(HostRegistryTest, AnIdleQuickHostLeavesTheRegistryWithItsSecret) {
  auto p = profile("quick-9");
  p.auth = {{"type", "password"}, {"passwordId", "quick-9-pw"}};
  // Stored under the passwordId named in the profile's auth, which is how the removal can find the
  // secret that belongs to this host.
  quick_secret_store().put("quick-9-pw", "secret");
  auto e = ensure(p);
  set_wanted_panes(*e, {{"p", PaneSpec{"p", "quick-9", 80, 24, {}, "", {}, {}}}});
  // Clears both demands but leaves the pane, and gives the generation that the removal must still
  // find unchanged.
  const auto point = disconnect_host(*e);
  EXPECT_FALSE(remove_idle_quick_host(e, point.generation)) << "a pane is still wanted";
  remove_wanted_pane(*e, "p");
  // Removing the pane raised the request but not the generation, so the earlier point still fits,
  // and only the number one below it is refused.
  EXPECT_FALSE(remove_idle_quick_host(e, point.generation - 1)) << "the generation moved on";
  EXPECT_TRUE(remove_idle_quick_host(e, point.generation));
  // The entry is still held here after it has left the registry. Others holding it can tell by the
  // removed flag and the raised generation.
  EXPECT_TRUE(wanted(*e).removed);
  EXPECT_EQ(wanted(*e).generation, point.generation + 1);
  EXPECT_FALSE(lookup_host_entry("quick-9"));
  EXPECT_FALSE(quick_secret_store().get("quick-9-pw"));
  // Generation 0 is the new entry's own number, so a mismatch is not what keeps it.
  EXPECT_FALSE(remove_idle_quick_host(ensure(profile("saved")), 0)) << "saved hosts stay";
}

}  // namespace
}  // namespace pallex::ssh
