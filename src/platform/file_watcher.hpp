#pragma once
// Recursive watching of one folder tree: a callback per change, on the
// watcher's own thread. The whole tree is watched when the watcher is made,
// and every folder that appears in it later is watched as it appears; what a
// new folder already holds when its watch is set is reported as created, so
// nothing made in it between its creation and its watch goes unseen. Links
// are never followed. Reading a file is no change and is not reported.

#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace pallex::platform {

enum class FileChangeKind { Create, Modify, Remove, Rename };

struct FileWatchEvent {
  FileChangeKind kind = FileChangeKind::Modify;
  // Absolute paths: the watched root joined with the names below it.
  std::vector<std::filesystem::path> paths;
};

// The watcher lost track (its queue overflowed, a file system went away, a
// new folder could not be watched): anything under the root may have changed.
struct FileWatchError {
  std::string message;
};

using FileWatchNotification = std::variant<FileWatchEvent, FileWatchError>;

class FileWatcher {
 public:
  using Callback = std::function<void(const FileWatchNotification&)>;

  // Watches `root` (a folder, itself no link) and every folder below it; a
  // folder that cannot be watched, other than one that vanished meanwhile,
  // fails the whole watcher with the system's reason. Changes made after this
  // returns are reported to `callback`, which must not block for long.
  static core::Result<std::unique_ptr<FileWatcher>> watch_recursive(const std::filesystem::path& root,
                                                                    Callback callback);

  // Stops the notifications and joins the thread: no callback runs once it returns.
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  struct State;

 private:
  explicit FileWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pallex::platform
