#pragma once
// What a transfer does, as the transfer journal keeps it: direction and kind,
// the SSH session, both paths, the conflict decisions received so far, what
// the source looked like when its partial file was started, and for a
// transfer of a sync run the state planned at compare time. The journal's
// keys of these records are snake_case; every optional member is written, as
// null when absent.

#include "core/json_record.hpp"
#include "core/json_writer.hpp"
#include "core/shared_value.hpp"
#include "sftp/identity.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pallex::sftp {

enum class TransferDirection { Upload, Download };
enum class TransferKind { File, Dir };

std::string_view transfer_direction_text(TransferDirection d);  // "upload", "download"
std::string_view transfer_kind_text(TransferKind k);            // "file", "dir"

// What a source file looked like: {"size","mtime_nanos","mtime"}.
struct SourceIdentity {
  std::uint64_t size = 0;
  // Nanoseconds since the Unix epoch, when known to that precision (local files).
  std::optional<std::uint64_t> mtime_nanos;
  // Whole seconds since the Unix epoch.
  std::optional<std::uint64_t> mtime;

  friend bool operator==(const SourceIdentity&, const SourceIdentity&) = default;
};

// The planned state of one file of a sync run: its roots, its path relative
// to both, and the entries the compare found on each side (none: nothing was there).
struct Guard {
  std::string local_root;
  std::string remote_root;
  std::string path;
  std::optional<Identity> local;
  std::optional<Identity> remote;

  friend bool operator==(const Guard&, const Guard&) = default;
};

// One conflict decision, tagged by "action": {"action":"overwrite"},
// {"action":"skip"} or {"action":"rename","localPath":...}.
struct DownloadConflict {
  enum class Action { Overwrite, Skip, Rename };
  Action action = Action::Overwrite;
  std::string local_path;  // only for Rename

  friend bool operator==(const DownloadConflict&, const DownloadConflict&) = default;
};

// Decisions by path (the map's order carries no meaning).
using ConflictDecisions = std::map<std::string, DownloadConflict>;

struct TransferSpec {
  TransferDirection direction = TransferDirection::Download;
  TransferKind kind = TransferKind::File;
  std::string session_id;  // replaced when the transfer resumes on a new session
  std::string local_path;
  std::string remote_path;
  std::optional<ConflictDecisions> conflicts;
  std::optional<SourceIdentity> source;
  // Per-file source identities of a folder download, by remote path.
  std::optional<std::map<std::string, SourceIdentity>> baselines;
  // Kept once and shared by every copy of this record (the worker's, the
  // journal's, the views'): only a sync run's transfers carry one, and it is
  // set once, so a copy never needs its own.
  core::SharedValue<Guard> sync_guard;
  // How many files a folder download moves at once (sftp_download_dir's
  // choice), so a restart keeps it; absent: the default.
  std::optional<std::uint32_t> concurrency;

  friend bool operator==(const TransferSpec&, const TransferSpec&) = default;
};

// Readers: strict (a repeated key, a wrong type, an unknown enumeration text or
// a missing required member throws core::RecordError); unknown members are skipped.
SourceIdentity read_source_identity(const core::RecordJson& v);
Guard read_guard(const core::RecordJson& v);
DownloadConflict read_download_conflict(const core::RecordJson& v);
ConflictDecisions read_conflict_decisions(const core::RecordJson& v);
TransferSpec read_transfer_spec(const core::RecordJson& v);

// Writers: compact, members in declaration order, absent values as null.
void write_source_identity(core::JsonWriter& out, const SourceIdentity& s);
void write_guard(core::JsonWriter& out, const Guard& g);
void write_download_conflict(core::JsonWriter& out, const DownloadConflict& c);
void write_conflict_decisions(core::JsonWriter& out, const ConflictDecisions& decisions);
void write_transfer_spec(core::JsonWriter& out, const TransferSpec& s);

}  // namespace pallex::sftp
