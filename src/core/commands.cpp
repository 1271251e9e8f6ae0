/*
 * Runs one command invocation and turns what comes of it, a result, a failure or a thrown
 * std::exception, into a Reply. run_command picks the path by mode: an async handler becomes a
 * task, a sync one runs here, and a deferring one may leave its reply to a blocking job. Results
 * from each path go through to_reply, where a failure without text gets one.
 */
#include "core/commands.hpp"

#include <cstdio>

namespace pallex::core {

namespace {

// A failure that says nothing (error.fallback with no text) still names what
// failed: the command. Every such reply is a fault of the code that made it,
// and is logged as one.
AppError said(const std::string& command, AppError error) {
  if (error.code != AppErrorCode::ErrorFallback || (error.detail && !error.detail->empty())) return error;
  std::fprintf(stderr, "[commands] %s failed without a reason\n", command.c_str());
  error.detail = command + " failed without saying why";
  return error;
}

Reply to_reply(const std::string& command, CommandResult&& r) {
  if (r.ok()) return Reply::ok(std::move(r).value());
  return Reply::error(said(command, r.error()));
}

// The invocation is taken by value so that the coroutine still owns the name and reply function
// after co_await suspends.
Task<void> run_async(AsyncHandler handler, Invocation inv) {
  Reply reply;
  try {
    Args args(inv.name, std::move(inv.payload));
    args.set_caller_label(inv.caller_label);
    reply = to_reply(inv.name, co_await handler(std::move(args)));
  } catch (const ArgError& e) {
    reply = Reply::arg_error(e.what());
  } catch (const std::exception& e) {
    reply = Reply::error(said(inv.name, fail(std::string(e.what()))));
  }
  // Outside the try, so an exception from the reply function cannot lead to a second reply.
  inv.reply(std::move(reply));
}

}  // namespace

void Reply::append_value_text(std::string& out) const {
  if (text) {
    out += *text;
  } else {
    out += dump_json(value);
  }
}

void Reply::read_text_into_value() {
  if (!text) return;
  value = Json::parse(*text);
  text.reset();
}

void run_command(const Command& handler, Invocation inv) {
  if (handler.mode == CommandMode::Async) {
    std::string what = "command " + inv.name;
    spawn_task(run_async(handler.async, std::move(inv)), what);
    return;
  }
  Reply reply;
  try {
    Args args(inv.name, std::move(inv.payload));
    args.set_caller_label(inv.caller_label);
    if (!handler.deferring) {
      reply = to_reply(inv.name, handler.sync(args));
    } else {
      SyncOutcome outcome = handler.deferring(args);
      if (auto* deferred = std::get_if<DeferredReply>(&outcome)) {
        // The job owns what it captures, because args and inv are gone once run_command returns;
        // finish must not refer to args.
        run_blocking([name = inv.name, finish = std::move(deferred->finish), reply_fn = std::move(inv.reply)] {
          Reply late;
          try {
            late = to_reply(name, finish());
          } catch (const std::exception& e) {
            late = Reply::error(said(name, fail(std::string(e.what()))));
          }
          reply_fn(std::move(late));
        });
        // inv.reply now belongs to the job, so this path must not reach the call at the end.
        return;
      }
      reply = to_reply(inv.name, std::move(std::get<CommandResult>(outcome)));
    }
  } catch (const ArgError& e) {
    reply = Reply::arg_error(e.what());
  } catch (const std::exception& e) {
    reply = Reply::error(said(inv.name, fail(std::string(e.what()))));
  }
  inv.reply(std::move(reply));
}

}  // namespace pallex::core
