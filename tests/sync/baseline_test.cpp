// Baselines and journal records: what the reader takes, what the writer
// gives back, and the comparison of two baselines.

#include "sync/rules/baseline.hpp"
#include "sync/rules/journal.hpp"
#include "sync/rules/record.hpp"

#include <gtest/gtest.h>

namespace pallex::sync {
namespace {

// Goes through the real writer and takes its finished text, so the tests compare exact bytes:
// field order, spacing and the order of paths all count.
std::string written(const BaselineMap& b) {
  core::JsonWriter out;
  write_baseline(out, b);
  return out.take();
}

// Folds both ways of failing into one string: a parse failure comes back as a value, a badly
// shaped document as a RecordError, and each gets the prefix "error: ". Another exception type is
// not caught here and fails the test.
std::string round_trip(const std::string& text) {
  auto parsed = core::parse_record_json(text);
  if (!parsed) return "error: " + parsed.error();
  try {
    return written(deserialize_baseline(*parsed));
  } catch (const core::RecordError& e) {
    return std::string("error: ") + e.what();
  }
}

// Written in the writer's own field order without spaces, so the same text can be spliced into
// inputs and expected outputs.
constexpr const char* kFile = R"({"kind":"file","size":3,"modified":7,"modifiedNanos":null})";

// An entry may be an object or a two-element array of local, then remote. In an object a missing
// side reads as null and an unknown key such as "note" is skipped; an array must have exactly two
// elements. Either way the output is an object with both sides, local first.
TEST(Baseline, ReadsAndWritesItsOneForm) {
  const std::string file = kFile;
  struct Case {
    std::string text;
    std::string result;
  } cases[] = {
      {"{}", "{}"},
      {R"({"p":{}})", R"({"p":{"local":null,"remote":null}})"},
      {R"({"p":{"remote":)" + file + R"(,"local":null,"note":[1,{"x":2}]}})",
       R"({"p":{"local":null,"remote":)" + file + "}}"},
      {R"({"p":[null,null]})", R"({"p":{"local":null,"remote":null}})"},
      {R"({"p":[)" + file + ",null]}", R"({"p":{"local":)" + file + R"(,"remote":null}})"},
      // Byte order of the paths, whatever the file's order.
      {R"({"a0":{},"a/b":{},"a-b":{},"B":{},"":{}})",
       R"({"":{"local":null,"remote":null},"B":{"local":null,"remote":null},"a-b":{"local":null,"remote":null},)"
       R"("a/b":{"local":null,"remote":null},"a0":{"local":null,"remote":null}})"},
      {"null", "error: invalid type: null, expected a map"},
      {"[]", "error: invalid type: sequence, expected a map"},
      {R"({"p":"x"})", "error: invalid type: string \"x\", expected struct Baseline"},
      {R"({"p":[]})", "error: invalid length 0, expected struct Baseline with 2 elements"},
      {R"({"p":[null]})", "error: invalid length 1, expected struct Baseline with 2 elements"},
      {R"({"p":[null,null,null]})", "error: invalid length 3, expected fewer elements in array"},
      {R"({"p":{"local":null,"local":null}})", "error: duplicate field `local`"},
      {R"({"p":{"local":{"kind":"file"}}})", "error: missing field `size`"},
      // A path given twice: the document is damaged, and one of them would be lost.
      {R"({"p":{},"p":{}})", "error: duplicate field `p`"},
  };
  for (const auto& c : cases) {
    const std::string got = round_trip(c.text);
    // Errors are matched by their beginning only, so a message may carry more text after it; a
    // successful result must match in full.
    if (c.result.starts_with("error: "))
      EXPECT_TRUE(got.starts_with(c.result)) << c.text << " -> " << got;
    else
      EXPECT_EQ(got, c.result) << c.text;
  }
}

TEST(Baseline, ComparedEntryByEntry) {
  const sftp::Identity dir{"dir", 0, 5, std::nullopt};
  // Differs from dir only in the modified time, 6 against 5.
  const sftp::Identity newer{"dir", 0, 6, std::nullopt};
  BaselineMap a{{"x", {dir, dir}}, {"y", {std::nullopt, dir}}};
  BaselineMap b = a;
  EXPECT_TRUE(baselines_equal(a, b));
  b["x"].remote = newer;  // a folder's time counts here
  EXPECT_FALSE(baselines_equal(a, b));
  // Starting again from a leaves exactly one difference for each check.
  b = a;
  b["y"].local = dir;
  EXPECT_FALSE(baselines_equal(a, b));
  b = a;
  b.erase("y");
  EXPECT_FALSE(baselines_equal(a, b));
  b = a;
  // Renames the key "y" to "z" and keeps its value. Both maps still hold two entries with the same
  // values, so only a comparison that looks at the keys can tell them apart.
  auto node = b.extract("y");
  node.key() = "z";
  b.insert(std::move(node));
  EXPECT_FALSE(baselines_equal(a, b));
}

// The journal document: both forms, its defaults, and what a record requires.
TEST(RuleJournal, DocumentForms) {
  // Spliced unchanged into the expected output too, so its fields must stay in the order the
  // writer emits.
  const std::string rule =
      R"({"id":"r1","name":"n","hostId":"h","hostName":"","localPath":"/l","remotePath":"/r","mode":"both",)"
      R"("excludes":[],"intervalSeconds":60,"enabled":true,"propagateDeletes":false,"conflictPolicy":"manual"})";
  const std::string record = R"({"rule":)" + rule + R"(,"baseline":{"p":{}}})";
  // The flag at the end is false although the first input leaves it out, which pins the default.
  const std::string expected = R"({"version":1,"records":[{"rule":)" + rule +
                               R"(,"baseline":{"p":{"local":null,"remote":null}}}],"remote_watch_disabled":false})";
  // The version read is put in front because serialize_journal is given only the records and the
  // flag. For "[2,[],true]" the result starts with 2, while the document after it says version 1.
  auto write_back = [&](const std::string& text) -> std::string {
    auto journal = rules::parse_journal(text);
    if (!journal) return "error: " + journal.error();
    std::vector<std::shared_ptr<const Record>> records;
    for (auto& r : journal->records) records.push_back(std::make_shared<const Record>(r));
    return std::to_string(journal->version) + " " + rules::serialize_journal(records, journal->remote_watch_disabled);
  };
  EXPECT_EQ(write_back(R"({"version":1,"records":[)" + record + "]}"), "1 " + expected);
  // The record and its baseline entry are arrays here, an unknown key is skipped, and version may
  // follow the records.
  EXPECT_EQ(write_back(R"({"records":[[)" + rule + R"(,{"p":[null,null]}]],"extra":{"a":1},"version":1})"),
            "1 " + expected);
  // The whole document as an array: version, records, then the flag, which may be left off.
  EXPECT_EQ(write_back("[1,[" + record + "]]"), "1 " + expected);
  EXPECT_EQ(write_back("[2,[],true]"), R"(2 {"version":1,"records":[],"remote_watch_disabled":true})");
  // Each error is a fragment that may stand anywhere in the message. The version 4294967296 is
  // 2^32, one more than a u32 holds.
  const struct {
    std::string text;
    std::string error;
  } failures[] = {
      {R"({"records":[]})", "missing field `version`"},
      {R"({"version":4294967296,"records":[]})", "expected u32"},
      {R"({"version":-1,"records":[]})", "expected u32"},
      {R"({"version":1,"records":[],"remote_watch_disabled":null})", "expected a boolean"},
      {R"({"version":1,"records":{}})", "expected a sequence"},
      {R"({"version":1,"records":[{"rule":)" + rule + "}]}", "missing field `baseline`"},
      {R"({"version":1,"records":[{"rule":)" + rule + R"(,"rule":)" + rule + R"(,"baseline":{}}]})",
       "duplicate field `rule`"},
      {R"({"version":1,"records":[[)" + rule + "]]}", "invalid length 1, expected struct Record with 2 elements"},
      {R"({"version":1,"records":[[)" + rule + ",{},1]]}", "invalid length 3"},
      {R"({"version":1,"records":[null]})", "expected struct Record"},
      {R"({"version":1,"records":[]} x)", "parse error"},
      {std::string(R"({"version":1,"records":[]})") + '\0', "a NUL byte"},
      {R"({"version":1,"version":1,"records":[]})", "duplicate field `version`"},
  };
  for (const auto& f : failures) {
    const std::string got = write_back(f.text);
    EXPECT_TRUE(got.starts_with("error: ") && got.find(f.error) != std::string::npos) << f.text << " -> " << got;
  }
}

}  // namespace
}  // namespace pallex::sync
