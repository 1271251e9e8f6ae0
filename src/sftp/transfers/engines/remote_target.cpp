/*
 * Moves a finished partial to its remote name and, where a plain rename or hard link is refused,
 * looks at that name to tell a taken name from another failure. A replace runs lstat, kind check,
 * mode and rename in that order, with parking as the path for servers without posix-rename. A new
 * file is instead placed under another name or reported as a changed path. No state is held
 * between calls: the park's name follows from target and owner, so a later attempt can find a park
 * an earlier one left.
 */
#include "sftp/transfers/engines/remote_target.hpp"

#include "sftp/limits.hpp"
#include "sftp/transfers/engines/free_names.hpp"
#include "sftp/transfers/engines/partial_files.hpp"
#include "sftp/transfers/engines/source_identity.hpp"
#include "sftp/transfers/engines/target_commit.hpp"

#include <set>

namespace pallex::sftp {
namespace {

core::Task<void> set_partial_mode(SftpClient& client, const std::string& partial, std::uint32_t mode) {
  FileAttributes attrs;
  attrs.permissions = mode;
  auto setting = client.setstat(partial, attrs);
  (void)co_await std::move(setting);  // a server that refuses it leaves the partial's own mode
}

}  // namespace

std::uint32_t partial_mode_for(const std::optional<FileAttributes>& target, std::optional<std::uint32_t> source_mode) {
  // remote_is_regular holds only when permissions are present, which covers the dereference. A
  // symbolic link may be replaced too, but it lands on the next line and gets a new file's mode.
  if (target && remote_is_regular(*target)) return *target->permissions & kMaxChmodMode;
  return new_target_mode(kNewFileMode, source_mode);
}

core::Result<std::optional<FileAttributes>> remote_target_from(const std::string& path,
                                                               SftpResult<FileAttributes> attrs) {
  if (attrs) return std::optional<FileAttributes>(std::move(*attrs));
  // Just this text means that the name is free. Any other error stays a failure, so a refused
  // lookup is not mistaken for a missing target.
  if (attrs.error().text().starts_with("No such file")) return std::optional<FileAttributes>();
  return core::fail("stat " + path + ": " + attrs.error().text());
}

core::Task<core::Result<std::optional<FileAttributes>>> stat_remote_target(SftpClient& client, const std::string& path) {
  auto attrs = co_await client.lstat(path);
  co_return remote_target_from(path, std::move(attrs));
}

core::Task<std::vector<core::Result<std::optional<FileAttributes>>>> stat_remote_targets(
    SftpClient& client, const std::vector<std::string>& paths) {
  std::vector<wire::Writer> packets;
  packets.reserve(paths.size());
  for (const auto& path : paths) packets.push_back(SftpClient::string_request(wire::kLstat, path));
  auto asking = client.pipelined_calls(std::move(packets));
  auto replies = co_await std::move(asking);
  std::vector<core::Result<std::optional<FileAttributes>>> out;
  out.reserve(paths.size());
  // Reply i is read as the answer for path i, which relies on pipelined_calls giving one reply per
  // packet in the order sent. A failed lookup fills its own slot and leaves the other answers
  // usable.
  for (std::size_t i = 0; i < paths.size(); ++i)
    out.push_back(remote_target_from(paths[i], SftpClient::expect_attrs(std::move(replies[i]))));
  co_return out;
}

const char* remote_kind_phrase(const FileAttributes& a) {
  switch (a.permissions.value_or(0) & kRemoteTypeMask) {
    case 0100000:
      return "a file";
    case 0040000:
      return "a folder";
    case 0120000:
      return "a symbolic link";
    case 0010000:
      return "a FIFO";
    case 0020000:
      return "a character device";
    case 0060000:
      return "a block device";
    case 0140000:
      return "a socket";
    default:
      return "an unknown kind of file";
  }
}

core::Result<void> check_remote_target_kind(const std::optional<FileAttributes>& target) {
  // Attributes without permissions pass as well, since they name no kind to object to. The
  // "unknown kind" phrase is therefore reached from here only when permissions are present with
  // type bits outside the known ones.
  if (!target || !target->permissions || remote_is_regular(*target) || remote_is_symlink(*target)) return {};
  if (remote_is_directory(*target)) return core::fail("target is a directory");
  return core::fail(std::string("target is not a regular file (") + remote_kind_phrase(*target) + ")");
}

core::Task<core::Result<void>> replace_remote_target(SftpClient& client, const std::string& partial,
                                                     const std::string& target, const std::string& owner,
                                                     std::optional<std::uint32_t> source_mode) {
  auto before = co_await stat_remote_target(client, target);
  if (!before) co_return std::move(before).error();
  if (auto kind = check_remote_target_kind(*before); !kind) co_return kind;
  // The mode is set while the bytes still sit under the partial's name; after the rename, the
  // target would be visible for a moment with the partial's own mode.
  co_await set_partial_mode(client, partial, partial_mode_for(*before, source_mode));
  auto committing = commit_remote_replace(client, partial, target, owner);
  co_return co_await std::move(committing);
}

core::Task<core::Result<void>> commit_remote_replace(SftpClient& client, const std::string& partial,
                                                     const std::string& target, const std::string& owner) {
  // When posix-rename is offered its failure is final: parking is not tried after it, so the old
  // target is not moved aside.
  if (client.extensions().posix_rename) {
    auto renamed = co_await client.posix_rename(partial, target);
    if (!renamed) co_return core::fail("rename " + partial + " -> " + target + " failed: " + renamed.error().text());
    co_return core::Result<void>{};
  }
  auto parking = replace_remote_target_by_parking(client, partial, target, owner);
  co_return co_await std::move(parking);
}

core::Task<core::Result<void>> replace_remote_target_by_parking(SftpClient& client, const std::string& partial,
                                                                const std::string& target, const std::string& owner) {
  // The plain rename is tried first because it settles the case of a free name in one request; its
  // error text is kept for the message if nothing turns out to be in the way.
  auto renamed = co_await client.rename(partial, target);
  if (renamed) co_return core::Result<void>{};
  const std::string e1 = renamed.error().text();
  auto present = co_await client.lstat(target);
  // Parking makes sense only when something is seen at the target. If this lookup fails for
  // whatever reason, the rename's own error is reported and nothing has been moved.
  if (!present) co_return core::fail("rename " + partial + " -> " + target + " failed: " + e1);
  // Only this transfer's own park is ever removed: one left by an earlier attempt of it.
  const std::string park = parked_path_for(target, owner);
  (void)co_await client.remove(park);
  if (auto parked = co_await client.rename(target, park); !parked)
    co_return core::fail("park old " + target + " at " + park + " failed: " + parked.error().text() +
                         " (completed copy kept at " + partial + ")");
  // Between the park and this rename the target name is empty. If the connection ends here, the
  // old file exists only as the park, which restore_stranded_remote_park can move back later.
  auto moved = co_await client.rename(partial, target);
  if (moved) {
    (void)co_await client.remove(park);
    co_return core::Result<void>{};
  }
  const std::string e3 = moved.error().text();
  const std::string head = "rename " + partial + " -> " + target + " failed after parking old copy: " + e3;
  // The old copy goes back under its name before the failure is reported. When that fails too, the
  // message gives both paths, because neither file is then at the target.
  if (auto back = co_await client.rename(park, target); !back)
    co_return core::fail(head + "; rollback also failed (" + back.error().text() + ") \u2014 old copy stranded at " +
                         park + ", completed copy kept at " + partial);
  co_return core::fail(head);
}

core::Task<core::Result<std::string>> place_remote_target(SftpClient& client, const std::string& partial,
                                                         const std::string& target,
                                                         std::optional<std::uint32_t> source_mode) {
  co_await set_partial_mode(client, partial, new_target_mode(kNewFileMode, source_mode));
  std::set<std::string> chosen;
  std::string candidate = target;
  // Each round tries to take the name and looks at it only after a refusal. Checking first would
  // leave a gap in which another writer could take the name.
  for (;;) {
    SftpResult<void> placed;
    if (client.extensions().hardlink) {
      placed = co_await client.hardlink(partial, candidate);
      // The link gives the file a second name, so the partial's name is removed only once the link
      // exists. If the removal fails the placement still counts, and both names remain.
      if (placed) (void)co_await client.remove(partial);
    } else {
      placed = co_await client.rename(partial, candidate);
    }
    if (placed) co_return candidate;
    auto there = co_await stat_remote_target(client, candidate);
    if (!there) co_return std::move(there).error();
    // A refusal while the name is free had some other cause, so another round could repeat without
    // end; only a name that exists leads to the next candidate.
    if (!*there) co_return core::fail("rename " + partial + " -> " + candidate + " failed: " + placed.error().text());
    chosen.insert(candidate);
    // The search starts again from the original target, not from the last candidate, and is handed
    // the names already refused in this call.
    auto next = co_await pick_free_remote_name(client, target, chosen);
    if (!next) co_return std::move(next).error();
    candidate = std::move(*next);
  }
}

core::Task<core::Result<void>> commit_new_remote_target(SftpClient& client, const std::string& partial,
                                                        const std::string& target) {
  auto renamed = co_await client.rename(partial, target);
  if (renamed) co_return core::Result<void>{};
  auto now = co_await stat_remote_target(client, target);
  // The rename's error alone does not say why it failed. A name that now exists is reported as a
  // change during the sync; a free name or a failed lookup gives the rename error below.
  if (now && *now) co_return core::fail("path changed during sync; compare again: " + target);
  co_return core::fail("rename " + partial + " -> " + target + " failed: " + renamed.error().text());
}

core::Task<void> restore_stranded_remote_park(SftpClient& client, const std::string& target, const std::string& owner) {
  const std::string park = parked_path_for(target, owner);
  auto parked = co_await client.lstat(park);
  // Without a park there is nothing to restore, so the usual case costs a single lstat.
  if (!parked) co_return;
  auto present = co_await client.lstat(target);
  auto restoring = restore_stranded_remote_park(client, target, owner, parked, std::move(present));
  (void)co_await std::move(restoring);
}

core::Task<SftpResult<FileAttributes>> restore_stranded_remote_park(SftpClient& client, const std::string& target,
                                                                    const std::string& owner,
                                                                    const SftpResult<FileAttributes>& parked,
                                                                    SftpResult<FileAttributes> present) {
  // The park moves back only if it was seen and the target is known to be missing. After any other
  // lookup error the target may still exist, so the given reply is returned unchanged.
  if (!parked || present || !present.error().text().starts_with("No such file")) co_return present;
  (void)co_await client.rename(parked_path_for(target, owner), target);
  // The rename's result is dropped because this fresh lookup shows what is at the target, whether
  // or not the park went back.
  co_return co_await client.lstat(target);
}

}  // namespace pallex::sftp
