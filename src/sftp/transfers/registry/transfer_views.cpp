#include "sftp/transfers/registry/transfer_views.hpp"

#include "core/utf8.hpp"
#include "sftp/transfers/registry/transfer_events.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"

#include <cmath>

namespace pallex::sftp {
namespace {

core::Json optional_text(const std::optional<std::string>& text) {
  return text ? core::Json(*text) : core::Json(nullptr);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// "C:" at the start of a path names a drive, not a file.
bool is_drive_prefix(std::string_view part, bool first) {
  return first && part.size() == 2 && part[1] == ':' &&
         ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

}  // namespace

std::string transfer_file_name(std::string_view path) {
  std::string_view rest = path;
  for (;;) {
    while (!rest.empty() && is_separator(rest.back())) rest.remove_suffix(1);
    const auto cut = rest.find_last_of("/\\");
    const std::string_view name = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    if (name == "." && cut != std::string_view::npos) {  // "a/." names a
      rest = rest.substr(0, cut);
      continue;
    }
    if (name.empty() || name == "." || name == ".." || is_drive_prefix(name, cut == std::string_view::npos))
      return core::to_utf8_lossy(path);
    return core::to_utf8_lossy(name);
  }
}

std::optional<core::Json> serialize_transfer_summary(const std::string& id, TransferEntry& e) {
  return e.spec.with([&](const std::optional<TransferSpec>& spec) -> std::optional<core::Json> {
    if (!spec) return std::nullopt;
    const TransferSpec& s = *spec;
    const Presentation p = e.presentation.copy();
    const auto progress = e.last_progress.copy();
    const TransferOutcome outcome = e.outcome();
    const double rate = e.rate.copy().bytes_per_second;
    const std::size_t detail_count = e.details.with([](const auto& d) { return d.size(); });
    const std::uint64_t transferred = e.transferred.load();
    const std::uint64_t total = e.total.load();
    const bool done = outcome.done;
    const std::optional<FolderProgress> folder = progress ? progress->folder : std::nullopt;

    // Keys in ascending byte order, each once: appended as they come rather
    // than each looked for among the ones before (a snapshot makes thousands).
    core::Json j = core::Json::object();
    auto& members = j.get_ref<core::Json::object_t&>();
    members.reserve(40);
    const auto put = [&](const char* key, core::Json value) { members.emplace_back(key, std::move(value)); };
    put("bytesPerSecond", std::isfinite(rate) ? core::Json(rate) : core::Json(nullptr));
    if (folder) put("completedFiles", folder->completed_files);
    put("conflictGroup", optional_text(p.conflict_group));
    put("conflictRequest", e.conflict_request.load());
    if (folder) put("currentFile", folder->current_file);
    put("detailCount", detail_count);
    put("direction", std::string(transfer_direction_text(s.direction)));
    put("done", done);
    put("error", optional_text(outcome.error));
    if (rate > 0 && !done) put("etaSeconds", double(transferred > total ? 0 : total - transferred) / rate);
    put("fileName", transfer_file_name(s.direction == TransferDirection::Upload ? s.local_path : s.remote_path));
    put("hostId", optional_text(p.host_id));
    put("hostName", p.host_name.value_or(""));
    put("id", id);
    put("kind", std::string(transfer_kind_text(s.kind)));
    put("localPath", s.local_path);
    put("managed", true);
    if (progress && progress->needs_conflicts) {
      core::Json list = core::Json::array();
      for (const auto& c : *progress->needs_conflicts) list.push_back(conflict_candidate_json(c));
      put("needsConflicts", std::move(list));
    }
    put("parentId", optional_text(p.parent_id));
    put("paused", e.paused());
    put("priority", p.priority == TransferPriority::Preview ? "preview" : "normal");
    put("queued", e.queued.load());
    put("remotePath", s.remote_path);
    put("revision", e.revision.load());
    put("running", e.running.load());
    put("sessionId", s.session_id);
    put("skippedSymlinks", e.skipped_symlinks.load());
    if (progress && progress->stage) put("stage", *progress->stage);
    put("taskId", p.task_id.value_or(id));
    put("total", total);
    if (folder) put("totalFiles", folder->total_files);
    put("transferred", transferred);
    put("waitingForConnection", e.waiting_for_connection.load());
    return j;
  });
}

core::Json transfers_snapshot() {
  // Each summary under its transfer's own summary lock, not one lock over
  // all of them: the changes of every other transfer go on meanwhile. A
  // transfer taken out of the registry since the list was read is left out
  // (its removal may have gone out already).
  const auto entries = snapshot_transfer_entries();
  core::Json list = core::Json::array();
  list.get_ref<core::Json::array_t&>().reserve(entries.size());
  for (const auto& entry : entries) {
    std::lock_guard lock(entry->summary_mutex);
    if (lookup_transfer(entry->id) != entry) continue;
    if (auto summary = serialize_transfer_summary(entry->id, *entry)) list.push_back(std::move(*summary));
  }
  return list;
}

std::optional<core::Json> transfer_status(std::string_view id) {
  const auto entry = lookup_transfer(id);
  if (!entry) return std::nullopt;
  const TransferOutcome outcome = entry->outcome();
  core::Json j = core::Json::object();
  j["transferred"] = entry->transferred.load();
  j["total"] = entry->total.load();
  j["done"] = outcome.done;
  j["paused"] = entry->paused();
  j["error"] = optional_text(outcome.error);
  return j;
}

core::Result<core::Json> transfer_results(std::string_view id) {
  auto entry = find_transfer(id);
  if (!entry) return std::move(entry).error();
  const auto details = (*entry)->details.copy();
  core::Json list = core::Json::array();
  for (const auto& d : details) list.push_back(path_result_json(d));
  return list;
}

}  // namespace pallex::sftp
