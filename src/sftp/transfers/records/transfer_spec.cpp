/*
 * Carries a transfer's spec, and the records nested in it, to and from JSON. read_transfer_spec
 * and write_transfer_spec stand at the top of the two directions and hand source identities, the
 * sync guard and conflict decisions to the smaller functions, while shared helpers deal with
 * optional members and with maps keyed by path. Each reader and its writer must agree on keys and
 * enum texts, since a required member renamed on one side makes the record unreadable.
 */
#include "sftp/transfers/records/transfer_spec.hpp"

namespace pallex::sftp {
namespace {

// `value`: a std::optional or a core::SharedValue.
template <class Value, class Write>
void write_optional(core::JsonWriter& out, std::string_view key, const Value& value, Write write) {
  // The key goes out before the test, so an absent value still leaves its member in the object, as
  // null.
  out.key(key);
  if (value)
    write(out, *value);
  else
    out.null();
}

// Writes one member per path. std::map iterates in sorted order, so equal maps give the same text,
// and an empty map gives {}, which stays distinct from the null of an absent one.
template <class T, class Write>
void write_path_map(core::JsonWriter& out, const std::map<std::string, T>& map, Write write) {
  out.begin_object();
  for (const auto& [path, value] : map) {
    out.key(path);
    write(out, value);
  }
  out.end_object();
}

template <class T, class Read>
std::map<std::string, T> read_path_map(const core::RecordJson& v, Read read) {
  std::map<std::string, T> out;
  // emplace does not overwrite: if two entries had the same path, the first would stay.
  for (auto& [path, value] : core::read_record_map(v, read)) out.emplace(std::move(path), std::move(value));
  return out;
}

}  // namespace

// The texts here and in transfer_kind_text must match the lists in read_transfer_spec, which turns
// them back into enumerators.
std::string_view transfer_direction_text(TransferDirection d) {
  return d == TransferDirection::Upload ? "upload" : "download";
}

std::string_view transfer_kind_text(TransferKind k) { return k == TransferKind::File ? "file" : "dir"; }

SourceIdentity read_source_identity(const core::RecordJson& v) {
  // The 1 counts the members up to the last required one: only size must be there, and either time
  // may be absent.
  const core::RecordFields f(v, "struct SourceIdentity", {"size", "mtime_nanos", "mtime"}, 1);
  SourceIdentity s;
  s.size = f.required("size", core::read_record_u64);
  s.mtime_nanos = f.optional("mtime_nanos", core::read_record_u64);
  s.mtime = f.optional("mtime", core::read_record_u64);
  return s;
}

Guard read_guard(const core::RecordJson& v) {
  const core::RecordFields f(v, "struct Guard", {"local_root", "remote_root", "path", "local", "remote"}, 3);
  Guard g;
  g.local_root = f.required("local_root", core::read_record_string);
  g.remote_root = f.required("remote_root", core::read_record_string);
  g.path = f.required("path", core::read_record_string);
  // A side that is missing from the record leaves its optional empty, which means the compare
  // found nothing there; it is not an error.
  if (const auto* local = f.find("local")) g.local = deserialize_identity(*local);
  if (const auto* remote = f.find("remote")) g.remote = deserialize_identity(*remote);
  return g;
}

DownloadConflict read_download_conflict(const core::RecordJson& v) {
  // The decision is tagged by its "action" key, so it must be an object. The positional array form
  // that other records accept is turned away before the fields are read.
  if (!v.is_object()) core::fail_record_type(v, "internally tagged enum DownloadConflict");
  const core::RecordFields f(v, "struct DownloadConflict", {"action", "localPath"});
  DownloadConflict c;
  const auto action = f.required("action", [](const core::RecordJson& a) {
    return core::read_record_enum(a, {"overwrite", "skip", "rename"});
  });
  c.action = static_cast<DownloadConflict::Action>(action);
  // localPath is demanded for a rename only. {"action":"skip","localPath":"x"} reads as Skip with
  // an empty local_path, while a rename without the member fails.
  if (c.action == DownloadConflict::Action::Rename) c.local_path = f.required("localPath", core::read_record_string);
  return c;
}

ConflictDecisions read_conflict_decisions(const core::RecordJson& v) {
  return read_path_map<DownloadConflict>(v, read_download_conflict);
}

TransferSpec read_transfer_spec(const core::RecordJson& v) {
  // The 5 covers the leading required members, direction to remote_path; the five after them may
  // be absent.
  const core::RecordFields f(v, "struct TransferSpec",
                             {"direction", "kind", "session_id", "local_path", "remote_path", "conflicts", "source",
                              "baselines", "sync_guard", "concurrency"},
                             5);
  TransferSpec s;
  // As with kind below, the position in the list is the enumerator's value: "upload" is 0,
  // "download" is 1.
  s.direction = static_cast<TransferDirection>(
      f.required("direction", [](const core::RecordJson& d) { return core::read_record_enum(d, {"upload", "download"}); }));
  s.kind = static_cast<TransferKind>(
      f.required("kind", [](const core::RecordJson& k) { return core::read_record_enum(k, {"file", "dir"}); }));
  s.session_id = f.required("session_id", core::read_record_string);
  s.local_path = f.required("local_path", core::read_record_string);
  s.remote_path = f.required("remote_path", core::read_record_string);
  s.conflicts = f.optional("conflicts", read_conflict_decisions);
  s.source = f.optional("source", read_source_identity);
  s.baselines = f.optional("baselines", [](const core::RecordJson& m) {
    return read_path_map<SourceIdentity>(m, read_source_identity);
  });
  s.sync_guard = f.optional("sync_guard", read_guard);
  s.concurrency = f.optional("concurrency", core::read_record_u32);
  return s;
}

void write_source_identity(core::JsonWriter& out, const SourceIdentity& s) {
  out.begin_object();
  out.member("size", s.size);
  out.member("mtime_nanos", s.mtime_nanos);
  out.member("mtime", s.mtime);
  out.end_object();
}

void write_guard(core::JsonWriter& out, const Guard& g) {
  out.begin_object();
  out.member("local_root", g.local_root);
  out.member("remote_root", g.remote_root);
  out.member("path", g.path);
  serialize_identity_field(out, "local", g.local);
  serialize_identity_field(out, "remote", g.remote);
  out.end_object();
}

void write_download_conflict(core::JsonWriter& out, const DownloadConflict& c) {
  out.begin_object();
  // localPath is written for Rename alone, matching what read_download_conflict asks for. A new
  // action needs a case here and a text in that reader, or its object would go out without the tag
  // the reader requires.
  switch (c.action) {
    case DownloadConflict::Action::Overwrite: out.member("action", "overwrite"); break;
    case DownloadConflict::Action::Skip: out.member("action", "skip"); break;
    case DownloadConflict::Action::Rename:
      out.member("action", "rename");
      out.member("localPath", c.local_path);
      break;
  }
  out.end_object();
}

void write_conflict_decisions(core::JsonWriter& out, const ConflictDecisions& decisions) {
  write_path_map(out, decisions, write_download_conflict);
}

void write_transfer_spec(core::JsonWriter& out, const TransferSpec& s) {
  out.begin_object();
  out.member("direction", transfer_direction_text(s.direction));
  out.member("kind", transfer_kind_text(s.kind));
  out.member("session_id", s.session_id);
  out.member("local_path", s.local_path);
  out.member("remote_path", s.remote_path);
  write_optional(out, "conflicts", s.conflicts, write_conflict_decisions);
  write_optional(out, "source", s.source, write_source_identity);
  write_optional(out, "baselines", s.baselines, [](core::JsonWriter& w, const std::map<std::string, SourceIdentity>& m) {
    write_path_map(w, m, write_source_identity);
  });
  write_optional(out, "sync_guard", s.sync_guard, write_guard);
  // Written out by hand because number is a member of the writer, while write_optional calls a
  // function that takes the writer and the value.
  out.key("concurrency");
  if (s.concurrency)
    out.number(*s.concurrency);
  else
    out.null();
  out.end_object();
}

}  // namespace pallex::sftp
