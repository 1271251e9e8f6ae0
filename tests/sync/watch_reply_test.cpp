// The remote watch agent's reply lines: which lines are replies, and what
// the diagnostics log shows for their reasons.

#include "sync/watch/watch_reply.hpp"

#include <gtest/gtest.h>

namespace pallex::sync {
namespace {

using R = RemoteWatchReason;

// Shows how lenient the reader is. Unknown keys, and known keys the state does not use, are
// skipped whatever their type, as with "paths":5 on ready. Paths come out sorted and without
// duplicates: b, a, b gives a, b. A reason may be missing, null, a string, or an object with one
// key whose value is null or {}; an unknown reason becomes Other. The array form lists the state
// first, then its field by position.
TEST(WatchReply, LinesThatAreReplies) {
  const struct {
    std::string line;
    WatchReply reply;
  } cases[] = {
      {R"({"state":"ready"})", WatchReady{}},
      {R"({"x":[1,{"y":null}],"state":"ready","paths":5})", WatchReady{}},
      {R"({"state":"changes","paths":["b","a","b"]})", WatchChanges{{"a", "b"}}},
      {R"({"state":"changes","paths":[],"reason":7})", WatchChanges{}},
      {R"({"state":"reset"})", WatchReset{}},
      {R"({"state":"reset","reason":null,"paths":"x"})", WatchReset{}},
      {R"({"state":"reset","reason":"kernel_overflow"})", WatchReset{R::KernelOverflow}},
      {R"({"state":"reset","reason":"something new"})", WatchReset{R::Other}},
      {R"({"state":"reset","reason":"unsupported_root"})", WatchReset{R::UnsupportedRoot}},
      {R"({"state":"unavailable","reason":{"unsupported_root":null}})", WatchUnavailable{R::UnsupportedRoot}},
      {R"({"state":"unavailable","reason":{"directory_budget":{}}})", WatchUnavailable{R::DirectoryBudget}},
      {R"({"state":"unavailable","reason":{"later":null}})", WatchUnavailable{R::Other}},
      {R"({"reason":"root_changed","state":"unavailable"})", WatchUnavailable{R::RootChanged}},
      {" \t{\"state\":\"ready\"}\r", WatchReady{}},
      {R"({"state":"changes","paths":["caf\u00e9","\ud83d\ude00"]})", WatchChanges{{"caf\xc3\xa9", "\xf0\x9f\x98\x80"}}},
      {R"(["changes",["z","a"]])", WatchChanges{{"a", "z"}}},
      {R"(["reset",null])", WatchReset{}},
      {R"(["unavailable","invalid_input"])", WatchUnavailable{R::InvalidInput}},
      {R"(["ready"])", WatchReady{}},
  };
  for (const auto& c : cases) {
    const auto reply = deserialize_reply(c.line);
    // Stops at the first line that is no reply, because the next line dereferences the result.
    ASSERT_TRUE(reply) << c.line;
    EXPECT_EQ(*reply, c.reply) << c.line;
  }
}

// The strict side of the reader: a repeated key fails even when both values agree, and so does a
// lone surrogate. The array form needs its exact length, so ["reset"] fails although the object
// form may leave the reason out.
TEST(WatchReply, LinesThatAreNot) {
  for (const std::string line : {
           "", "   ", "\r", R"({"state":"Ready"})", R"({"state":1})", R"({"paths":[]})", R"({"state":"later"})",
           R"({"state":"changes"})", R"({"state":"changes","paths":null})", R"({"state":"changes","paths":"a"})",
           R"({"state":"changes","paths":["a",1]})", R"({"state":"changes","paths":[null]})",
           R"({"state":"changes","paths":[],"paths":[]})", R"({"state":"reset","reason":null,"reason":null})",
           R"({"state":"ready","state":"ready"})", R"({"state":"reset","reason":3})",
           R"({"state":"reset","reason":true})", R"({"state":"reset","reason":["a"]})",
           R"({"state":"reset","reason":{}})", R"({"state":"reset","reason":{"a":null,"b":null}})",
           R"({"state":"unavailable","reason":{"unsupported_root":1}})", R"({"state":"ready"} x)",
           R"({"state":"ready"}{})", R"({"state":"changes","paths":["\ud800"]})",
           R"({"state":"changes","paths":["\udc00x"]})", R"(["reset"])", R"(["ready",null])",
           R"(["changes",["a"],1])", R"([])", R"("ready")", R"({"state":"ready")",
       })
    EXPECT_FALSE(deserialize_reply(line)) << line;
  // A trailing carriage return is accepted but a newline is not, so whoever splits the input into
  // lines must cut the newline off first.
  EXPECT_FALSE(deserialize_reply("{\"state\":\"ready\"}\n"));
  // The JSON is 17 characters long. The explicit length of 18 takes in the NUL, which a plain C
  // string would drop.
  EXPECT_FALSE(deserialize_reply(std::string("{\"state\":\"ready\"}\0", 18)));
}

TEST(WatchReply, ReasonsAsTheLogShowsThem) {
  EXPECT_EQ(remote_watch_error_code(std::nullopt), core::Json(nullptr));
  const char* texts[] = {"kernel_overflow",     "invalidated_watch", "event_budget",  "root_changed", "unsupported_root",
                         "directory_budget",    "inotify_unavailable", "filesystem_error", "invalid_input", "other"};
  // The position in texts must equal the enumerator's value. A new reason needs its text at the
  // matching place and a higher loop bound.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(remote_watch_error_code(static_cast<R>(i)), core::Json(texts[i]));
    // Each text reads back as its reason.
    const auto reply = deserialize_reply(std::string(R"({"state":"reset","reason":")") + texts[i] + "\"}");
    // Needed before the dereference below; std::get would then throw if the reply were another
    // alternative than WatchReset.
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<WatchReset>(*reply).reason, static_cast<R>(i));
  }
}

}  // namespace
}  // namespace pallex::sync
