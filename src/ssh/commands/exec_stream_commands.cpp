/*
 * Starts a remote command whose output arrives as events, feeds its input and kills it, the last
 * two by the stream id that the start replies with.
 */
#include "ssh/commands.hpp"
#include "ssh/exec_stream/exec_stream.hpp"

namespace pallex::ssh {

// ssh_exec_stream, ssh_exec_stream_write, ssh_exec_stream_kill.
core::Commands exec_stream_commands() {
  return {
    core::async_command("ssh_exec_stream", [](core::Args args) -> core::Task<core::CommandResult> {
      // start_exec_stream takes both strings by reference and is a coroutine, so they must live in
      // this frame until its await ends.
      auto session_id = args.required<std::string>("sessionId");
      auto command = args.required<std::string>("command");
      co_return core::text_or_error(co_await start_exec_stream(session_id, command));
    }),

    core::async_command("ssh_exec_stream_write", [](core::Args args) -> core::Task<core::CommandResult> {
      auto stream_id = args.required<std::string>("streamId");
      auto data = args.required<std::string>("data");
      co_return core::null_or_error(co_await write_exec_stream(stream_id, std::move(data)));
    }),

    core::async_command("ssh_exec_stream_kill", [](core::Args args) -> core::Task<core::CommandResult> {
      // An id that is not registered is ignored, so killing a stream twice gives the same null
      // reply.
      kill_exec_stream(args.required<std::string>("streamId"));
      co_return core::Json(nullptr);
    }),
  };
}

}  // namespace pallex::ssh
