#include "desktop/local_fs.hpp"

#include "core/atomic_file.hpp"
#include "core/entry_path.hpp"
#include "core/utf8.hpp"
#include "platform/paths.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

namespace pallex::desktop {
namespace {

namespace fs = std::filesystem;
using platform::Directory;
using platform::EntryKind;

// A new file written by write_text gets the usual mode of a user's file.
constexpr unsigned kNewFileMode = 0644;

std::string_view kind_name(EntryKind kind) {
  switch (kind) {
    case EntryKind::Dir:
      return "dir";
    case EntryKind::Symlink:
      return "symlink";
    case EntryKind::File:
      break;
  }
  return "file";
}

std::string error_text(const std::error_code& ec) { return core::errno_message(ec.value()); }

// Creates `path` and its missing parents; the system's message on failure.
std::optional<std::string> create_all(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return error_text(ec);
  return std::nullopt;
}

core::Result<void> create_dir_all(const std::string& path) {
  if (auto error = create_all(path)) return core::fail("create_dir_all(" + path + ") failed: " + *error);
  return {};
}

// Creates the non-empty parent folder of `path` when it is missing.
core::Result<void> ensure_parent(const std::string& path) {
  const auto parent = fs::path(path).parent_path().string();
  if (parent.empty() || platform::target_exists(parent)) return {};
  return create_dir_all(parent);
}

// The whole listing of one open folder, read before anything in it changes.
core::Result<std::vector<platform::DirEntry>> read_all(Directory& dir) {
  std::vector<platform::DirEntry> out;
  for (;;) {
    auto next = dir.next();
    if (!next) return core::fail("read_dir entry failed: " + next.error().text());
    if (!*next) return out;
    out.push_back(std::move(**next));
  }
}

// Empties the open folder `dir` (whose path text is `path`), children first.
core::Result<void> remove_contents(Directory& dir, const std::string& path) {
  auto entries = read_all(dir);
  if (!entries) return std::move(entries).error();
  for (const auto& e : *entries) {
    const std::string child = platform::join_path(path, e.name);
    auto kind = e.kind;
    if (!kind) {
      auto info = dir.child_info(e.name);
      if (!info) return core::fail("stat " + child + " failed: " + info.error().text());
      kind = info->kind;
    }
    if (*kind == EntryKind::Dir) {
      auto sub = dir.open_child(e.name);
      if (!sub) return core::fail("read_dir " + child + " failed: " + sub.error().text());
      if (auto r = remove_contents(*sub, child); !r) return r;
      if (auto r = dir.remove_dir(e.name); !r) return core::fail("rmdir " + child + " failed: " + r.error().text());
    } else if (auto r = dir.remove_file(e.name); !r) {
      return core::fail("unlink " + child + " failed: " + r.error().text());
    }
  }
  return {};
}

// A name that is not valid UTF-8 cannot go to the page and come back as the
// same bytes: the page would get U+FFFD in its place, and a path that names
// nothing (a delete of it would answer success and remove nothing). Listings
// leave such entries out, with a line on standard error that says how many.
bool nameable(const std::string& name) { return core::is_valid_utf8(name); }

void tell_left_out(const char* listing, const std::string& path, std::size_t count) {
  if (count == 0) return;
  std::fprintf(stderr, "[fs] %s %s: %zu entries left out: their names are not valid UTF-8\n", listing, path.c_str(),
               count);
}

void walk(Directory& dir, const std::string& path, std::uint32_t depth, std::uint32_t max_depth,
          std::vector<core::FileEntry>& out, std::size_t& left_out) {
  for (;;) {
    auto next = dir.next();
    if (!next || !*next) return;
    const auto& e = **next;
    auto info = dir.child_info(e.name);
    if (!info) continue;
    // A folder's whole subtree goes with it: none of its paths could be named.
    if (!nameable(e.name)) {
      ++left_out;
      continue;
    }
    const std::string child = platform::join_path(path, e.name);
    if (info->kind == EntryKind::Dir) {
      if (depth + 1 > max_depth) continue;
      if (auto sub = dir.open_child(e.name)) walk(*sub, child, depth + 1, max_depth, out, left_out);
    } else {
      out.push_back(local_file_entry(e.name, child, *info));
    }
  }
}

}  // namespace

core::FileEntry local_file_entry(const std::string& name, const std::string& path, const platform::EntryInfo& info) {
  core::FileEntry e;
  e.name = core::to_utf8_lossy(name);
  e.path = core::to_utf8_lossy(path);
  e.kind = kind_name(info.kind);
  e.size = info.size;
  if (info.modified_sec >= 0) e.modified = static_cast<std::uint64_t>(info.modified_sec);
  return e;
}

core::Result<std::string> home_folder() {
  auto home = platform::home_dir();
  if (!home) return core::fail("home directory not found");
  return core::to_utf8_lossy(home->string());
}

core::Result<std::string> default_download_dir() {
  auto dir = platform::user_download_dir();
  if (!dir) return core::fail("home directory not found");
  return core::to_utf8_lossy(dir->string());
}

std::vector<core::FileEntry> drives() {
  std::vector<core::FileEntry> out;
  for (const auto& root : platform::file_system_roots()) {
    if (!platform::target_exists(root)) continue;
    core::FileEntry e;
    e.name = root;
    e.path = root;
    e.kind = "dir";
    out.push_back(std::move(e));
  }
  return out;
}

core::Result<std::vector<core::FileEntry>> list_dir(const std::string& path) {
  // The folder itself may be a link: the page lists what it points at.
  auto dir = Directory::open(path, Directory::LastLink::Follow);
  if (!dir) return core::fail("read_dir " + path + " failed: " + dir.error().text());
  std::vector<core::FileEntry> out;
  std::size_t left_out = 0;
  for (;;) {
    auto next = dir->next();
    if (!next || !*next) break;
    const auto& e = **next;
    auto info = dir->child_info(e.name);
    if (!info) continue;
    if (!nameable(e.name)) {
      ++left_out;
      continue;
    }
    out.push_back(local_file_entry(e.name, platform::join_path(path, e.name), *info));
  }
  tell_left_out("fs_list", path, left_out);
  return out;
}

std::vector<core::FileEntry> walk_tree(const std::string& root, std::uint32_t max_depth) {
  std::vector<core::FileEntry> out;
  std::size_t left_out = 0;
  auto dir = Directory::open(root, Directory::LastLink::Follow);
  if (dir) walk(*dir, root, 0, max_depth, out, left_out);
  tell_left_out("fs_walk", root, left_out);
  return out;
}

core::Result<void> make_dirs(const std::string& path) {
  if (path.empty()) return {};
  if (auto error = create_all(path)) return core::fail("mkdir " + path + " failed: " + *error);
  return {};
}

core::Result<void> ensure_dir(const std::string& path) {
  if (path.empty()) return core::fail("ensure_dir path is empty");
  return create_dir_all(path);
}

core::Result<void> rename_path(const std::string& old_path, const std::string& new_path) {
  if (std::rename(old_path.c_str(), new_path.c_str()) != 0)
    return core::fail("rename " + old_path + " -> " + new_path + " failed: " + core::errno_message(errno));
  return {};
}

std::string deleted_entry(const std::string& path) {
  std::string entry = core::entry_path(path);
  if (entry != path) {
    if (auto info = platform::entry_info(entry); info && info->kind == EntryKind::File) return path;
  }
  return entry;
}

core::Result<void> remove_tree(const std::string& given) {
  const std::string path = deleted_entry(given);
  auto info = platform::entry_info(path);
  if (!info) {
    if (info.error().code == ENOENT) return {};
    return core::fail("stat " + path + " failed: " + info.error().text());
  }
  if (info->kind != EntryKind::Dir) {
    if (auto r = platform::remove_file(path); !r) return core::fail("unlink " + path + " failed: " + r.error().text());
    return {};
  }
  auto dir = Directory::open(path);
  if (!dir) return core::fail("read_dir " + path + " failed: " + dir.error().text());
  if (auto r = remove_contents(*dir, path); !r) return r;
  if (auto r = platform::remove_dir(path); !r) return core::fail("rmdir " + path + " failed: " + r.error().text());
  return {};
}

core::Result<void> copy_file(const std::string& src, const std::string& dest) {
  if (src == dest) return core::fail("source and destination are the same path");
  auto from = platform::target_info(src);
  if (!from) return core::fail("source does not exist: " + src);
  if (auto r = ensure_parent(dest); !r) return r;
  const std::string failed = "copy " + src + " \u2192 " + dest + " failed: ";
  // Copying a file onto itself through another name would truncate it first.
  if (auto to = platform::target_info(dest); to && to->device == from->device && to->inode == from->inode)
    return core::fail(failed + "source and destination are the same file");
  if (platform::names_other_than_a_file(dest)) return core::fail(failed + "not a regular file");
  std::error_code ec;
  fs::copy_file(src, dest, fs::copy_options::overwrite_existing, ec);
  if (ec) return core::fail(failed + error_text(ec));
  return {};
}

core::Result<void> write_text(const std::string& path, const std::string& content) {
  if (path.empty()) return core::fail("write_text path is empty");
  if (auto r = ensure_parent(path); !r) return r;
  // A link is written through to its file, which keeps its mode.
  std::string target = path;
  core::AtomicWriteOptions options;
  options.mode = kNewFileMode;
  // Only a regular file is replaced: a FIFO, a socket, a device or a folder stays what it is.
  if (platform::names_other_than_a_file(path)) return core::fail("write " + path + " failed: not a regular file");
  if (platform::target_exists(path)) {
    std::error_code ec;
    if (auto resolved = fs::canonical(path, ec); !ec) target = resolved.string();
    if (auto info = platform::target_info(target)) options.mode = info->permissions;
  }
  if (auto r = core::write_file_atomic(target, content, options); !r)
    return core::fail("write " + path + " failed: " + r.error().detail.value_or(core::fmt_app_error(r.error())));
  return {};
}

}  // namespace pallex::desktop
