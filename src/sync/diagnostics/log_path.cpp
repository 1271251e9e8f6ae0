/*
 * Holds one process-wide path behind a mutex: the first call to set it wins, later calls leave it
 * alone, and readers get their own copy.
 */
#include "sync/diagnostics/log_path.hpp"

#include "platform/paths.hpp"
#include "sync/limits.hpp"

#include <mutex>

namespace pallex::sync {
namespace {

struct LogPathCell {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
};

LogPathCell& cell() {
  // Never freed, so a thread still running during exit can lock the mutex after static destructors
  // have begun.
  static auto* c = new LogPathCell();
  return *c;
}

}  // namespace

bool set_sync_diagnostics_log_path(std::filesystem::path path) {
  std::lock_guard lock(cell().mutex);
  if (cell().path) return false;
  cell().path = std::move(path);
  return true;
}

std::optional<std::filesystem::path> sync_diagnostics_log_path() {
  std::lock_guard lock(cell().mutex);
  return cell().path;
}

void locate_sync_diagnostics_log() {
  if (auto dir = platform::resolve_app_log_dir()) set_sync_diagnostics_log_path(*dir / kDiagnosticsLogFileName);
}

}  // namespace pallex::sync
