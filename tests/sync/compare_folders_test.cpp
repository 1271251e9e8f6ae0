// Compares of a local folder with a folder on a real sshd, invoked as the page
// invokes them: the plan and what it leaves out, rsync's dry run as the
// oracle of what differs, the failures, the claim wait and its cancel, the
// reply the page receives, and the registry of plans.
#include "tree_fixture.hpp"

#include "app/app_context.hpp"
#include "app/page_bridge.hpp"
#include "core/operations.hpp"
#include "platform/launcher.hpp"
#include "sftp/transfers/scope/scope_registry.hpp"
#include "support/test_host.hpp"
#include "sync/compare/comparison_registry.hpp"
#include "sync/limits.hpp"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace pallex::sync {
namespace {

using namespace testing;
using Json = core::Json;

class CompareFolders : public TreePair {
 protected:
  Json request(std::string op_id, const char* direction = "upload", bool mirror = true,
               std::vector<std::string> excludes = {"build/"}) {
    return Json{{"request",
                 {{"opId", op_id},
                  {"sessionId", session_id()},
                  {"localPath", local_.string()},
                  {"remotePath", remote_.string()},
                  {"direction", direction},
                  {"excludes", excludes},
                  {"mirror", mirror},
                  {"presentation", Json::object()}}}};
  }
  core::Reply compare(const Json& args, const char* command = "sftp_compare") {
    hand_over();
    return host_.invoke(command, args, std::chrono::seconds(60));
  }
  Json compared(const Json& args) {
    auto reply = compare(args);
    EXPECT_EQ(reply.kind, core::Reply::Kind::Ok) << reply.value.dump();
    return reply.value;
  }
  static Json error_of(core::AppErrorCode code, std::optional<std::string> detail = std::nullopt) {
    return core::app_error_to_value(core::AppError(code, std::move(detail)));
  }
  static Json failure(const std::string& detail) { return error_of(core::AppErrorCode::ErrorFallback, detail); }

  pallex::testing::TestHost host_;
};

std::vector<std::pair<std::string, std::string>> actions_of(const Json& comparison) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : comparison["changes"]) out.emplace_back(c["path"], c["action"]);
  return out;
}

TEST_F(CompareFolders, ThePlanHoldsEveryPathOfEitherSideInByteOrder) {
  for (const auto& side : {local_, remote_}) {
    make_file(side / "same.txt", 3);
    make_file(side / "both/inner", 1);
  }
  make_file(local_ / "nanos.txt", 3, kSomeTime, 100);  // only the second is compared
  make_file(remote_ / "nanos.txt", 3, kSomeTime, 900);
  make_file(local_ / "size.txt", 3);
  make_file(remote_ / "size.txt", 4);
  make_file(local_ / "time.txt", 3, kSomeTime);
  make_file(remote_ / "time.txt", 3, kSomeTime + 1);
  make_file(local_ / "new.txt", 8);
  make_file(local_ / "newdir/x", 2);
  make_file(local_ / "kind", 5);  // a file here, a folder there
  make_file(remote_ / "kind/inner", 6);
  make_file(remote_ / "remote-only.txt", 7);
  make_link(local_ / "link", "same.txt");
  make_fifo(local_ / "fifo");
  make_file(local_ / "build/out.o");  // a folder excluded here, a file there: neither is planned
  make_file(remote_ / "build", 9);

  const Json got = compared(request("cmp-plan"));
  EXPECT_EQ(actions_of(got), (std::vector<std::pair<std::string, std::string>>{
                                 {"both", "unchanged"},
                                 {"both/inner", "unchanged"},
                                 {"fifo", "skipped"},
                                 {"kind", "blocked"},
                                 {"kind/inner", "delete"},
                                 {"link", "skipped"},
                                 {"nanos.txt", "unchanged"},
                                 {"new.txt", "new"},
                                 {"newdir", "mkdir"},
                                 {"newdir/x", "new"},
                                 {"remote-only.txt", "delete"},
                                 {"same.txt", "unchanged"},
                                 {"size.txt", "changed"},
                                 {"time.txt", "changed"},
                             }));
  for (const auto& c : got["changes"]) {
    if (c["path"] == "kind") EXPECT_EQ(c, Json::parse(R"({"path":"kind","action":"blocked","size":5,"directory":false})"));
    if (c["path"] == "kind/inner") EXPECT_EQ(c["size"], 6);
    if (c["path"] == "newdir") EXPECT_EQ(c["directory"], true);
  }
  std::multiset<std::string> skipped;
  for (const auto& s : got["skipped"]) {
    EXPECT_EQ(s["target"], nullptr);
    EXPECT_EQ(s["outcome"], "skipped");
    skipped.insert(s["path"].get<std::string>() + ": " + s["message"].get<std::string>());
  }
  EXPECT_EQ(skipped, (std::multiset<std::string>{"build: excluded by rule",
                                                 "fifo: unsupported type or symbolic link; never followed",
                                                 "link: unsupported type or symbolic link; never followed"}));

  // The plan waits in the registry for the apply, once.
  auto entry = comparison_registry().take_comparison(got["planId"]);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->recheck_on_apply);
  EXPECT_EQ(entry->request.op_id, "cmp-plan");
  std::vector<std::string> actionable;
  for (const auto& c : got["changes"])
    if (c["action"] != "unchanged" && c["action"] != "skipped" && c["action"] != "blocked") actionable.push_back(c["path"]);
  std::vector<std::string> kept;
  for (const auto& c : *entry->changes) kept.push_back(c.path);
  EXPECT_EQ(kept, actionable) << "it keeps what an apply may select";
  EXPECT_TRUE(entry->local_inventory.empty() && entry->remote_inventory.empty())
      << "a compare's plan keeps its scans' digests, not the scans";
  EXPECT_NE(entry->local_digest, entry->remote_digest);
  EXPECT_FALSE(comparison_registry().take_comparison(got["planId"]));
  EXPECT_EQ(core::operation_registry().size(), 0u) << "the opId is released";
}

// What `rsync -ani --delete` would do, as plan actions: new and changed files,
// new folders and deletions (attribute-only lines are no change of ours).
std::set<std::pair<std::string, std::string>> rsync_plan(const fs::path& source, const fs::path& target, bool mirror) {
  std::vector<std::string> args = {"-ani", "--exclude=build/"};
  if (mirror) args.push_back("--delete");
  args.push_back(source.string() + "/");
  args.push_back(target.string() + "/");
  auto out = platform::Launcher("rsync").args(args).stdout_mode(platform::Stdio::Pipe).output();
  EXPECT_TRUE(out && out->status == 0) << (out ? out->stderr_text : "rsync did not start");
  std::set<std::pair<std::string, std::string>> plan;
  std::istringstream lines(out ? out->stdout_text : "");
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("*deleting ")) {
      std::string path = line.substr(line.find_first_not_of(' ', 9));
      if (path.ends_with('/')) path.pop_back();
      plan.emplace(path, "delete");
      continue;
    }
    const std::string item = line.substr(0, 11);
    std::string path = line.substr(12);
    if (path.ends_with('/')) path.pop_back();
    if (item == "cd+++++++++") plan.emplace(path, "mkdir");
    else if (item.starts_with(">f+++")) plan.emplace(path, "new");
    else if (item.starts_with(">f")) plan.emplace(path, "changed");
  }
  return plan;
}

TEST_F(CompareFolders, PlansWhatRsyncWouldDoOnTheSameTrees) {
  // Twenty folders of files, each file in one of six states.
  std::mt19937 random(36);
  for (int d = 0; d < 20; ++d) {
    const std::string folder = "d" + std::to_string(d) + (d % 3 ? "/sub" : "");
    for (int f = 0; f < 12; ++f) {
      const std::string name = folder + "/f" + std::to_string(f) + (f % 2 ? ".txt" : "");
      switch (random() % 6) {
        case 0:  // the same
          make_file(local_ / name, 10), make_file(remote_ / name, 10);
          break;
        case 1:  // another size
          make_file(local_ / name, 10), make_file(remote_ / name, 11);
          break;
        case 2:  // another second
          make_file(local_ / name, 10), make_file(remote_ / name, 10, kSomeTime - 5);
          break;
        case 3:  // the same second, another fraction
          make_file(local_ / name, 10, kSomeTime, 1), make_file(remote_ / name, 10, kSomeTime, 2);
          break;
        case 4:
          make_file(local_ / name, 10);
          break;
        case 5:
          make_file(remote_ / name, 10);
          break;
      }
    }
  }
  make_file(local_ / "only-here/deep/x");
  make_file(remote_ / "only-there/deep/y");
  make_file(local_ / "build/skipped");
  for (bool mirror : {false, true})
    for (const char* direction : {"upload", "download"}) {
      SCOPED_TRACE(std::string(direction) + (mirror ? " mirror" : ""));
      const bool upload = std::string(direction) == "upload";
      const Json got = compared(request("cmp-oracle", direction, mirror));
      std::set<std::pair<std::string, std::string>> ours;
      for (const auto& [path, action] : actions_of(got))
        if (action != "unchanged" && action != "skipped") ours.emplace(path, action);
      EXPECT_GT(ours.size(), mirror ? 150u : 100u);
      EXPECT_EQ(ours, rsync_plan(upload ? local_ : remote_, upload ? remote_ : local_, mirror));
      (void)comparison_registry().take_comparison(got["planId"]);
    }
}

TEST_F(CompareFolders, RefusesWhatItCannotCompare) {
  const auto refused = [&](Json args) {
    auto reply = compare(args);
    EXPECT_EQ(reply.kind, core::Reply::Kind::Error);
    return reply.value;
  };
  const auto with = [&](const char* key, Json value) {
    Json args = request("cmp-bad");
    args["request"][key] = std::move(value);
    return args;
  };
  const std::string too_long(513, 'x');
  EXPECT_EQ(refused(with("excludes", std::vector<std::string>(201, "x"))),
            failure("too many or overly long exclusion patterns"));
  EXPECT_EQ(refused(with("excludes", std::vector<std::string>{too_long})),
            failure("too many or overly long exclusion patterns"));
  EXPECT_EQ(refused(with("excludes", std::vector<std::string>{"ok", "[unclosed"})),
            error_of(core::AppErrorCode::SftpSyncInvalidExclusion, "[unclosed"));
  EXPECT_EQ(refused(with("localPath", (local_ / "missing").string())),
            error_of(core::AppErrorCode::SftpSyncPathMissing, (local_ / "missing").string()));
  EXPECT_EQ(refused(with("sessionId", "no-such-session"))["code"], "sftp.ssh_session_not_found");
  // 200 patterns of 512 bytes are within the limits.
  EXPECT_EQ(compare(with("excludes", std::vector<std::string>(200, std::string(512, 'p')))).kind, core::Reply::Kind::Ok);

  // A link on the source side with rejectSymlinks; on the target side it does not count.
  make_link(local_ / "link", "/");
  Json strict = with("presentation", Json{{"options", {{"rejectSymlinks", true}}}});
  EXPECT_EQ(refused(strict), failure("symbolic link rejected by transfer policy"));
  strict["request"]["direction"] = "download";
  EXPECT_EQ(compare(strict).kind, core::Reply::Kind::Ok);

  // One compare per opId at a time; the running one is not disturbed.
  auto busy = core::register_operation("cmp-busy");
  ASSERT_TRUE(busy);
  EXPECT_EQ(refused(request("cmp-busy")), failure("operation already running"));
  EXPECT_FALSE((*busy)->cancelled());
  busy->reset();
  EXPECT_EQ(core::operation_registry().size(), 0u);
}

// One path sync cannot carry or read leaves out that path alone: the compare
// names it and plans the rest. A folder one side may not list is left out of
// both, so a mirror never deletes what it could not see the other side of.
TEST_F(CompareFolders, APathItCannotCarryOrReadIsNamedAndTheRestIsPlanned) {
  make_file(local_ / "bad\xff.txt");
  make_file(local_ / "closed/keep.txt");
  make_file(local_ / "stale.txt");
  make_file(remote_ / "fine.txt");
  make_file(remote_ / "closed/secret");
  hand_over();
  // The test user may not enter a folder of root's with mode 000.
  ASSERT_EQ(::lchown((remote_ / "closed").c_str(), 0, 0), 0);
  fs::permissions(remote_ / "closed", fs::perms::none);
  const Json plan = compared(request("cmp-odd", "download", true, {}));
  fs::permissions(remote_ / "closed", fs::perms::owner_all);
  EXPECT_EQ(actions_of(plan), (std::vector<std::pair<std::string, std::string>>{{"fine.txt", "new"},
                                                                              {"stale.txt", "delete"}}));
  EXPECT_EQ(plan["skipped"], Json::parse(R"([
    {"path":"bad\\xff.txt","target":null,"outcome":"skipped","message":"unsupported file name; never synced"},
    {"path":"closed","target":null,"outcome":"skipped","message":"permission denied; left out on both sides"}])"));
}

TEST_F(CompareFolders, WaitsForAConflictingClaimAndACancelEndsTheWait) {
  make_file(local_ / "f");
  make_file(local_ / "file");
  const std::size_t plans = comparison_registry().size();
  // A transfer's claim on a path below the local root.
  auto transfer = sftp::try_claim_scope(sftp::build_scope_claim("other", std::nullopt, (local_ / "f").string(), "/x"), false);
  ASSERT_TRUE(transfer);
  hand_over();

  // What it would refuse later it refuses at once, without waiting for the claim.
  const auto with = [&](const char* key, Json value) {
    Json args = request("cmp-wait-bad");
    args["request"][key] = std::move(value);
    return args;
  };
  for (const auto& [args, error] : std::vector<std::pair<Json, Json>>{
           {with("excludes", Json::array({"[unclosed"})), error_of(core::AppErrorCode::SftpSyncInvalidExclusion, "[unclosed")},
           {with("localPath", (local_ / "missing").string()),
            error_of(core::AppErrorCode::SftpSyncPathMissing, (local_ / "missing").string())},
           {with("localPath", (local_ / "file").string()), failure("sync root must be a directory")},
           {with("sessionId", "no-such-session"), error_of(core::AppErrorCode::SftpSshSessionNotFound, "no-such-session")},
       }) {
    const auto reply = host_.invoke("sftp_compare", args, std::chrono::seconds(5));
    EXPECT_EQ(reply.value, error) << args.dump();
    core::cancel_operation("cmp-wait-bad");  // had it waited, this ends the wait
  }

  // While it waits, the progress variant says what for.
  host_.clear_events();
  const Json args = request("cmp-wait");
  auto waiting =
      std::async(std::launch::async, [&] { return host_.invoke("sftp_compare_progress", args, std::chrono::seconds(30)); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout) << "it waits for the claim";
  std::vector<Json> events;
  for (const auto& e : host_.events_named("sync://progress")) events.push_back(e.payload);
  EXPECT_EQ(events, std::vector<Json>{Json({{"phase", "wait"},
                                            {"opId", "cmp-wait"},
                                            {"waitingFor", "another compare, sync or transfer on these folders"}})});
  core::cancel_operation("cmp-wait");
  const auto reply = waiting.get();
  EXPECT_EQ(reply.value, error_of(core::AppErrorCode::SftpSyncCancelled));
  EXPECT_EQ(comparison_registry().size(), plans) << "a cancelled compare registers nothing";
  // Once the claim is gone the compare goes ahead.
  transfer.reset();
  EXPECT_EQ(compare(args).kind, core::Reply::Kind::Ok);
}

TEST_F(CompareFolders, TheProgressVariantReportsBothScans) {
  make_file(local_ / "a/b");
  make_file(remote_ / "c");
  host_.clear_events();
  Json args = request("cmp-progress");
  ASSERT_EQ(compare(args, "sftp_compare_progress").kind, core::Reply::Kind::Ok);
  std::vector<Json> events;
  for (const auto& e : host_.events_named("sync://progress")) events.push_back(e.payload);
  ASSERT_GE(events.size(), 4u);
  const auto event = [](const char* side, int scanned) {
    return Json{{"phase", "scan"}, {"opId", "cmp-progress"}, {"side", side}, {"scanned", scanned}, {"path", ""}};
  };
  EXPECT_EQ(events.front(), event("local", 0));
  EXPECT_EQ(events.back(), event("remote", 1));
  EXPECT_NE(std::find(events.begin(), events.end(), event("local", 2)), events.end());
  // The plain variant sends none.
  host_.clear_events();
  ASSERT_EQ(compare(request("cmp-quiet")).kind, core::Reply::Kind::Ok);
  EXPECT_TRUE(host_.events_named("sync://progress").empty());
}

class NoWindow : public app::ShellWindow {
 public:
  bool act(std::string_view) override { return false; }
  std::optional<Json> state() override { return std::nullopt; }
  void notify(const std::string&, const std::string&) override {}
};

// The plan reaches the page as the text it was written to, in the bytes the
// reply had when it was built as a tree; failures read as before.
TEST_F(CompareFolders, ThePageReceivesThePlanAsItWasWritten) {
  for (const auto& side : {local_, remote_}) make_file(side / "same.txt", 3);
  make_file(local_ / "quote\" back\\ tab\t ctl\x01 \xc3\xa9.txt", 2);
  make_file(remote_ / "caf\xc3\xa9/only-there", 1);
  hand_over();
  const app::AppContext context = app::build_app_context(app::FrontendAssets(app::AssetTable{}));
  NoWindow window;
  std::vector<std::string> replies;
  app::PageBridge bridge(context, window, [&](const std::string& kind, const std::string& json) {
    if (kind == "reply") replies.push_back(json);
  });
  const auto send = [&](std::uint64_t id, const Json& args) -> std::string {
    const std::size_t before = replies.size();
    bridge.handle({true, "main", "main"}, core::dump_json(Json{{"id", id}, {"cmd", "sftp_compare"}, {"args", args}}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (replies.size() == before && std::chrono::steady_clock::now() < deadline)
      host_.run_main_for(std::chrono::milliseconds(2));
    if (replies.size() == before) ADD_FAILURE() << "no reply";
    return replies.size() == before ? std::string() : replies.back();
  };
  // What the reply was as a tree: {"id", "ok", "value"} written by dump_json.
  const auto as_tree = [](const std::string& message) {
    const Json parsed = Json::parse(message);
    return core::dump_json(Json{{"id", parsed["id"]}, {"ok", parsed["ok"]}, {"value", parsed["value"]}});
  };

  const std::string plan = send(7, request("cmp-page"));
  EXPECT_EQ(plan, as_tree(plan));
  const Json value = Json::parse(plan)["value"];
  ASSERT_EQ(value["changes"].size(), 3u) << plan;
  // The odd name is left out, shown with its control bytes escaped, and the
  // quote and backslashes come back as they were in what the scan skipped.
  const std::string odd = "quote\" back\\ tab\\x09 ctl\\x01 \xc3\xa9.txt";
  ASSERT_EQ(value["skipped"].size(), 1u) << plan;
  EXPECT_EQ(value["skipped"][0]["path"], odd);
  auto entry = comparison_registry().take_comparison(value["planId"]);
  ASSERT_TRUE(entry);
  // The plan keeps the two deletions; the unchanged file is the answer's alone.
  auto changes = std::make_shared<std::vector<Change>>(*entry->changes);
  EXPECT_EQ(changes->size(), 2u);
  changes->push_back(Change{"same.txt", ChangeAction::Unchanged, 3, false});
  core::JsonWriter written;
  serialize_comparison(written, Comparison{value["planId"], changes,
                                           {{odd, std::nullopt, core::PathOutcome::Skipped,
                                             value["skipped"][0]["message"].get<std::string>()}}});
  EXPECT_EQ(plan, R"({"id":7,"ok":true,"value":)" + written.text() + "}");

  const std::string failed = send(8, [&] {
    Json args = request("cmp-page-bad");
    args["request"]["sessionId"] = "no-such-session";
    return args;
  }());
  EXPECT_EQ(failed, as_tree(failed));
  EXPECT_EQ(Json::parse(failed)["ok"], false);
  EXPECT_EQ(Json::parse(failed)["value"]["code"], "sftp.ssh_session_not_found");
  EXPECT_EQ(send(9, Json::object()),
            R"({"id":9,"ok":false,"value":"invalid args `request` for command `sftp_compare`: command sftp_compare )"
            R"(missing required key request"})");
}

TEST(ComparisonRegistry, KeepsAtMostEightPlansForHalfAnHour) {
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(10);
  ComparisonRegistry registry([&] { return now; });
  const auto plan = [] { return std::make_unique<ComparisonEntry>(); };
  for (int i = 0; i < 8; ++i) {
    registry.register_compared("p" + std::to_string(i), plan());
    now += std::chrono::seconds(1);
  }
  EXPECT_EQ(registry.size(), 8u);
  registry.register_compared("p8", plan());  // the ninth evicts the oldest
  EXPECT_EQ(registry.size(), 8u);
  EXPECT_FALSE(registry.take_comparison("p0"));
  EXPECT_TRUE(registry.take_comparison("p1"));

  // A plan exactly 1800 s old still applies; a moment later it is too old.
  auto p2 = registry.take_comparison("p2");
  ASSERT_TRUE(p2);
  const auto registered = p2->created;
  now = registered + kComparisonLifetime;
  EXPECT_FALSE(registry.is_expired(*p2));
  now += std::chrono::milliseconds(1);
  EXPECT_TRUE(registry.is_expired(*p2));
  // The next compare drops whatever is 1800 s old or older.
  now = registered + kComparisonLifetime + std::chrono::seconds(3);  // p3, p4 and p5 have aged out
  registry.register_compared("fresh", plan());
  for (const char* gone : {"p3", "p4", "p5"}) EXPECT_FALSE(registry.take_comparison(gone)) << gone;
  for (const char* kept : {"p6", "p7", "p8", "fresh"}) EXPECT_TRUE(registry.take_comparison(kept)) << kept;
  // A rule run's plan goes in as it is.
  auto rule_plan = plan();
  rule_plan->recheck_on_apply = false;
  EXPECT_FALSE(registry.register_comparison("rule", std::move(rule_plan)));
  EXPECT_FALSE(registry.take_comparison("rule")->recheck_on_apply);
}

}  // namespace
}  // namespace pallex::sync
