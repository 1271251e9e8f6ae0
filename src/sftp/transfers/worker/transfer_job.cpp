/*
 * Takes one transfer from its TransferSpec to the engine that moves its data. A managed single
 * file that is not yet prepared goes through prepare first, which probes both sides, asks the page
 * about an existing target and may change the paths in the spec that the engine is then given.
 * Remote work in prepare runs through with_prepare_session, which holds its admission slot for
 * that piece of work alone, so prepare holds no slot while the question is open. The settled paths
 * and the prepared flag are stored in the entry, and a later run that finds the flag set goes
 * straight to the engine.
 */
#include "sftp/transfers/worker/transfer_job.hpp"

#include "platform/transfer_files.hpp"
#include "sftp/session.hpp"
#include "sftp/transfers/engines/conflict_wait.hpp"
#include "sftp/transfers/engines/file_download.hpp"
#include "sftp/transfers/engines/file_upload.hpp"
#include "sftp/transfers/engines/free_names.hpp"
#include "sftp/transfers/engines/idle_sessions.hpp"
#include "sftp/transfers/engines/remote_target.hpp"
#include "sftp/transfers/engines/folder_download.hpp"
#include "sftp/transfers/engines/tree_upload.hpp"
#include "sftp/transfers/registry/transfer_events.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "sftp/transfers/scheduler/transfer_scheduler.hpp"

#include <cerrno>
#include <set>

namespace pallex::sftp {
namespace {

// Goes into the admission key, so with host key "h1" and path "/a/b" the key is "h1:prepare:/a/b".
// Two preparations of one remote path exclude each other, but neither blocks a phase that holds
// plain "h1:/a/b".
constexpr std::string_view kPreparePrefix = "prepare:";

// Runs `work` on an SFTP session of the TransferSpec's session while holding an
// admission slot for "prepare:" and the remote path. The session is one the
// host's transfers left idle when there is one, and is left idle again after
// work that went well (many transfers prepared in a row open no session each).
template <class T>
core::Task<core::Result<T>> with_prepare_session(const std::shared_ptr<TransferEntry>& entry, const TransferSpec& spec,
                                                 SftpWork<T> work) {
  // The slot lives in this coroutine's frame, so it stays held until the session has been kept or
  // closed.
  auto admitting = admit_transfer(entry, std::string(kPreparePrefix) + spec.remote_path, true);
  auto slot = co_await std::move(admitting);
  if (!slot) co_return std::move(slot).error();
  auto opening = take_or_open_sftp_session(spec.session_id, transfer_sftp_timing());
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  SftpSession session = std::move(*opened);
  // Both work and session stay in this frame until the job ends; a job that is a lambda coroutine
  // reads its captures from work and the client from session.
  auto job = work(session.client());
  core::Result<T> outcome = co_await std::move(job);
  if (outcome) {
    keep_idle_sftp_session(spec.session_id, std::move(session));
    co_return outcome;
  }
  // After failed work the session is closed rather than left for another transfer, and the failure
  // is passed along as the outcome.
  auto closing = close_sftp_session(std::move(session), std::move(outcome));
  co_return co_await std::move(closing);
}

// Where one side stands: missing, or present with its size.
struct Side {
  bool present = false;
  std::uint64_t size = 0;
};

core::Task<core::Result<Side>> probe_remote(const std::shared_ptr<TransferEntry>& entry, const TransferSpec& spec) {
  SftpWork<std::optional<FileAttributes>> work = [&spec](SftpClient& client) {
    // Capturing spec by reference holds because probe_remote waits for the work before it returns.
    return stat_remote_target(client, spec.remote_path);
  };
  auto probing = with_prepare_session(entry, spec, std::move(work));
  auto probed = co_await std::move(probing);
  if (!probed) co_return std::move(probed).error();
  // A missing remote file is a successful probe with an empty value, not an error; the caller
  // decides whether that matters.
  if (!*probed) co_return Side{};
  // Attributes without a size count as 0 bytes, which for a download also becomes the transfer's
  // total.
  co_return Side{true, (*probed)->size.value_or(0)};
}

core::Result<Side> probe_local(const std::string& path) {
  auto status = platform::file_status(path);
  if (status) return Side{true, status->size};
  // Only ENOENT means missing. Another error, such as denied access, fails the job, since taking
  // it for a free target would skip the conflict question.
  if (status.error().code == ENOENT) return Side{};
  return core::fail("stat " + path + ": " + status.error().text());
}

// The prepare phase: true when the job is over already (the page chose to skip).
core::Task<core::Result<bool>> prepare(const std::string& id, TransferSpec& spec,
                                       const std::shared_ptr<TransferEntry>& entry) {
  auto remote_probe = probe_remote(entry, spec);
  auto remote = co_await std::move(remote_probe);
  if (!remote) co_return std::move(remote).error();
  auto local = co_await core::join_blocking_result([&] { return probe_local(spec.local_path); });
  if (!local) co_return std::move(local).error();

  const bool download = spec.direction == TransferDirection::Download;
  const Side source = download ? *remote : *local;
  const Side target = download ? *local : *remote;
  if (!source.present)
    co_return core::fail(download ? "remote source file not found" : "local source file not found");
  entry->total = source.size;

  if (target.present) {
    // Must come before the event is sent: clearing afterwards could wipe an answer the page has
    // already given.
    clear_pending_decisions(*entry);
    TransferProgress question;
    question.total = source.size;
    question.stage = "awaiting-conflicts";
    // The remote path comes first for uploads too, and it is the key under which the decision is
    // looked up below.
    question.needs_conflicts =
        std::vector<ConflictCandidate>{ConflictCandidate{spec.remote_path, spec.local_path, source.size, target.size}};
    emit_transfer_progress(transfer_event_name(id), question);
    auto waiting = select_with_stop(entry);
    auto decisions = co_await std::move(waiting);
    if (!decisions) co_return std::move(decisions).error();
    const auto decision = decisions->find(spec.remote_path);
    // An answer without an entry for this path acts like Overwrite: the paths stay as they are and
    // the job goes on.
    if (decision != decisions->end()) {
      switch (decision->second.action) {
        case DownloadConflict::Action::Overwrite:
          break;
        case DownloadConflict::Action::Skip:
          entry->add_detail(PathResult{spec.remote_path, spec.local_path, PathOutcome::Skipped, "conflict decision"});
          // Counts the skipped file as fully moved, so transferred equals total although no byte
          // was sent.
          entry->transferred = source.size;
          co_return true;
        case DownloadConflict::Action::Rename:
          if (download) {
            // A download takes the new name from the decision; an upload has one picked by looking
            // at the server, which needs a second admission and session.
            spec.local_path = decision->second.local_path;
          } else {
            SftpWork<std::string> work = [&spec](SftpClient& client) -> core::Task<core::Result<std::string>> {
              std::set<std::string> chosen;
              co_return co_await pick_free_remote_name(client, spec.remote_path, chosen);
            };
            auto picking = with_prepare_session(entry, spec, std::move(work));
            auto picked = co_await std::move(picking);
            if (!picked) co_return std::move(picked).error();
            spec.remote_path = std::move(*picked);
          }
          break;
      }
    }
  }
  entry->prepared = true;
  // The paths it settled on; the decisions and the source the entry holds stay.
  entry->spec.with([&](std::optional<TransferSpec>& s) {
    if (!s) return;
    s->local_path = spec.local_path;
    s->remote_path = spec.remote_path;
  });
  co_return false;
}

// Prefers the entry's TransferSpec to the job's copy, which was made when the job started and
// misses later changes to the entry. The fallback serves an entry that holds none.
TargetCommit commit_of(const TransferEntry& entry, const TransferSpec& fallback) {
  return entry.spec.with(
      [&](const std::optional<TransferSpec>& s) { return single_file_commit(s ? *s : fallback); });
}

}  // namespace

// The parameters are taken by value, so they live in the coroutine's frame across every wait, and
// prepare can change spec in place for the engine calls below.
core::Task<core::Result<void>> run_transfer_job(std::string id, TransferSpec spec, std::shared_ptr<TransferEntry> entry) {
  if (spec.kind == TransferKind::File && entry->managed.load() && !entry->prepared.load()) {
    auto preparing = prepare(id, spec, entry);
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::move(prepared).error();
    // The page chose to skip: the job ends as a success and no engine runs.
    if (*prepared) co_return core::Result<void>{};
  }
  // A pause or cancel may have come in since the job started or while it was preparing; this ends
  // the job before an engine is started.
  if (auto stopped = check_stop_flags(*entry); !stopped) co_return stopped;
  const bool download = spec.direction == TransferDirection::Download;
  if (spec.kind == TransferKind::Dir) {
    if (download) {
      // In all four engine calls the source path comes before the target path, so remote and local
      // trade places with the direction.
      auto job = download_directory(entry, id, spec.session_id, spec.remote_path, spec.local_path,
                                    spec.concurrency.value_or(kDefaultFolderConcurrency), spec.conflicts);
      co_return co_await std::move(job);
    }
    auto job = run_upload_job(entry, id, spec.session_id, spec.local_path, spec.remote_path);
    co_return co_await std::move(job);
  }
  const TargetCommit commit = commit_of(*entry, spec);
  // A file that has already moved 4096 bytes is handed to its engine with offset 4096; one that
  // has moved none starts at 0.
  const std::uint64_t offset = entry->transferred.load();
  if (download) {
    auto job = download_file(entry, id, spec.session_id, spec.remote_path, spec.local_path, offset, commit);
    co_return co_await std::move(job);
  }
  auto job = run_file_upload(entry, id, spec.session_id, spec.local_path, spec.remote_path, offset, commit);
  co_return co_await std::move(job);
}

}  // namespace pallex::sftp
