/*
 * Unpacks by way of a staging folder inside the destination. create makes the folder, move_in
 * merges its entries into the destination, and the destructor removes the folder with whatever is
 * left in it. as_destination rewrites staging paths in a text to the places the user knows.
 */
#include "desktop/extract_staging.hpp"

#include "desktop/local_fs.hpp"
#include "platform/local_fs.hpp"

#include <utility>
#include <vector>

namespace pallex::desktop {
namespace {

using platform::Directory;
using platform::EntryKind;

constexpr const char* kStagingPrefix = ".pallex-extract-";

core::AppError extract_failed(const std::string& text) { return core::fail("archive.extract_failed: " + text); }

// Moves the entries of the staging folder `from` into `to` (whose path text is `to_path`).
core::Result<void> merge(Directory& from, const Directory& to, const std::string& to_path) {
  // The names are collected before anything moves, because changing a folder while it is being
  // read can make entries be skipped or repeated.
  std::vector<std::string> names;
  for (;;) {
    auto next = from.next();
    if (!next) return extract_failed("cannot read the unpacked files: " + next.error().text());
    if (!*next) break;
    names.push_back(std::move((*next)->name));
  }
  for (const auto& name : names) {
    const std::string target = platform::join_path(to_path, name);
    auto made = from.child_info(name);
    if (!made) return extract_failed("cannot read the unpacked " + target + ": " + made.error().text());
    auto existing = to.child_info(name);
    const bool folder = made->kind == EntryKind::Dir;
    // Two folders of one name are merged: a staged docs/a.txt joins an existing docs/b.txt. A
    // folder new to the destination is moved whole further down.
    if (existing && folder && existing->kind == EntryKind::Dir) {
      auto inner_from = from.open_child(name);
      if (!inner_from) return extract_failed("cannot read the unpacked " + target + ": " + inner_from.error().text());
      auto inner_to = to.open_child(name);
      if (!inner_to) return extract_failed("cannot open " + target + ": " + inner_to.error().text());
      // The tool may have left the archive's folder without write rights for its owner.
      (void)inner_from->add_owner_rights();
      // The first failure ends the merge; entries moved before it stay in the destination.
      if (auto r = merge(*inner_from, *inner_to, target); !r) return r;
      (void)from.remove_dir(name);
      continue;
    }
    // A link in the destination is refused even if it leads to a folder, since following it would
    // write elsewhere.
    if (existing && folder)
      return extract_failed(target + " is " + (existing->kind == EntryKind::Symlink ? "a link" : "a file") +
                            " in the destination and a folder in the archive: nothing is written through it");
    if (existing && existing->kind == EntryKind::Dir)
      return extract_failed(target + " is a folder in the destination and not in the archive");
    if (auto moved = from.move_child(name, to, name); !moved)
      return extract_failed("cannot move the unpacked " + target + " in: " + moved.error().text());
  }
  return {};
}

}  // namespace

core::Result<ExtractStaging> ExtractStaging::create(const std::string& dest) {
  auto made = platform::make_unique_dir(platform::join_path(dest, kStagingPrefix));
  if (!made) return extract_failed("cannot create a folder in " + dest + ": " + made.error().text());
  return ExtractStaging(dest, std::move(*made));
}

// The exchange leaves the source's path_ surely empty, which a plain string move does not promise.
// Only one object then removes the folder.
ExtractStaging::ExtractStaging(ExtractStaging&& o) noexcept
    : dest_(std::move(o.dest_)), path_(std::exchange(o.path_, {})) {}

ExtractStaging::~ExtractStaging() {
  // A destructor cannot report a failure, so the result is dropped.
  if (!path_.empty()) (void)remove_tree(path_);
}

// Needs an object that was not moved from, as path_ is opened here.
core::Result<void> ExtractStaging::move_in() const {
  auto from = Directory::open(path_);
  if (!from) return extract_failed("cannot read the unpacked files: " + from.error().text());
  // The destination the page chose may itself be a link to a folder.
  auto to = Directory::open(dest_, Directory::LastLink::Follow);
  if (!to) return extract_failed("cannot open " + dest_ + ": " + to.error().text());
  return merge(*from, *to, dest_);
}

std::string ExtractStaging::as_destination(std::string text) const {
  // An empty search text would match at every position.
  if (path_.empty()) return text;
  const std::string inner = path_ + "/";
  const std::string shown = dest_.ends_with('/') ? dest_ : dest_ + "/";
  // The form with a slash goes first, so a destination ending in "/" does not get two: with "/" as
  // destination, the staged "a" becomes "/a", not "//a".
  for (std::size_t at = text.find(inner); at != std::string::npos; at = text.find(inner, at + shown.size()))
    text.replace(at, inner.size(), shown);
  // What is left names the staging folder itself, without a slash behind it.
  for (std::size_t at = text.find(path_); at != std::string::npos; at = text.find(path_, at + dest_.size()))
    text.replace(at, path_.size(), dest_);
  return text;
}

}  // namespace pallex::desktop
