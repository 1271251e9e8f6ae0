// The compare request and the classification of each compared path, as the
// decision table and in plan order.

#include "sync/compare/change.hpp"
#include "sync/compare/compare_request.hpp"

#include <gtest/gtest.h>

namespace pallex::sync {
namespace {

using A = ChangeAction;

// By default two entries agree in time: modified is 100 and nanos are unknown. The kind is free
// text so that a row can pass an unusual one such as "FILE".
sftp::Identity entry(const char* kind, std::uint64_t size = 0, std::optional<std::uint64_t> modified = 100,
                     std::optional<std::uint64_t> nanos = std::nullopt) {
  return sftp::Identity{kind, size, modified, nanos};
}

TEST(ClassifyChange, DecisionTable) {
  // Source side by row, target side by column: absent, dir, file, symlink, other.
  const std::optional<sftp::Identity> sides[] = {std::nullopt, entry("dir", 4096), entry("file", 10), entry("symlink", 7),
                                                 entry("other", 0)};
  // Each cell is the action with mirror off; the empty corner is a path on neither side. On the
  // diagonal an entry meets itself, so two files of size 10 and time 100 are Unchanged, while two
  // identical links are still Skipped.
  const std::optional<A> mirror_off[5][5] = {
      {std::nullopt, A::Skipped, A::Skipped, A::Skipped, A::Skipped},
      {A::Mkdir, A::Unchanged, A::Blocked, A::Blocked, A::Blocked},
      {A::New, A::Blocked, A::Unchanged, A::Blocked, A::Blocked},
      {A::Skipped, A::Blocked, A::Blocked, A::Skipped, A::Blocked},
      {A::Skipped, A::Blocked, A::Blocked, A::Blocked, A::Skipped},
  };
  for (int s = 0; s < 5; ++s)
    for (int t = 0; t < 5; ++t) {
      // With neither side present, the fallback to *target further down would dereference null.
      if (!mirror_off[s][t]) continue;
      const auto* source = sides[s] ? &*sides[s] : nullptr;
      const auto* target = sides[t] ? &*sides[t] : nullptr;
      // Running both settings over the whole table also shows where mirror must change nothing:
      // row 0, column 2 goes from Skipped to Delete, but row 0, column 3 stays Skipped.
      for (bool mirror : {false, true}) {
        A expected = *mirror_off[s][t];
        // Only a target-only folder or file is deleted under mirror; never a link or other entry.
        if (mirror && s == 0 && (t == 1 || t == 2)) expected = A::Delete;
        const Change c = classify_change("p", source, target, mirror);
        EXPECT_EQ(c.action, expected) << "source " << s << " target " << t << " mirror " << mirror;
        // Size and folder flag follow the source where there is one, else the target. A file over
        // a folder (row 2, column 1) gives 10 and false; a folder on the target alone gives 4096
        // and true.
        const auto& deciding = source ? *source : *target;
        EXPECT_EQ(c.size, deciding.size);
        EXPECT_EQ(c.directory, deciding.kind == "dir");
      }
    }
}

// Two files are unchanged when their sizes and modified seconds are equal and the times are known;
// two unknown times count as a change. Two folders agree even at 0 against 4096 bytes.
TEST(ClassifyChange, TheUnchangedTestOfTwoFiles) {
  const struct {
    sftp::Identity source, target;
    A action;
  } cases[] = {
      {entry("file", 5, 100, 100000000001), entry("file", 5, 100, 100000000002), A::Unchanged},  // nanos not compared
      {entry("file", 5, 100), entry("file", 6, 100), A::Changed},
      {entry("file", 5, 100), entry("file", 5, 101), A::Changed},
      {entry("file", 5, 100), entry("file", 5, std::nullopt), A::Changed},
      {entry("file", 5, std::nullopt), entry("file", 5, std::nullopt), A::Changed},
      {entry("FILE", 5, 100), entry("FILE", 5, 100), A::Unchanged},  // any other kind is a file
      {entry("dir", 0, 1), entry("dir", 4096, 2), A::Unchanged},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_change("p", &c.source, &c.target, false).action, c.action);
  // A blocked path takes size and folder flag from the source.
  const auto dir = entry("dir", 4096);
  const auto file = entry("file", 9);
  EXPECT_EQ(classify_change("p", &dir, &file, false), (Change{"p", A::Blocked, 4096, true}));
  EXPECT_EQ(classify_change("p", nullptr, &dir, false), (Change{"p", A::Skipped, 4096, true}));
}

TEST(ClassifyChange, PlanOrderIsByteOrderOfTheUnion) {
  // In bytes '-' is 0x2D, '.' is 0x2E and '/' is 0x2F, so "a-b" and "a.txt" sort between the
  // folder "a" and its child "a/b". Code that walks a plan can't assume that a folder's children
  // follow it directly.
  const Inventory local{{"a", entry("dir")}, {"a/b", entry("file", 1)}, {"a-b", entry("file", 2)},
                        {"a.txt", entry("file", 3)}};
  const Inventory remote{{"A.txt", entry("file", 4)}, {"a", entry("dir")}, {"z", entry("file", 5)}};
  const auto upload = plan_changes(local, remote, false);
  std::vector<std::pair<std::string, A>> got;
  for (const auto& c : upload) got.emplace_back(c.path, c.action);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, A>>{{"A.txt", A::Skipped},
                                                         {"a", A::Unchanged},
                                                         {"a-b", A::New},
                                                         {"a.txt", A::New},
                                                         {"a/b", A::New},
                                                         {"z", A::Skipped}}));
  // Download reverses the roles; mirror deletes what only the target holds.
  const auto download = plan_changes(remote, local, true);
  // The two sides share "a", which is listed once: 4 + 3 - 1 = 6. This is an ASSERT because the
  // lines below index the vector.
  ASSERT_EQ(download.size(), 6u);
  EXPECT_EQ(download[0].action, A::New);     // A.txt
  EXPECT_EQ(download[2].action, A::Delete);  // a-b
  EXPECT_EQ(download[4].action, A::Delete);  // a/b
  core::JsonWriter out;
  write_change(out, download[2]);
  EXPECT_EQ(out.text(), R"({"path":"a-b","action":"delete","size":2,"directory":false})");
}

core::Json request() {
  return core::Json::parse(R"({"opId":"op-1","sessionId":"s","localPath":"/l","remotePath":"/r",)"
                           R"("direction":"upload","excludes":["*.o"],"mirror":false,"presentation":{}})");
}

std::string read_error(const core::Json& value) {
  std::string error;
  auto r = CompareRequest::from_json_arg(value, error);
  return r ? "" : error;
}

TEST(CompareRequestReader, ReadsTheEightKeysStrictly) {
  std::string error;
  auto r = CompareRequest::from_json_arg(request(), error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->direction, CompareDirection::Upload);
  EXPECT_EQ(r->excludes, std::vector<std::string>{"*.o"});
  EXPECT_FALSE(r->reject_symlinks);

  auto j = request();
  // A direction may also be an object with the variant as its key and null as its value; the table
  // below has {"upload":1} refused.
  j["direction"] = core::Json::parse(R"({"download":null})");
  j["presentation"] = core::Json::parse(R"({"hostId":"h","options":{"rejectSymlinks":true},"other":1})");
  // An unknown top-level key is ignored, not refused.
  j["extra"] = 1;
  r = CompareRequest::from_json_arg(j, error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->direction, CompareDirection::Download);
  EXPECT_EQ(r->presentation_host_id, "h");
  EXPECT_TRUE(r->reject_symlinks);
  EXPECT_EQ(r->presentation, j["presentation"]);

  auto as_array = core::Json::array();
  const auto fields = request();
  // The array form carries no keys, so the order in which items() yields the values decides which
  // field each one fills. The named copy keeps the object alive for the whole loop.
  for (const auto& [key, value] : fields.items()) as_array.push_back(value);
  EXPECT_EQ(read_error(as_array), "");
  as_array.erase(as_array.size() - 1);
  EXPECT_EQ(read_error(as_array), "invalid length 7, expected struct CompareRequest with 8 elements");

  // Each row spoils one key of a valid request. A nullptr value removes the key and gives "missing
  // field", while the text "null" stores a JSON null and gives "invalid type". The byte in the NUL
  // message counts from zero: '/' is 0, 'a' is 1, the NUL is 2.
  const struct {
    const char* key;
    const char* value;  // null: the key is left out
    const char* error;
  } cases[] = {
      {"presentation", nullptr, "missing field `presentation`"},
      {"presentation", "null", "invalid type: null, expected struct Presentation"},
      {"presentation", "\"x\"", "invalid type: string \"x\", expected struct Presentation"},
      {"mirror", "\"false\"", "invalid type: string \"false\", expected a boolean"},
      {"direction", "\"Upload\"", "unknown variant `Upload`"},
      {"direction", R"({"upload":1})", "invalid type: map, expected a string"},
      {"excludes", "[1]", "invalid type: integer `1`, expected a string"},
      {"opId", nullptr, "missing field `opId`"},
      {"localPath", "\"/a\\u0000b\"", "a path with a NUL character (at byte 2)"},
      // A page may not pass its work off as a rule's.
      {"opId", "\"sync-rule:r1\"", "opId may not begin with \"sync-rule:\""},
      {"presentation", R"({"taskId":"sync-rule:r1"})", "taskId may not begin with \"sync-rule:\""},
  };
  for (const auto& c : cases) {
    auto j2 = request();
    if (c.value)
      j2[c.key] = core::Json::parse(c.value);
    else
      j2.erase(c.key);
    const std::string got = read_error(j2);
    // The expected text may be part of a longer message. A request that is wrongly accepted gives
    // an empty string, so it fails here too.
    EXPECT_NE(got.find(c.error), std::string::npos) << c.key << " -> " << got;
  }
  // Other owner texts are the page's own.
  auto j3 = request();
  // The reserved prefix is matched by case, so a capital S is enough to make this an ordinary
  // text.
  j3["presentation"] = core::Json::parse(R"({"taskId":"Sync-rule:r1"})");
  EXPECT_EQ(read_error(j3), "");
}

}  // namespace
}  // namespace pallex::sync
