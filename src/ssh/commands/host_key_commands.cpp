/*
 * Answers a pending host key question and lets the page list, remove and clear the entries of the
 * known hosts file. The file commands share one path: find the file's location, stop with that
 * error if there is none, then run a single operation on it. Failures come back as the command's
 * error, and the changing commands reply null.
 */
#include "ssh/commands.hpp"
#include "ssh/host_keys/host_key_check.hpp"
#include "ssh/host_keys/known_hosts_file.hpp"

namespace pallex::ssh {

// ssh_host_key_decide and known_hosts_list / _remove / _clear.
core::Commands host_key_commands() {
  return {
    core::sync_command("ssh_host_key_decide", [](const core::Args& args) -> core::CommandResult {
      // The answer is a required bool, so leaving it out is an argument failure and not taken as a
      // refusal.
      auto decided = decide_host_key(args.required<std::string>("progressKey"), args.required<bool>("accepted"));
      if (!decided) return std::move(decided).error();
      return core::Json(nullptr);
    }),

    core::sync_command("known_hosts_list", [](const core::Args&) -> core::CommandResult {
      auto path = known_hosts_path();
      if (!path) return std::move(path).error();
      auto entries = list_known_hosts(*path);
      if (!entries) return std::move(entries).error();
      // Starting from an array makes a file without entries reply [] and not null.
      core::Json out = core::Json::array();
      for (const auto& e : *entries) out.push_back(e.to_json());
      return out;
    }),

    core::sync_command("known_hosts_remove", [](const core::Args& args) -> core::CommandResult {
      auto path = known_hosts_path();
      if (!path) return std::move(path).error();
      // The entry id is read only after the path is known, so a path failure is reported ahead of
      // a missing id.
      auto removed = remove_known_host(*path, args.required<std::string>("entryId"));
      if (!removed) return std::move(removed).error();
      return core::Json(nullptr);
    }),

    core::sync_command("known_hosts_clear", [](const core::Args&) -> core::CommandResult {
      auto path = known_hosts_path();
      if (!path) return std::move(path).error();
      auto cleared = clear_known_hosts(*path);
      if (!cleared) return std::move(cleared).error();
      return core::Json(nullptr);
    }),
  };
}

}  // namespace pallex::ssh
