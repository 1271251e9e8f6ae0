#include "remote_tools/limits.hpp"
#include "remote_tools/monitor/host_entry_monitor.hpp"
#include "remote_tools/monitor/report_store.hpp"

#include "local_shell.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

namespace pallex::remote_tools {
namespace {

using namespace std::chrono_literals;
using pallex::testing::RecordedEvent;

TEST(MonitorHistory, KeepsTheNewest120PointsInEveryArray) {
  MonitorHistory history;
  // Pushes points 0 to 120, one more than fits, so just the oldest is dropped. Memory and the last
  // field have no value and must be stored as null, or the arrays would differ in length and no
  // longer line up by index.
  for (int i = 0; i < 121; ++i) history.push({double(i), std::nullopt, 1.0, 2.0, std::nullopt});
  EXPECT_EQ(history.size(), kMonitorHistoryPoints);
  const auto j = history.to_json();
  for (const char* key : {"cpu", "memory", "network", "networkRx", "networkTx"}) EXPECT_EQ(j[key].size(), 120u) << key;
  EXPECT_EQ(j["cpu"].front(), 1.0);  // point 0 is gone
  EXPECT_EQ(j["cpu"].back(), 120.0);
  EXPECT_TRUE(j["memory"].back().is_null());
}

// A host entry driven by the test: its published terminal slot and generation.
class MonitoredHost {
 public:
  // entry_ is declared before id_ and so is initialised first. It is built from the parameter,
  // since id_ doesn't hold a value yet at that point.
  explicit MonitoredHost(std::string id) : entry_(std::make_shared<ssh::HostEntry>(profile(id))), id_(id) {}

  // Sends a whole new snapshot each time, so a session left out of the call is cleared. The state
  // goes out before the demand watch announces the same generation, because a terminal state older
  // than the wanted generation counts as connecting.
  void publish(std::uint64_t generation, const std::string& status, const std::string& session = "",
               bool removed = false) {
    ssh::connections::Snapshot snapshot;
    snapshot.host_id = id_;
    snapshot.generation = generation;
    snapshot.terminal.status = status;
    snapshot.terminal.session_id = session;
    snapshot.removed = removed;
    entry_->state_watch.send(ssh::make_published_state(std::move(snapshot)));
    entry_->demand_watch.send(generation);
  }
  // Gives up this object's share of the entry, which signals the monitor that the host is gone.
  // entry() must not be called afterwards, as it dereferences the pointer.
  void drop() { entry_.reset(); }
  ssh::HostEntry& entry() { return *entry_; }
  // Hands out a second owner. A caller that kept it would hold the entry alive past drop().
  std::shared_ptr<ssh::HostEntry> shared() { return entry_; }
  const std::string& id() const { return id_; }

 private:
  static ssh::HostProfile profile(const std::string& id) {
    ssh::HostProfile p;
    p.id = id;
    p.name = id;
    return p;
  }
  std::shared_ptr<ssh::HostEntry> entry_;
  std::string id_;
};

class MonitorTest : public ::testing::Test {
 protected:
  // The timing is shared by the whole process and returned by reference. It is shortened before a
  // test starts a monitor, and the old values are kept so that TearDown can put them back for
  // other tests.
  void SetUp() override {
    auto& timing = remote_tools_timing();
    saved_ = timing;
    timing.sample_pace = 40ms;
    timing.latency_first_delay = 10ms;
    timing.latency_interval = 40ms;
  }
  void TearDown() override { remote_tools_timing() = saved_; }

  // The next report of `host` that `match` accepts.
  core::Json report(const std::string& host, const std::function<bool(const core::Json&)>& match,
                    std::chrono::milliseconds limit = 10s) {
    // The name is compared first, so the payload is searched for hostId only in monitor events.
    // The condition given by the caller sees only reports of the wanted host.
    auto event = host_.wait_event(
        [&](const RecordedEvent& e) { return e.name == "monitor://changed" && e.payload["hostId"] == host && match(e.payload); },
        limit);
    EXPECT_TRUE(event) << "no such report of " << host;
    // After a timeout the failure is already recorded, and a null value is returned because this
    // function can't stop the test.
    return event ? event->payload : core::Json();
  }
  static bool has_status(const core::Json& r, const char* status) {
    // The last report of a host has a null entry, so that is ruled out before looking inside it.
    return !r["entry"].is_null() && r["entry"]["metrics"]["status"] == status;
  }

  pallex::testing::TestHost host_;
  RemoteToolsTiming saved_;
  // Every session id of these tests is the local shell.
  SessionRunners local_ = [](const std::string&) { return testing::local_shell_runner(); };
};

TEST_F(MonitorTest, FollowsTheHostThroughOnlineOfflineAndRemoval) {
  MonitoredHost host("monitor-host-a");
  host.publish(1, "connecting");
  // Started while the host is still connecting, so the first report comes before there is a
  // session to sample.
  start_host_monitor(host.shared(), local_);

  const auto first = report(host.id(), [](const core::Json&) { return true; });
  EXPECT_EQ(first["entry"]["metrics"]["status"], "loading");
  EXPECT_TRUE(first["entry"]["activeSessionId"].is_null());
  EXPECT_EQ(first["entry"]["history"].dump(), R"({"cpu":[],"memory":[],"network":[],"networkRx":[],"networkTx":[]})");
  EXPECT_TRUE(first["latencyMs"].is_null());

  // The same generation with a new state: going online is not a reconnect.
  host.publish(1, "online", "session-1");
  const auto ready = report(host.id(), [](const core::Json& r) { return has_status(r, "ready"); });
  const auto& metrics = ready["entry"]["metrics"];
  EXPECT_EQ(metrics["platform"], "linux");
  EXPECT_TRUE(metrics["cpuPercent"].is_null());  // no previous sample yet
  EXPECT_TRUE(metrics["memory"]["percent"].is_number());
  EXPECT_TRUE(metrics["disk"]["total"].is_number());
  EXPECT_EQ(ready["entry"]["activeSessionId"], "session-1");
  // The first sample adds a point although its CPU value is unknown, so the history holds one null
  // and not zero points.
  EXPECT_EQ(ready["entry"]["history"]["cpu"].dump(), "[null]");

  // The second sample has a previous one: CPU and rates are filled, history grows.
  const auto second = report(host.id(), [](const core::Json& r) {
    // Status "ready" was already true for the first sample, so the length of the history is what
    // identifies a later one.
    return has_status(r, "ready") && r["entry"]["history"]["cpu"].size() >= 2;
  });
  EXPECT_TRUE(second["entry"]["metrics"]["cpuPercent"].is_number());
  EXPECT_TRUE(second["entry"]["metrics"]["network"]["rxBytesPerSec"].is_number());
  // Latency is measured apart from sampling and may arrive in another report. Waiting for it is
  // the whole check, so the result isn't used.
  report(host.id(), [](const core::Json& r) { return r["latencyMs"].is_number(); });

  // Offline: sampling stops and the figures stay, marked offline.
  host.publish(1, "offline");
  const auto offline = report(host.id(), [](const core::Json& r) { return has_status(r, "offline"); });
  EXPECT_TRUE(offline["entry"]["activeSessionId"].is_null());
  EXPECT_TRUE(offline["latencyMs"].is_null());
  // 200 ms is five times the shortened sampling pace of 40 ms, so sampling that went on would show
  // up as a report with a higher revision.
  std::this_thread::sleep_for(200ms);
  for (const auto& e : host_.events_named("monitor://changed"))
    if (e.payload["hostId"] == host.id() && e.payload["revision"] > offline["revision"]) ADD_FAILURE() << e.payload;

  // Back online on a new session after a reconnect (a new generation): it resumes.
  host.publish(2, "online", "session-2");
  // The session id is part of the condition, because "ready" alone doesn't say which connection
  // the sample came from.
  const auto resumed = report(host.id(), [](const core::Json& r) {
    return has_status(r, "ready") && r["entry"]["activeSessionId"] == "session-2";
  });
  EXPECT_EQ(resumed["entry"]["activeSessionId"], "session-2");
  EXPECT_EQ(resumed["generation"], 2);

  // The entry goes away: a last report with entry null, and the host leaves the table.
  const auto listed = list_monitor_reports();
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const auto& r) { return r.host_id == host.id(); }));
  host.drop();
  // The table is read only after this last report. Reading it straight after drop() would race
  // with the monitor in the background.
  report(host.id(), [](const core::Json& r) { return r["entry"].is_null(); });
  const auto after = list_monitor_reports();
  EXPECT_FALSE(std::any_of(after.begin(), after.end(), [&](const auto& r) { return r.host_id == "monitor-host-a"; }));
}

TEST_F(MonitorTest, AStateOfAnOlderGenerationReadsAsConnecting) {
  const auto view = monitor_connection_view(5, PublishedTerminal{4, true, "online", "s"});
  // The terminal state belongs to generation 4 while 5 is wanted, so nothing of it is passed on:
  // neither its status, nor session "s", nor its flag.
  EXPECT_EQ(view, (MonitorConnectionView{"connecting", std::nullopt, 5, false}));
  // A session id is given only when the terminal is online and the id isn't empty. The next check
  // is the reverse case, an id that is still set while offline.
  EXPECT_EQ(monitor_connection_view(5, PublishedTerminal{5, false, "online", ""}).session_id, std::nullopt);
  EXPECT_EQ(monitor_connection_view(5, PublishedTerminal{5, false, "offline", "s"}).session_id, std::nullopt);
}

TEST_F(MonitorTest, AFailedSampleShowsTheErrorAndClearsTheHistory) {
  MonitoredHost host("monitor-host-failing");
  host.publish(1, "online", "s");
  // The runners refer to this counter by reference, so it must exist for as long as the monitor
  // may run a command. The test waits for the monitor's last report before it returns.
  std::atomic<int> runs{0};
  SessionRunners failing = [&](const std::string&) -> ToolRunner {
    return [&](ToolCommand command) -> core::Task<core::Result<ExecResult>> {
      // A lone ":" is the latency probe. It is answered at once and not counted, otherwise it
      // could use up the one failure meant for the sampling script.
      if (command.line == ":") co_return ExecResult{};
      // The first run fails, the next ones succeed.
      if (runs++ == 0) co_return ExecResult{"", "no proc here", 1};
      auto local = testing::local_shell_runner();
      co_return co_await local(std::move(command));
    };
  };
  start_host_monitor(host.shared(), failing);
  const auto failed = report(host.id(), [](const core::Json& r) { return has_status(r, "error"); });
  // A failure reports the history as null. That differs from the empty arrays of the next try, and
  // the conditions below depend on the difference.
  EXPECT_TRUE(failed["entry"]["history"].is_null());
  EXPECT_EQ(failed["entry"]["metrics"]["error"].dump(),
            R"({"code":"error.fallback","detail":"remote metrics command failed with exit code 1: no proc here"})");
  // The next try starts with the failure still shown, and a history rebuilt from empty.
  const auto next = report(host.id(), [&](const core::Json& r) {
    // The revision excludes the failed report itself, and a history that isn't null marks the
    // start of the new try.
    return r["revision"] > failed["revision"] && !r["entry"].is_null() && !r["entry"]["history"].is_null();
  });
  EXPECT_EQ(next["entry"]["metrics"]["status"], "error");
  EXPECT_EQ(next["entry"]["metrics"]["error"], failed["entry"]["metrics"]["error"]);
  EXPECT_EQ(next["entry"]["history"]["cpu"].dump(), "[]");
  // The error stays visible until a sample succeeds, and then it is cleared together with the
  // status.
  const auto ready = report(host.id(), [](const core::Json& r) { return has_status(r, "ready"); });
  EXPECT_TRUE(ready["entry"]["metrics"]["error"].is_null());
  host.drop();
  report(host.id(), [](const core::Json& r) { return r["entry"].is_null(); });
}

TEST_F(MonitorTest, QuickHostsAreTimedButNeverSampledAndRevisionsAreUnique) {
  // The id is all that sets this host apart: both entries are built the same way and publish the
  // same state.
  MonitoredHost quick("quick-monitor");
  MonitoredHost other("monitor-host-b");
  quick.publish(1, "online", "s");
  other.publish(1, "online", "s");
  std::atomic<int> samples{0};
  SessionRunners counting = [&](const std::string&) -> ToolRunner {
    return [&](ToolCommand command) -> core::Task<core::Result<ExecResult>> {
      // Counts every command but the latency probe, so a single sampling run on the quick host
      // would show.
      if (command.line != ":") ++samples;
      auto local = testing::local_shell_runner();
      co_return co_await local(std::move(command));
    };
  };
  start_host_monitor(quick.shared(), counting);
  // A measured latency proves that the monitor is running and has used the session. Without this
  // wait, a count of 0 could just mean that nothing had started yet.
  const auto timed = report(quick.id(), [](const core::Json& r) { return r["latencyMs"].is_number(); });
  EXPECT_EQ(timed["entry"]["metrics"]["status"], "loading");
  EXPECT_EQ(samples.load(), 0);

  start_host_monitor(other.shared(), local_);
  // The ordinary host does get sampled under the same timing, and both monitors now publish, so
  // their revisions can be compared.
  report(other.id(), [](const core::Json& r) { return has_status(r, "ready"); });
  quick.drop();
  other.drop();
  // Both last reports have to be in before the recorded events are read, so that the check covers
  // the closing reports too.
  report(quick.id(), [](const core::Json& r) { return r["entry"].is_null(); });
  report(other.id(), [](const core::Json& r) { return r["entry"].is_null(); });
  // Every report has a revision of its own, and each host's rise.
  std::set<std::uint64_t> seen;
  // A host seen for the first time starts at 0 here, so its first revision has to be above 0.
  std::map<std::string, std::uint64_t> last;
  for (const auto& e : host_.events_named("monitor://changed")) {
    const auto revision = e.payload["revision"].get<std::uint64_t>();
    // insert reports false in second when the revision was already there, so a number used twice
    // fails even if the two reports belong to different hosts.
    EXPECT_TRUE(seen.insert(revision).second) << revision;
    auto& previous = last[e.payload["hostId"].get<std::string>()];
    EXPECT_GT(revision, previous);
    previous = revision;
  }
}

}  // namespace
}  // namespace pallex::remote_tools
