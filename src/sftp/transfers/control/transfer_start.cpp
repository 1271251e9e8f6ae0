/*
 * Turns a request into a claimed transfer with a job, and gets it journalled and handed to a
 * worker. A begin function checks the request, takes an entry (registered anew, or found by id for
 * a restart) and passes it to claim_and_announce, which sets the running flag and returns a
 * PendingStart. Whoever holds that must journal and spawn it or give it back; finish_start and
 * restart_transfers do this themselves, saving before a worker starts. When a save fails, a fresh
 * transfer leaves the registry, while a restarted one stays and only loses its claim.
 */
#include "sftp/transfers/control/transfer_start.hpp"

#include "core/ids.hpp"
#include "platform/local_fs.hpp"
#include "platform/transfer_files.hpp"
#include "sftp/limits.hpp"
#include "sftp/transfers/control/restart_line.hpp"
#include "sftp/transfers/engines/file_download.hpp"
#include "sftp/transfers/engines/file_upload.hpp"
#include "sftp/transfers/engines/local_target.hpp"
#include "sftp/transfers/engines/source_identity.hpp"
#include "sftp/transfers/engines/folder_download.hpp"
#include "sftp/transfers/engines/tree_upload.hpp"
#include "sftp/transfers/guard/sync_guard.hpp"
#include "sftp/transfers/journal/journal_save.hpp"
#include "sftp/transfers/registry/transfer_events.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "sftp/transfers/scope/scope_registry.hpp"
#include "sftp/transfers/worker/transfer_job.hpp"
#include "ssh/hosts/host_registry.hpp"

#include <algorithm>
#include <map>
#include <span>

namespace pallex::sftp {
namespace {

// A larger request is lowered to this by folder_concurrency, not refused.
constexpr std::uint32_t kMaxFolderConcurrency = 16;

// The caller's word for the path opens the message, so one check serves both sides. A path of
// exactly kMaxTransferPathBytes passes.
core::Result<void> check_path(const char* what, const std::string& path) {
  if (path.size() > kMaxTransferPathBytes)
    return core::fail(std::string(what) + " is longer than " + std::to_string(kMaxTransferPathBytes) + " bytes");
  if (path.empty()) return core::fail(std::string(what) + " is empty");
  return {};
}

// Run before the session or the disk is looked at, so a malformed request costs no file access.
// The local side is judged first and is the one reported when both are wrong. A relative remote
// path passes.
core::Result<void> check_paths(const std::string& local_path, const std::string& remote_path) {
  if (auto local = check_path("local path", local_path); !local) return local;
  // A relative path would name a place below the program's working folder.
  if (!platform::is_absolute_path(local_path)) return core::fail("local path is not absolute");
  return check_path("remote path", remote_path);
}

// Shared by the single and the batch check, so both refuse in the same words.
core::AppError target_taken(const std::string& local_path, const std::string& id) {
  return core::fail("another transfer is writing " + local_path + " until it is done: " + id);
}

// Two downloads into one local place would both write it and the later would
// silently win: no unfinished download (paused and waiting ones included)
// other than `self` may write at, below or above `local_path`.
core::Result<void> check_local_target_free(const std::string& local_path, std::string_view self = {}) {
  const std::string wanted = normalize_scope_path(local_path);
  for (const auto& entry : snapshot_transfer_entries()) {
    const std::string& id = entry->id;
    // A restart passes its own id as self: its entry is usually unfinished and would otherwise be
    // refused for the very place it holds. A new transfer has no id yet and leaves self empty.
    if (entry->done.load() || id == self) continue;
    // Uploads only read their local side, so they block nobody; an entry whose TransferSpec is not
    // set yet has no place to compare.
    const bool overlaps = entry->spec.with([&](const std::optional<TransferSpec>& s) {
      return s && s->direction == TransferDirection::Download &&
             scope_paths_overlap(normalize_scope_path(s->local_path), wanted);
    });
    if (overlaps) return target_taken(local_path, id);
  }
  return {};
}

// The places the unfinished downloads write, read once for a batch of checks
// (a start-up restarting 10,000 waiting downloads checks each against all the
// others without reading every entry for each).
class DownloadTargets {
 public:
  // The places are those of this moment. Transfers registered or finished later are not noticed,
  // so an object serves one batch and is not kept.
  DownloadTargets() {
    for (const auto& entry : snapshot_transfer_entries()) {
      if (entry->done.load()) continue;
      entry->spec.with([&](const std::optional<TransferSpec>& s) {
        if (s && s->direction == TransferDirection::Download)
          by_place_.emplace(normalize_scope_path(s->local_path), entry->id);
      });
    }
  }

  // What check_local_target_free says, from the places read.
  core::Result<void> check_free(const std::string& local_path, std::string_view self) const {
    const std::string wanted = normalize_scope_path(local_path);
    // Passes over the asker's own record and goes on through the equal keys, because a restarted
    // download is itself among the places read. Looking at the first match alone could hide
    // another download of the same place behind it.
    const auto other_at = [&](const std::string& place) -> const std::string* {
      const auto [from, to] = by_place_.equal_range(place);
      for (auto it = from; it != to; ++it)
        if (it->second != self) return &it->second;
      return nullptr;
    };
    // At the place or above it (the empty place is the root, above all).
    if (auto id = other_at(wanted)) return target_taken(local_path, *id);
    if (auto id = other_at("")) return target_taken(local_path, *id);
    // For a wanted place of a/b/c the cuts fall at 1 and 3, so a and then a/b are looked up: one
    // lookup for each folder above it, however many downloads were read.
    for (std::size_t cut = wanted.find('/'); cut != std::string::npos; cut = wanted.find('/', cut + 1))
      if (auto id = other_at(wanted.substr(0, cut))) return target_taken(local_path, *id);
    // Below it (everything, below the root).
    const std::string below = wanted.empty() ? std::string() : wanted + "/";
    // With a/b wanted, the walk starts at the first key not less than a/b/ and ends at the first
    // one without that prefix, which works because the keys are sorted. The added slash keeps out
    // a/bc, a neighbour and not a place below. The empty prefix begins every key, so a wanted root
    // collides with any other download.
    for (auto it = by_place_.lower_bound(below); it != by_place_.end() && it->first.starts_with(below); ++it)
      if (it->second != self) return target_taken(local_path, it->second);
    return {};
  }

 private:
  // Normalized local path to transfer id. A multimap, since begin_sync_transfer does not check its
  // target: two downloads of one place are then both kept and each finds the other.
  std::multimap<std::string, std::string> by_place_;
};

// "ssh session not found: <id>", or without the id for the commands that say less.
core::Result<void> check_session(const std::string& session_id, bool name_it) {
  // True for this moment only: nothing here keeps the session open until the worker runs.
  if (has_ssh_session(session_id)) return {};
  return core::fail(name_it ? "ssh session not found: " + core::echoed_id(session_id) : "ssh session not found");
}


// A folder download's local root: missing or a folder.
core::Result<void> check_folder_target(const std::string& local_dir) {
  // Any failed status counts as missing, so a place that cannot be examined passes here and is
  // left to the download itself.
  auto status = platform::followed_file_status(local_dir);
  if (!status || status->type == platform::FileType::Directory) return {};
  return core::fail("target is not a directory");
}

// Takes the local path before the remote one, while the sftp download functions take them the
// other way round; both are strings, so the compiler does not notice a swap. Source, concurrency
// and conflicts stay at their defaults for the caller to fill in.
TransferSpec make_spec(TransferDirection direction, TransferKind kind, const std::string& session_id,
                       const std::string& local_path, const std::string& remote_path) {
  TransferSpec s;
  s.direction = direction;
  s.kind = kind;
  s.session_id = session_id;
  s.local_path = local_path;
  s.remote_path = remote_path;
  return s;
}

// A folder transfer shows its own id as its task: the page's task id becomes its conflict group.
void regroup_folder(Presentation& p) {
  p.conflict_group = std::move(p.task_id);
  // Needed after the move: a moved-from optional still holds a value, so the task id would remain
  // set with unspecified text.
  p.task_id.reset();
}

// The common start's first half on a registered entry with its TransferSpec.
core::Result<PendingStart> claim_and_announce(std::string id, std::shared_ptr<TransferEntry> entry, TransferJob job) {
  // Test and claim are one step: of two callers racing for an entry, one gets false and goes on,
  // the other gets true and leaves the entry as it is. From here the flag stays set for the
  // worker, so a start that is given up has to clear it or remove the entry, or no later start
  // gets through.
  if (entry->running.exchange(true)) return core::fail("transfer already running");
  entry->set_outcome(false, std::nullopt);
  // Begins at the bytes already counted, not at zero: a restart at 600 bytes records 600, so that
  // they are not taken for bytes moved in this run.
  entry->rate.set(RateSample{std::chrono::steady_clock::now(), entry->transferred.load(), 0.0});
  entry->last_progress.set({});
  auto session_id = entry->spec.with([](const std::optional<TransferSpec>& s) {
    return s ? std::optional<std::string>(s->session_id) : std::nullopt;
  });
  // Without a TransferSpec or a matching host profile, the presentation keeps the host it had.
  if (session_id)
    if (auto profile = ssh::find_host_profile_by_session(*session_id))
      entry->presentation.with([&](Presentation& p) {
        p.host_id = profile->id;
        p.host_name = profile->name;
      });
  // Comes after the resets above, so the change announced is the new run and not the end of the
  // last one.
  emit_transfers_changed(id, *entry);
  return PendingStart{std::move(id), std::move(entry), std::move(session_id), std::move(job)};
}

// A registered transfer that does what `spec` says, announced and claimed.
core::Result<PendingStart> register_and_claim(TransferSpec spec, const std::function<void(TransferEntry&)>& set_up,
                                              const std::function<TransferJob(const std::string&,
                                                                              std::shared_ptr<TransferEntry>)>& job_of) {
  // The TransferSpec goes in first because claim_and_announce reads the session from it. set_up
  // and job_of are both called before this returns, so the callers' lambdas may capture locals by
  // reference; the job they build outlives the call and must hold its own copies.
  auto [id, entry] = register_new_transfer();
  entry->spec.set(std::move(spec));
  set_up(*entry);
  TransferJob job = job_of(id, entry);
  return claim_and_announce(std::move(id), std::move(entry), std::move(job));
}

// The job keeps the TransferSpec as it is now. A later change in the entry reaches only a job
// built after it, which is why retry_transfer sets the new session before it restarts.
TransferJob spec_job(const std::string& id, std::shared_ptr<TransferEntry> entry, TransferSpec spec) {
  return [id, entry = std::move(entry), spec = std::move(spec)] { return run_transfer_job(id, spec, entry); };
}

}  // namespace

// For task ids that come from outside the sync code: cancel_transfers_of_task finds a rule's
// transfers by this text, so a foreign transfer carrying it would be cancelled with them. A
// missing task id passes, and begin_sync_transfer does not ask.
core::Result<void> refuse_reserved_task_id(const Presentation& presentation) {
  if (presentation.task_id && presentation.task_id->starts_with(kSyncRuleOwnerPrefix))
    return core::fail("taskId `" + core::echoed_id(*presentation.task_id) +
                      "` is reserved for the transfers of sync rules");
  return {};
}

// No request gives 4, a request of 0 gives 1, 9 stays 9 and 40 becomes 16. The clamp works on 64
// bits before the value is narrowed; otherwise 4294967297 would be cut down to 1.
std::uint32_t folder_concurrency(std::optional<std::uint64_t> requested) {
  if (!requested) return 4;
  return std::uint32_t(std::clamp<std::uint64_t>(*requested, 1, kMaxFolderConcurrency));
}

core::Result<PendingStart> begin_sftp_upload(const std::string& session_id, const std::string& local_path,
                                             const std::string& remote_path, std::uint64_t offset) {
  if (auto paths = check_paths(local_path, remote_path); !paths) return std::move(paths).error();
  if (auto session = check_session(session_id, true); !session) return std::move(session).error();
  auto status = platform::followed_file_status(local_path);
  if (!status) return core::fail("stat local file " + local_path + " failed: " + status.error().text());
  if (status->type != platform::FileType::Regular) return core::fail("upload source must be a regular file");
  // An offset equal to the size passes: for a file of 1000 bytes, 1000 is accepted with nothing
  // left to send and 1001 is refused.
  if (offset > status->size)
    return core::fail("offset " + std::to_string(offset) + " larger than local file size " + std::to_string(status->size));
  TransferSpec spec = make_spec(TransferDirection::Upload, TransferKind::File, session_id, local_path, remote_path);
  // Taken from the same status as the size below, so both describe the file at one moment.
  spec.source = local_identity(*status);
  const std::uint64_t size = status->size;
  return register_and_claim(
      std::move(spec),
      [&](TransferEntry& e) {
        e.total = size;
        e.transferred = offset;
      },
      [&](const std::string& id, std::shared_ptr<TransferEntry> e) -> TransferJob {
        // The offset travels in the entry: it was put into transferred above, and the job reads it
        // back only when a worker calls it.
        return [id, e, session_id, local_path, remote_path] {
          return run_file_upload(e, id, session_id, local_path, remote_path, e->transferred.load());
        };
      });
}

core::Result<PendingStart> begin_upload_dir(const std::string& session_id, const std::string& local_path,
                                            const std::string& remote_path, Presentation presentation) {
  if (auto paths = check_paths(local_path, remote_path); !paths) return std::move(paths).error();
  if (auto reserved = refuse_reserved_task_id(presentation); !reserved) return std::move(reserved).error();
  if (auto session = check_session(session_id, false); !session) return std::move(session).error();
  auto status = platform::file_status(local_path);
  if (!status) return core::fail("stat " + local_path + ": " + status.error().text());
  if (status->type != platform::FileType::Directory) return core::fail("upload root must be a real directory");
  // Unlike begin_transfer_start, this leaves the caller's task id where it is and does not set
  // managed.
  return register_and_claim(
      make_spec(TransferDirection::Upload, TransferKind::Dir, session_id, local_path, remote_path),
      [&](TransferEntry& e) { e.presentation.set(std::move(presentation)); },
      [&](const std::string& id, std::shared_ptr<TransferEntry> e) -> TransferJob {
        return [id, e, session_id, local_path, remote_path] {
          return run_upload_job(e, id, session_id, local_path, remote_path);
        };
      });
}

core::Result<PendingStart> begin_transfer_start(const std::string& session_id, TransferDirection direction,
                                                std::optional<TransferKind> kind, const std::string& local_path,
                                                const std::string& remote_path, Presentation presentation) {
  if (auto paths = check_paths(local_path, remote_path); !paths) return std::move(paths).error();
  if (auto reserved = refuse_reserved_task_id(presentation); !reserved) return std::move(reserved).error();
  if (auto session = check_session(session_id, false); !session) return std::move(session).error();
  if (direction == TransferDirection::Upload) {
    auto status = platform::file_status(local_path);
    if (!status) return core::fail("stat " + local_path + ": " + status.error().text());
    const bool folder = status->type == platform::FileType::Directory;
    // A kind the caller names must agree with the disk: File for a folder compares false with true
    // and is refused, as is Dir for a regular file. Anything that is neither a folder nor a
    // regular file is refused whatever the kind.
    if ((!folder && status->type != platform::FileType::Regular) ||
        (kind && (*kind == TransferKind::Dir) != folder))
      return core::fail("unsupported upload source type");
    kind = folder ? TransferKind::Dir : TransferKind::File;
  } else {
    // A download has no local source to tell the kind from, so without one it is taken as a file.
    kind = kind.value_or(TransferKind::File);
    auto target = *kind == TransferKind::File ? check_local_target_kind(local_path) : check_folder_target(local_path);
    if (!target) return std::move(target).error();
    if (auto free = check_local_target_free(local_path); !free) return std::move(free).error();
  }
  // Only after refuse_reserved_task_id has seen the task id: once moved to the conflict group, it
  // would escape that check.
  if (*kind == TransferKind::Dir) regroup_folder(presentation);
  TransferSpec spec = make_spec(direction, *kind, session_id, local_path, remote_path);
  // The TransferSpec is passed as a copy because the job's lambda reads it again later in the same
  // call; moved from, its strings could be empty by then.
  return register_and_claim(
      spec,
      [&](TransferEntry& e) {
        e.presentation.set(std::move(presentation));
        e.managed = true;
      },
      [&](const std::string& id, std::shared_ptr<TransferEntry> e) { return spec_job(id, std::move(e), spec); });
}

core::Result<PendingStart> begin_sftp_download(const std::string& session_id, const std::string& remote_path,
                                               const std::string& local_path, std::uint64_t offset) {
  if (auto paths = check_paths(local_path, remote_path); !paths) return std::move(paths).error();
  if (auto session = check_session(session_id, true); !session) return std::move(session).error();
  if (auto target = check_local_target_kind(local_path); !target) return std::move(target).error();
  if (auto free = check_local_target_free(local_path); !free) return std::move(free).error();
  // The offset is taken as given: the remote file's size is not known here, so there is nothing to
  // compare it with as the upload does.
  return register_and_claim(
      make_spec(TransferDirection::Download, TransferKind::File, session_id, local_path, remote_path),
      [&](TransferEntry& e) { e.transferred = offset; },
      [&](const std::string& id, std::shared_ptr<TransferEntry> e) -> TransferJob {
        return [id, e, session_id, remote_path, local_path] {
          return download_file(e, id, session_id, remote_path, local_path, e->transferred.load());
        };
      });
}

core::Result<PendingStart> begin_sftp_download_dir(const std::string& session_id, const std::string& remote_dir,
                                                   const std::string& local_dir,
                                                   std::optional<std::uint64_t> concurrency,
                                                   std::optional<ConflictDecisions> decisions) {
  if (auto paths = check_paths(local_dir, remote_dir); !paths) return std::move(paths).error();
  if (auto session = check_session(session_id, true); !session) return std::move(session).error();
  if (auto target = check_folder_target(local_dir); !target) return std::move(target).error();
  if (auto free = check_local_target_free(local_dir); !free) return std::move(free).error();
  TransferSpec spec = make_spec(TransferDirection::Download, TransferKind::Dir, session_id, local_dir, remote_dir);
  spec.concurrency = folder_concurrency(concurrency);
  spec.conflicts = decisions;
  // Read out before the TransferSpec is moved into the entry, so the job runs with the same
  // clamped number that is recorded.
  const std::uint32_t files_at_once = *spec.concurrency;
  return register_and_claim(
      std::move(spec), [](TransferEntry&) {},
      [&](const std::string& id, std::shared_ptr<TransferEntry> e) -> TransferJob {
        return [id, e, session_id, remote_dir, local_dir, files_at_once, decisions] {
          return download_directory(e, id, session_id, remote_dir, local_dir, files_at_once, decisions);
        };
      });
}

// Takes the TransferSpec as it comes: paths, session and local target are not checked here, unlike
// in the other starts of new transfers. Only the owner is asked about.
core::Result<PendingStart> begin_sync_transfer(TransferSpec spec, Presentation presentation) {
  auto [id, entry] = register_new_transfer();
  const bool active = is_sync_owner_active(presentation.task_id);
  // A copy, since the job takes the TransferSpec itself at the end.
  entry->spec.set(spec);
  entry->presentation.set(std::move(presentation));
  if (!active) {
    entry->cancel->store(true);
    entry->done = true;
    return core::fail("sync rule is paused or removed");
  }
  entry->prepared = true;
  TransferJob job = spec_job(id, entry, std::move(spec));
  return claim_and_announce(std::move(id), std::move(entry), std::move(job));
}

namespace {

// The common part of a single and a batch restart. Every refusal up to the running check and the
// target check comes before the entry is changed, so a refused transfer keeps its pause, cancel
// and waiting marks. Null targets means the registry is read for this one check.
core::Result<PendingStart> begin_restart_among(const std::string& id, const DownloadTargets* targets) {
  auto found = find_transfer(id);
  if (!found) return std::move(found).error();
  std::shared_ptr<TransferEntry> entry = std::move(*found);
  auto spec = entry->spec.copy();
  if (!spec) return core::fail("transfer has no recorded spec");
  // Tested ahead of the claim because the flags are cleared in between: clearing the pause or
  // cancel of a live worker would take back a stop it has not seen yet. The claim tests again in
  // one step.
  if (entry->running.load()) return core::fail("transfer worker has not stopped");
  if (spec->direction == TransferDirection::Download)
    if (auto free = targets ? targets->check_free(spec->local_path, id) : check_local_target_free(spec->local_path, id);
        !free)
      return std::move(free).error();
  // Left set, either flag would stop the new worker just as it stopped the last one.
  entry->cancel->store(false);
  entry->pause->store(false);
  entry->waiting_for_connection = false;
  entry->outcome_taken = false;  // nobody who started it waits for this run
  TransferJob job = spec_job(id, entry, std::move(*spec));
  auto begun = claim_and_announce(id, std::move(entry), std::move(job));
  // Tells withdraw_start and the journal functions that the entry existed before this start, so a
  // failure releases it and does not remove it.
  if (begun) begun->fresh = false;
  return begun;
}

}  // namespace

// The result is claimed but neither journalled nor spawned; the caller has to do both or withdraw
// it.
core::Result<PendingStart> begin_restart(const std::string& id) { return begin_restart_among(id, nullptr); }

namespace {

// A start whose journal save failed: a new transfer is taken back (still
// claimed, so nothing starts it while it goes), a restarted one released.
void take_back(const PendingStart& start) {
  withdraw_start(start);
  // Another save may have written the new transfer between its registration and its removal, so
  // the journal is written again without it. The caller already has a failure to report, so this
  // one's outcome is dropped.
  if (start.fresh) (void)save_transfer_journal();
}

}  // namespace

// The first save's outcome is returned even when take_back saves again. After a failure the start
// no longer holds its claim and must not be spawned.
core::Result<void> journal_start(const PendingStart& start) {
  auto saved = save_transfer_journal();
  if (!saved) take_back(start);
  return saved;
}

core::Result<void> journal_start_owed(const PendingStart& start) {
  return journal_starts_owed(std::span<const PendingStart>(&start, 1));
}

// Requests a save and does not wait for it, so success means the request was accepted, not that
// the records are on disk. The batch stands or falls together: without a ticket every start in it
// is withdrawn, and one further save covers them all if any was fresh.
core::Result<void> journal_starts_owed(std::span<const PendingStart> starts) {
  if (starts.empty()) return {};
  auto ticket = request_transfer_journal_save();
  if (!ticket) {
    bool fresh = false;
    for (const auto& start : starts) {
      withdraw_start(start);
      fresh = fresh || start.fresh;
    }
    if (fresh) (void)save_transfer_journal();  // should another save have written them meanwhile
    return std::move(ticket).error();
  }
  // One request covers the whole batch, as the starts were claimed before it was made; each entry
  // keeps its number.
  for (const auto& start : starts) start.entry->journal_ticket = ticket->request;
  return {};
}

// A fresh entry is removed with its running flag still set, so someone who still holds it cannot
// claim it. A restarted one stays registered and becomes free for the next restart. The journal is
// left to the caller.
void withdraw_start(const PendingStart& start) {
  if (!start.fresh) {
    start.entry->running = false;
    return;
  }
  remove_and_announce(start.id, *start.entry);
}

core::Result<std::string> finish_start(PendingStart start) {
  if (auto saved = journal_start(start); !saved) return std::move(saved).error();
  // Id, entry and session are copied, as the id is still needed for the answer; the job is moved,
  // since nothing here uses it again.
  spawn_transfer_worker(TransferWorker{start.id, start.entry, start.session_id, std::move(start.job), true});
  return start.id;
}

// There is one result for each id, so front exists.
core::Result<void> restart_transfer(const std::string& id) { return std::move(restart_transfers({id}).front()); }

// Results stand in the order of ids, and one refusal does not hold back the others. An id given
// twice is claimed the first time and refused the second, its running flag being set by then.
std::vector<core::Result<void>> restart_transfers(const std::vector<std::string>& ids) {
  std::vector<core::Result<void>> results;
  std::vector<std::pair<std::size_t, PendingStart>> begun;
  results.reserve(ids.size());
  std::optional<DownloadTargets> targets;
  if (ids.size() > 1) targets.emplace();
  for (const auto& id : ids) {
    auto start = begin_restart_among(id, targets ? &*targets : nullptr);
    // The place in results is noted before its result is added. With ids a, b and c where b is
    // refused, begun holds places 0 and 2; should the save fail, those two get its error and b
    // keeps its own.
    if (start) begun.emplace_back(results.size(), std::move(*start));
    results.push_back(start ? core::Result<void>{} : core::Result<void>(std::move(start).error()));
  }
  if (begun.empty()) return results;
  // Every restarted one's record is on disk before its worker starts: one save for all of them.
  if (const auto saved = save_transfer_journal(); !saved) {
    for (auto& [at, start] : begun) {
      // Released directly: these entries all existed before, so none has to leave the registry.
      start.entry->running = false;
      results[at] = saved;
    }
    return results;
  }
  // Goes by the number asked for, not the number begun: a lone transfer gets its worker at once,
  // while a batch with a single one left still goes through the line.
  if (ids.size() == 1) {
    PendingStart& start = begun.front().second;
    spawn_transfer_worker(TransferWorker{start.id, start.entry, start.session_id, std::move(start.job), true});
    return results;
  }
  // Many at once wait in the restart line, not each as a worker in the scheduler's.
  std::vector<PendingStart> starts;
  starts.reserve(begun.size());
  for (auto& [at, start] : begun) starts.push_back(std::move(start));
  // Success in results therefore means claimed and journalled; the worker may start much later.
  start_in_line(std::move(starts));
  return results;
}

}  // namespace pallex::sftp
