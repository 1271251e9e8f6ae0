/*
 * Converts the transfer journal's records to and from JSON, and replays the changes kept beside a
 * whole document. Readers pull fields through RecordFields and let its RecordError travel up to
 * parse_journal or apply_journal_changes, which turn it into an error text. Writers emit into a
 * JsonWriter the caller owns, so small pieces nest into larger ones. A load first parses the
 * document, then applies the changes with the same raw text, because a digest of that text decides
 * whether the changes belong to it.
 */
#include "sftp/transfers/records/journal.hpp"

#include <cstdio>

namespace pallex::sftp {

UploadBaseline read_upload_baseline(const core::RecordJson& v) {
  const core::RecordFields f(v, "struct UploadBaseline", {"source", "target", "committed", "skipped", "offset"});
  // Source, target and offset have no fallback, so a record without one is refused, while the two
  // flags fall back to false.
  UploadBaseline b;
  b.source = f.required("source", read_source_identity);
  b.target = f.required("target", core::read_record_string);
  b.committed = f.defaulted("committed", core::read_record_bool, false);
  b.skipped = f.defaulted("skipped", core::read_record_bool, false);
  b.offset = f.required("offset", core::read_record_u64);
  return b;
}

void write_upload_baseline(core::JsonWriter& out, const UploadBaseline& b) {
  out.begin_object();
  out.key("source");
  write_source_identity(out, b.source);
  out.member("target", b.target);
  out.member("committed", b.committed);
  out.member("skipped", b.skipped);
  out.member("offset", b.offset);
  out.end_object();
}

PartialCleanup read_partial_cleanup(const core::RecordJson& v) {
  const core::RecordFields f(v, "struct PartialCleanup", {"hostId", "sessionId", "paths"});
  PartialCleanup c;
  c.host_id = f.optional("hostId", core::read_record_string);
  c.session_id = f.required("sessionId", core::read_record_string);
  c.paths = f.required("paths", [](const core::RecordJson& l) { return core::read_record_list(l, core::read_record_string); });
  return c;
}

void write_partial_cleanup(core::JsonWriter& out, const PartialCleanup& c) {
  out.begin_object();
  out.member("hostId", c.host_id);
  out.member("sessionId", c.session_id);
  // The array is written even when there are no paths, because the reader requires the key.
  out.key("paths");
  out.begin_array();
  for (const auto& p : c.paths) out.string(p);
  out.end_array();
  out.end_object();
}

namespace durable {

// Fields read with a default may be missing from a stored task; the others must be there. One bad
// task throws, which fails the whole journal or changes line holding it rather than dropping that
// task alone.
Task read_task(const core::RecordJson& v) {
  const core::RecordFields f(v, "struct Task",
                             {"id", "spec", "presentation", "owner", "upload", "transferred", "total", "done", "paused",
                              "error", "prepared", "managed", "waiting", "cancelled", "details"},
                             12);
  Task t;
  t.id = f.required("id", core::read_record_string);
  t.spec = f.required("spec", read_transfer_spec);
  t.presentation = f.required("presentation", read_presentation);
  t.owner = f.required("owner", core::read_record_string);
  for (auto& [path, baseline] : f.required("upload", [](const core::RecordJson& m) {
         return core::read_record_map(m, read_upload_baseline);
       }))
    t.upload.emplace(std::move(path), std::move(baseline));
  t.transferred = f.required("transferred", core::read_record_u64);
  t.total = f.required("total", core::read_record_u64);
  t.done = f.required("done", core::read_record_bool);
  t.paused = f.required("paused", core::read_record_bool);
  t.error = f.optional("error", core::read_record_string);
  t.prepared = f.required("prepared", core::read_record_bool);
  t.managed = f.required("managed", core::read_record_bool);
  t.waiting = f.defaulted("waiting", core::read_record_bool, false);
  t.cancelled = f.defaulted("cancelled", core::read_record_bool, false);
  t.details = f.defaulted(
      "details", [](const core::RecordJson& l) { return core::read_record_list(l, read_path_result); },
      std::vector<PathResult>{});
  return t;
}

// Writes only keys and values, without braces, so the caller must have an object open.
void write_upload_members(core::JsonWriter& out, const UploadBaselines& upload) {
  for (const auto& [path, baseline] : upload) {
    out.key(path);
    write_upload_baseline(out, baseline);
  }
}

// Writes bare items, so the caller must have an array open; an empty list writes nothing.
void write_detail_items(core::JsonWriter& out, const std::vector<PathResult>& details) {
  for (const auto& d : details) core::write_path_result(out, d);
}

void write_task(core::JsonWriter& out, const Task& t) {
  // The spec, upload and details go in as callbacks, each writing into the writer it is handed.
  write_task_parts(
      out, t, [&](core::JsonWriter& o) { write_transfer_spec(o, t.spec); },
      [&](core::JsonWriter& o) { write_upload_members(o, t.upload); },
      [&](core::JsonWriter& o) { write_detail_items(o, t.details); });
}

// Malformed JSON comes back as the parser's error, and well-formed JSON of the wrong shape as the
// RecordError's text; neither leaves a partly filled journal.
core::Result<Journal, std::string> parse_journal(std::string_view text) {
  auto parsed = core::parse_record_json(text);
  if (!parsed) return parsed.error();
  try {
    const core::RecordFields f(*parsed, "struct Journal", {"version", "limits", "tasks", "cleanups"});
    Journal j;
    // The number is stored without being compared to anything here.
    j.version = f.required("version", core::read_record_u32);
    j.limits = f.required("limits", read_limits);
    j.tasks = f.required("tasks", [](const core::RecordJson& l) { return core::read_record_list(l, read_task); });
    j.cleanups = f.defaulted(
        "cleanups", [](const core::RecordJson& l) { return core::read_record_list(l, read_partial_cleanup); },
        std::vector<PartialCleanup>{});
    return j;
  } catch (const core::RecordError& e) {
    return std::string(e.what());
  }
}

// Leaves the task array and the outer object open: tasks must follow directly, and end_journal
// must close both on the same nesting.
void begin_journal(core::JsonWriter& out, const Limits& limits, std::uint32_t version) {
  out.begin_object();
  out.member("version", std::uint64_t(version));
  out.key("limits");
  write_limits(out, limits);
  out.key("tasks");
  out.begin_array();
}

void end_journal(core::JsonWriter& out, const std::vector<PartialCleanup>& cleanups) {
  out.end_array();
  out.key("cleanups");
  out.begin_array();
  for (const auto& c : cleanups) write_partial_cleanup(out, c);
  out.end_array();
  out.end_object();
}

void JournalDigest::add(std::string_view piece) {
  // The running value carries over between calls, so adding "ab" then "c" equals adding "abc". The
  // cast keeps bytes from 0x80 up from being sign-extended where char is signed, which would
  // change the digest by platform.
  for (const char c : piece) value = (value ^ std::uint8_t(c)) * 1099511628211ull;
  bytes += piece.size();
}

std::string journal_changes_header(const JournalDigest& document) {
  // Sixteen hex digits and the terminating null. Zero padding fixes the width: a value of 255
  // gives 00000000000000ff.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(document.value));
  core::JsonWriter out;
  out.begin_object();
  out.member("bytes", document.bytes);
  out.member("digest", std::string(hex));
  out.end_object();
  return out.take() + "\n";
}

// Changes only the tasks; limits and cleanups stay as parsed. The document must be the exact text
// the journal was parsed from, as another serialization could give another digest. After an error
// the journal must be discarded, since its tasks were already moved out.
core::Result<void, std::string> apply_journal_changes(Journal& journal, std::string_view document,
                                                      std::string_view changes) {
  JournalDigest digest;
  digest.add(document);
  const auto header_end = changes.find('\n');
  // An empty file or a header cut off before its newline counts as no changes, and the tasks keep
  // their order.
  if (header_end == std::string_view::npos) return {};
  // Compared as text, newline included, so any change to how the header is written makes existing
  // changes files be ignored.
  if (changes.substr(0, header_end + 1) != journal_changes_header(digest)) return {};  // another document's
  std::map<std::string, Task, std::less<>> tasks;
  for (auto& t : journal.tasks) {
    // The id is copied first because it serves as the key while the task, moved whole, keeps its
    // own. If an id occurs twice, the later task wins.
    std::string id = t.id;
    tasks.insert_or_assign(std::move(id), std::move(t));
  }
  try {
    // Lines apply in file order, so later ones override earlier ones: if the first line stores
    // task a and the second removes it, a is gone.
    for (std::size_t at = header_end + 1;;) {
      const auto end = changes.find('\n', at);
      if (end == std::string_view::npos) break;  // none left, or one cut off
      auto parsed = core::parse_record_json(changes.substr(at, end - at));
      // A line that ends in a newline but does not parse fails the load, unlike an unfinished last
      // line, which is skipped.
      if (!parsed) return "changes line: " + parsed.error();
      const core::RecordFields f(*parsed, "struct JournalChanges", {"tasks", "removed"});
      for (auto& t : f.required("tasks", [](const core::RecordJson& l) { return core::read_record_list(l, read_task); })) {
        std::string id = t.id;
        tasks.insert_or_assign(std::move(id), std::move(t));
      }
      // Removals run after the line's own tasks, so an id in both lists ends up removed; an
      // unknown id does nothing.
      for (const auto& id :
           f.required("removed", [](const core::RecordJson& l) { return core::read_record_list(l, core::read_record_string); }))
        tasks.erase(id);
      at = end + 1;
    }
  } catch (const core::RecordError& e) {
    return std::string("changes line: ") + e.what();
  }
  // The old elements are moved-from shells and must go before the refill. The tasks come back
  // sorted by id, not in the document's order.
  journal.tasks.clear();
  journal.tasks.reserve(tasks.size());
  for (auto& [id, t] : tasks) journal.tasks.push_back(std::move(t));
  return {};
}

std::string serialize_journal(const Journal& j) {
  core::JsonWriter out;
  begin_journal(out, j.limits, j.version);
  for (const auto& t : j.tasks) write_task(out, t);
  end_journal(out, j.cleanups);
  return out.take();
}

}  // namespace durable
}  // namespace pallex::sftp
