#include "sync/diagnostics/sync_diagnostics.hpp"

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "platform/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

namespace pallex::sync {
namespace {

// Set once, never freed: task threads may append while the process exits.
std::atomic<SyncDiagnosticsLog*> g_log{nullptr};

// Why the line is lost, or nothing when it was written.
std::optional<std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::errno_message(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Moves a full log aside. A log whose size cannot be read stays where it is.
std::optional<std::string> rotate_if_full(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) < kDiagnosticsRotateBytes)
    return std::nullopt;
  std::filesystem::path rotated = path;
  rotated += std::string(kDiagnosticsRotatedSuffix);
  // unlink, not remove: a folder in the rotated file's place is a failure, not something to delete.
  if (::unlink(rotated.c_str()) != 0 && errno != ENOENT) return core::errno_message(errno);
  if (::rename(path.c_str(), rotated.c_str()) != 0) return core::errno_message(errno);
  return std::nullopt;
}

std::optional<std::string> append_line(const std::filesystem::path& path, const std::string& line) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return core::errno_message(ec.value());
  if (auto failed = rotate_if_full(path)) return failed;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return core::errno_message(errno);
  auto failed = write_all(fd, line);
  if (::close(fd) != 0 && !failed) failed = core::errno_message(errno);
  return failed;
}

}  // namespace

SyncDiagnosticsLog::SyncDiagnosticsLog(std::filesystem::path path) : path_(std::move(path)) {}

void SyncDiagnosticsLog::append(std::string_view operation, std::string_view event, core::RecordJson details) {
  std::string line = format_sync_diagnostic(operation, event, std::move(details), core::unix_time_ms());
  line += '\n';
  std::lock_guard lock(mutex_);
  if (auto failed = append_line(path_, line))
    std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kDiagnosticsUnavailable.size()), kDiagnosticsUnavailable.data(),
                 failed->c_str());
}

std::string format_sync_diagnostic(std::string_view operation, std::string_view event, core::RecordJson details,
                                   std::uint64_t time_ms) {
  core::RecordJson line = core::RecordJson::object();
  line["details"] = details.is_null() ? core::RecordJson::object() : std::move(details);
  line["event"] = std::string(event);
  line["operation"] = std::string(operation);
  line["timeMs"] = time_ms;
  // The objects keep their keys in byte order, so the text does too.
  return line.dump(-1, ' ', false, core::RecordJson::error_handler_t::replace);
}

void set_sync_diagnostics_path(std::filesystem::path path) {
  auto* log = new SyncDiagnosticsLog(std::move(path));
  SyncDiagnosticsLog* none = nullptr;
  if (!g_log.compare_exchange_strong(none, log, std::memory_order_acq_rel)) delete log;
}

void open_sync_diagnostics_log() {
  auto folder = platform::resolve_app_log_dir();
  if (folder) set_sync_diagnostics_path(*folder / std::string(kDiagnosticsFileName));
}

void append_sync_diagnostic(std::string_view operation, std::string_view event, core::RecordJson details) {
  if (auto* log = g_log.load(std::memory_order_acquire)) log->append(operation, event, std::move(details));
}

}  // namespace pallex::sync
