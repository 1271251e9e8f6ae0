/*
 * Sends input to a shell channel and sets its terminal size, each command awaiting the channel's
 * job and replying null or its error.
 */
#include "ssh/commands.hpp"
#include "ssh/shell/shell_channel.hpp"

namespace pallex::ssh {

// ssh_write, ssh_resize: keystrokes and terminal size of a pane's shell channel.
core::Commands shell_commands() {
  return {
    core::async_command("ssh_write", [](core::Args a) -> core::Task<core::CommandResult> {
      auto job = write_channel_data(a.required<std::string>("channelId"), a.required<std::string>("data"));
      co_return core::null_or_error(co_await std::move(job));
    }),
    core::async_command("ssh_resize", [](core::Args a) -> core::Task<core::CommandResult> {
      // Columns and rows travel as 16-bit unsigned numbers, so neither can exceed 65535 on its way
      // to the channel.
      auto job = resize_channel(a.required<std::string>("channelId"), a.required<std::uint16_t>("cols"),
                                a.required<std::uint16_t>("rows"));
      co_return core::null_or_error(co_await std::move(job));
    }),
  };
}

}  // namespace pallex::ssh
