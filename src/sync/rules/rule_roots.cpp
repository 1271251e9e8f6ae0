/*
 * Decides whether a folder may serve as a rule's local root. check_local_rule_root first looks at
 * the entry itself and then compares it with each folder the caller passes, putting both sides
 * through resolved_path so that two spellings of one place compare equal. program_folders builds
 * such a list afresh on each call and keeps nothing.
 */
#include "sync/rules/rule_roots.hpp"

#include "platform/local_fs.hpp"
#include "platform/paths.hpp"
#include "sync/rules/rule_validation.hpp"

#include <cerrno>

namespace pallex::sync {
namespace {

// The path with its links resolved: the nearest ancestor that exists,
// resolved, followed by the parts below it that do not exist (yet).
std::string resolved_path(const std::string& path) {
  std::string head = path;
  std::string rest;
  // With "/a/link" leading to "/b" and "/a/link/new/x" not yet there, rest grows to "x" and then
  // "new/x", head shrinks to "/a/link", and the result is "/b/new/x".
  while (!head.empty() && head != "/") {
    if (auto real = platform::canonical_path(head)) return rest.empty() ? *real : *real + "/" + rest;
    const auto slash = head.find_last_of('/');
    if (slash == std::string::npos) break;
    const std::string name = head.substr(slash + 1);
    // A doubled or trailing slash gives an empty name, which must not become a part of rest.
    if (!name.empty()) rest = rest.empty() ? name : name + "/" + rest;
    head.resize(slash);
  }
  // No ancestor below the root resolved, so the parts hang directly under "/".
  return "/" + rest;
}

}  // namespace

std::vector<std::string> program_folders() {
  std::vector<std::string> out;
  for (auto folder : {platform::resolve_app_data_dir(), platform::resolve_app_local_data_dir(),
                      platform::resolve_app_log_dir()})
    if (folder) out.push_back(folder->string());
  return out;
}

core::Result<void> check_local_rule_root(const std::string& local_path, const std::vector<std::string>& own_folders) {
  // A root that does not exist yet gives no info and skips these refusals, but the overlap test
  // below still applies to it.
  if (auto info = platform::entry_info(local_path)) {
    if (info->kind == platform::EntryKind::Symlink)
      return core::app_error_from_message(std::string(kLocalRootNotFolderPrefix) + "not a symbolic link: " + local_path);
    if (info->kind != platform::EntryKind::Dir)
      return core::app_error_from_message(std::string(kLocalRootNotFolderPrefix) +
                                          (info->regular ? "not a file: " : "not a FIFO, device or socket: ") +
                                          local_path);
  }
  const std::string root = resolved_path(local_path);
  for (const auto& folder : own_folders)
    if (sync_roots_overlap(root, resolved_path(folder)))
      return core::app_error_from_message(std::string(kLocalRootOwnFolderPrefix) + folder +
                                          ", which holds its settings, known hosts and journals: " + local_path);
  return {};
}

}  // namespace pallex::sync
