/*
 * Finds an unused numbered name beside a given path, locally or on the host. Both searches split
 * the name once, then try n = 1, 2, 3 and so on with no upper limit, passing over names that exist
 * or are in the caller's set. The result is added to that set but nothing is created on disk or
 * host, so picks of one pass must share the set.
 */
#include "sftp/transfers/engines/free_names.hpp"

#include "platform/transfer_files.hpp"
#include "sftp/transfers/engines/remote_target.hpp"

#include <cerrno>

namespace pallex::sftp {

NameParts split_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::nullopt};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string numbered_name(const NameParts& parts, std::uint64_t n) {
  std::string out = parts.stem + " (" + std::to_string(n) + ")";
  if (parts.extension) out += "." + *parts.extension;
  return out;
}

std::optional<PathParts> split_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  PathParts out;
  if (slash == std::string_view::npos) {
    out.name = std::string(path);
  } else {
    // A slash at the very start is kept as the folder: "/a" gives "/" and "a", while "/x/y" gives
    // "/x" and "y".
    out.folder = std::string(path.substr(0, slash == 0 ? 1 : slash));
    out.name = std::string(path.substr(slash + 1));
  }
  if (out.name.empty() || out.name == "." || out.name == "..") return std::nullopt;
  return out;
}

std::string join_folder(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

core::Result<std::string> settle_local_free_name(const std::string& path, std::set<std::string>& taken) {
  const auto parts = split_path(path);
  if (!parts) return core::fail("rename target has no parent");
  const NameParts name = split_file_name(parts->name);
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = join_folder(parts->folder, numbered_name(name, n));
    auto there = platform::file_status(candidate);
    if (there) continue;
    // Only ENOENT shows that the name is free; after another error the search stops instead of
    // guessing.
    if (there.error().code != ENOENT) return core::fail("stat " + candidate + ": " + there.error().text());
    if (taken.insert(candidate).second) return candidate;
  }
}

// The task holds references across its awaits, so the client, the path and the set must outlive
// it.
core::Task<core::Result<std::string>> pick_free_remote_name(SftpClient& client, const std::string& remote_path,
                                                            std::set<std::string>& chosen) {
  const auto slash = remote_path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : remote_path.substr(0, slash);
  const NameParts name = split_file_name(slash == std::string::npos ? remote_path : remote_path.substr(slash + 1));
  for (std::uint64_t n = 1;; ++n) {
    // For "/a.txt" the folder is empty, and the slash added here gives "/a (1).txt".
    std::string candidate = folder + "/" + numbered_name(name, n);
    // Tested first, which spares a request to the host for a name already picked.
    if (chosen.count(candidate)) continue;
    auto there = co_await stat_remote_target(client, candidate);
    if (!there) co_return std::move(there).error();
    if (*there) continue;
    chosen.insert(candidate);
    co_return candidate;
  }
}

}  // namespace pallex::sftp
