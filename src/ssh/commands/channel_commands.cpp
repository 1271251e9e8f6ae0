#include "ssh/commands.hpp"
#include "ssh/session/channel_registry.hpp"

namespace pallex::ssh {

// ssh_attach_channel, ssh_detach_channel: a pane channel's output since a sequence number.
core::Commands channel_commands() {
  return {
    core::sync_command("ssh_attach_channel", [](const core::Args& a) -> core::CommandResult {
      auto entry = lookup_channel_handle(a.required<std::string>("channelId"));
      if (!entry) return std::move(entry).error();
      const auto after = a.optional<std::uint64_t>("afterSeq");
      std::lock_guard lock((*entry)->output_mutex);
      if (!(*entry)->output) return core::fail("ssh channel not found: " + (*entry)->id);
      return terminal::serialize_attach_snapshot(terminal::snapshot_output_after(*(*entry)->output, after));
    }),
    // Subscriptions belong to the terminal output commands; this only reads its argument.
    core::sync_command("ssh_detach_channel", [](const core::Args& a) -> core::CommandResult {
      (void)a.required<std::string>("channelId");
      return core::Json(nullptr);
    }),
  };
}

}  // namespace pallex::ssh
