#include "extensions/sidecar.hpp"

#include "core/atomic_file.hpp"
#include "core/json.hpp"
#include "core/events.hpp"
#include "core/keyed_map.hpp"
#include "core/text.hpp"
#include "core/thread_group.hpp"
#include "core/utf8.hpp"
#include "extensions/child_control.hpp"
#include "extensions/child_input.hpp"
#include "extensions/limits.hpp"
#include "extensions/plugin_dir.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace pallex::extensions {
namespace {

using core::fail;
using Clock = std::chrono::steady_clock;

// The child, shared with the reader. Whoever reaps it (the reader once it has
// ended, or kill_sidecar) empties the slot; an empty slot means it was dealt with.
struct ChildSlot {
  std::mutex mutex;
  std::optional<platform::ChildProcess> child;
};

// Calls waiting for their reply, by request id. Dropping a promise wakes its
// call with "interrupted".
struct PendingTable {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::promise<core::Json>> waiting;

  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex);
    waiting.erase(id);
  }
};

struct Sidecar {
  std::shared_ptr<ChildInput> input;
  std::shared_ptr<ChildSlot> slot;
  std::shared_ptr<PendingTable> pending;
  std::atomic<std::uint64_t> next_id{1};
};
using SidecarPtr = std::shared_ptr<Sidecar>;

core::KeyedMap<SidecarPtr>& registry() {
  // Never destroyed: a supervisor may still let go of an entry while the process exits.
  static auto* map = new core::KeyedMap<SidecarPtr>();
  return *map;
}

// The threads that read sidecars and wait for them; the exit step joins them within a
// time limit. Never destroyed: a thread that outlives the limit keeps its owner.
core::ThreadGroup& readers() {
  static auto* threads = new core::ThreadGroup();
  return *threads;
}

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Reads `fd` line by line to its end, handing each line (without "\n") to
// `on_line`; a line longer than the cap is dropped whole with one log line.
template <class OnLine>
void read_lines(int fd, const std::string& plugin_id, OnLine on_line) {
  std::string line;
  bool discarding = false;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view piece(buffer, static_cast<std::size_t>(n));
    while (!piece.empty()) {
      const auto nl = piece.find('\n');
      const auto part = piece.substr(0, nl);
      if (!discarding) {
        if (line.size() + part.size() > kSidecarMaxLineBytes) {
          log_line("[sidecar:" + plugin_id + "] 忽略超长的行（超过 " + std::to_string(kSidecarMaxLineBytes) + " 字节）");
          discarding = true;
          line.clear();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!discarding) on_line(line);
      line.clear();
      discarding = false;
      piece.remove_prefix(nl + 1);
    }
  }
  if (!discarding && !line.empty()) on_line(line);
  ::close(fd);
}

// The request id a reply answers: a non-negative integer member "id".
std::optional<std::uint64_t> reply_id(const core::Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("id");
  if (it == reply.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// The reader's lines about reply lines it cannot use (notifications among
// them): at most one per interval for each sidecar, so a sidecar that sends
// many cannot flood standard error. Those left out are counted, and the count
// is told before the next line that is logged, and at the end of the output.
class IgnoredReplyLog {
 public:
  explicit IgnoredReplyLog(const std::string& plugin_id) : plugin_id_(plugin_id) {}
  IgnoredReplyLog(const IgnoredReplyLog&) = delete;

  void log(const std::string& line) {
    const auto now = Clock::now();
    if (last_ && now - *last_ < extensions_timing().ignored_reply_log_interval) {
      ++left_out_;
      return;
    }
    tell_left_out();
    log_line(line);
    last_ = now;
  }

  void tell_left_out() {
    if (left_out_ == 0) return;
    log_line("[sidecar:" + plugin_id_ + "] 另有 " + std::to_string(left_out_) + " 行被忽略的应答未逐行记录");
    left_out_ = 0;
  }

 private:
  const std::string& plugin_id_;
  std::optional<Clock::time_point> last_;
  std::uint64_t left_out_ = 0;
};

void handle_reply_line(const std::string& plugin_id, PendingTable& pending, IgnoredReplyLog& ignored,
                       const std::string& raw) {
  const auto text = core::trim_ws(raw);
  if (text.empty()) return;
  if (!core::is_valid_utf8(text)) {
    ignored.log("[sidecar:" + plugin_id + "] 忽略非 UTF-8 的应答行");
    return;
  }
  std::string parse_error;
  const core::Json reply = core::parse_json_or_discarded(text, &parse_error);
  if (reply.is_discarded()) {
    ignored.log("[sidecar:" + plugin_id + "] 忽略无法解析的应答行: " + parse_error + ": " + raw);
    return;
  }
  const auto id = reply_id(reply);
  if (!id) {
    ignored.log("[sidecar] 应答缺少 id，忽略");
    return;
  }
  std::lock_guard lock(pending.mutex);
  auto it = pending.waiting.find(*id);
  if (it == pending.waiting.end()) return;
  it->second.set_value(std::move(reply));
  pending.waiting.erase(it);
}

// One per sidecar: reads replies and logs standard error until both end, then
// waits for the child's end while leaving it in its slot, so that a sidecar
// that closed its outputs but runs on can still be killed.
void read_sidecar_output(const std::string& plugin_id, const std::shared_ptr<ChildSlot>& slot,
                         const std::shared_ptr<PendingTable>& pending) {
  int out = -1, err = -1;
  {
    std::lock_guard lock(slot->mutex);
    if (!slot->child) return;
    out = slot->child->take_stdout();
    err = slot->child->take_stderr();
  }
  std::thread err_reader;
  if (err >= 0)
    err_reader = std::thread(
        [&] { read_lines(err, plugin_id, [&](const std::string& line) { log_line("[sidecar:" + plugin_id + "] " + line); }); });
  if (out >= 0) {
    IgnoredReplyLog ignored(plugin_id);
    read_lines(out, plugin_id, [&](const std::string& line) { handle_reply_line(plugin_id, *pending, ignored, line); });
    ignored.tell_left_out();
  }
  if (err_reader.joinable()) err_reader.join();

  std::optional<int> code;
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      if (!slot->child) return;  // kill_sidecar dealt with it: no event
      code = slot->child->try_wait();
      if (code) {
        slot->child.reset();
        break;
      }
    }
    std::this_thread::sleep_for(extensions_timing().exit_poll_interval);
  }
  if (*code == 0) return;
  log_line("[sidecar:" + plugin_id + "] 进程异常退出，退出码 " + std::to_string(*code));
  core::emit_event("sidecar://" + plugin_id + "/exit", core::Json(static_cast<std::int32_t>(*code)));
}

// Ends one sidecar that is no longer registered.
void end_sidecar(Sidecar& sidecar) {
  {
    // Every waiting call wakes with "interrupted".
    std::lock_guard lock(sidecar.pending->mutex);
    sidecar.pending->waiting.clear();
  }
  sidecar.input->close();
  std::optional<platform::ChildProcess> child;
  {
    std::lock_guard lock(sidecar.slot->mutex);
    child.swap(sidecar.slot->child);
  }
  if (child) end_process_group(*child, extensions_timing().kill_grace);
}

core::Result<std::filesystem::path> locate_sidecar(const std::string& plugin_id, const std::string& bin_path) {
  if (auto checked = check_sidecar_bin_path(bin_path); !checked) return std::move(checked).error();
  auto dir = resolve_plugin_dir(plugin_id);
  if (!dir) return std::move(dir).error();
  const auto path = *dir / bin_path;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status))
    return fail("sidecar 二进制不可用（" + path.string() + "）：" +
                core::errno_message(ec ? ec.value() : ENOENT));
  if (!std::filesystem::is_regular_file(status)) return fail("sidecar 二进制不是普通文件：" + path.string());
  // A folder on the way may be a link: the real file must still lie inside the plugin's folder.
  const auto real = std::filesystem::canonical(path, ec);
  const auto real_dir = ec ? std::filesystem::path() : std::filesystem::canonical(*dir, ec);
  const auto rel = ec ? std::filesystem::path() : real.lexically_relative(real_dir);
  if (ec || rel.empty() || *rel.begin() == "..")
    return fail("sidecar 二进制不在插件目录内：" + path.string());
  if (::access(real.c_str(), X_OK) != 0) return fail("sidecar 二进制不可执行：" + path.string());
  return real;
}

}  // namespace

std::string_view sidecar_platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

core::Result<void> check_sidecar_bin_path(std::string_view bin_path) {
  if (bin_path.empty()) return fail("sidecar bin_path 不能为空");
  if (bin_path.find('\\') != std::string_view::npos) return fail("sidecar bin_path 不能包含反斜杠");
  if (bin_path.front() == '/') return fail("sidecar bin_path 不能是绝对路径");
  std::string_view rest = bin_path;
  for (;;) {
    const auto slash = rest.find('/');
    const auto piece = rest.substr(0, slash);
    if (piece.empty() || piece == "." || piece == "..")
      return fail("sidecar bin_path 只能包含普通路径段（不能是 . 或 ..）");
    if (piece.front() == '.') return fail("sidecar bin_path 不能包含隐藏路径段");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

std::uint64_t effective_call_timeout_ms(std::optional<std::uint64_t> requested) {
  if (!requested) return kSidecarDefaultCallTimeoutMs;
  return std::clamp(*requested, kSidecarMinCallTimeoutMs, kSidecarMaxCallTimeoutMs);
}

core::Result<void> spawn_sidecar(const std::string& plugin_id, const std::string& bin_path,
                                 const std::vector<std::string>& args) {
  auto path = locate_sidecar(plugin_id, bin_path);
  if (!path) return std::move(path).error();
  kill_sidecar(plugin_id);

  auto child = platform::Launcher(path->string())
                   .args(args)
                   .stdin_mode(platform::Stdio::Pipe)
                   .stdout_mode(platform::Stdio::Pipe)
                   .stderr_mode(platform::Stdio::Pipe)
                   .end_with_program()
                   .spawn();
  if (!child) {
    const auto& e = child.error();
    return fail("启动 sidecar 失败（" + path->string() + "）：" + e.detail.value_or(core::fmt_app_error(e)));
  }
  auto sidecar = std::make_shared<Sidecar>();
  sidecar->input = std::make_shared<ChildInput>(child->take_stdin());
  sidecar->slot = std::make_shared<ChildSlot>();
  sidecar->slot->child.emplace(std::move(*child));
  sidecar->pending = std::make_shared<PendingTable>();
  readers().start([plugin_id, slot = sidecar->slot, pending = sidecar->pending] {
    read_sidecar_output(plugin_id, slot, pending);
  });
  // Two spawns at once: the one registered last stays, the other is ended, never orphaned.
  if (auto replaced = registry().insert_or_replace(plugin_id, sidecar)) end_sidecar(**replaced);
  return {};
}

core::Result<core::Json> call_sidecar(const std::string& plugin_id, const std::string& method,
                                      const std::optional<std::string>& params_json,
                                      std::optional<std::uint64_t> timeout_ms) {
  if (method.empty()) return fail("sidecar 方法名不能为空");
  const std::uint64_t limit = effective_call_timeout_ms(timeout_ms);
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit);
  const auto timed_out = [&] {
    return fail("sidecar 调用超时（" + method + "，" + std::to_string(limit) + "ms）");
  };

  auto found = registry().get(plugin_id);
  if (!found) return fail("sidecar 未启动（插件 " + plugin_id + "）");
  const SidecarPtr sidecar = *found;
  if (sidecar->input->is_closed()) return fail("sidecar 进程已退出（插件 " + plugin_id + "）");
  const std::uint64_t id = sidecar->next_id.fetch_add(1);

  core::Json params = core::Json::object();
  if (params_json) {
    std::string parse_error;
    params = core::parse_json_or_discarded(*params_json, &parse_error);
    if (params.is_discarded()) return fail("params 不是合法 JSON：" + parse_error);
  }
  std::string line;
  try {
    line = core::Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}.dump();
  } catch (const core::Json::exception& e) {
    return fail(std::string("序列化请求失败：") + e.what());
  }
  line += '\n';

  std::future<core::Json> reply;
  {
    std::lock_guard lock(sidecar->pending->mutex);
    std::promise<core::Json> promise;
    reply = promise.get_future();
    sidecar->pending->waiting[id] = std::move(promise);
  }
  const auto written = sidecar->input->write_all(line, deadline);
  if (!written.ok()) {
    sidecar->pending->remove(id);
    if (written.status == WriteStatus::TimedOut) return timed_out();
    // Closed while this call was writing: kill_sidecar ended it.
    if (written.status == WriteStatus::Closed) return fail("sidecar 进程已退出，调用被中断");
    return fail("sidecar 进程不可写（可能已退出）：" + written.error_text);
  }

  const bool ready = reply.wait_until(deadline) == std::future_status::ready;
  sidecar->pending->remove(id);
  if (!ready) return timed_out();
  core::Json value;
  try {
    value = reply.get();
  } catch (const std::future_error&) {
    return fail("sidecar 进程已退出，调用被中断");
  }

  if (auto error = value.find("error"); error != value.end()) {
    std::int64_t code = 0;
    std::string message = "unknown sidecar error";
    if (error->is_object()) {
      if (auto c = error->find("code"); c != error->end() && c->is_number_integer() &&
                                        !(c->is_number_unsigned() && c->get<std::uint64_t>() > INT64_MAX))
        code = c->get<std::int64_t>();
      if (auto m = error->find("message"); m != error->end() && m->is_string()) message = m->get<std::string>();
    }
    return fail("sidecar 错误（" + std::to_string(code) + "）：" + message);
  }
  if (auto result = value.find("result"); result != value.end()) return *result;
  return fail("sidecar 应答缺少 result/error");
}

void kill_sidecar(const std::string& plugin_id) {
  if (auto removed = registry().remove(plugin_id)) end_sidecar(**removed);
}

void kill_all_sidecars() {
  for (const auto& id : registry().keys()) kill_sidecar(id);
  readers().join_all(extensions_timing().thread_join_limit);
}

}  // namespace pallex::extensions
