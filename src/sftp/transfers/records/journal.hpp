#pragma once
// transfers.json: {"version":1,"limits":{...},"tasks":[...],"cleanups":[...]},
// one Task per journalled transfer and one PartialCleanup per set of remote
// partial files still to remove, written compact with every optional member
// present (as null when absent). The order of "tasks", of "cleanups" and of
// map members carries no meaning; a journal without "cleanups" owes none.

#include "core/result.hpp"
#include "sftp/transfers/records/limits.hpp"
#include "sftp/transfers/records/path_result.hpp"
#include "sftp/transfers/records/presentation.hpp"
#include "sftp/transfers/records/transfer_spec.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::sftp {

// One file of a tree upload: {"source","target","committed","skipped","offset"}.
struct UploadBaseline {
  SourceIdentity source;          // the local file when its upload was planned
  std::string target;             // the remote path it goes to (after any rename decision)
  bool committed = false;         // complete and in place
  bool skipped = false;           // skipped by a conflict decision
  std::uint64_t offset = 0;       // bytes already in its remote partial

  friend bool operator==(const UploadBaseline&, const UploadBaseline&) = default;
};

// Upload baselines by local file path.
using UploadBaselines = std::map<std::string, UploadBaseline>;

UploadBaseline read_upload_baseline(const core::RecordJson& v);
void write_upload_baseline(core::JsonWriter& out, const UploadBaseline& b);

// Remote partial files of a transfer that will not go on (cancelled, or
// forgotten unfinished), still to remove: {"hostId","sessionId","paths"}. The
// host's file session removes them, or, for a transfer shown on no host, the
// SSH session it ran on while that lives.
struct PartialCleanup {
  std::optional<std::string> host_id;
  std::string session_id;
  std::vector<std::string> paths;

  friend bool operator==(const PartialCleanup&, const PartialCleanup&) = default;
};

PartialCleanup read_partial_cleanup(const core::RecordJson& v);
void write_partial_cleanup(core::JsonWriter& out, const PartialCleanup& c);

namespace durable {

inline constexpr std::uint32_t kJournalVersion = 1;

struct Task {
  std::string id;  // the transfer id
  TransferSpec spec;
  Presentation presentation;
  std::string owner;  // names the transfer's partial files
  UploadBaselines upload;
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
  bool done = false;
  bool paused = false;
  std::optional<std::string> error;
  bool prepared = false;
  bool managed = false;
  bool waiting = false;  // waiting for its host's connection
  bool cancelled = false;
  std::vector<PathResult> details;

  friend bool operator==(const Task&, const Task&) = default;
};

struct Journal {
  std::uint32_t version = kJournalVersion;
  Limits limits;
  std::vector<Task> tasks;
  std::vector<PartialCleanup> cleanups;
};

Task read_task(const core::RecordJson& v);
void write_task(core::JsonWriter& out, const Task& t);

// A task's members as write_task writes them, for a writer that reads the
// large ones where they live: `spec(out)` writes the TransferSpec, `upload(out)` the
// members of the "upload" object, `details(out)` the items of "details"; the
// rest comes from `t`, whose spec, upload and details are not read.
template <class Spec, class Upload, class Details>
void write_task_parts(core::JsonWriter& out, const Task& t, Spec&& spec, Upload&& upload, Details&& details) {
  out.begin_object();
  out.member("id", t.id);
  out.key("spec");
  spec(out);
  out.key("presentation");
  write_presentation(out, t.presentation);
  out.member("owner", t.owner);
  out.key("upload");
  out.begin_object();
  upload(out);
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
  details(out);
  out.end_array();
  out.end_object();
}
void write_upload_members(core::JsonWriter& out, const UploadBaselines& upload);
void write_detail_items(core::JsonWriter& out, const std::vector<PathResult>& details);

// Parses a whole document. Fails with the reader's message (malformed JSON,
// text after the document, a repeated key, a wrong type, an unknown
// enumeration text, a missing member); the version is not judged here.
core::Result<Journal, std::string> parse_journal(std::string_view text);
std::string serialize_journal(const Journal& j);

// The document written member by member, for a writer that makes each task as
// it goes: begin (version and limits, then the open task list), tasks, end
// (the task list closed, then the cleanups).
void begin_journal(core::JsonWriter& out, const Limits& limits, std::uint32_t version = kJournalVersion);
void end_journal(core::JsonWriter& out, const std::vector<PartialCleanup>& cleanups = {});

// transfers.json.changes, the saves that followed a document without writing
// it again. Its first line names the document it follows by length and
// digest: {"bytes":N,"digest":"<16 hex digits>"}; each later line, ended by a
// newline, is one save's changes: {"tasks":[Task...],"removed":["<id>"...]}
// (the tasks made anew or added, the ids of the ones gone).
struct JournalDigest {  // FNV-1a, 64 bits, of the bytes added in turn
  std::uint64_t value = 14695981039346656037ull;
  std::uint64_t bytes = 0;
  void add(std::string_view piece);
};
std::string journal_changes_header(const JournalDigest& document);
// Applies `changes` to `journal`, the document parsed from `document`, line
// by line: changes that follow another document are left out, and so is a
// last line without its newline (a save cut off while it wrote). Fails with
// the reader's message for a whole line that is not one save's changes.
core::Result<void, std::string> apply_journal_changes(Journal& journal, std::string_view document,
                                                      std::string_view changes);

}  // namespace durable
}  // namespace pallex::sftp
