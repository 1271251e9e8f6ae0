/*
 * Moves a finished partial file into its final place by renames, in one of three ways: replacing
 * the target with a park-and-rollback fallback, taking the first free name, or renaming inside a
 * folder opened beneath a sync root. Failures come back as text and leave the partial under its
 * own name. The owner string ties a park to its transfer, so replacing and restoring must be given
 * the same one.
 */
#include "sftp/transfers/engines/local_target.hpp"

#include "sftp/transfers/engines/free_names.hpp"
#include "sftp/transfers/engines/partial_files.hpp"
#include "sftp/transfers/engines/target_commit.hpp"
#include "platform/local_fs.hpp"

#include <cerrno>
#include <set>

namespace pallex::sftp {

core::Result<void> check_local_target_kind(const std::string& target) {
  auto status = platform::file_status(target);
  if (!status) return {};  // missing, or unreadable: the rename says what is wrong
  switch (status->type) {
    case platform::FileType::Regular:
    case platform::FileType::Symlink:
      return {};
    case platform::FileType::Directory:
      return core::fail("target is a directory");
    default:
      return core::fail(std::string("target is not a regular file (") + platform::file_type_phrase(status->type) + ")");
  }
}

std::uint32_t local_target_mode(const std::string& target, std::optional<std::uint32_t> source_mode) {
  auto status = platform::file_status(target);
  // The mask keeps the permission, setuid, setgid and sticky bits: 0100644 would become 0644.
  // Anything but a regular file, a link included, gets the new-file mode instead.
  if (status && status->type == platform::FileType::Regular) return status->mode & 07777;
  return new_target_mode(platform::new_file_mode(), source_mode);
}

core::Result<void> replace_local_target(const std::string& partial, const std::string& target, const std::string& owner) {
  if (auto kind = check_local_target_kind(target); !kind) return kind;
  auto renamed = platform::rename_replacing(partial, target);
  if (renamed) return {};
  const std::string e1 = renamed.error().text();
  // With no target in the way parking cannot help, so the first error is reported.
  if (!platform::file_status(target)) return core::fail("rename " + partial + " -> " + target + " failed: " + e1);
  // Only this transfer's own park is ever removed: one left by an earlier attempt of it.
  const std::string park = parked_path_for(target, owner);
  (void)platform::remove_file(park);
  // A stale park that could not be removed makes this rename fail instead of being overwritten;
  // target and partial then stay where they are.
  if (auto parked = platform::rename_no_replace(target, park); !parked)
    return core::fail("park old " + target + " at " + park + " failed: " + parked.error().text() +
                      " (completed copy kept at " + partial + ")");
  // Replaces nothing, so a file created at the target after the parking survives. Such a file also
  // blocks the rollback below, and the message then says where both copies are.
  auto moved = platform::rename_no_replace(partial, target);
  if (moved) {
    (void)platform::remove_file(park);
    return {};
  }
  const std::string head =
      "rename " + partial + " -> " + target + " failed after parking old copy: " + moved.error().text();
  if (auto back = platform::rename_no_replace(park, target); !back)
    return core::fail(head + "; rollback also failed (" + back.error().text() + ") \u2014 old copy stranded at " + park +
                      ", completed copy kept at " + partial);
  return core::fail(head);
}

core::Result<std::string> place_local_target(const std::string& partial, const std::string& target) {
  std::set<std::string> taken{target};
  std::string candidate = target;
  for (;;) {
    auto placed = platform::rename_no_replace(partial, candidate);
    if (placed) return candidate;
    // The rename itself tests the name, which leaves no gap between check and use. Only EEXIST is
    // worth another name; other errors end the loop.
    if (placed.error().code != EEXIST)
      return core::fail("rename " + partial + " -> " + candidate + " failed: " + placed.error().text());
    auto next = settle_local_free_name(target, taken);
    if (!next) return std::move(next).error();
    candidate = std::move(*next);
  }
}

core::Result<void> commit_local_sync_target(const std::string& partial, const std::string& target, const Guard& guard,
                                            bool new_only) {
  // The guard's path is relative to its root: "a/b/c.txt" gives the parent "a/b", and "c.txt"
  // gives an empty one.
  const std::size_t slash = guard.path.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : guard.path.substr(0, slash);
  const auto failed = [&](const platform::OsError& e) {
    return core::fail("rename " + partial + " -> " + target + " failed: " + e.text());
  };
  auto root = guard.local_root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  auto dir = platform::Directory::open_beneath(root, parent);
  if (!dir) return failed(dir.error());
  // Both bare names are looked up in the opened folder, so the partial must lie there too; its own
  // parent path is dropped.
  const std::string from = platform::file_name(partial);
  const std::string to = platform::file_name(target);
  auto moved = new_only ? dir->move_child_no_replace(from, *dir, to) : dir->move_child(from, *dir, to);
  if (moved) return {};
  if (new_only && moved.error().code == EEXIST) return core::fail("path changed during sync; compare again: " + target);
  return failed(moved.error());
}

void restore_stranded_local_park(const std::string& target, const std::string& owner) {
  const std::string park = parked_path_for(target, owner);
  // A park without a target is what a stop between the two later renames of replace_local_target
  // leaves. If a target exists the park stays.
  if (!platform::file_status(park)) return;
  (void)platform::rename_no_replace(park, target);  // refuses while a target is there
}

}  // namespace pallex::sftp
