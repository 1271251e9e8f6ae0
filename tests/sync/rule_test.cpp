// The rule record: its one JSON form, the strict reader, and the sixteen
// checks every stored rule passes, in order, with their messages.

#include "sync/rules/rule.hpp"
#include "sync/rules/rule_validation.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace pallex::sync {
namespace {

// Builds the baseline rule that the tests alter. Its values must match kSampleJson field for
// field, and it must stay valid when checked against the stored rule in SixteenChecksInOrder;
// otherwise a row there could fail for a reason other than the one it sets up.
Rule sample() {
  Rule r;
  r.id = "r1";
  r.name = "Site";
  r.host_id = "h1";
  r.host_name = "web";
  r.local_path = "/data/site";
  r.remote_path = "/srv/site";
  r.mode = "both";
  r.excludes = {"*.log"};
  r.interval_seconds = 60;
  r.enabled = true;
  r.propagate_deletes = false;
  r.conflict_policy = "manual";
  return r;
}

// Compared byte for byte with the writer's output, so it holds no whitespace and keeps the members
// in the order they are written. It is also the input that with() edits.
constexpr const char* kSampleJson =
    R"({"id":"r1","name":"Site","hostId":"h1","hostName":"web","localPath":"/data/site","remotePath":"/srv/site",)"
    R"("mode":"both","excludes":["*.log"],"intervalSeconds":60,"enabled":true,"propagateDeletes":false,)"
    R"("conflictPolicy":"manual"})";

std::string written(const Rule& r) {
  core::JsonWriter out;
  write_rule(out, r);
  return out.take();
}

// The rule read from `text`, written again; "error: <message>" when the read fails.
std::string round_trip(const std::string& text) {
  // A read can fail in two ways: the parser returns its error in the result, while
  // deserialize_rule throws RecordError. Both end up as the same "error: " text, so a caller need
  // not know which stage refused the input.
  auto parsed = core::parse_record_json(text);
  if (!parsed) return "error: " + parsed.error();
  try {
    return written(deserialize_rule(*parsed));
  } catch (const core::RecordError& e) {
    return std::string("error: ") + e.what();
  }
}

// kSampleJson with the member `key` replaced by `value` (or left out when `value` is empty).
std::string with(const std::string& key, const std::string& value) {
  // `value` is itself JSON text, so a string must bring its own quotes: "60.0" puts in a number
  // and "\"60\"" a string. Since the object holds one entry per key, a repeated key cannot be made
  // here and has to be written as a literal.
  auto j = core::Json::parse(kSampleJson);
  if (value.empty())
    j.erase(key);
  else
    j[key] = core::Json::parse(value);
  return core::dump_json(j);
}

TEST(RuleRecord, OneCompactFormInDeclarationOrder) {
  EXPECT_EQ(written(sample()), kSampleJson);
  EXPECT_EQ(round_trip(kSampleJson), kSampleJson);
  // Any key order, unknown keys dropped, the array form of twelve values.
  EXPECT_EQ(round_trip(R"({"note":{"x":[1]},"conflictPolicy":"manual","propagateDeletes":false,"enabled":true,)"
                       R"("intervalSeconds":60,"excludes":["*.log"],"mode":"both","remotePath":"/srv/site",)"
                       R"("localPath":"/data/site","hostName":"web","hostId":"h1","name":"Site","id":"r1"})"),
            kSampleJson);
  // The array form has no keys, so position alone decides which field a value fills; all twelve
  // must be there, in declaration order.
  EXPECT_EQ(round_trip(R"(["r1","Site","h1","web","/data/site","/srv/site","both",["*.log"],60,true,false,"manual"])"),
            kSampleJson);
  // Texts are held as received, escapes written back the standard way.
  Rule odd = sample();
  // Covers a control character, quotes and a two-byte UTF-8 character. The comparison below is
  // between records rather than texts, so it does not depend on how the writer spells an escape.
  odd.name = "tab\tand \"quote\" \xc3\xa9";
  odd.excludes = {};
  auto back = core::parse_record_json(written(odd));
  ASSERT_TRUE(back);
  EXPECT_EQ(deserialize_rule(*back), odd);
}

TEST(RuleRecord, StrictReader) {
  // An empty second argument to with() removes the member, so the first row tests an absent
  // hostName, not an empty one. The number rows show that no conversion takes place: 60.0 is
  // refused although its value is whole, and so are a quoted 60 and a 1 given for a boolean.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {with("hostName", ""), "missing field `hostName`"},
      {with("hostName", "null"), "invalid type: null, expected a string"},
      {with("intervalSeconds", "60.0"), "invalid type: floating point `60.0`, expected u64"},
      {with("intervalSeconds", "\"60\""), "invalid type: string \"60\", expected u64"},
      {with("intervalSeconds", "-1"), "invalid value: integer `-1`, expected u64"},
      {with("enabled", "1"), "invalid type: integer `1`, expected a boolean"},
      {with("excludes", "[\"a\",3]"), "invalid type: integer `3`, expected a string"},
      {with("excludes", "\"a\""), "invalid type: string \"a\", expected a sequence"},
      {R"(["r1","Site","h1","web","/d","/s","both",[],60,true,false])",
       "invalid length 11, expected struct Rule with 12 elements"},
      {R"(["r1","Site","h1","web","/d","/s","both",[],60,true,false,"manual",1])",
       "invalid length 13, expected fewer elements in array"},
      {"\"rule\"", "invalid type: string \"rule\", expected struct Rule"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
  };
  for (const auto& c : cases) {
    // Searches for the message inside the result, because round_trip adds a prefix and the reader
    // may put more text around it.
    const std::string got = round_trip(c.text);
    EXPECT_NE(got.find(c.error), std::string::npos) << c.text << " -> " << got;
  }
  // The first missing field in declaration order is named.
  EXPECT_EQ(round_trip("{}"), "error: missing field `id`");
  // A command argument arrives parsed: a repeated key counts once, with its later value.
  std::string error;
  auto from_arg = Rule::from_json_arg(core::Json::parse(with("name", "\"Later\"")), error);
  ASSERT_TRUE(from_arg) << error;
  EXPECT_EQ(from_arg->name, "Later");
  // Failure gives an empty result and fills `error`, without the "error: " prefix of round_trip.
  // The one element is also of the wrong type for an id, yet the length is what gets reported.
  EXPECT_FALSE(Rule::from_json_arg(core::Json::parse("[1]"), error));
  EXPECT_EQ(error, "invalid length 1, expected struct Rule with 12 elements");
}

TEST(RuleRecord, EqualityAndOnlyEnabledChanged) {
  const Rule a = sample();
  Rule b = a;
  EXPECT_TRUE(sync_rules_equal(a, b));
  b.enabled = false;
  EXPECT_FALSE(sync_rules_equal(a, b));
  // The first argument is the earlier rule, passed by pointer so that null can mean there was
  // none; that case gives false. Two identical rules give true, so the result does not prove that
  // `enabled` differs.
  EXPECT_TRUE(only_enabled_changed(&a, b));
  EXPECT_TRUE(only_enabled_changed(&a, a));
  EXPECT_FALSE(only_enabled_changed(nullptr, a));
  // `b` still has enabled switched off, so two fields now differ from `a`, and the second
  // difference is enough to make the answer false.
  b.excludes = {"*.LOG"};
  EXPECT_FALSE(only_enabled_changed(&a, b));
}

// The sixteen checks in order: each row breaks exactly one constraint of a
// rule that passes every earlier one; 1 to 14 name their field and its limit.
TEST(RuleValidation, SixteenChecksInOrder) {
  const std::string overlap = "enabled sync rules cannot use overlapping roots: ";
  const std::string root = "localPath must not be the root folder";
  const std::string absolute_local = "localPath must be an absolute path (beginning with '/', no NUL)";
  const std::string absolute_remote = "remotePath must be an absolute path (beginning with '/', no NUL)";
  const std::string interval = "intervalSeconds must be between 2 and 3600 seconds";
  // Checks 13 and 14 share this message, so the check number is what tells 201 short patterns from
  // a single one of 513 bytes.
  const std::string excludes = "excludes must be at most 200 exclusion patterns of at most 512 bytes each";
  // Keeps the sample's host and enabled state, so its remote root counts in check 15. The id must
  // differ, since a rule never overlaps itself, and both roots must lie apart from the sample's,
  // or the other rows would hit the overlap check.
  Rule stored = sample();
  stored.id = "other";
  stored.name = "Stored";
  stored.local_path = "/stored";
  stored.remote_path = "/elsewhere";
  // Rows with an embedded NUL pass an explicit length to std::string: "/data/si\0te" is 11 bytes,
  // and without the count the text would stop at "/data/si", a valid path. The blank name mixes
  // ASCII whitespace with a no-break space and an ideographic space in UTF-8.
  struct Row {
    int check;
    std::string message;  // after "invalid sync rule; ", or after the overlap's sentence
    std::function<void(Rule&)> change;
  } rows[] = {
      {1, "id must be 1 to 128 bytes", [](Rule& r) { r.id = ""; }},
      {1, "id must be 1 to 128 bytes", [](Rule& r) { r.id = std::string(129, 'y'); }},
      {2, "name must not be blank", [](Rule& r) { r.name = " \t\xc2\xa0\xe3\x80\x80 "; }},
      {3, "hostId must not be empty", [](Rule& r) { r.host_id = ""; }},
      {4, absolute_local, [](Rule& r) { r.local_path = "data/site"; }},
      {4, absolute_local, [](Rule& r) { r.local_path = "C:\\data\\site"; }},
      {4, absolute_local, [](Rule& r) { r.local_path = std::string("/data/si\0te", 11); }},
      {5, root, [](Rule& r) { r.local_path = "/"; }},
      {5, root, [](Rule& r) { r.local_path = "//./"; }},
      {6, absolute_remote, [](Rule& r) { r.remote_path = "srv/site"; }},
      {6, absolute_remote, [](Rule& r) { r.remote_path = std::string("/srv\0", 5); }},
      {7, "remotePath must not be the root folder", [](Rule& r) { r.remote_path = "//"; }},
      {8, "remotePath must not hold a \".\" or \"..\" part", [](Rule& r) { r.remote_path = "/srv/../site"; }},
      {8, "remotePath must not hold a \".\" or \"..\" part", [](Rule& r) { r.remote_path = "/srv/./site"; }},
      {9, "localPath must not hold a \"..\" part", [](Rule& r) { r.local_path = "/data/../site"; }},
      {10, "mode must be \"both\", \"upload\" or \"download\"", [](Rule& r) { r.mode = "Upload"; }},
      {11, "conflictPolicy must be \"manual\", \"local\" or \"remote\"",
       [](Rule& r) { r.conflict_policy = "Manual"; }},
      {12, interval, [](Rule& r) { r.interval_seconds = 1; }},
      {12, interval, [](Rule& r) { r.interval_seconds = 3601; }},
      {13, excludes, [](Rule& r) { r.excludes.assign(201, "x"); }},
      {14, excludes, [](Rule& r) { r.excludes = {std::string(513, 'x')}; }},
      {15, "localPath /stored/sub is, holds or lies inside /stored of the rule \"Stored\"",
       [](Rule& r) { r.local_path = "/stored/sub"; }},
      {15, "remotePath /elsewhere/ is, holds or lies inside /elsewhere of the rule \"Stored\" on the same host",
       [](Rule& r) { r.remote_path = "/elsewhere/"; }},
      {16, "", [](Rule& r) { r.excludes = {"ok", "bad["}; }},
  };
  for (const auto& row : rows) {
    Rule r = sample();
    row.change(r);
    const auto result = validate_sync_rule(r, {&stored});
    // Has to stop the test on a pass, because result.error() below is meaningful only for a
    // failure.
    ASSERT_FALSE(result) << "check " << row.check;
    // This function sees the rule alone, so it covers checks 1 to 14. Overlap and pattern syntax
    // are left to validate_sync_rule, and for those rows it returns 0.
    EXPECT_EQ(first_failed_rule_check(r), row.check <= 14 ? row.check : 0);
    // The expected error has three shapes: a general prefix up to check 14, the overlap sentence
    // for 15, and for 16 a separate code carrying just the offending pattern, "bad[", and not the
    // valid "ok" before it.
    const core::AppError expected =
        row.check <= 14   ? core::app_error_from_message("invalid sync rule; " + row.message)
        : row.check == 15 ? core::app_error_from_message(overlap + row.message)
                          : core::AppError(core::AppErrorCode::SftpSyncInvalidExclusion, "bad[");
    EXPECT_EQ(result.error(), expected) << "check " << row.check;
  }
  // The edges that pass.
  int edge = 0;
  // These sit on the permitted side of the limits: a 128-byte id, intervals of 2 and 3600, and 200
  // patterns of 512 bytes. A "." part is accepted in the local path, although check 8 refuses it
  // in the remote one.
  for (const auto& change : std::vector<std::function<void(Rule&)>>{
           [](Rule& r) { r.id = std::string(128, 'x'); },
           [](Rule& r) { r.host_name = ""; },
           [](Rule& r) { r.local_path = "/data2/./site/"; },
           [](Rule& r) { r.local_path = "/a\\b"; },
           [](Rule& r) { r.remote_path = "/srv//site/"; },
           [](Rule& r) { r.interval_seconds = 2; },
           [](Rule& r) { r.interval_seconds = 3600; },
           [](Rule& r) { r.excludes.assign(200, std::string(512, 'x')); },
           [](Rule& r) { r.mode = "download", r.conflict_policy = "remote"; },
       }) {
    Rule r = sample();
    change(r);
    EXPECT_TRUE(validate_sync_rule(r, {&stored})) << "edge " << edge;
    ++edge;
  }
  // An id of 129 bytes in 43 three-byte characters is too long.
  Rule wide = sample();
  // Drops the sample's "r1", which would otherwise make the id 131 bytes instead of one byte over
  // the limit.
  wide.id.clear();
  for (int i = 0; i < 43; ++i) wide.id += "\xe2\x82\xac";
  EXPECT_EQ(first_failed_rule_check(wide), 1);
}

TEST(RuleValidation, OverlappingRoots) {
  // Empty and "." parts are dropped and the rest joined without a leading slash, so the root
  // folder itself comes out empty.
  EXPECT_EQ(normalize_rule_root("/srv/./site/"), "srv/site");
  EXPECT_EQ(normalize_rule_root("//a//b/"), "a/b");
  // A backslash is an ordinary character here, letter case is kept, and ".." is not resolved.
  EXPECT_EQ(normalize_rule_root("/a\\b/../C"), "a\\b/../C");
  // Overlap is decided by whole path parts, not by text prefix: "/data" holds "/data/sub" but not
  // "/database". "/a/./b" becomes "a/b", which holds "a/b/c".
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  } cases[] = {
      {"/data", "/data/sub", true}, {"/data/", "/data", true},   {"/data", "/database", false},
      {"/Data", "/data", false},    {"/a/./b", "/a/b/c", true}, {"/a\\b", "/a/b", false},
      {"/a", "/a\\b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sync_roots_overlap(c.a, c.b), c.overlap) << c.a << " " << c.b;
    // The relation must not depend on argument order, so each pair is tried both ways.
    EXPECT_EQ(sync_roots_overlap(c.b, c.a), c.overlap) << c.b << " " << c.a;
  }
  Rule a = sample();
  Rule b = sample();
  b.id = "r2";
  // Moves the local root away, leaving the shared remote root as the sole cause of overlap.
  b.local_path = "/elsewhere";
  EXPECT_TRUE(rules_overlap(a, b));  // same host, same remote root
  b.host_id = "h2";
  EXPECT_FALSE(rules_overlap(a, b));  // the same remote root on another host is allowed
  // The hosts still differ here, so this shows that local roots are compared whatever the host:
  // "/data/site" holds "/data/site/inner".
  b.local_path = "/data/site/inner";
  EXPECT_TRUE(rules_overlap(a, b));
  b.enabled = false;
  EXPECT_FALSE(rules_overlap(a, b));  // a disabled rule overlaps anything
  // Enabled again so that the equal id is the one remaining reason for the false result; the local
  // roots still overlap.
  b.enabled = true;
  b.id = a.id;
  EXPECT_FALSE(rules_overlap(a, b));  // a rule never overlaps itself
}

}  // namespace
}  // namespace pallex::sync
