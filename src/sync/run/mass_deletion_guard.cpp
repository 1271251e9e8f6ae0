#include "sync/run/mass_deletion_guard.hpp"

#include <algorithm>

namespace pallex::sync {
namespace {

std::size_t deletes_in(const std::vector<Change>& changes) {
  return static_cast<std::size_t>(
      std::count_if(changes.begin(), changes.end(), [](const Change& c) { return c.action == ChangeAction::Delete; }));
}

std::string stopped(const std::string& what) {
  return "sync rule stopped to protect your files: " + what +
         "; nothing was deleted. Check both folders, then run a compare and apply by hand, or save the rule with "
         "other roots to start again";
}

}  // namespace

std::optional<std::string> check_mass_deletion(const Inventory& local, const Inventory& remote,
                                               const BaselineMap& baseline, const RuleDecisions& decisions) {
  std::size_t baselined_local = 0, baselined_remote = 0;
  for (const auto& [path, entry] : baseline) {
    if (entry.local) ++baselined_local;
    if (entry.remote) ++baselined_remote;
  }
  const auto count = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); };
  if (baselined_local > 0 && local.empty())
    return stopped("the local folder scanned empty although the rule's baseline lists " + count(baselined_local) +
                   " there");
  if (baselined_remote > 0 && remote.empty())
    return stopped("the remote folder scanned empty although the rule's baseline lists " + count(baselined_remote) +
                   " there");
  // Uploads delete remote entries, downloads local ones.
  const std::size_t remote_deletes = deletes_in(decisions.uploads);
  const std::size_t local_deletes = deletes_in(decisions.downloads);
  if (remote_deletes > 0 && remote_deletes * 2 >= baselined_remote)
    return stopped("this run would delete " + std::to_string(remote_deletes) + " of the " + count(baselined_remote) +
                   " the rule's baseline lists on the remote side");
  if (local_deletes > 0 && local_deletes * 2 >= baselined_local)
    return stopped("this run would delete " + std::to_string(local_deletes) + " of the " + count(baselined_local) +
                   " the rule's baseline lists on the local side");
  return std::nullopt;
}

}  // namespace pallex::sync
