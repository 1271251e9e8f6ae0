#include "core/commands.hpp"

namespace pallex::core {

namespace {

Reply to_reply(CommandResult&& r) {
  if (r.ok()) return Reply::ok(std::move(r).value());
  return Reply::error(r.error());
}

Task<void> run_async(AsyncHandler handler, Invocation inv) {
  Reply reply;
  try {
    Args args(inv.name, std::move(inv.payload));
    args.set_caller_label(inv.caller_label);
    reply = to_reply(co_await handler(std::move(args)));
  } catch (const ArgError& e) {
    reply = Reply::arg_error(e.what());
  } catch (const std::exception& e) {
    reply = Reply::error(fail(std::string(e.what())));
  }
  inv.reply(std::move(reply));
}

}  // namespace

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
    reply = to_reply(handler.sync(args));
  } catch (const ArgError& e) {
    reply = Reply::arg_error(e.what());
  } catch (const std::exception& e) {
    reply = Reply::error(fail(std::string(e.what())));
  }
  inv.reply(std::move(reply));
}

}  // namespace pallex::core
