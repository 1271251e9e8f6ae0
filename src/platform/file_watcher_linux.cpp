#include "platform/file_watcher.hpp"

#include "core/app_error.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <system_error>
#include <string>
#include <thread>

namespace pallex::platform {
namespace {

// What each folder's watch reports: every change of an entry and of the
// folder itself, never an access. Links are not followed, and a file that is
// unlinked while open reports nothing more.
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                     IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                     IN_EXCL_UNLINK;
// One read of the event queue takes at most this much.
constexpr std::size_t kEventReadBytes = 64 * 1024;

// A folder that is gone or is no folder any more by the time it is watched.
bool vanished(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

std::string join(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

bool is_below(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

struct FileWatcher::State {
  std::filesystem::path root;
  Callback callback;
  int inotify = -1;
  int wake = -1;
  // Watch descriptor -> the folder's path relative to the root ("" for the root).
  std::map<int, std::string> watches;
  std::thread thread;

  ~State() {
    if (inotify >= 0) ::close(inotify);
    if (wake >= 0) ::close(wake);
  }

  std::filesystem::path absolute(const std::string& relative) const {
    return relative.empty() ? root : root / relative;
  }

  void notify(FileWatchNotification notification) const {
    try {
      callback(notification);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[file-watcher] callback failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[file-watcher] callback failed\n");
    }
  }

  // Watches the folder at `relative` and every folder below it, one folder at
  // a time (no recursion, one descriptor open). With `found`, every entry met
  // is added to it. A folder that vanished is passed over; any other failure
  // gives the system's reason.
  std::optional<std::string> arm(const std::string& relative, std::vector<std::filesystem::path>* found) {
    std::vector<std::string> pending{relative};
    while (!pending.empty()) {
      const std::string dir = std::move(pending.back());
      pending.pop_back();
      const std::filesystem::path path = absolute(dir);
      const int wd = ::inotify_add_watch(inotify, path.c_str(), kWatchMask);
      if (wd < 0) {
        if (vanished(errno)) continue;
        return core::errno_message(errno);
      }
      // The same folder reached a second way (a bind mount) is walked once.
      if (!watches.try_emplace(wd, dir).second) continue;
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (vanished(errno)) continue;
        return core::errno_message(errno);
      }
      DIR* listing = ::fdopendir(fd);
      if (!listing) {
        const int err = errno;
        ::close(fd);
        return core::errno_message(err);
      }
      while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string child = join(dir, name);
        if (found) found->push_back(absolute(child));
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st{};
          is_dir = ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) pending.push_back(child);
      }
      ::closedir(listing);
    }
    return std::nullopt;
  }

  // Stops watching the folder at `relative` and everything below it: it moved
  // away, and a folder moved in is watched afresh under its new name.
  void forget(const std::string& relative) {
    for (auto it = watches.begin(); it != watches.end();) {
      if (it->second == relative || is_below(it->second, relative)) {
        ::inotify_rm_watch(inotify, it->first);
        it = watches.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A new folder: watched now, and what it already holds reported with it.
  void appeared(FileChangeKind kind, const std::string& relative, bool is_dir) {
    FileWatchEvent event{kind, {absolute(relative)}};
    if (is_dir) {
      if (auto failed = arm(relative, &event.paths)) {
        notify(FileWatchError{"cannot watch " + absolute(relative).string() + ": " + *failed});
        return;
      }
    }
    notify(std::move(event));
  }

  void handle(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) return notify(FileWatchError{"the event queue overflowed"});
    const auto it = watches.find(event.wd);
    if (it == watches.end()) return;
    const std::string dir = it->second;
    if (event.mask & IN_UNMOUNT) return notify(FileWatchError{"the file system of " + absolute(dir).string() + " went away"});
    if (event.mask & IN_IGNORED) {
      watches.erase(it);
      if (dir.empty()) notify(FileWatchEvent{FileChangeKind::Remove, {root}});
      return;
    }
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // Below the root the folder's entry in its parent tells (a folder that
      // moves away is forgotten there); the root has no such entry. Nothing
      // else can be read from these: a folder moved in and watched at once
      // may still get the notice of that very move.
      if (dir.empty()) {
        const auto kind = (event.mask & IN_MOVE_SELF) ? FileChangeKind::Rename : FileChangeKind::Remove;
        notify(FileWatchEvent{kind, {root}});
      }
      return;
    }
    const std::string path = event.len > 0 ? join(dir, event.name) : dir;
    const bool is_dir = (event.mask & IN_ISDIR) != 0;
    if (event.mask & IN_CREATE) return appeared(FileChangeKind::Create, path, is_dir);
    if (event.mask & IN_MOVED_TO) return appeared(FileChangeKind::Rename, path, is_dir);
    if (event.mask & IN_MOVED_FROM) {
      if (is_dir) forget(path);
      return notify(FileWatchEvent{FileChangeKind::Rename, {absolute(path)}});
    }
    if (event.mask & IN_DELETE) return notify(FileWatchEvent{FileChangeKind::Remove, {absolute(path)}});
    notify(FileWatchEvent{FileChangeKind::Modify, {absolute(path)}});
  }

  void run() {
    alignas(inotify_event) char buffer[kEventReadBytes];
    pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return notify(FileWatchError{"cannot wait for changes: " + core::errno_message(errno)});
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(inotify, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return notify(FileWatchError{"cannot read changes: " + core::errno_message(errno)});
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        handle(*event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
};

FileWatcher::FileWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

FileWatcher::~FileWatcher() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(state_->wake, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

core::Result<std::unique_ptr<FileWatcher>> FileWatcher::watch_recursive(const std::filesystem::path& root,
                                                                        Callback callback) {
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) return core::fail(root.string() + ": " + core::errno_message(errno));
  if (!S_ISDIR(st.st_mode)) return core::fail(root.string() + ": not a folder");
  auto state = std::make_unique<State>();
  state->root = root;
  state->callback = std::move(callback);
  state->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->inotify < 0) return core::fail("inotify: " + core::errno_message(errno));
  state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake < 0) return core::fail("eventfd: " + core::errno_message(errno));
  if (auto failed = state->arm("", nullptr)) return core::fail(root.string() + ": " + *failed);
  if (state->watches.empty()) return core::fail(root.string() + ": vanished");
  State* running = state.get();
  try {
    state->thread = std::thread([running] { running->run(); });
  } catch (const std::system_error& e) {
    return core::fail(std::string("cannot start the watcher thread: ") + e.what());
  }
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(state)));
}

}  // namespace pallex::platform
