/*
 * Starts the user's editor command on a file and reports its end as an event. editor_argv builds
 * the words, editor_open_with spawns the program and returns an id at once, and watch_editor later
 * collects the exit status and emits the event named after that id.
 */
#include "desktop/editor/external_editor.hpp"

#include "core/atomic_file.hpp"
#include "platform/launcher.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "desktop/editor/shell_words.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

namespace pallex::desktop {
namespace {

constexpr std::string_view kPathPlaceholder = "{path}";

// Atomic, so that starts on different threads get different ids.
std::atomic<std::uint64_t> next_editor_id{0};

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text. A path that itself contains "{path}" is therefore
  // not replaced again, which would otherwise never end.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

EditorExit exit_of_status(int status, int wait_errno) {
  EditorExit out;
  // A negative status means the wait itself failed, so `code` stays empty. Status 2 gives code 2,
  // success false and "editor exited with status 2".
  if (status < 0) {
    out.error = "wait for editor failed: " + core::errno_message(wait_errno);
    return out;
  }
  out.code = status;
  out.success = status == 0;
  if (!out.success) out.error = "editor exited with status " + std::to_string(status);
  return out;
}

// Waits for the editor without holding a thread: the process's pidfd becomes
// readable when it ends. Without pidfds, one blocking thread waits instead.
void watch_editor(std::shared_ptr<platform::ChildProcess> child, std::string event) {
  auto finish = [event](const std::shared_ptr<platform::ChildProcess>& c) {
    // Cleared first, so that a failed wait does not report an errno left by an earlier call.
    errno = 0;
    const int status = c->wait();
    core::emit_event(event, exit_of_status(status, errno).to_json());
  };
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0));
  if (pidfd < 0) {
    core::run_blocking([child, finish] { finish(child); });
    return;
  }
  // The lambda captures nothing: its state comes as parameters, which are kept in the coroutine
  // frame. Captures would die with the temporary lambda at the first suspension.
  core::spawn_task(
      [](std::shared_ptr<platform::ChildProcess> child, int pidfd, decltype(finish) finish) -> core::Task<void> {
        // The descriptor takes over the pidfd and closes it when the coroutine ends.
        boost::asio::posix::stream_descriptor fd(co_await boost::asio::this_coro::executor, pidfd);
        boost::system::error_code ec;
        // An error lands in `ec` instead of being thrown, so finish still runs and the exit event
        // is still sent.
        co_await fd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                               boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        finish(child);
      }(std::move(child), pidfd, finish),
      "editor wait");
}

}  // namespace

core::Json EditorExit::to_json() const {
  core::Json j = core::Json::object();
  j["success"] = success;
  j["code"] = code ? core::Json(*code) : core::Json(nullptr);
  if (error) j["error"] = *error;
  return j;
}

core::Result<std::vector<std::string>> editor_argv(const std::string& command, const std::string& path) {
  auto words = split_shell_words(command);
  if (!words) return core::fail("invalid editor command: " + core::failure_text(words.error()));
  if (words->empty()) return core::fail("editor command is empty");
  bool named = false;
  for (auto& w : *words) {
    if (w.find(kPathPlaceholder) == std::string::npos) continue;
    named = true;
    // Replaced after the split, so a path with blanks stays one word: "ed -s {path}" on "/a b"
    // gives "ed", "-s", "/a b".
    replace_all(w, kPathPlaceholder, path);
  }
  if (!named) words->push_back(path);
  return words;
}

core::Result<std::string> editor_open_with(const std::string& command, const std::string& path) {
  auto argv = editor_argv(command, path);
  if (!argv) return std::move(argv).error();
  const std::string& program = argv->front();
  auto child = platform::Launcher(program)
                   .args(std::vector<std::string>(argv->begin() + 1, argv->end()))
                   .spawn();
  if (!child) return core::fail("spawn editor " + program + " failed: " + core::failure_text(child.error()));
  const std::string id = "editor-" + std::to_string(next_editor_id.fetch_add(1));
  watch_editor(std::make_shared<platform::ChildProcess>(std::move(*child)), "editor://" + id + "/exit");
  return id;
}

}  // namespace pallex::desktop
