// sync-rules.json at start-up: both forms, the defaults, and every way a
// journal can fail to load; a journal that failed is never written again.

#include "rule_fixture.hpp"

#include <gtest/gtest.h>

namespace pallex::sync {
namespace {

using testing::JournalFolder;
using testing::Stderr;
using testing::rule_named;

// Feeds hand-built journal texts to a SyncRuleManager through a JournalFolder and checks what it
// loads, lists, reports and writes back. The helpers below assemble the expected documents from
// the program's own rule writer, so comparisons are byte for byte and a change in key order or
// spacing fails them. A manager has to be loaded once before it can save. The tests follow that
// order: write the file, load, query or save, then read the bytes again.
std::string rule_json(const Rule& r) {
  core::JsonWriter out;
  write_rule(out, r);
  return out.take();
}

// The version and the records are pasted in as raw text and not checked, so a test can pass a
// number too large for the field or a record that is malformed on purpose.
std::string journal_with(const std::vector<std::string>& records, const std::string& version = "1") {
  std::string text = R"({"version":)" + version + R"(,"records":[)";
  for (std::size_t i = 0; i < records.size(); ++i) text += (i ? "," : "") + records[i];
  return text + "]}";
}

std::string record(const Rule& r, const std::string& baseline = "{}") {
  return R"({"rule":)" + rule_json(r) + R"(,"baseline":)" + baseline + "}";
}

TEST(RuleJournalLoad, MissingOrEmptyLoadsNoRules) {
  // The null pointer stands for no journal file at all. The cast is needed because the list's
  // element type cannot be deduced from nullptr and a string literal together.
  for (const char* text : {static_cast<const char*>(nullptr), R"({"version": 1, "records": []})"}) {
    JournalFolder folder;
    if (text) folder.write(text);
    SyncRuleManager m;
    EXPECT_TRUE(folder.load(m));
    EXPECT_EQ(testing::listed(m), "");
    EXPECT_FALSE(m.remote_watch_disabled());
    // The first save creates the journal, private to the user.
    ASSERT_TRUE(m.save_rule(rule_named("a")));
    EXPECT_EQ(folder.bytes(), R"({"version":1,"records":[)" + record(rule_named("a")) + R"(],"remote_watch_disabled":false})");
    // The mask drops the file type and special bits, so exactly read and write for the owner must
    // remain (0600).
    EXPECT_EQ(std::filesystem::status(folder.journal()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

TEST(RuleJournalLoad, BothFormsKeepEveryBaselineAsRead) {
  // Deliberately uneven input: "b" comes before "a", "b" has no "local" and an extra "note", and
  // "a" uses the array form with both sides null.
  const std::string baseline =
      R"({"b":{"remote":{"kind":"file","size":1,"modified":2,"modifiedNanos":null},"note":1},"a":[null,null]})";
  JournalFolder folder;
  // The outer document is the positional form: version, records, then the remote watch switch,
  // here true. The first record is an object and the second an array of rule and baseline, so both
  // forms are mixed in one file. The blank at the end must be tolerated.
  folder.write(R"([1,[)" + record(rule_named("x"), baseline) + ",[" + rule_json(rule_named("y")) +
               R"(,{}]],true] )");
  SyncRuleManager m;
  ASSERT_TRUE(folder.load(m));
  EXPECT_TRUE(m.remote_watch_disabled());
  const auto x = m.find_record("x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->rule, rule_named("x"));
  ASSERT_EQ(x->baseline->size(), 2u);
  EXPECT_EQ(x->baseline->at("b").remote, (sftp::Identity{"file", 1, 2, std::nullopt}));
  EXPECT_EQ(testing::listed(m),
            R"({"rule":)" + rule_json(rule_named("x")) +
                R"(,"status":"waiting","lastRun":null,"results":[],"error":null,"remoteWatch":null})" "\n"
                R"({"rule":)" + rule_json(rule_named("y")) +
                R"(,"status":"waiting","lastRun":null,"results":[],"error":null,"remoteWatch":null})" "\n");
  // Written back in the one form: the switch kept, the baseline in byte order, extra keys gone.
  ASSERT_TRUE(m.save_rule(rule_named("z")));
  // What the uneven baseline becomes: "a" first, both sides spelled out, the absent "local"
  // written as null and "note" dropped.
  const std::string expected_x = record(
      rule_named("x"),
      R"({"a":{"local":null,"remote":null},"b":{"local":null,"remote":{"kind":"file","size":1,"modified":2,"modifiedNanos":null}}})");
  EXPECT_EQ(folder.bytes(), R"({"version":1,"records":[)" + expected_x + "," + record(rule_named("y")) + "," +
                                record(rule_named("z")) + R"(],"remote_watch_disabled":true})");
}

TEST(RuleJournalLoad, TemporariesOfKilledWritesAreRemoved) {
  JournalFolder folder;
  folder.write(journal_with({record(rule_named("a"))}));
  // A half-written temporary, named after the journal plus ".tmp-" and a number. The second file
  // has a similar ending but another base name, so it must survive the clean-up.
  std::ofstream(folder.dir() / "sync-rules.json.tmp-1234") << "{\"version\":1,\"rec";
  std::ofstream(folder.dir() / "other.tmp-1") << "kept";
  SyncRuleManager m;
  ASSERT_TRUE(folder.load(m));
  EXPECT_FALSE(std::filesystem::exists(folder.dir() / "sync-rules.json.tmp-1234"));
  EXPECT_TRUE(std::filesystem::exists(folder.dir() / "other.tmp-1"));
  EXPECT_TRUE(m.find_record("a"));
  // A journal that fails to load leaves everything beside it too.
  folder.write("{");
  std::ofstream(folder.dir() / "sync-rules.json.tmp-5678") << "{}";
  SyncRuleManager failed;
  Stderr err;
  EXPECT_FALSE(folder.load(failed, err));
  EXPECT_TRUE(std::filesystem::exists(folder.dir() / "sync-rules.json.tmp-5678"));
}

TEST(RuleJournalLoad, MoreThanTheSaveLimitLoads) {
  std::vector<std::string> records;
  // Ids run from r1000 to r1119, 20 more than a save allows, so the limit cannot be a condition of
  // loading.
  for (int i = 0; i < 120; ++i) records.push_back(record(rule_named("r" + std::to_string(1000 + i))));
  JournalFolder folder;
  folder.write(journal_with(records));
  SyncRuleManager m;
  ASSERT_TRUE(folder.load(m));
  EXPECT_EQ(m.list_snapshots()->size(), 120u);
  // Saving a new one is refused at the limit; saving a stored one is not.
  EXPECT_EQ(m.save_rule(rule_named("new")).error().detail, "at most 100 sync rules are supported");
  // This id is already stored, so the save replaces a rule and the count stays at 120.
  EXPECT_TRUE(m.save_rule(rule_named("r1000")));
}

// Every failure is kept as the load error, printed once, blocks the listing
// and every write, and the file stays byte for byte as it was.
TEST(RuleJournalLoad, FailuresAreKeptAndTheFileNeverOverwritten) {
  // Differs from a valid rule only in the interval, one second below the minimum of 2, so no other
  // check can explain the failure.
  Rule one_second = rule_named("b");
  one_second.interval_seconds = 1;
  Rule overlapping = rule_named("b");
  overlapping.local_path = "/data/a/inner";
  // Each case breaks one thing. For example, 4294967296 is one more than a u32 holds, so it fails
  // as a number and never reaches the check for a supported version, while 2 parses and fails that
  // check. The text cut to 60 bytes ends inside the document, since the opening up to the first
  // record takes only 24.
  const struct {
    std::string text;
    std::string error;  // the load error's display text, or a part of it
    bool exact;
  } cases[] = {
      {journal_with({}, "2"), "error.fallback: unsupported sync rule journal version", true},
      {journal_with({}, "4294967296"), "expected u32", false},
      {journal_with({record(rule_named("a")), record(rule_named("a"))}),
       "error.fallback: duplicate sync rule IDs in journal", true},
      {journal_with({record(rule_named("a")), record(overlapping)}),
       "error.fallback: enabled sync rules cannot use overlapping roots: ", false},
      {journal_with({record(rule_named("a")), record(one_second)}),
       "error.fallback: invalid sync rule; intervalSeconds must be between 2 and 3600 seconds", true},
      {journal_with({R"({"rule":)" + rule_json(rule_named("a")) + R"(,"rule":{},"baseline":{}})"}),
       "duplicate field `rule`", false},
      {journal_with({R"({"rule":)" + rule_json(rule_named("a")) + "}"}), "missing field `baseline`", false},
      {journal_with({record(rule_named("a"), R"({"p":{"local":{"kind":"file","size":-1}}})")}),
       "invalid value: integer `-1`, expected u64", false},
      {journal_with({record(rule_named("a"))}).substr(0, 60), "parse error", false},
      {"\x7f" "ELF\x02\x01\x01", "parse error", false},
  };
  for (const auto& c : cases) {
    JournalFolder folder;
    folder.write(c.text);
    SyncRuleManager m;
    Stderr err;
    EXPECT_FALSE(folder.load(m, err));
    const auto stored = m.load_error();
    ASSERT_TRUE(stored) << c.text;
    if (c.exact)
      EXPECT_EQ(*stored, c.error);
    else
      EXPECT_NE(stored->find(c.error), std::string::npos) << *stored;
    // Comparing the whole captured text also proves that the message was printed only once.
    EXPECT_EQ(err.text(), "Sync rule journal unavailable: " + *stored + "\n");
    const auto list = m.list_snapshots();
    ASSERT_FALSE(list);
    EXPECT_EQ(core::fmt_app_error(list.error()), *stored);
    EXPECT_EQ(m.save_rule(rule_named("c")).error(), list.error());
    EXPECT_EQ(m.delete_rule("a").error(), list.error());
    // A flush is one more way to reach the file, so it runs before the bytes are compared.
    m.flush_pending_journal();
    EXPECT_EQ(folder.bytes(), c.text);
    EXPECT_TRUE(m.take_due_rules().empty());
  }
}

TEST(RuleJournalLoad, EntriesBeforeAFailureStayButAreNotListed) {
  JournalFolder folder;
  // The third record repeats "a" and stops the load there: "a" and "b" are already in, "c" is
  // never reached.
  folder.write(journal_with({record(rule_named("a")), record(rule_named("b")), record(rule_named("a")),
                             record(rule_named("c"))}));
  SyncRuleManager m;
  Stderr err;
  EXPECT_FALSE(folder.load(m, err));
  EXPECT_TRUE(m.find_record("a"));
  EXPECT_TRUE(m.find_record("b"));
  EXPECT_FALSE(m.find_record("c"));
  EXPECT_FALSE(m.list_snapshots());
  // No rule of a journal that failed is active.
  EXPECT_TRUE(m.is_owner_active("sync-rule:a"));  // the rule exists and is enabled ...
  EXPECT_TRUE(m.take_due_rules().empty());        // ... but never runs
}

TEST(RuleJournalLoad, UnreadableFileAndUnknownDataFolder) {
  {
    JournalFolder folder;
    // The journal's own path becomes a folder, so reading it fails. The child inside shows
    // afterwards that nothing replaced the folder.
    std::filesystem::create_directories(folder.journal() / "inside");
    SyncRuleManager m;
    Stderr err;
    EXPECT_FALSE(folder.load(m, err));
    EXPECT_EQ(m.load_error(), "error.fallback: Is a directory (os error 21)");
    EXPECT_TRUE(std::filesystem::is_directory(folder.journal() / "inside"));
  }
  {
    SyncRuleManager m;
    Stderr err;
    // Here the data folder itself is unknown. Unlike a broken journal, this leaves no load error
    // and the listing works, but empty; only saving is refused, with the reason in its detail.
    EXPECT_FALSE(load_sync_rule_journal(m, core::fail("home folder not found"), err.file()));
    EXPECT_EQ(err.text(), "Sync rule journal unavailable: error.fallback: home folder not found\n");
    EXPECT_FALSE(m.load_error());
    EXPECT_EQ(testing::listed(m), "");
    // Never a save that seems to succeed and writes nothing.
    EXPECT_EQ(m.save_rule(rule_named("a")).error().detail,
              "sync rule journal unavailable: error.fallback: home folder not found");
    EXPECT_EQ(testing::listed(m), "");
  }
  {
    SyncRuleManager m;
    EXPECT_EQ(m.save_rule(rule_named("a")).error().detail,
              "sync rule journal unavailable: start-up has not loaded sync-rules.json");
  }
}

TEST(RuleJournalLoad, LoadingTwiceIsRefused) {
  JournalFolder folder;
  SyncRuleManager m;
  ASSERT_TRUE(folder.load(m));
  Stderr err;
  // The first load found no file and still counts. The refusal is printed but not stored as a load
  // error, so the manager keeps working and the save below succeeds.
  EXPECT_FALSE(folder.load(m, err));
  EXPECT_EQ(err.text(), "Sync rule journal unavailable: error.fallback: sync rule manager already initialized\n");
  EXPECT_FALSE(m.load_error());
  EXPECT_TRUE(m.save_rule(rule_named("a")));
}

TEST(RuleJournalWrite, RecordsInIdOrderAndTheSameStateGivesTheSameBytes) {
  JournalFolder folder;
  SyncRuleManager m;
  ASSERT_TRUE(folder.load(m));
  // Saved out of order on purpose. Ids sort by byte, so "B" (0x42) comes before "a" (0x61) and "b"
  // in the file.
  for (const char* id : {"b", "a", "B", "c"}) ASSERT_TRUE(m.save_rule(rule_named(id)));
  ASSERT_TRUE(m.delete_rule("c"));
  const std::string first = folder.bytes();
  EXPECT_EQ(first, R"({"version":1,"records":[)" + record(rule_named("B")) + "," + record(rule_named("a")) + "," +
                       record(rule_named("b")) + R"(],"remote_watch_disabled":false})");
  ASSERT_TRUE(m.save_rule(rule_named("a")));
  EXPECT_EQ(folder.bytes(), first);
  // Deleting an unknown id succeeds and rewrites the same document.
  ASSERT_TRUE(m.delete_rule("nobody"));
  EXPECT_EQ(folder.bytes(), first);
  // A fresh manager reads the same state back.
  SyncRuleManager again;
  ASSERT_TRUE(folder.load(again));
  EXPECT_EQ(testing::listed(again), testing::listed(m));
}

}  // namespace
}  // namespace pallex::sync
