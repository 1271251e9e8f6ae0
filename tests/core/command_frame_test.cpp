/*
 * Drives the command wrappers along the path a caller takes: `run_command` gets an Invocation with
 * a name, a payload and a reply callback, and the handler's result or failure comes back through
 * that callback as a Reply. The tests wrap lambdas as handlers, and `call` turns the callback into
 * a blocking wait so that the reply's kind, value or text can be compared. Plain, coroutine and
 * deferring handlers are run, so some tests also depend on which thread does the work and in what
 * order. A last test checks the wording of `unknown_variant` by itself.
 */
#include "core/commands.hpp"

#include "core/async/timeout.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

namespace pallex::core {
namespace {

using namespace std::chrono_literals;

// Runs an invocation and waits for its one reply.
Reply call(const Command& h, const std::string& name, Payload payload) {
  // The callback holds its own shares of the promise and the counter, so a repeated reply that
  // comes after this function has returned still finds live objects.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto fut = promise->get_future();
  auto count = std::make_shared<std::atomic<int>>(0);
  run_command(h, Invocation{name, std::move(payload), [promise, count](Reply r) {
                              // A second set_value would throw std::future_error, so only the
                              // first reply reaches the promise. A repeat shows in the count
                              // instead, if it comes before the check below.
                              if (++*count == 1) promise->set_value(std::move(r));
                            }});
  EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto r = fut.get();
  EXPECT_EQ(count->load(), 1);
  return r;
}

// The handler is wrapped as `under_test`, but most tests invoke it under another name. The
// expected messages therefore show that errors carry the name from the Invocation.
Command sync_handler(SyncHandler f) { return sync_command("under_test", std::move(f)); }
Command async_handler(AsyncHandler f) { return async_command("under_test", std::move(f)); }

TEST(CommandFrame, ArgumentReaderMessages) {
  // Set only after both reads, so it stays false as long as each bad payload ends the handler
  // inside `required` or `optional`. `json` is read first, so a case about `n` must carry a valid
  // `json`.
  bool ran = false;
  auto h = sync_handler([&](const Args& a) -> CommandResult {
    const auto json = a.required<std::string>("json");
    const auto n = a.optional<std::uint32_t>("n");
    ran = true;
    return Json(json + std::to_string(n.value_or(0)));
  });
  struct Case {
    Payload payload;
    std::string message;
  };
  // Null counts as a wrong type for a required key, not as a missing one. A wrong value for the
  // optional `n` is refused too, not treated as absent.
  const Case cases[] = {
      {Json::object(), "invalid args `json` for command `store_write`: command store_write missing required key json"},
      {Json{{"json", 5}}, "invalid args `json` for command `store_write`: invalid type: integer `5`, expected a string"},
      {Json{{"json", nullptr}}, "invalid args `json` for command `store_write`: invalid type: null, expected a string"},
      {Json{{"json", "x"}, {"n", -1}},
       "invalid args `n` for command `store_write`: invalid value: integer `-1`, expected an unsigned integer in range"},
      {Json{{"json", "x"}, {"n", "7"}},
       "invalid args `n` for command `store_write`: invalid type: string \"7\", expected an unsigned integer"},
      // A huge mistyped value is shown only in part.
      {Json{{"json", "x"}, {"n", std::string(10 << 20, '7')}},
       "invalid args `n` for command `store_write`: invalid type: string \"" + std::string(100, '7') +
           "\u2026\", expected an unsigned integer"},
      {std::vector<std::uint8_t>{1, 2},
       "invalid args `json` for command `store_write`: command store_write expected a value for key json but the IPC "
       "call used a bytes payload"},
  };
  for (const auto& c : cases) {
    const Reply r = call(h, "store_write", c.payload);
    EXPECT_EQ(r.kind, Reply::Kind::ArgError);
    EXPECT_EQ(r.value, Json(c.message));
  }
  EXPECT_FALSE(ran) << "the body never runs after an argument failure";
  // Null for an optional key reads as absent, so value_or(0) gives 0 and the reply is "a" followed
  // by "0".
  const Reply good = call(h, "store_write", Json{{"json", "a"}, {"n", nullptr}});
  EXPECT_EQ(good.kind, Reply::Kind::Ok);
  EXPECT_EQ(good.value, "a0");
}

// An error without a detail leaves the `detail` key out of the object instead of writing null, and
// a plain text given to `fail` is filed under error.fallback.
TEST(CommandFrame, ThreeReplyForms) {
  auto h = sync_handler([](const Args& a) -> CommandResult {
    const auto what = a.required<std::string>("what");
    if (what == "null") return Json(nullptr);
    if (what == "bare") return AppError(AppErrorCode::SshHostConfigMissing);
    return fail("operation already running");
  });
  EXPECT_EQ(call(h, "c", Json{{"what", "null"}}).value, Json(nullptr));
  const Reply bare = call(h, "c", Json{{"what", "bare"}});
  EXPECT_EQ(bare.kind, Reply::Kind::Error);
  EXPECT_EQ(bare.value.dump(), R"({"code":"ssh.host_config_missing"})");
  EXPECT_EQ(call(h, "c", Json{{"what", "x"}}).value.dump(),
            R"({"code":"error.fallback","detail":"operation already running"})");
}

// A result written as text stays text up to whoever reads the reply; a value
// is written as dump_json writes it, so both read the same way.
TEST(CommandFrame, AResultWrittenAsTextRepliesAsThatText) {
  // The keys stand as b, then a, and the control character is a six-character escape. The parsed
  // tree gives back this exact text only if writing keeps the key order, the escape and the tight
  // spacing.
  const std::string written = R"({"b":[1,"\u0001"],"a":null})";
  auto h = async_handler([&](Args a) -> Task<CommandResult> {
    if (a.optional<bool>("asText").value_or(false)) co_return JsonText{written};
    co_return Json::parse(written);
  });
  Reply text = call(h, "under_test", Json{{"asText", true}});
  Reply tree = call(h, "under_test", Json::object());
  ASSERT_EQ(text.kind, Reply::Kind::Ok);
  EXPECT_EQ(text.text, written);
  // A text result sits in `text` and leaves `value` null; a tree result has no `text`. Code that
  // reads `value` directly must call read_text_into_value first.
  EXPECT_EQ(text.value, Json(nullptr));
  EXPECT_EQ(tree.text, std::nullopt);
  // The opening bracket shows that append_value_text adds to the string and does not replace it.
  // It runs before read_text_into_value, which parses the text into `value` and clears `text`.
  for (Reply* r : {&text, &tree}) {
    std::string out = "[";
    r->append_value_text(out);
    EXPECT_EQ(out, "[" + written);
    r->read_text_into_value();
    EXPECT_EQ(r->value, Json::parse(written));
    EXPECT_EQ(r->text, std::nullopt);
  }
}

TEST(CommandFrame, AFailureThatSaysNothingStillNamesTheCommand) {
  struct Case {
    const char* what;
    std::function<CommandResult()> fail_with;
  };
  const Case cases[] = {
      {"empty text", [] { return CommandResult(fail("")); }},
      {"no detail", [] { return CommandResult(AppError(AppErrorCode::ErrorFallback)); }},
      {"bare fallback code", [] { return CommandResult(fail("error.fallback: ")); }},
      {"empty exception", []() -> CommandResult { throw std::runtime_error(""); }},
  };
  for (const auto& c : cases) {
    // Each case goes through both wrappers because an exception leaves a coroutine by way of its
    // promise object, not by unwinding straight into the caller.
    auto h = sync_handler([&](const Args&) { return c.fail_with(); });
    EXPECT_EQ(call(h, "connection_pane", Json::object()).value.dump(),
              R"({"code":"error.fallback","detail":"connection_pane failed without saying why"})")
        << c.what;
    auto a = async_handler([&](Args) -> Task<CommandResult> { co_return c.fail_with(); });
    EXPECT_EQ(call(a, "connection_pane", Json::object()).value.dump(),
              R"({"code":"error.fallback","detail":"connection_pane failed without saying why"})")
        << c.what;
  }
}

TEST(CommandFrame, AsyncCommandsRunConcurrentlyEachWithItsOwnReply) {
  std::atomic<int> inside{0};
  std::atomic<int> saw_the_other{0};
  auto h = async_handler([&](Args a) -> Task<CommandResult> {
    const auto n = a.required<int>("n");
    ++inside;
    // Each waits (a bounded while) until the other is in flight too; run one
    // after the other, the first would give up alone.
    for (int i = 0; i < 500 && inside < 2; ++i) co_await async::sleep_for(2ms);
    // `inside` is never lowered, so once both bodies have entered it stays at 2 and each sees the
    // other, whichever finishes first.
    if (inside == 2) ++saw_the_other;
    co_return Json(n * 10);
  });
  // `call` blocks until its reply, so each invocation needs a thread of its own for the two to
  // overlap.
  auto r1 = std::async(std::launch::async, [&] { return call(h, "sftp_list", Json{{"n", 1}}); });
  auto r2 = std::async(std::launch::async, [&] { return call(h, "sftp_list", Json{{"n", 2}}); });
  EXPECT_EQ(r1.get().value, 10);
  EXPECT_EQ(r2.get().value, 20);
  EXPECT_EQ(saw_the_other, 2) << "the two invocations did not overlap";
  const Reply bad = call(h, "sftp_list", Json::object());
  EXPECT_EQ(bad.kind, Reply::Kind::ArgError);
  EXPECT_EQ(bad.value, "invalid args `n` for command `sftp_list`: command sftp_list missing required key n");
}

TEST(CommandFrame, ADeferredReplyIsFinishedOffTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  // The gate that holds the deferred part back. It is shared because several invocations wait on
  // it, and once opened it stays open, so the later n = 2 call passes straight through.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  auto h = deferring_sync_command("under_test", [&](const Args& a) -> SyncOutcome {
    const auto n = a.required<int>("n");
    if (n == 0) return CommandResult(Json("at once"));
    // `n` and `released` are copied because the handler has returned by the time this runs. The
    // other captures refer to locals of the test, which waits for the reply before it ends.
    return DeferredReply{[&, n, released]() -> CommandResult {
      released.wait();
      // For n = 1, running on the caller's thread would already block at the wait above. For n = 2
      // the gate is open, and this comparison is what would notice it.
      if (std::this_thread::get_id() == caller) return fail("finished on the caller's thread");
      if (n == 2) throw std::runtime_error("broke");
      finished = true;
      return Json(n);
    }};
  });
  EXPECT_EQ(call(h, "under_test", Json{{"n", 0}}).value, "at once");
  EXPECT_EQ(call(h, "under_test", Json::object()).kind, Reply::Kind::ArgError) << "arguments are read before anything runs";

  // The caller is back before the rest has run; the reply comes when it has.
  auto promise = std::make_shared<std::promise<Reply>>();
  // `call` can't be used here: it would wait for a reply that cannot come until `release` is set
  // further down.
  run_command(h, Invocation{"under_test", Json{{"n", 1}}, [promise](Reply r) { promise->set_value(std::move(r)); }});
  // No race here: the deferred part cannot pass its wait until the next statement opens the gate.
  EXPECT_FALSE(finished.load());
  release.set_value();
  auto fut = promise->get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get().value, 1);
  // An exception thrown in the deferred part still becomes an Error reply, with its what() text as
  // the detail.
  const Reply broken = call(h, "under_test", Json{{"n", 2}});
  EXPECT_EQ(broken.kind, Reply::Kind::Error);
  EXPECT_EQ(broken.value["detail"], "broke");
}

}  // namespace
}  // namespace pallex::core

// Two choices are joined by `or`, while three are listed after `one of`. A long value is cut to
// 100 characters and an ellipsis.
TEST(UnknownVariant, NamesTheChoicesAndShowsTheValueSafely) {
  using pallex::core::unknown_variant;
  const std::pair<std::string, std::string> cases[] = {
      {unknown_variant("reload", {"start", "stop", "restart"}),
       "unknown variant `reload`, expected one of `start`, `stop`, `restart`"},
      {unknown_variant("x", {"terminal", "file"}), "unknown variant `x`, expected `terminal` or `file`"},
      // A NUL would end the message where the reply is made: it is escaped.
      {unknown_variant(std::string("a\0b", 3), {"on", "off"}), "unknown variant `a\\u0000b`, expected `on` or `off`"},
      {unknown_variant(std::string(10 << 20, 'z'), {"on", "off"}),
       "unknown variant `" + std::string(100, 'z') + "\u2026`, expected `on` or `off`"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}
