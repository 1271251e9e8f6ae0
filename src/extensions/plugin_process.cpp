#include "extensions/plugin_process.hpp"

#include "core/events.hpp"
#include "core/ids.hpp"
#include "core/keyed_map.hpp"
#include "core/thread_group.hpp"
#include "core/utf8.hpp"
#include "extensions/child_control.hpp"
#include "extensions/limits.hpp"
#include "extensions/plugin_dir.hpp"
#include "extensions/process_input.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

namespace pallex::extensions {
namespace {

using core::fail;

// The child and whether kill_local_process ended it; shared with the supervisor.
struct ProcessState {
  std::mutex mutex;
  std::optional<platform::ChildProcess> child;
  bool killed = false;
};

struct LocalProcess {
  std::shared_ptr<ProcessInput> stdin_writer;
  std::string plugin_id;
  std::shared_ptr<ProcessState> state;
};
using ProcessPtr = std::shared_ptr<LocalProcess>;

core::KeyedMap<ProcessPtr>& registry() {
  // Never destroyed: a supervisor may still let go of an entry while the process exits.
  static auto* map = new core::KeyedMap<ProcessPtr>();
  return *map;
}

// The threads that read and wait for plugin processes; the exit step joins them within a
// time limit. Never destroyed: a thread that outlives the limit keeps its owner.
core::ThreadGroup& supervisors() {
  static auto* threads = new core::ThreadGroup();
  return *threads;
}

std::string chunk_event(const std::string& id) { return "proc://" + id + "/chunk"; }
std::string exit_event(const std::string& id) { return "proc://" + id + "/exit"; }

// The numbering of one process's chunks across its two streams. A number is
// taken and its chunk sent in one step, so the page sees them in rising order.
struct ChunkSequence {
  std::mutex mutex;
  std::uint64_t next = 1;
};

// Reads one stream to its end; every chunk takes the next number of the shared sequence.
void read_stream(const std::string& id, int fd, const char* stream, ChunkSequence& seq) {
  auto carry = core::new_utf8_carry();
  std::string buffer(kProcessReadBytes, '\0');
  auto send = [&](std::string text) {
    if (text.empty()) return;
    std::lock_guard lock(seq.mutex);
    core::emit_event(chunk_event(id), ProcChunk{seq.next++, std::move(text), stream}.to_json());
  };
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    send(core::decode_utf8_chunk(carry, std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
  send(core::flush_utf8_carry(carry));
  ::close(fd);
}

// One per process: runs both readers to their end, then reports the exit once.
void supervise(const std::string& id, const std::shared_ptr<ProcessState>& state,
               const std::shared_ptr<ProcessInput>& input) {
  int out = -1, err = -1;
  {
    std::lock_guard lock(state->mutex);
    if (state->child) {
      out = state->child->take_stdout();
      err = state->child->take_stderr();
    }
  }
  ChunkSequence seq;
  std::thread out_reader, err_reader;
  if (out >= 0) out_reader = std::thread([&] { read_stream(id, out, "stdout", seq); });
  if (err >= 0) err_reader = std::thread([&] { read_stream(id, err, "stderr", seq); });
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();

  std::optional<int> status;
  bool lost = false, killed = false;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (!state->child) {
        lost = true;
      } else {
        status = state->child->try_wait();
      }
      killed = state->killed;
      if (lost || status) break;
    }
    std::this_thread::sleep_for(extensions_timing().exit_poll_interval);
  }
  ProcExit exit;
  if (killed) {
    exit.error = "killed";
  } else if (status) {
    exit.code = *status;
  } else {
    exit.error = "process handle lost";
  }
  // Unlisted before the exit is announced: a write that follows the event finds no process.
  registry().remove_if(id, [&](const ProcessPtr& p) { return p->state == state; });
  input->close();  // its writer ends
  core::emit_event(exit_event(id), exit.to_json());
}

std::string launcher_reason(const core::AppError& e, const std::string& program) {
  std::string text = e.detail.value_or(core::fmt_app_error(e));
  const std::string prefix = "failed to spawn " + program + ": ";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

}  // namespace

core::Json ProcChunk::to_json() const { return core::Json{{"seq", seq}, {"data", data}, {"stream", stream}}; }

core::Json ProcExit::to_json() const {
  return core::Json{{"code", code ? core::Json(*code) : core::Json(nullptr)},
                    {"error", error ? core::Json(*error) : core::Json(nullptr)}};
}

core::Result<std::string> spawn_local_process(const ProcessSpawnRequest& request) {
  if (request.command.empty()) return fail("command 不能为空");
  // Only an installed plugin may start programs.
  if (auto dir = installed_plugin_dir(request.plugin_id); !dir) return std::move(dir).error();

  auto command = platform::Launcher(request.command)
                     .args(request.args)
                     .stdin_mode(platform::Stdio::Pipe)
                     .stdout_mode(platform::Stdio::Pipe)
                     .stderr_mode(platform::Stdio::Pipe)
                     .end_with_program();
  if (request.cwd) command.current_dir(*request.cwd);
  for (const auto& [name, value] : request.env) command.env(name, value);
  auto child = command.spawn();
  if (!child)
    return fail("启动进程失败（" + request.command + "）：" + launcher_reason(child.error(), request.command));

  const std::string id = core::new_uuid_v4("proc-");
  auto entry = std::make_shared<LocalProcess>();
  entry->stdin_writer = std::make_shared<ProcessInput>(child->take_stdin());
  entry->plugin_id = request.plugin_id;
  entry->state = std::make_shared<ProcessState>();
  entry->state->child.emplace(std::move(*child));
  registry().insert_or_replace(id, entry);
  supervisors().start([input = entry->stdin_writer] { input->run(); });
  supervisors().start([id, state = entry->state, input = entry->stdin_writer] { supervise(id, state, input); });
  return id;
}

core::Result<void> write_local_process(const std::string& proc_id, std::string_view data) {
  auto entry = registry().get(proc_id);
  if (!entry) return fail("进程不存在：" + proc_id);
  {
    std::lock_guard lock((*entry)->state->mutex);
    auto& child = (*entry)->state->child;
    if (child && child->try_wait()) return fail("进程已退出：" + proc_id);
  }
  const auto queued = (*entry)->stdin_writer->queue(data);
  if (queued.ok()) return {};
  if (queued.refusal == ProcessInput::Refusal::Closed) return fail("进程已退出：" + proc_id);
  return fail("写入进程 stdin 失败（" + proc_id + "）：" + queued.detail);
}

void kill_local_process(const std::string& proc_id) {
  auto entry = registry().remove(proc_id);
  if (!entry) return;
  auto state = (*entry)->state;
  {
    std::lock_guard lock(state->mutex);
    // An ended leader keeps its real code; what it left running in its group
    // still ends. Decided before stdin closes: a child that ends at end of
    // input (cat) would otherwise exit by itself first and be reported as
    // ending with its own code.
    if (!state->child || !state->child->try_wait()) state->killed = true;
  }
  (*entry)->stdin_writer->close();
  {
    std::lock_guard lock(state->mutex);
    if (!state->child) return;
  }
  // The grace before SIGKILL is waited out on a worker, not on the caller's thread.
  supervisors().start([state] {
    std::lock_guard lock(state->mutex);
    if (state->child) end_process_group(*state->child, extensions_timing().kill_grace);
  });
}

void kill_local_processes_of_plugin(const std::string& plugin_id) {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : registry().entries())
    if (entry->plugin_id == plugin_id) ids.push_back(id);
  for (const auto& id : ids) kill_local_process(id);
}

void kill_all_local_processes() {
  for (const auto& id : registry().keys()) kill_local_process(id);
  supervisors().join_all(extensions_timing().thread_join_limit);
}

}  // namespace pallex::extensions
