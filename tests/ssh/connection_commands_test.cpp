// The page's connection commands as the page invokes them: what each changes
// in the host entries and what it waits for. A stand-in supervisor settles
// every change at once (or holds a host to keep its waiters waiting); the
// sshd tests run the real one.
#include "app/store.hpp"
#include "ssh/auth/quick_secrets.hpp"
#include "ssh/hosts/connection_requests.hpp"
#include "ssh/hosts/host_registry.hpp"
#include "ssh/hosts/page_connections.hpp"
#include "ssh/hosts/publish_state.hpp"
#include "ssh/hosts/wanted_state.hpp"
#include "support/test_host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

namespace pallex::ssh {
namespace {

using core::Json;
using connections::Snapshot;

// A readable profile on the loopback address. Agent authentication avoids any need for a stored
// secret, and the tests vary the name when they need a changed profile for the same id.
Json host_json(const std::string& id, const std::string& name = "n", std::uint16_t port = 22) {
  return Json{{"id", id}, {"name", name}, {"host", "127.0.0.1"}, {"port", port}, {"username", "u"},
              {"auth", {{"type", "agent"}}}};
}

Json pane_json(const std::string& id, const std::string& host_id) {
  return Json{{"id", id}, {"hostId", host_id}, {"cols", 80}, {"rows", 24}};
}

// Puts both lists where a settings write looks for them: hosts under hosts.hosts, and tunnel rules
// under the settings of the pallex-tunnels plugin.
Json config_with(Json hosts, Json tunnels = Json::array()) {
  return Json{{"hosts", {{"hosts", std::move(hosts)}}},
              {"settings", {{"pluginSettings", {{"pallex-tunnels", {{"tunnels", std::move(tunnels)}}}}}}}};
}

core::AppError err(core::AppErrorCode c) { return core::AppError(c); }

// Settles each change of a host at once: the slots of the wanted owners get a
// session ("s-<host>-<owner>") unless `slot_error` names an error for them, and
// every wanted pane is online on channel "ch-<pane>". Held hosts publish nothing.
class StandInSupervisor {
 public:
  // The count goes up before the loop is spawned, so stop() also waits for a loop that has not had
  // its first turn yet.
  void start(const std::shared_ptr<HostEntry>& entry) {
    ++running_;
    auto loop = run(entry);
    boost::asio::co_spawn(core::task_executor(), std::move(loop), boost::asio::detached);
  }
  // The flag is set before the wake-ups, so a loop that wakes finds it and ends; the other way
  // round it could go back to waiting for good. The loops use this object's members, hence the
  // wait for the count to reach zero, at most 500 times 10 ms, or 5 s.
  void stop(const std::vector<std::shared_ptr<HostEntry>>& entries) {
    stopping_ = true;
    for (const auto& e : entries) e->wake.notify();
    for (int i = 0; i < 500 && running_ > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Releasing a host has to wake it: changes made while it was held used up their wake-ups without
  // anything being published. mutex_ is given up before the wake, since the pass that follows
  // takes it.
  void hold(const std::string& host_id, bool held) {
    {
      std::lock_guard lock(mutex_);
      if (held) held_.insert(host_id);
      else held_.erase(host_id);
    }
    if (!held)
      if (auto e = lookup_host_entry(host_id)) (*e)->wake.notify();
  }
  // Takes effect from the next pass and wakes nobody, so a state that is already published keeps
  // its session.
  void fail_slots_with(std::optional<core::AppError> e) {
    std::lock_guard lock(mutex_);
    slot_error_ = std::move(e);
  }
  void fail_pane_with(std::string pane_id, core::AppError e) {
    std::lock_guard lock(mutex_);
    pane_errors_.insert_or_assign(std::move(pane_id), std::move(e));
  }

 private:
  // The entry is taken by value, so the coroutine keeps it alive even after the registry has
  // forgotten it. The first pass comes before the first wait, which settles a newly registered
  // host without any signal.
  core::Task<void> run(std::shared_ptr<HostEntry> entry) {
    for (;;) {
      if (!stopping_) settle(*entry);
      auto woken = entry->wake.wait();
      co_await std::move(woken);
      if (stopping_) break;
    }
    // The loop touches nothing of the supervisor after this, so stop() may return as soon as the
    // count is zero.
    --running_;
  }

  void settle(HostEntry& entry) {
    // Held for the whole pass, publishing included. Once hold(id, true) has returned, no pass is
    // still under way for that host, and a test can publish a state of its own without it being
    // overwritten.
    std::lock_guard lock(mutex_);
    if (held_.contains(entry.id())) return;
    // The empty profile only gives the variable a value to begin with, so that the copy can be
    // made inside the lock's short scope.
    WantedHostState w(HostProfile{});
    {
      std::lock_guard entry_lock(entry.mutex);
      w = entry.wanted;
    }
    if (w.removed) return;
    // Starts from the last published state, so whatever is not set below carries over.
    Snapshot s = entry.published()->snapshot;
    // These two counters tell a waiter which wish the state answers; await_settled() compares both
    // with the entry's current ones.
    s.generation = w.generation;
    s.request = w.request;
    s.settled = true;
    // An unwanted owner gets an empty slot without an error, even while slot_error_ is set. Only a
    // wanted one gets the error or, without one, a session id such as "s-a-terminal".
    auto slot = [&](bool wanted, const char* owner) {
      if (!wanted) return connections::offline_session_state();
      if (slot_error_) return connections::SessionState{"", "offline", slot_error_};
      return connections::offline_session_state("s-" + entry.id() + "-" + owner);
    };
    // An unlisted host gets no session, whatever its demand flags say.
    s.terminal = slot(w.terminal_wanted && !w.unlisted, "terminal");
    s.file = slot(w.file_wanted && !w.unlisted, "file");
    // The copied snapshot still holds the panes of the previous pass; without this they would pile
    // up and removed ones would remain.
    s.panes.clear();
    for (const auto& [id, spec] : w.panes) {
      // Reads the terminal slot's session id, so the terminal has to be settled before the panes.
      // A pane with a named error is replaced on the next line by one without channel or session.
      connections::PaneState p{id, "ch-" + id, s.terminal.session_id, "online", std::nullopt, std::nullopt};
      if (auto e = pane_errors_.find(id); e != pane_errors_.end()) p = {id, std::nullopt, std::nullopt, "offline",
                                                                        std::nullopt, e->second};
      s.panes.push_back(std::move(p));
    }
    // Published under the generation that was copied, not the entry's current one, so the state
    // never claims a change made since the copy.
    publish_connection_state(entry, w.generation, std::move(s));
  }

  // Guards the three containers of instructions below; the flag and the count are atomic because
  // the loops and the test thread use them without it. Where both locks are held, this one is
  // taken before the entry's own.
  std::mutex mutex_;
  std::set<std::string> held_;
  std::optional<core::AppError> slot_error_;
  std::map<std::string, core::AppError> pane_errors_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> running_{0};
};

class ConnectionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_host_registry_for_tests();
    // Set before any command runs, since registering a host calls it. The entries are recorded
    // here because a disconnect can drop one from the registry while its loop still waits to be
    // woken at the end.
    set_host_task_starter([this](const std::shared_ptr<HostEntry>& e) {
      started_.push_back(e);
      supervisor_.start(e);
    });
    app::mark_application_up();
  }
  void TearDown() override {
    // The loops end first, while the entries and this fixture still exist. The probe and the
    // report source are then cleared so that no later test calls the functions set here.
    supervisor_.stop(started_);
    set_file_demand_probe(nullptr);
    set_monitor_report_source(nullptr);
    reset_host_registry_for_tests();
  }

  // A missing host is recorded as a failure and comes back as null, so callers that dereference
  // the result rely on the host being registered.
  std::shared_ptr<HostEntry> entry(const std::string& id) {
    auto e = lookup_host_entry(id);
    EXPECT_TRUE(e) << id;
    return e ? *e : nullptr;
  }
  // Returns a copy taken under the entry's lock, so a test can look at it at leisure while the
  // supervisor runs.
  static WantedHostState wanted(HostEntry& e) {
    std::lock_guard lock(e.mutex);
    return e.wanted;
  }
  // Both numbers come from one copy, so they belong to the same moment.
  static WaitPoint counters(HostEntry& e) {
    const auto w = wanted(e);
    return {w.generation, w.request};
  }
  // Waits until the host's published state has settled the current wanted state.
  void await_settled(const std::string& id) {
    auto e = entry(id);
    for (int i = 0; i < 500; ++i) {
      // Read anew on each turn, because a change made during the wait moves the target. A state
      // counts only when generation and request both match and it is marked settled.
      const auto c = counters(*e);
      const auto published = e->published();  // held: the publisher may replace it meanwhile
      const auto& s = published->snapshot;
      if (s.generation == c.generation && s.request == c.request && s.settled) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "host " << id << " never settled";
  }
  // Sends the whole document as text through the store_write command, so a test gets the resync
  // that follows a settings write and not just the stored value.
  void write_settings(const Json& doc) { host_.ok("store_write", {{"json", doc.dump()}}); }

  // A wait that another change ends, run on a thread of its own.
  template <class T>
  static std::future<T> run_later(core::Task<T> task) {
    // launch::async forces a separate thread; a deferred task would not start until get() and
    // nothing would be waiting in the meantime. The lambda is mutable because the task is moved
    // out of its capture.
    return std::async(std::launch::async, [task = std::move(task)]() mutable { return core::block_on(std::move(task)); });
  }

  testing::TestHost host_;
  StandInSupervisor supervisor_;
  std::vector<std::shared_ptr<HostEntry>> started_;
};

TEST_F(ConnectionCommandsTest, InitializeRegistersTheListedHostsAndRepliesWithEverything) {
  // Without a host list, or with something else there: no entry, all four keys.
  for (const Json& config : {Json::object(), Json{{"hosts", {{"hosts", "nope"}}}}, Json{{"hosts", Json::array({1})}},
                             Json("text")}) {
    // Each odd document still gets a normal reply with the same four keys, so the page need not
    // handle a failure here.
    const Json reply = host_.ok("connections_initialize", {{"config", config}});
    EXPECT_EQ(reply, (Json{{"connections", Json::array()}, {"hostKeys", Json::array()}, {"monitor", Json::array()},
                           {"workspace", nullptr}}));
  }

  // A broken host is skipped; a host with file work waiting asks for its file
  // transport even when it already does (one request more).
  set_file_demand_probe([](std::string_view id) { return id == "c"; });
  set_monitor_report_source([] { return Json::array({Json{{"hostId", "a"}}}); });
  const Json hosts = Json::array({host_json("a"), Json{{"id", "b"}, {"port", "x"}}, host_json("c")});
  const Json reply = host_.ok("connections_initialize", {{"config", config_with(hosts)}});
  EXPECT_FALSE(lookup_host_entry("b"));
  // Host "a" shows the count a plain registration leaves, which is what makes the second request
  // on "c" visible as the extra one.
  EXPECT_EQ(counters(*entry("a")).request, 1u);
  EXPECT_EQ(counters(*entry("c")).request, 2u);
  EXPECT_TRUE(wanted(*entry("c")).file_wanted);
  ASSERT_EQ(reply["connections"].size(), 2u);
  EXPECT_EQ(reply["connections"][0]["hostId"], "a");
  EXPECT_EQ(reply["connections"][1]["hostId"], "c");
  EXPECT_EQ(reply["monitor"], Json::array({Json{{"hostId", "a"}}}));
  // The given document has also become the stored configuration, read back here by its JSON
  // pointer.
  EXPECT_EQ(stored_config_at("/hosts/hosts/0/id"), "a");

  // The workspace document given with the panes comes back to a reloaded page.
  host_.ok("connection_panes", {{"panes", Json::array()}, {"hosts", Json::array()}, {"workspace", {{"tabs", 2}}}});
  // A second initialize stands for the reload: the hosts are registered already, and the workspace
  // comes from memory, not from the argument.
  EXPECT_EQ(host_.ok("connections_initialize", {{"config", config_with(hosts)}})["workspace"], (Json{{"tabs", 2}}));
}

TEST_F(ConnectionCommandsTest, PanesAreCheckedBeforeAnythingChanges) {
  host_.ok("connections_initialize", {{"config", config_with(Json::array({host_json("a")}))}});
  await_settled("a");
  // A pane names host "x", which has neither an entry nor a profile: nothing
  // changes, not the workspace, not host "b" whose profile was given.
  const auto reply = host_.invoke("connection_panes",
                                  {{"panes", Json::array({pane_json("p1", "b"), pane_json("p2", "x")})},
                                   {"hosts", Json::array({host_json("b")})},
                                   {"workspace", "new"}});
  ASSERT_EQ(reply.kind, core::Reply::Kind::Error);
  EXPECT_EQ(reply.value, core::app_error_to_value(err(core::AppErrorCode::SshHostConfigMissing)));
  EXPECT_FALSE(lookup_host_entry("b"));
  EXPECT_EQ(workspace_document(), Json(nullptr));
  EXPECT_TRUE(wanted(*entry("a")).panes.empty());

  // A malformed pane is the argument reader's failure.
  const auto bad = host_.invoke("connection_panes", {{"panes", Json::array({Json{{"id", 1}}})}, {"hosts", Json::array()}});
  // ArgError is a different kind of reply from the Error above, which carries an application error
  // from the command itself.
  EXPECT_EQ(bad.kind, core::Reply::Kind::ArgError);
}

TEST_F(ConnectionCommandsTest, PanesReplaceEveryHostsSetAndSignalOnlyChanges) {
  host_.ok("connections_initialize", {{"config", config_with(Json::array({host_json("a")}))}});
  const Json two = Json::array({pane_json("p1", "a"), pane_json("p2", "b")});
  // Only "b" needs its profile in the call; "a" has been registered by the initialize.
  host_.ok("connection_panes", {{"panes", two}, {"hosts", Json::array({host_json("b")})}});
  EXPECT_EQ(wanted(*entry("a")).panes.size(), 1u);
  EXPECT_EQ(wanted(*entry("b")).panes.size(), 1u) << "a host given with its profile is registered";
  await_settled("a");
  await_settled("b");

  struct Step {
    const char* name;
    Json panes;
    WaitPoint a_added;  // generation and request added on host a
  };
  host_.ok("connection_disconnect", {{"hostId", "a"}});  // terminal demand off, pane p1 stays
  // Each step starts from what the one before it left, so their order is part of the test. In the
  // third, p1 returns to host "a", whose terminal demand the disconnect had switched off: that
  // costs a new generation and two requests, where taking a pane away costs one request and no
  // generation.
  const Step steps[] = {
      {"the same list again", two, {0, 0}},
      {"a pane removed", Json::array({pane_json("p2", "b")}), {0, 1}},
      {"a pane added while the terminal is not wanted", two, {1, 2}},
      {"an empty list", Json::array(), {0, 1}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Differences are compared, not totals, so the commands before the loop do not enter into the
    // numbers.
    const auto before = counters(*entry("a"));
    host_.ok("connection_panes", {{"panes", step.panes}, {"hosts", Json::array()}});
    const auto after = counters(*entry("a"));
    EXPECT_EQ(after.generation - before.generation, step.a_added.generation);
    EXPECT_EQ(after.request - before.request, step.a_added.request);
  }
  EXPECT_TRUE(wanted(*entry("b")).panes.empty()) << "a host no pane names loses its panes";
}

TEST_F(ConnectionCommandsTest, ResourcesShowWhatAHostUses) {
  host_.ok("connections_initialize", {{"config", config_with(Json::array({host_json("a")}))}});
  host_.ok("connection_panes", {{"panes", Json::array({pane_json("p1", "a"), pane_json("p2", "a")})},
                                {"hosts", Json::array()}});
  await_settled("a");
  supervisor_.hold("a", true);  // no later pass overwrites what follows
  // p2's channel ended while it is still wanted.
  auto e = entry("a");
  // Changes only the second pane of the published state, which is p2; the wanted state is
  // untouched and still asks for both.
  Snapshot s = e->published()->snapshot;
  s.panes[1].status = "exited";
  s.panes[1].exit_code = 0;
  publish_connection_state(*e, counters(*e).generation, s);

  const Json r = host_.ok("connection_resources", {{"hostId", "a"}});
  // Only p1 is listed: a pane whose channel has exited no longer counts as in use, although it is
  // still wanted.
  EXPECT_EQ(r, (Json{{"activeTunnels", Json::array()},
                     {"fileSessionId", "s-a-file"},
                     {"fileTransportActive", true},
                     {"hasActive", true},
                     {"paneIds", Json::array({"p1"})},
                     {"terminalPool", Json::array()},
                     {"terminalSessionId", "s-a-terminal"},
                     {"terminalTransportActive", true}}));
  EXPECT_EQ(host_.invoke("connection_resources", {{"hostId", "zz"}}).value,
            core::app_error_to_value(err(core::AppErrorCode::SshHostConfigMissing)));
}

TEST_F(ConnectionCommandsTest, QuickSecretsOnlyForQuickConnectIds) {
  // The id lacks the "quick-" prefix, and the refusal has to leave the store empty for it, not
  // just reply with an error.
  EXPECT_EQ(host_.invoke("connection_quick_secret", {{"id", "db-password"}, {"secret", "x"}}).kind,
            core::Reply::Kind::Error);
  EXPECT_FALSE(quick_secret_store().get("db-password")) << "a saved host's secret id is never shadowed";
  host_.ok("connection_quick_secret", {{"id", "quick-1"}, {"secret", "one"}});
  host_.ok("connection_quick_secret", {{"id", "quick-1"}, {"secret", "two"}});
  // The second call for the same id replaced the first secret.
  EXPECT_EQ(quick_secret_store().get("quick-1"), "two");
  // Removed by hand so that no secret stays in the store for later tests.
  quick_secret_store().remove("quick-1");

  host_.ok("forward_emit_change", {{"sessionId", "s1"}, {"hostId", "a"}});
  auto ev = host_.wait_event_named("forward://changed");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->payload, (Json{{"hostId", "a"}, {"sessionId", "s1"}}));
}

TEST_F(ConnectionCommandsTest, EnsureAndSessionAnswerWithTheOwnersSession) {
  const Json a = host_json("a");
  EXPECT_EQ(host_.ok("connection_ensure", {{"host", a}, {"owner", "terminal"}}), "s-a-terminal");
  const auto first = counters(*entry("a"));
  // Already wanted: the given profile is not applied and nothing is announced.
  EXPECT_EQ(host_.ok("connection_ensure", {{"host", host_json("a", "renamed")}, {"owner", "terminal"}}), "s-a-terminal");
  // The generation stays, but the request goes up by one even though nothing new is wanted, which
  // gives this caller a settled state of its own to wait for.
  EXPECT_EQ(counters(*entry("a")), WaitPoint(first.generation, first.request + 1));
  EXPECT_EQ(wanted(*entry("a")).profile.name, "n");
  // Only the terminal was ever ensured for "a", yet its file owner has a session too. That is
  // where a saved host differs from the quick-connect one below.
  EXPECT_EQ(host_.ok("connection_session", {{"hostId", "a"}, {"owner", "file"}}), "s-a-file");

  // A quick-connect host's file owner is not wanted: fails at once.
  host_.ok("connection_ensure", {{"host", host_json("quick-1")}, {"owner", "terminal"}});
  EXPECT_EQ(host_.invoke("connection_session", {{"hostId", "quick-1"}, {"owner", "file"}}).value,
            core::app_error_to_value(err(core::AppErrorCode::SshConnectFailedOrTimeout)));

  // The slot's error is the reply; with none, "connect failed or timed out".
  supervisor_.fail_slots_with(core::AppError(core::AppErrorCode::SshPasswordMissingInVault, "denied"));
  // Uses a host that is not registered yet, so that its first pass already sees the error; "a" was
  // settled with a session before it was set.
  EXPECT_EQ(host_.invoke("connection_ensure", {{"host", host_json("e")}, {"owner", "terminal"}}).value,
            core::app_error_to_value(core::AppError(core::AppErrorCode::SshPasswordMissingInVault, "denied")));
  // An unknown owner fails while the arguments are read, so the error set above does not come into
  // it.
  EXPECT_EQ(host_.invoke("connection_ensure", {{"host", a}, {"owner", "sideways"}}).kind, core::Reply::Kind::ArgError);
}

TEST_F(ConnectionCommandsTest, ALaterChangeSupersedesAWait) {
  host_.ok("connection_ensure", {{"host", host_json("a")}, {"owner", "terminal"}});
  // Switches the terminal demand off, so that the ensure below is a real change and the loop that
  // polls terminal_wanted can tell when it has been recorded.
  host_.ok("connection_disconnect", {{"hostId", "a"}});
  // Held from here on, or the ensure would be settled at once and there would be no wait left to
  // supersede.
  supervisor_.hold("a", true);
  const auto a = *read_host_profile(host_json("a"));
  auto waiting = run_later(ensure_connection(a, OwnerKind::Terminal));
  // Once the first wish is recorded, a reconnect announces a new generation.
  for (int i = 0; i < 500 && !wanted(*entry("a")).terminal_wanted; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto reconnect = run_later(reconnect_connection("a", *read_host_profile(host_json("a", "new"))));
  // The host is still held, so no newly settled state can have ended this wait; only the
  // reconnect's new generation can.
  const auto superseded = waiting.get();
  ASSERT_FALSE(superseded);
  EXPECT_EQ(superseded.error(), err(core::AppErrorCode::SshConnectionSuperseded));
  // The release wakes the host, whose next pass settles the new generation and lets the reconnect
  // return.
  supervisor_.hold("a", false);
  const auto result = reconnect.get();
  ASSERT_TRUE(result) << core::fmt_app_error(result.error());
  EXPECT_TRUE(result->failures.empty());

  // A reconnect whose host id is not the profile's registers and changes nothing.
  const auto mismatch = host_.invoke("connection_reconnect", {{"hostId", "a"}, {"host", host_json("other")}});
  EXPECT_EQ(mismatch.value, core::app_error_to_value(err(core::AppErrorCode::SshHostConfigMissing)));
  EXPECT_FALSE(lookup_host_entry("other"));
}

TEST_F(ConnectionCommandsTest, PanesAndTheirChannels) {
  // Set before the panes are asked for, so that the first pass already refuses this one.
  supervisor_.fail_pane_with("bad", core::AppError(core::AppErrorCode::SshChannelCapacity));
  host_.ok("connection_panes", {{"panes", Json::array({pane_json("p1", "a"), pane_json("bad", "a")})},
                                {"hosts", Json::array({host_json("a")})}});
  // A pane that nobody wants is answered as superseded at once, with no wait for it to appear.
  EXPECT_EQ(host_.invoke("connection_pane", {{"paneId", "never"}, {"hostId", "a"}}).value,
            core::app_error_to_value(err(core::AppErrorCode::SshConnectionSuperseded)));
  const Json s = host_.ok("connection_pane", {{"paneId", "p1"}, {"hostId", "a"}});
  // p1 was given first but sits at index 1: the panes are in the order of their ids, and "bad"
  // comes before "p1".
  EXPECT_EQ(s["panes"][1]["backendId"], "ch-p1");
  EXPECT_EQ(host_.invoke("connection_pane", {{"paneId", "bad"}, {"hostId", "a"}}).value,
            core::app_error_to_value(err(core::AppErrorCode::SshChannelCapacity)));

  const auto before = counters(*entry("a"));
  EXPECT_EQ(host_.ok("connection_close_channel", {{"channelId", "ch-unknown"}}), Json(nullptr));
  EXPECT_EQ(counters(*entry("a")), before) << "an unknown channel changes nothing";
  // Names the channel, not the pane: "ch-p1" is traced back to p1, which then stops being wanted,
  // as the empty set below confirms.
  EXPECT_EQ(host_.ok("connection_close_channel", {{"channelId", "ch-p1"}}), Json(nullptr));
  // A pane that never got a channel can still be closed, by its own id.
  EXPECT_EQ(host_.ok("connection_close_pane", {{"paneId", "bad"}}), Json(nullptr));
  EXPECT_TRUE(wanted(*entry("a")).panes.empty());
  EXPECT_EQ(host_.ok("connection_close_pane", {{"paneId", "bad"}}), Json(nullptr)) << "gone already: done at once";
}

TEST_F(ConnectionCommandsTest, DisconnectForgetsAnIdleQuickConnectHost) {
  // The password id equals the host id, so forgetting the host and forgetting its secret can be
  // checked under one name.
  const Json quick = Json{{"id", "quick-7"}, {"name", "q"}, {"host", "127.0.0.1"}, {"port", 22},
                          {"username", "u"}, {"auth", {{"type", "password"}, {"passwordId", "quick-7"}}}};
  host_.ok("connection_quick_secret", {{"id", "quick-7"}, {"secret", "pw"}});
  host_.ok("connection_panes", {{"panes", Json::array({pane_json("p", "quick-7")})}, {"hosts", Json::array({quick})}});
  host_.ok("connection_disconnect", {{"hostId", "quick-7"}});
  EXPECT_TRUE(lookup_host_entry("quick-7")) << "panes still wanted: the entry stays";
  EXPECT_EQ(quick_secret_store().get("quick-7"), "pw");

  // Emptying the pane list alone does not forget the host; it takes the disconnect that follows,
  // which now finds no pane wanted.
  host_.ok("connection_panes", {{"panes", Json::array()}, {"hosts", Json::array()}});
  host_.ok("connection_disconnect", {{"hostId", "quick-7"}});
  EXPECT_FALSE(lookup_host_entry("quick-7"));
  EXPECT_FALSE(quick_secret_store().get("quick-7"));
  // After that the host is as unknown as one never given, so its sessions can no longer be asked
  // for.
  EXPECT_EQ(host_.invoke("connection_session", {{"hostId", "quick-7"}, {"owner", "terminal"}}).value,
            core::app_error_to_value(err(core::AppErrorCode::SshHostConfigMissing)));

  // A saved host stays registered, idle.
  host_.ok("connection_ensure", {{"host", host_json("a")}, {"owner", "terminal"}});
  host_.ok("connection_disconnect", {{"hostId", "a"}});
  const auto w = wanted(*entry("a"));
  EXPECT_FALSE(w.terminal_wanted || w.file_wanted);
}

TEST_F(ConnectionCommandsTest, ASettingsWriteResyncsHostsAndTunnelRules) {
  // Before the page initialised the connections nothing is resynced.
  host_.ok("connection_ensure", {{"host", host_json("a")}, {"owner", "terminal"}});
  // An empty list would mark "a" as unlisted if the resync ran; the flag staying false shows that
  // it did not.
  write_settings(config_with(Json::array()));
  EXPECT_FALSE(wanted(*entry("a")).unlisted);

  const Json both = Json::array({host_json("a"), host_json("b")});
  host_.ok("connections_initialize", {{"config", config_with(both)}});
  // Ensured after the initialize and never part of the list, so each write below would drop it if
  // quick-connect hosts were compared with the list as well.
  host_.ok("connection_ensure", {{"host", host_json("quick-1")}, {"owner", "terminal"}});
  // b leaves the list (twice: a new generation each time); quick-1 stays as it is.
  for (int round = 0; round < 2; ++round) {
    // Taken inside the loop, so the second round shows that a write raises the generation again
    // even though "b" is unlisted already.
    const auto before = counters(*entry("b"));
    write_settings(config_with(Json::array({host_json("a")})));
    const auto w = wanted(*entry("b"));
    EXPECT_TRUE(w.unlisted && !w.terminal_wanted && !w.file_wanted);
    EXPECT_EQ(w.generation, before.generation + 1);
    EXPECT_FALSE(wanted(*entry("quick-1")).unlisted);
  }
  // b comes back with its new profile and both demands.
  write_settings(config_with(Json::array({host_json("a"), host_json("b", "back")})));
  auto w = wanted(*entry("b"));
  EXPECT_TRUE(!w.unlisted && w.terminal_wanted && w.file_wanted);
  EXPECT_EQ(w.profile.name, "back");

  // A changed profile: a new generation only while the terminal slot is online.
  await_settled("a");
  auto before = counters(*entry("a"));
  write_settings(config_with(Json::array({host_json("a", "online-rename"), host_json("b", "back")})));
  EXPECT_EQ(counters(*entry("a")).generation, before.generation + 1);
  // From here no pass replaces the "connecting" state that is published by hand below.
  supervisor_.hold("a", true);
  host_.ok("connection_disconnect", {{"hostId", "b"}});  // any write while a is held
  {
    auto e = entry("a");
    Snapshot s = e->published()->snapshot;
    // Only the terminal slot changes, so the next write differs from the previous one in just what
    // the rule looks at: whether that slot is online.
    s.terminal = connections::SessionState{"", "connecting", std::nullopt};
    publish_connection_state(*e, counters(*e).generation, s);
  }
  before = counters(*entry("a"));
  write_settings(config_with(Json::array({host_json("a", "connecting-rename"), host_json("b", "back")})));
  // Neither counter moves, yet the next line finds the new name: the profile is replaced without
  // anyone being signalled.
  EXPECT_EQ(counters(*entry("a")), before);
  EXPECT_EQ(wanted(*entry("a")).profile.name, "connecting-rename");
  supervisor_.hold("a", false);

  // Tunnel rules: a forward bound to rule R stays while some tunnel R reads as
  // the same forward (also after one that does not read), and goes when R changes.
  const Json fwd{{"kind", "local"}, {"bindHost", "127.0.0.1"}, {"bindPort", 8080}, {"targetHost", "db"}, {"targetPort", 5432}};
  // Put directly into the entry and bound to the rule id "R", so that the writes below have a
  // forward to keep or to drop.
  want_forward(*entry("a"), *read_forward_spec(fwd), std::string("R"));
  Json same = fwd;
  same["id"] = "R";
  same["label"] = "extra members are not read";
  const Json broken{{"id", "R"}, {"kind", "sideways"}};
  const Json hosts = Json::array({host_json("a", "connecting-rename"), host_json("b", "back")});
  // Both tunnels have the id "R", and the one that does not read comes first; a search that gave
  // up there would drop the forward.
  write_settings(config_with(hosts, Json::array({broken, same})));
  EXPECT_EQ(wanted(*entry("a")).forwards.size(), 1u);
  Json moved = same;
  // 8081 in place of 8080 is enough: the tunnel "R" no longer reads as the forward that was bound
  // to it.
  moved["bindPort"] = 8081;
  before = counters(*entry("a"));
  write_settings(config_with(hosts, Json::array({moved})));
  w = wanted(*entry("a"));
  // The forward, its rule and its id are kept in three places and have to go together; a leftover
  // in one would refer to a forward that no longer exists.
  EXPECT_TRUE(w.forwards.empty() && w.forward_rules.empty() && w.forward_ids.empty());
  // Dropping a forward is one request under the same generation, so the host's connections are not
  // announced as new.
  EXPECT_EQ(counters(*entry("a")), WaitPoint(before.generation, before.request + 1));

  // A document of another shape lists no host.
  write_settings(Json::array({1}));
  EXPECT_TRUE(wanted(*entry("a")).unlisted && wanted(*entry("b")).unlisted);
  // An unreadable list unlists the saved hosts but, like the writes above, leaves the
  // quick-connect host alone.
  EXPECT_FALSE(wanted(*entry("quick-1")).unlisted);
}

}  // namespace
}  // namespace pallex::ssh
