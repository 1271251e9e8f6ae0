/*
 * Creates or removes one local entry by its name inside its opened parent folder. Both operations
 * share a helper that splits the path, opens the parent beneath the root, runs the given work
 * there and puts the full path in front of any error.
 */
#include "sync/apply/local_changes.hpp"

#include "platform/local_fs.hpp"
#include "sync/scan/sync_entry.hpp"

namespace pallex::sync {
namespace {

template <class Work>
core::Result<void> in_parent(const std::string& root, const std::string& relative, Work work) {
  const std::string top = sync_root_path(root);
  // "a/b/c" splits into parent "a/b" and name "c"; plain "c" has an empty parent, meaning the root
  // itself.
  const std::size_t slash = relative.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : relative.substr(0, slash);
  const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  const std::string full = sync_entry_path(top, relative);
  // A trailing slash, as in "a/", leaves an empty name and is refused before any folder is opened.
  if (name.empty() || name == "." || name == "..") return core::fail("sync path is not a relative path: " + relative);
  auto dir = platform::Directory::open_beneath(top, parent);
  if (!dir) return core::fail(full + ": " + dir.error().text());
  if (auto done = work(*dir, name); !done) return core::fail(full + ": " + done.error().text());
  return {};
}

}  // namespace

core::Result<void> make_local_sync_dir(const std::string& root, const std::string& relative) {
  return in_parent(root, relative, [](const platform::Directory& dir, const std::string& name) { return dir.make_dir(name); });
}

core::Result<void> remove_local_sync_entry(const std::string& root, const std::string& relative, bool directory) {
  return in_parent(root, relative, [directory](const platform::Directory& dir, const std::string& name) {
    return directory ? dir.remove_dir(name) : dir.remove_file(name);
  });
}

}  // namespace pallex::sync
