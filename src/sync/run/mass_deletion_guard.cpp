/*
 * Holds a planned run against the rule's baseline and gives back a message when its deletes look
 * like a lost tree. The baseline is tallied for each side, then the tests run in order: local
 * scanned empty, remote scanned empty, remote deletes, local deletes. The first that fires gives
 * the message. Nothing is changed here; the caller ends the run on a message before it applies a
 * plan.
 */
#include "sync/run/mass_deletion_guard.hpp"

namespace pallex::sync {
namespace {

// Files (every entry that is not a folder) and folders, counted apart.
struct Counts {
  std::size_t files = 0, folders = 0;
  void add(bool folder) { ++(folder ? folders : files); }
};

Counts deletes_in(const std::vector<Change>& changes) {
  Counts out;
  for (const Change& c : changes)
    if (c.action == ChangeAction::Delete) out.add(c.directory);
  return out;
}

std::string stopped(const std::string& what) {
  return "sync rule stopped to protect your files: " + what +
         "; nothing was deleted. Check both folders, then run a compare and apply by hand, or save the rule with "
         "other roots to start again";
}

std::string counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Half or more of a side's baselined files, or of its folders.
std::optional<std::string> too_many(const Counts& deletes, const Counts& baselined, const char* side) {
  const auto check = [&](std::size_t n, std::size_t of, const char* one, const char* many) -> std::optional<std::string> {
    // Doubling `n` avoids rounding: 2 of 5 gives 4 < 5 and passes, 3 of 5 gives 6 and stops. When
    // the baseline lists none of this kind, `of` is 0 and a single delete stops the run.
    if (n == 0 || n * 2 < of) return std::nullopt;
    return stopped("this run would delete " + std::to_string(n) + " of the " + counted(of, one, many) +
                   " the rule's baseline lists on the " + side + " side");
  };
  if (auto files = check(deletes.files, baselined.files, "file", "files")) return files;
  return check(deletes.folders, baselined.folders, "folder", "folders");
}

}  // namespace

std::optional<std::string> check_mass_deletion(const Inventory& local, const Inventory& remote,
                                               const BaselineMap& baseline, const RuleDecisions& decisions) {
  Counts baselined_local, baselined_remote;
  // An entry may hold one side only, and its kind is read from the side being counted.
  for (const auto& [path, entry] : baseline) {
    if (entry.local) baselined_local.add(entry.local->kind == "dir");
    if (entry.remote) baselined_remote.add(entry.remote->kind == "dir");
  }
  const auto entries = [](const Counts& c) { return counted(c.files + c.folders, "entry", "entries"); };
  // An empty scan passes while the baseline lists nothing on this side.
  if (baselined_local.files + baselined_local.folders > 0 && local.empty())
    return stopped("the local folder scanned empty although the rule's baseline lists " + entries(baselined_local) +
                   " there");
  if (baselined_remote.files + baselined_remote.folders > 0 && remote.empty())
    return stopped("the remote folder scanned empty although the rule's baseline lists " + entries(baselined_remote) +
                   " there");
  // Uploads delete remote entries, downloads local ones.
  if (auto remote_side = too_many(deletes_in(decisions.uploads), baselined_remote, "remote")) return remote_side;
  return too_many(deletes_in(decisions.downloads), baselined_local, "local");
}

}  // namespace pallex::sync
