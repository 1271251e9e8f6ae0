#pragma once
// transfers.json: {"version":1,"limits":{...},"tasks":[...]}, one Task per
// journalled transfer, written compact with every optional member present (as
// null when absent). The order of "tasks" and of map members carries no meaning.

#include "core/result.hpp"
#include "sftp/transfers/records/limits.hpp"
#include "sftp/transfers/records/path_result.hpp"
#include "sftp/transfers/records/presentation.hpp"
#include "sftp/transfers/records/transfer_spec.hpp"

#include <cstdint>
#include <map>
#include <optional>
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
};

Task read_task(const core::RecordJson& v);
void write_task(core::JsonWriter& out, const Task& t);

// Parses a whole document. Fails with the reader's message (malformed JSON,
// text after the document, a repeated key, a wrong type, an unknown
// enumeration text, a missing member); the version is not judged here.
core::Result<Journal, std::string> parse_journal(std::string_view text);
std::string serialize_journal(const Journal& j);

// The document written member by member, for a writer that makes each task as
// it goes: begin (version and limits, then the open task list), tasks, end.
void begin_journal(core::JsonWriter& out, const Limits& limits, std::uint32_t version = kJournalVersion);
void end_journal(core::JsonWriter& out);

}  // namespace durable
}  // namespace pallex::sftp
