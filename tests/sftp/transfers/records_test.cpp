// The records of transfers.json: their exact compact form, round trips, and
// the strict reader's refusals (a repeated key, a wrong type, an unknown
// enumeration text, a missing required member).
#include "sftp/transfers/records/journal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pallex::sftp {
namespace {

durable::Task full_task() {
  durable::Task t;
  t.id = "7d9f1c2e-0000-4000-8000-000000000001";
  t.spec.direction = TransferDirection::Download;
  t.spec.kind = TransferKind::File;
  t.spec.session_id = "s1";
  t.spec.local_path = "/home/u/a.txt";
  t.spec.remote_path = "/srv/a.txt";
  t.spec.conflicts = ConflictDecisions{{"/srv/a.txt", {DownloadConflict::Action::Rename, "/home/u/a (1).txt"}},
                                       {"/srv/b.txt", {DownloadConflict::Action::Skip, ""}}};
  t.spec.source = SourceIdentity{512, std::nullopt, 1700000000};
  t.spec.baselines = std::map<std::string, SourceIdentity>{{"/srv/a.txt", {3, 5, 6}}};
  t.spec.sync_guard = Guard{"/home/u", "/srv", "a.txt", Identity{"file", 3, std::nullopt, std::nullopt}, std::nullopt};
  t.spec.concurrency = 7;
  t.presentation.priority = TransferPriority::Preview;
  t.presentation.options = Options{true, false, true};
  t.presentation.host_id = "h1";
  t.presentation.task_id = "sync-rule:r1";
  t.owner = "owner-1";
  t.upload["/home/u/x"] = UploadBaseline{{9, 10, 11}, "/srv/x", true, false, 4};
  t.transferred = 3;
  t.total = 512;
  t.error = "error.fallback: boom";
  t.prepared = true;
  t.waiting = true;
  t.details = {{"/srv/a.txt", std::nullopt, PathOutcome::Skipped, "conflict decision"}};
  return t;
}

TEST(TransferRecords, ATaskIsWrittenCompactWithEveryMemberInOrder) {
  core::JsonWriter w;
  durable::write_task(w, full_task());
  EXPECT_EQ(w.text(),
            R"({"id":"7d9f1c2e-0000-4000-8000-000000000001",)"
            R"("spec":{"direction":"download","kind":"file","session_id":"s1","local_path":"/home/u/a.txt",)"
            R"("remote_path":"/srv/a.txt","conflicts":{"/srv/a.txt":{"action":"rename","localPath":"/home/u/a (1).txt"},)"
            R"("/srv/b.txt":{"action":"skip"}},"source":{"size":512,"mtime_nanos":null,"mtime":1700000000},)"
            R"("baselines":{"/srv/a.txt":{"size":3,"mtime_nanos":5,"mtime":6}},)"
            R"("sync_guard":{"local_root":"/home/u","remote_root":"/srv","path":"a.txt",)"
            R"("local":{"kind":"file","size":3,"modified":null,"modifiedNanos":null},"remote":null},"concurrency":7},)"
            R"("presentation":{"priority":"preview","options":{"preserveModified":true,"preservePermissions":false,)"
            R"("rejectSymlinks":true},"conflictGroup":null,"hostId":"h1","hostName":null,"taskId":"sync-rule:r1",)"
            R"("parentId":null},"owner":"owner-1",)"
            R"("upload":{"/home/u/x":{"source":{"size":9,"mtime_nanos":10,"mtime":11},"target":"/srv/x",)"
            R"("committed":true,"skipped":false,"offset":4}},"transferred":3,"total":512,"done":false,"paused":false,)"
            R"("error":"error.fallback: boom","prepared":true,"managed":false,"waiting":true,"cancelled":false,)"
            R"("details":[{"path":"/srv/a.txt","target":null,"outcome":"skipped","message":"conflict decision"}]})");
}

TEST(TransferRecords, AJournalRoundTripsAndAnEmptyOneHasVersionLimitsAndNoTasks) {
  durable::Journal j;
  j.limits = Limits{3, 2, 1000, 0};
  j.tasks = {full_task(), full_task()};
  j.tasks[1].id = "second";
  j.tasks[1].presentation = {};  // no priority: written as null, read back as none
  j.tasks[1].spec.conflicts.reset();
  j.cleanups = {{"host-1", "s1", {"/r/a.part", "/r/b.part"}}, {std::nullopt, "s2", {"/r/c.part"}}};
  auto back = durable::parse_journal(durable::serialize_journal(j));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->version, 1u);
  EXPECT_EQ(back->limits, j.limits);
  EXPECT_EQ(back->tasks, j.tasks);
  EXPECT_EQ(back->cleanups, j.cleanups);

  EXPECT_EQ(durable::serialize_journal(durable::Journal{}),
            R"({"version":1,"limits":{"globalConcurrency":8,"hostConcurrency":4,"bytesPerSecond":0,)"
            R"("hostBytesPerSecond":0},"tasks":[],"cleanups":[]})");
}

// A task with only its required members (others missing), to vary in the cases below.
std::string minimal_task(const std::string& replace_from = "", const std::string& replace_to = "") {
  std::string t =
      R"({"id":"t","spec":{"direction":"upload","kind":"dir","session_id":"s","local_path":"/l","remote_path":"/r"},)"
      R"("presentation":{},"owner":"o","upload":{},"transferred":0,"total":0,"done":false,"paused":false,)"
      R"("prepared":false,"managed":false})";
  if (!replace_from.empty()) t.replace(t.find(replace_from), replace_from.size(), replace_to);
  return t;
}

std::string journal_with(const std::string& task) {
  return R"({"version":1,"limits":{},"tasks":[)" + task + "]}";
}

TEST(TransferRecords, MissingOptionalMembersTakeTheirDefaults) {
  auto j = durable::parse_journal(journal_with(minimal_task()));
  ASSERT_TRUE(j.ok()) << j.error();
  EXPECT_EQ(j->limits, Limits{});
  const auto& t = j->tasks.at(0);
  EXPECT_FALSE(t.waiting);
  EXPECT_FALSE(t.cancelled);
  EXPECT_TRUE(t.details.empty());
  EXPECT_FALSE(t.error);
  EXPECT_EQ(t.presentation, Presentation{});
  EXPECT_FALSE(t.spec.conflicts || t.spec.source || t.spec.baselines || t.spec.sync_guard || t.spec.concurrency);
}

TEST(TransferRecords, EachFaultMakesTheWholeDocumentUnreadable) {
  struct Case {
    std::string text;
    std::string message;  // a part of the reader's message
  };
  const std::vector<Case> cases = {
      {journal_with(minimal_task(R"("spec":{"direction":"upload","kind":"dir","session_id":"s","local_path":"/l","remote_path":"/r"})",
                                 R"("spec":null)")),
       "invalid type: null, expected struct TransferSpec"},
      {journal_with(minimal_task(R"(,"prepared":false)", "")), "missing field `prepared`"},
      {journal_with(minimal_task(R"(,"managed":false)", "")), "missing field `managed`"},
      {journal_with(minimal_task(R"("kind":"dir")", R"("kind":"folder")")), "unknown variant `folder`"},
      {journal_with(minimal_task(R"("direction":"upload")", R"("direction":"both")")), "unknown variant `both`"},
      {journal_with(minimal_task(R"("transferred":0)", R"("transferred":"3")")), "expected u64"},
      {journal_with(minimal_task(R"("transferred":0)", R"("transferred":-1)")), "expected u64"},
      {journal_with(minimal_task(R"("done":false)", R"("done":0)")), "expected a boolean"},
      {journal_with(minimal_task(R"("owner":"o")", R"("owner":"o","owner":"p")")), "duplicate field `owner`"},
      {journal_with(minimal_task(R"("presentation":{})", R"("presentation":{"priority":"urgent"})")),
       "unknown variant `urgent`"},
      {journal_with(minimal_task(R"("presentation":{})", R"("presentation":null)")), "expected struct Presentation"},
      {journal_with(minimal_task(R"("session_id":"s")", R"("session_id":"s","conflicts":{"/r":{"action":"keep"}})")),
       "unknown variant `keep`, expected one of `overwrite`, `skip`, `rename`"},
      {journal_with(minimal_task(R"("session_id":"s")", R"("session_id":"s","conflicts":{"/r":{}})")),
       "missing field `action`"},
      {journal_with(minimal_task(R"("session_id":"s")", R"("session_id":"s","conflicts":{"/r":{"action":"rename"}})")),
       "missing field `localPath`"},
      {journal_with(minimal_task(R"("session_id":"s")",
                                 R"("session_id":"s","sync_guard":{"local_root":"/","remote_root":"/","path":"a","local":{"size":1}})")),
       "missing field `kind`"},
      {journal_with(minimal_task(R"("upload":{})", R"("upload":{"/l/x":{"source":{"size":1},"target":"/r/x"}})")),
       "missing field `offset`"},
      {R"({"version":1,"limits":{"globalConcurrency":1.5},"tasks":[]})", "expected u64"},
      {R"({"version":1,"tasks":[]})", "missing field `limits`"},
      {R"({"version":1,"limits":{},"tasks":[],"cleanups":[{"hostId":null,"paths":["/r/a"]}]})",
       "missing field `sessionId`"},
      {R"({"version":1,"limits":{},"tasks":[],"cleanups":[{"hostId":"h","sessionId":"s","paths":[5]}]})",
       "expected a string"},
      {R"({"version":1,"limits":{},"tasks":[]} x)", ""},
      {R"({"version":1,"limits":{},"tasks":[)", ""},
  };
  for (const auto& c : cases) {
    auto j = durable::parse_journal(c.text);
    ASSERT_FALSE(j.ok()) << c.text;
    EXPECT_NE(j.error().find(c.message), std::string::npos) << j.error() << "\nfor " << c.text;
  }
}

TEST(TransferRecords, PresentationAndLimitsReadAsCommandArgumentsDo) {
  // An object with no members, or an array of fields in declaration order.
  EXPECT_EQ(read_presentation(core::RecordJson::object()), Presentation{});
  const auto p = read_presentation(core::RecordJson::parse(R"(["normal",null,"g","h"])"));
  EXPECT_EQ(p.priority, TransferPriority::Normal);
  EXPECT_EQ(p.conflict_group, "g");
  EXPECT_EQ(p.host_id, "h");
  EXPECT_THROW(read_presentation(core::RecordJson("x")), core::RecordError);
  // Unknown keys are ignored; missing limits take their defaults.
  EXPECT_EQ(read_limits(core::RecordJson::parse(R"({"hostConcurrency":2,"other":true})")), (Limits{8, 2, 0, 0}));
}

}  // namespace
}  // namespace pallex::sftp
