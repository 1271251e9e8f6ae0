#include "sftp/transfers/registry/transfer_views.hpp"

#include "core/json_writer.hpp"
#include "core/utf8.hpp"
#include "sftp/transfers/registry/transfer_events.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"

#include <atomic>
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

namespace {

// The last component of the source path as it stands (not made well-formed
// UTF-8), or the whole path when it has none.
std::string_view file_name_part(std::string_view path) {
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
      return path;
    return name;
  }
}

}  // namespace

std::string transfer_file_name(std::string_view path) { return core::to_utf8_lossy(file_name_part(path)); }

namespace {

// Text that may not be well-formed UTF-8: each ill-formed sequence is shown as U+FFFD.
struct RawText {
  std::string_view bytes;
};

// Hands each member of a transfer's summary to `put`, keys in ascending byte
// order, each once; false for an entry without a TransferSpec. `put` takes a
// key and one of: std::optional<double> (null when none), std::uint64_t,
// bool, std::string_view, RawText, const std::optional<std::string>& (null
// when none), const std::vector<ConflictCandidate>&; and put.open() before
// the first member. Run with the TransferSpec and presentation locks held
// (and the last progress's, a lock taken alone), read in place, not copied.
template <class Put>
bool visit_summary(const std::string& id, TransferEntry& e, Put&& put) {
  return e.spec.with([&](const std::optional<TransferSpec>& spec) {
    if (!spec) return false;
    const TransferSpec& s = *spec;
    return e.presentation.with([&](const Presentation& p) {
      const TransferOutcome outcome = e.outcome();
      const std::uint64_t detail_count = e.details.with([](const auto& d) { return d.size(); });
      const double rate = e.rate.with([](const RateSample& r) { return r.bytes_per_second; });
      return e.last_progress.with([&](const ShownProgress& progress) {
        const std::uint64_t transferred = e.transferred.load();
        const std::uint64_t total = e.total.load();
        const bool done = outcome.done;
        const FolderProgress* folder = progress.folder ? &*progress.folder : nullptr;
        using Text = std::string_view;

        put.open();
        put("bytesPerSecond", std::isfinite(rate) ? std::optional<double>(rate) : std::nullopt);
        if (folder) put("completedFiles", std::uint64_t(folder->completed_files));
        put("conflictGroup", p.conflict_group);
        put("conflictRequest", std::uint64_t(e.conflict_request.load()));
        if (folder) put("currentFile", Text(folder->current_file));
        put("detailCount", detail_count);
        put("direction", Text(transfer_direction_text(s.direction)));
        put("done", done);
        put("error", outcome.error);
        if (rate > 0 && !done)
          put("etaSeconds", std::optional<double>(double(transferred > total ? 0 : total - transferred) / rate));
        put("fileName", RawText{file_name_part(s.direction == TransferDirection::Upload ? s.local_path : s.remote_path)});
        put("hostId", p.host_id);
        put("hostName", Text(p.host_name ? *p.host_name : std::string_view()));
        put("id", Text(id));
        put("kind", Text(transfer_kind_text(s.kind)));
        put("localPath", Text(s.local_path));
        put("managed", true);
        if (progress.needs_conflicts) put("needsConflicts", *progress.needs_conflicts);
        put("parentId", p.parent_id);
        put("paused", e.paused());
        put("priority", Text(p.priority == TransferPriority::Preview ? "preview" : "normal"));
        put("queued", e.queued.load());
        put("remotePath", Text(s.remote_path));
        put("revision", std::uint64_t(e.revision.load()));
        put("running", e.running.load());
        put("sessionId", Text(s.session_id));
        put("skippedSymlinks", std::uint64_t(e.skipped_symlinks.load()));
        if (progress.stage) put("stage", Text(*progress.stage));
        put("taskId", Text(p.task_id ? std::string_view(*p.task_id) : std::string_view(id)));
        put("total", total);
        if (folder) put("totalFiles", std::uint64_t(folder->total_files));
        put("transferred", transferred);
        put("waitingForConnection", e.waiting_for_connection.load());
        return true;
      });
    });
  });
}

// The members appended to a JSON object as they come (not each looked for
// among the ones before: the keys come in order, each once).
struct ObjectMembers {
  core::Json::object_t& members;
  void open() {}
  void operator()(const char* key, std::optional<double> v) {
    members.emplace_back(key, v ? core::Json(*v) : core::Json(nullptr));
  }
  void operator()(const char* key, std::uint64_t v) { members.emplace_back(key, v); }
  void operator()(const char* key, bool v) { members.emplace_back(key, v); }
  void operator()(const char* key, std::string_view v) { members.emplace_back(key, std::string(v)); }
  void operator()(const char* key, RawText v) { members.emplace_back(key, core::to_utf8_lossy(v.bytes)); }
  void operator()(const char* key, const std::optional<std::string>& v) { members.emplace_back(key, optional_text(v)); }
  void operator()(const char* key, const std::vector<ConflictCandidate>& list) {
    core::Json out = core::Json::array();
    for (const auto& c : list) out.push_back(conflict_candidate_json(c));
    members.emplace_back(key, std::move(out));
  }
  void operator()(const char*, const char*) = delete;  // a literal's text is a string_view, never a bool
};

// The members written as text, as dump_json writes the object.
struct TextMembers {
  core::JsonWriter& out;
  void open() { out.begin_object(); }
  void operator()(const char* key, std::optional<double> v) {
    out.key(key);
    if (!v)
      out.null();
    else if (*v == 0.0 && !std::signbit(*v))
      out.raw("0.0");  // as the dump writes it: most transfers move nothing now
    else
      out.raw(core::dump_json(core::Json(*v)));
  }
  void operator()(const char* key, std::uint64_t v) { out.member(key, v); }
  void operator()(const char* key, bool v) { out.member(key, v); }
  void operator()(const char* key, std::string_view v) { out.member(key, v); }
  // The writer shows ill-formed sequences as U+FFFD itself.
  void operator()(const char* key, RawText v) { out.member(key, v.bytes); }
  void operator()(const char* key, const std::optional<std::string>& v) { out.member(key, v); }
  void operator()(const char* key, const std::vector<ConflictCandidate>& list) {
    out.key(key);
    out.begin_array();
    for (const auto& c : list) out.raw(core::dump_json(conflict_candidate_json(c)));
    out.end_array();
  }
  void operator()(const char*, const char*) = delete;
};

// The transfers of the registry, each under its own summary lock, not one
// lock over all of them: the changes of every other transfer go on
// meanwhile. A transfer taken out of the registry since the list was read is
// left out (its removal may have gone out already).
// Whether an entry is still registered is looked up only once a removal has
// come since the list was read (one takes the entry's summary lock).
template <class Each>
void for_each_listed(Each&& each) {
  const std::uint64_t removals = transfer_removals();
  for (const auto& entry : snapshot_transfer_entries()) {
    std::lock_guard lock(entry->summary_mutex);
    if (transfer_removals() != removals && lookup_transfer(entry->id) != entry) continue;
    each(*entry);
  }
}

}  // namespace

std::optional<core::Json> serialize_transfer_summary(const std::string& id, TransferEntry& e) {
  core::Json j = core::Json::object();
  auto& members = j.get_ref<core::Json::object_t&>();
  members.reserve(40);
  ObjectMembers put{members};
  if (!visit_summary(id, e, put)) return std::nullopt;
  return j;
}

core::Json transfers_snapshot() {
  core::Json list = core::Json::array();
  for_each_listed([&](TransferEntry& e) {
    if (auto summary = serialize_transfer_summary(e.id, e)) list.push_back(std::move(*summary));
  });
  return list;
}

core::JsonText transfers_snapshot_text() {
  // About the last one's size: a list of many megabytes is not copied up to
  // it by doubling.
  static std::atomic<std::size_t> last_size{0};
  core::JsonWriter out;
  const std::size_t hint = last_size.load();
  out.reserve(hint + hint / 8);
  out.begin_array();
  TextMembers put{out};
  for_each_listed([&](TransferEntry& e) {
    if (visit_summary(e.id, e, put)) out.end_object();
  });
  out.end_array();
  last_size = out.text().size();
  return core::JsonText{out.take()};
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
