#include "sftp/transfers/records/journal.hpp"

namespace pallex::sftp {

UploadBaseline read_upload_baseline(const core::RecordJson& v) {
  const core::RecordFields f(v, "struct UploadBaseline", {"source", "target", "committed", "skipped", "offset"});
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

namespace durable {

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

void write_task(core::JsonWriter& out, const Task& t) {
  out.begin_object();
  out.member("id", t.id);
  out.key("spec");
  write_transfer_spec(out, t.spec);
  out.key("presentation");
  write_presentation(out, t.presentation);
  out.member("owner", t.owner);
  out.key("upload");
  out.begin_object();
  for (const auto& [path, baseline] : t.upload) {
    out.key(path);
    write_upload_baseline(out, baseline);
  }
  out.end_object();
  out.member("transferred", t.transferred);
  out.member("total", t.total);
  out.member("done", t.done);
  out.member("paused", t.paused);
  out.member("error", t.error);
  out.member("prepared", t.prepared);
  out.member("managed", t.managed);
  out.member("waiting", t.waiting);
  out.member("cancelled", t.cancelled);
  out.key("details");
  out.begin_array();
  for (const auto& d : t.details) core::write_path_result(out, d);
  out.end_array();
  out.end_object();
}

core::Result<Journal, std::string> parse_journal(std::string_view text) {
  auto parsed = core::parse_record_json(text);
  if (!parsed) return parsed.error();
  try {
    const core::RecordFields f(*parsed, "struct Journal", {"version", "limits", "tasks"});
    Journal j;
    j.version = f.required("version", core::read_record_u32);
    j.limits = f.required("limits", read_limits);
    j.tasks = f.required("tasks", [](const core::RecordJson& l) { return core::read_record_list(l, read_task); });
    return j;
  } catch (const core::RecordError& e) {
    return std::string(e.what());
  }
}

void begin_journal(core::JsonWriter& out, const Limits& limits, std::uint32_t version) {
  out.begin_object();
  out.member("version", std::uint64_t(version));
  out.key("limits");
  write_limits(out, limits);
  out.key("tasks");
  out.begin_array();
}

void end_journal(core::JsonWriter& out) {
  out.end_array();
  out.end_object();
}

std::string serialize_journal(const Journal& j) {
  core::JsonWriter out;
  begin_journal(out, j.limits, j.version);
  for (const auto& t : j.tasks) write_task(out, t);
  end_journal(out);
  return out.take();
}

}  // namespace durable
}  // namespace pallex::sftp
