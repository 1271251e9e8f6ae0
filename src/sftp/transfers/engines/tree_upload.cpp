#include "sftp/transfers/engines/tree_upload.hpp"

#include "core/async/timeout.hpp"
#include "core/ids.hpp"
#include "sftp/limits.hpp"
#include "sftp/session.hpp"
#include "sftp/transfers/engines/conflict_wait.hpp"
#include "sftp/transfers/engines/engine_steps.hpp"
#include "sftp/transfers/engines/file_upload.hpp"
#include "sftp/transfers/engines/free_names.hpp"
#include "sftp/transfers/engines/metadata.hpp"
#include "sftp/transfers/engines/paced_copy.hpp"
#include "sftp/transfers/engines/remote_target.hpp"
#include "sftp/transfers/engines/source_identity.hpp"
#include "sftp/transfers/engines/transfer_options.hpp"
#include "sftp/transfers/engines/tree_upload_scan.hpp"
#include "sftp/transfers/journal/journal_save.hpp"
#include "sftp/transfers/registry/transfer_events.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "sftp/transfers/scheduler/transfer_scheduler.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>
#include <string_view>

namespace pallex::sftp {
namespace {

constexpr std::string_view kPreparePrefix = "prepare:";
constexpr std::string_view kMetadataPrefix = "metadata:";

std::string join_messages(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (!out.empty()) out += "; ";
    out += m;
  }
  return out;
}

// `value` - `minus` + `plus`, held within 0 .. the largest count.
std::uint64_t moved_by(std::uint64_t value, std::uint64_t minus, std::uint64_t plus) {
  const std::uint64_t less = value >= minus ? value - minus : 0;
  return plus > std::numeric_limits<std::uint64_t>::max() - less ? std::numeric_limits<std::uint64_t>::max()
                                                                  : less + plus;
}

// An SFTP session held for one phase under its admission slot.
using PhaseSession = AdmittedSession;

// Closes a phase's session: the phase's own failure wins; after a good phase a
// failed close is the failure, as `prefix` and the SFTP text.
core::Task<core::Result<void>> close_phase(PhaseSession phase, core::Result<void> outcome, std::string_view prefix) {
  auto closing = close_sftp_session(std::move(phase.session));
  auto closed = co_await std::move(closing);
  phase.slot.release();
  if (!outcome) co_return outcome;
  if (!closed) {
    const core::AppError& e = closed.error();
    // The session's text is "sftp.close_subsystem_failed: <SFTP text>"; only the SFTP text is kept.
    co_return core::fail(std::string(prefix) + e.detail.value_or(core::fmt_app_error(e)));
  }
  co_return outcome;
}

// The folders by depth, each in scan order: the root alone, then the folders
// whose parent is in the level before (the scan lists a parent before its children).
std::vector<std::vector<const UploadScanFolder*>> folder_levels(const UploadScan& scan) {
  std::vector<std::vector<const UploadScanFolder*>> levels;
  std::map<std::string_view, std::size_t> level_of;
  auto trimmed = [](std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
  };
  for (const auto& folder : scan.folders) {
    std::size_t level = 0;
    if (!levels.empty()) {
      const std::string_view path = trimmed(folder.remote_path);
      const auto slash = path.rfind('/');
      const auto parent = level_of.find(path.substr(0, slash == std::string_view::npos ? 0 : slash));
      level = parent == level_of.end() ? 1 : parent->second + 1;
    }
    level_of.emplace(trimmed(folder.remote_path), level);
    if (levels.size() <= level) levels.resize(level + 1);
    levels[level].push_back(&folder);
  }
  return levels;
}

// Step 2: the remote folders, a level in one flight once the level above is
// made, then the files that would replace something.
core::Task<core::Result<std::vector<ConflictCandidate>>> make_folders_and_find_conflicts(
    SftpClient& client, TransferEntry& entry, const UploadScan& scan) {
  for (const auto& level : folder_levels(scan)) {
    if (auto stopped = check_stop_flags(entry); !stopped) co_return std::move(stopped).error();
    std::vector<wire::Writer> packets;
    packets.reserve(level.size());
    for (const auto* folder : level)
      packets.push_back(SftpClient::attrs_request(wire::kMkdir, folder->remote_path, FileAttributes{}));
    auto making = client.pipelined_calls(std::move(packets));
    auto replies = co_await std::move(making);
    for (std::size_t i = 0; i < level.size(); ++i) {
      auto made = SftpClient::expect_ok(std::move(replies[i]));
      if (made) continue;
      auto looking = stat_remote_target(client, level[i]->remote_path);
      auto seen = co_await std::move(looking);
      if (!seen) co_return std::move(seen).error();
      if (*seen && remote_is_directory(**seen)) continue;
      // What is in the way says more than the server's refusal ("Failure").
      if (*seen)
        co_return core::fail("mkdir " + level[i]->remote_path + ": " + remote_kind_phrase(**seen) + " is in the way" +
                             (remote_is_symlink(**seen) ? " (a folder upload does not follow links)" : ""));
      co_return core::fail("mkdir " + level[i]->remote_path + ": " + made.error().text());
    }
  }
  if (auto stopped = check_stop_flags(entry); !stopped) co_return std::move(stopped).error();
  const UploadBaselines known = entry.upload_baselines.copy();
  std::vector<const UploadScanFile*> asked;
  std::vector<std::string> paths;
  for (const auto& file : scan.files) {
    if (known.contains(file.local_path)) continue;
    asked.push_back(&file);
    paths.push_back(file.remote_path);
  }
  auto looking = stat_remote_targets(client, paths);
  auto seen = co_await std::move(looking);
  std::vector<ConflictCandidate> candidates;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) co_return std::move(seen[i]).error();
    if (!*seen[i]) continue;
    candidates.push_back(ConflictCandidate{asked[i]->remote_path, asked[i]->local_path, asked[i]->source.size,
                                           (*seen[i])->size.value_or(0)});
  }
  co_return candidates;
}

// Step 4: one record per file. A new file takes its decision's target; a
// known file whose source changed starts again from nothing.
core::Task<core::Result<void>> settle_baselines(const std::shared_ptr<TransferEntry>& entry, const UploadScan& scan,
                                                const ConflictDecisions& decisions, const std::string& session_id,
                                                const std::string& remote_root) {
  std::optional<PhaseSession> phase;  // opened for the first rename only
  std::set<std::string> chosen;
  core::Result<void> outcome;
  for (const auto& file : scan.files) {
    if (auto stopped = check_stop_flags(*entry); !stopped) {
      outcome = std::move(stopped);
      break;
    }
    auto known = entry->upload_baselines.with([&](UploadBaselines& b) -> std::optional<UploadBaseline> {
      auto it = b.find(file.local_path);
      if (it == b.end()) return std::nullopt;
      if (!source_identity_eq(it->second.source, file.source))
        it->second = UploadBaseline{file.source, it->second.target, false, it->second.skipped, 0};
      return it->second;
    });
    if (known) continue;
    const auto decision = decisions.find(file.remote_path);
    const bool skip = decision != decisions.end() && decision->second.action == DownloadConflict::Action::Skip;
    std::string target = file.remote_path;
    if (decision != decisions.end() && decision->second.action == DownloadConflict::Action::Rename) {
      if (!phase) {
        auto opening = admit_and_open(entry, std::string(kPreparePrefix) + remote_root, true, session_id);
        auto opened = co_await std::move(opening);
        if (!opened) co_return std::move(opened).error();
        phase.emplace(std::move(*opened));
      }
      auto picking = pick_free_remote_name(phase->session.client(), file.remote_path, chosen);
      auto picked = co_await std::move(picking);
      if (!picked) {
        outcome = std::move(picked).error();
        break;
      }
      target = std::move(*picked);
    }
    entry->upload_baselines.with([&](UploadBaselines& b) {
      b[file.local_path] = UploadBaseline{file.source, std::move(target), false, skip, 0};
    });
  }
  if (!phase) co_return outcome;
  auto closing = close_phase(std::move(*phase), std::move(outcome), "close SFTP subsystem: ");
  co_return co_await std::move(closing);
}

// A file of the work list.
struct WorkItem {
  const UploadScanFile* file;
  UploadBaseline baseline;
};

bool is_large(const WorkItem& item) { return item.file->source.size >= kTreeUploadGroupedFileSize; }

// A file being sent, as the refresh sees it.
struct RunningFile {
  std::shared_ptr<TransferEntry> child;
  std::string local_path;
  std::uint64_t seen = 0;  // the child's count the parent holds already
};

// A stretch of the work list: [next, end).
struct WorkRange {
  std::size_t next = 0;
  std::size_t end = 0;
  bool large = false;  // one large file
  std::size_t left() const { return end - next; }
};

struct FilePhase {
  std::shared_ptr<TransferEntry> parent;
  std::string transfer_id;
  std::string session_id;
  std::vector<WorkItem> work;
  // The work list cut into groups (see group_by_folder); a lane takes a
  // group at a time and its files go out on its session.
  std::vector<WorkRange> groups;
  std::size_t next_group = 0;  // no group before it is left
  std::size_t next_small = 0;  // no group of small files before it is left
  std::array<WorkRange, kTreeUploadFilesAtOnce> lane_work{};
  std::array<std::size_t, kTreeUploadFilesAtOnce> large_running{};
  // The bound on every file's data in flight: low while small files are left
  // to send, lifted once the last of them ended.
  std::shared_ptr<WriteWindow> window = std::make_shared<WriteWindow>();
  std::size_t small_left = 0;
  UploadFileCounts counts;
  std::vector<std::string> messages;
  std::array<std::optional<RunningFile>, kTreeUploadFilesAtOnce * kTreeUploadFilesPerLane> running;
  bool lanes_done = false;
  // The last "transferring" progress: they go out at most once per tick.
  std::chrono::steady_clock::time_point last_progress{};
  // The lanes and the refresh run on the job's strand; the journal reads the
  // counters and the records (under their lock) from other threads.
};

// Moves the parent's count by the file's progress since the last look and
// records the file's offset.
void account(FilePhase& ph, RunningFile& r) {
  const std::uint64_t now = r.child->transferred.load();
  ph.parent->transferred = moved_by(ph.parent->transferred.load(), r.seen, now);
  r.seen = now;
  ph.parent->upload_baselines.with([&](UploadBaselines& b) {
    if (auto it = b.find(r.local_path); it != b.end()) it->second.offset = now;
  });
}

// A "transferring" progress naming the file just finished (or none), unless one went out within the tick.
void emit_transferring(FilePhase& ph, const std::string& current) {
  const auto now = std::chrono::steady_clock::now();
  if (now - ph.last_progress < kTreeUploadProgressTick) return;
  ph.last_progress = now;
  emit_upload_progress(ph.transfer_id, *ph.parent, UploadFileCounts{ph.counts.total, ph.counts.completed, current},
                       "transferring");
}

// An entry in the parent's name: the parent's own flag cells (a pause or
// cancel reaches a file at its next chunk), its owner and its presentation,
// and an upload's spec on the parent's session. A lane waits for its slot
// with one; each file runs as one.
std::shared_ptr<TransferEntry> make_lane_entry(const FilePhase& ph) {
  auto lane = new_transfer_entry();
  lane->cancel = ph.parent->cancel;
  lane->pause = ph.parent->pause;
  lane->owner.set(ph.parent->owner.copy());
  lane->fresh_owner = false;
  lane->presentation.set(ph.parent->presentation.copy());
  TransferSpec spec;
  spec.direction = TransferDirection::Upload;
  spec.kind = TransferKind::File;
  spec.session_id = ph.session_id;
  lane->spec.set(std::move(spec));
  return lane;
}

std::shared_ptr<TransferEntry> make_child(const FilePhase& ph, const WorkItem& item, std::string id) {
  auto child = make_lane_entry(ph);
  child->id = std::move(id);
  child->spec.with([&](std::optional<TransferSpec>& spec) {
    spec->local_path = item.file->local_path;
    spec->remote_path = item.baseline.target;
    spec->source = item.baseline.source;
  });
  child->transferred = item.baseline.offset;
  child->total = item.file->source.size;
  return child;
}

// One file on the lane's session, under a claim of its target within the lane's slot.
core::Task<core::Result<void>> send_file(const std::shared_ptr<TransferEntry>& child, const WorkItem& item,
                                         SftpClient& client, const TransferSlot& slot,
                                         std::shared_ptr<const WriteWindow> window) {
  auto claiming = claim_transfer_target(child, slot, item.baseline.target, true);
  auto claim = co_await std::move(claiming);
  if (!claim) co_return std::move(claim).error();
  // A target chosen by a rename decision never replaces anything.
  const TargetCommit commit =
      item.baseline.target == item.file->remote_path ? TargetCommit::Replace : TargetCommit::KeepOthers;
  auto uploading = upload_file(child, transfer_event_name(child->id), client, item.file->local_path,
                               item.baseline.target, item.baseline.offset, commit, SourceSave::ByCaller,
                               std::move(window));
  co_return co_await std::move(uploading);
}

// The file's outcome, as the parent counts and records it.
void take_outcome(FilePhase& ph, std::size_t at, const WorkItem& item, const std::shared_ptr<TransferEntry>& child,
                  const core::Result<void>& outcome) {
  const std::string& local = item.file->local_path;
  account(ph, *ph.running[at]);
  // What the file's own copy recorded (a step that failed once it was in place, a copy sent again) is the folder's.
  for (auto& d : child->details.copy()) ph.parent->add_detail(std::move(d));
  const std::string placed = child->spec.with(
      [&](const std::optional<TransferSpec>& s) { return s ? s->remote_path : item.baseline.target; });
  ph.parent->upload_baselines.with([&](UploadBaselines& b) {
    auto it = b.find(local);
    if (it == b.end()) return;
    it->second.offset = child->transferred.load();
    it->second.committed = outcome.ok();
    if (outcome) it->second.target = placed;
  });
  ph.running[at].reset();
  if (!is_large(item) && ph.small_left > 0 && --ph.small_left == 0) ph.window->lift();
  if (outcome) {
    ++ph.counts.completed;
    emit_transferring(ph, local);
    return;
  }
  const core::AppError& error = outcome.error();
  const bool paused = app_error_is(error, "paused");
  const bool cancelled = app_error_is(error, "cancelled");
  const std::string text = core::fmt_app_error(error);
  ph.parent->add_detail(PathResult{local, placed,
                                   paused      ? PathOutcome::Skipped
                                   : cancelled ? PathOutcome::Cancelled
                                               : PathOutcome::Failed,
                                   text});
  if (!paused && !cancelled) ph.messages.push_back(text);
}

// The parent folder of a remote path ("" for a bare name).
std::string_view parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

// The work list's groups: the files of one folder that follow each other in
// it, and each large file on its own. The server takes a folder's lock for
// every name it makes or changes there (a partial's create, its rename), so
// lanes busy in different folders do not wait for each other; a large
// file's time goes to its bytes, so it is a group of its own.
std::vector<WorkRange> group_by_folder(const std::vector<WorkItem>& work) {
  std::vector<WorkRange> groups;
  std::string_view folder;
  bool open = false;  // whether the last group takes more of its folder
  for (std::size_t i = 0; i < work.size(); ++i) {
    const std::string_view here = parent_of(work[i].baseline.target);
    const bool large = is_large(work[i]);
    if (!large && open && here == folder) {
      groups.back().end = i + 1;
      continue;
    }
    groups.push_back(WorkRange{i, i + 1, large});
    folder = here;
    open = !large;
  }
  // Large files first: each goes to a lane of its own from the start, and
  // their bytes stream while the small files' requests go back and forth.
  std::stable_partition(groups.begin(), groups.end(), [](const WorkRange& g) { return g.large; });
  return groups;
}

// Whether a group is left that no lane took yet.
bool groups_left(FilePhase& ph) {
  while (ph.next_group < ph.groups.size() && ph.groups[ph.next_group].left() == 0) ++ph.next_group;
  return ph.next_group < ph.groups.size();
}

// Gives the lane the first group left, but a lane that sends a large file
// already takes the first group of small files instead, while there is one:
// large files then go out on different sessions side by side.
void take_group(FilePhase& ph, std::size_t lane) {
  if (!groups_left(ph)) return;
  std::size_t pick = ph.next_group;
  if (ph.large_running[lane] > 0 && ph.groups[pick].large) {
    ph.next_small = std::max(ph.next_small, pick);
    while (ph.next_small < ph.groups.size() &&
           (ph.groups[ph.next_small].left() == 0 || ph.groups[ph.next_small].large))
      ++ph.next_small;
    if (ph.next_small < ph.groups.size()) pick = ph.next_small;
  }
  ph.lane_work[lane] = ph.groups[pick];
  ph.groups[pick].next = ph.groups[pick].end;  // taken
}

// The lane's next file: from its group, else the next group, else from the
// lane with the most left (so one large folder still fills every lane).
const WorkItem* take_work(FilePhase& ph, std::size_t lane) {
  WorkRange& own = ph.lane_work[lane];
  if (own.left() == 0) take_group(ph, lane);
  WorkRange* from = &own;
  if (own.left() == 0)
    for (auto& other : ph.lane_work)
      if (other.left() > from->left()) from = &other;
  if (from->left() == 0) return nullptr;
  return &ph.work[from->next++];
}

bool work_left(FilePhase& ph) {
  if (groups_left(ph)) return true;
  for (const auto& range : ph.lane_work)
    if (range.left() > 0) return true;
  return false;
}

// Whether a lane may start another file: some are left, the parent goes on
// and its SSH session is there (no new file starts without it: each would
// only fail, and the transfer waits for its connection to go on).
bool more_to_send(FilePhase& ph) {
  return work_left(ph) && check_stop_flags(*ph.parent) && has_ssh_session(ph.session_id);
}

core::Task<void> run_file(FilePhase& ph, std::size_t at, const WorkItem& item, SftpClient& client,
                          const TransferSlot& slot) {
  auto child = make_child(ph, item, core::new_uuid_v4(kInternalTransferPrefix));
  ph.running[at] = RunningFile{child, item.file->local_path, 0};
  // The file's steps run on the session's executor, where each reply reaches
  // the step waiting for it without a thread wake-up; only the file's start
  // and end pass between it and the job's strand. (Named executor and task:
  // GCC 12 may destroy a non-trivial temporary inside a co_await expression twice.)
  auto session = client.executor();
  auto sending = send_file(child, item, client, slot, ph.window);
  core::Result<void> outcome = co_await core::run_on(std::move(session), std::move(sending));
  take_outcome(ph, at, item, child, outcome);
}

// One of a lane's files in flight: takes files from the work list while the
// lane's session stays usable.
core::Task<void> run_files(FilePhase& ph, std::size_t lane, std::size_t at, SftpClient& client,
                           const TransferSlot& slot) {
  while (client.usable() && more_to_send(ph)) {
    const WorkItem* item = take_work(ph, lane);
    if (!item) break;
    const bool large = is_large(*item);
    ph.large_running[lane] += large;
    auto running = run_file(ph, at, *item, client, slot);
    co_await std::move(running);
    ph.large_running[lane] -= large;
  }
}

// A lane: one scheduler slot and one SFTP session, over which several files
// are in flight at once (while one waits on its answers, the others' requests
// travel). A session that broke is closed and the next one opened; one that
// cannot be opened fails the file it was opened for.
core::Task<void> run_lane(FilePhase& ph, std::size_t lane) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!more_to_send(ph)) co_return;
  auto admitting = admit_transfer(make_lane_entry(ph), "files:" + ph.transfer_id + "#" + std::to_string(lane), true);
  auto slot = co_await std::move(admitting);
  if (!slot) co_return;  // stopped while queued: the parent's flags say so
  std::optional<SftpSession> session;
  while (more_to_send(ph)) {
    if (!session) {
      auto opening = open_sftp_session(ph.session_id, transfer_sftp_timing());
      auto opened = co_await std::move(opening);
      if (!opened) {
        const WorkItem* item = take_work(ph, lane);
        if (!item) break;
        const std::size_t at = lane * kTreeUploadFilesPerLane;
        auto child = make_child(ph, *item, core::new_uuid_v4(kInternalTransferPrefix));
        ph.running[at] = RunningFile{child, item->file->local_path, 0};
        take_outcome(ph, at, *item, child, std::move(opened).error());
        continue;
      }
      session.emplace(std::move(*opened));
    }
    static_assert(kTreeUploadFilesPerLane == 4);
    SftpClient& client = session->client();
    const std::size_t at = lane * kTreeUploadFilesPerLane;
    co_await (run_files(ph, lane, at, client, *slot) && run_files(ph, lane, at + 1, client, *slot) &&
              run_files(ph, lane, at + 2, client, *slot) && run_files(ph, lane, at + 3, client, *slot));
    if (session->client().usable()) continue;
    auto closing = close_sftp_session(std::move(*session));
    (void)co_await std::move(closing);
    session.reset();
  }
  if (!session) co_return;
  auto closing = close_sftp_session(std::move(*session));
  if (auto closed = co_await std::move(closing); !closed) {
    // Its files are in place already: the close is recorded as a failed step.
    auto [local, remote] = ph.parent->spec.with([](const std::optional<TransferSpec>& s) {
      return s ? std::pair{s->local_path, s->remote_path} : std::pair<std::string, std::string>{};
    });
    record_failed_step(*ph.parent, std::move(local), std::move(remote), closed.error());
  }
}

core::Task<void> run_lanes(FilePhase& ph) {
  using namespace boost::asio::experimental::awaitable_operators;
  static_assert(kTreeUploadFilesAtOnce == 4);
  co_await (run_lane(ph, 0) && run_lane(ph, 1) && run_lane(ph, 2) && run_lane(ph, 3));
  ph.lanes_done = true;
}

// Beside the lanes: every refresh the running files' progress reaches the
// parent and their records, and while files move a "transferring" progress
// goes out when none did within the tick.
core::Task<void> refresh_while_running(FilePhase& ph) {
  while (!ph.lanes_done) {
    co_await core::async::sleep_for(kTreeUploadChildRefresh);
    bool moving = false;
    for (auto& r : ph.running)
      if (r) {
        account(ph, *r);
        moving = true;
      }
    if (moving) emit_transferring(ph, {});
  }
}

// Step 7e: the folders' times, the deepest first and the root last.
core::Task<core::Result<void>> apply_folder_metadata(const std::shared_ptr<TransferEntry>& entry,
                                                     const UploadScan& scan, const std::string& session_id,
                                                     const std::string& remote_root,
                                                     std::vector<std::string>& messages) {
  auto opening = admit_and_open(entry, std::string(kMetadataPrefix) + remote_root, true, session_id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  PhaseSession phase = std::move(*opened);
  core::Result<void> outcome;
  for (auto it = scan.folders.rbegin(); it != scan.folders.rend(); ++it) {
    if (auto stopped = check_stop_flags(*entry); !stopped) {
      outcome = std::move(stopped);
      break;
    }
    auto keeping = preserve_metadata(phase.session.client(), it->local_path, it->remote_path, *entry);
    if (auto kept = co_await std::move(keeping); !kept) {
      const std::string text = core::fmt_app_error(kept.error());
      entry->add_detail(PathResult{it->local_path, it->remote_path, PathOutcome::Failed, text});
      messages.push_back(text);
    }
  }
  auto closing = close_sftp_session(std::move(phase.session));
  auto closed = co_await std::move(closing);
  phase.slot.release();
  if (!outcome) co_return outcome;
  if (!closed) co_return std::move(closed).error();
  co_return outcome;
}

}  // namespace

void emit_upload_progress(const std::string& transfer_id, const TransferEntry& entry,
                          std::optional<UploadFileCounts> files, std::string stage,
                          std::optional<std::vector<ConflictCandidate>> candidates) {
  TransferProgress p;
  p.transferred = entry.transferred.load();
  p.total = entry.total.load();
  if (files) p.folder = FolderProgress{files->total, files->completed, std::move(files->current), 0, 0};
  p.stage = std::move(stage);
  p.needs_conflicts = std::move(candidates);
  emit_transfer_progress(transfer_event_name(transfer_id), p);
}

core::Task<core::Result<void>> upload_tree(std::shared_ptr<TransferEntry> entry, std::string transfer_id,
                                           std::string session_id, std::string local_root, std::string remote_root) {
  // 1. The local tree.
  auto scanning = core::join_blocking_result([&] { return scan_upload_tree(*entry, local_root, remote_root); });
  auto scanned = co_await std::move(scanning);
  if (!scanned) co_return std::move(scanned).error();
  const UploadScan scan = std::move(*scanned);
  std::uint64_t total = 0;
  for (const auto& f : scan.files) total += f.source.size;
  entry->total = total;
  entry->transferred = 0;
  UploadFileCounts counts{scan.files.size(), 0, {}};
  emit_upload_progress(transfer_id, *entry, counts, "preparing");

  // 2. The remote folders and the files that would replace something, on one session.
  std::vector<ConflictCandidate> candidates;
  {
    auto opening = admit_and_open(entry, std::string(kPreparePrefix) + remote_root, true, session_id);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::move(opened).error();
    PhaseSession phase = std::move(*opened);
    auto preparing = make_folders_and_find_conflicts(phase.session.client(), *entry, scan);
    auto prepared = co_await std::move(preparing);
    core::Result<void> outcome;
    if (prepared) candidates = std::move(*prepared);
    else outcome = std::move(prepared).error();
    auto closing = close_phase(std::move(phase), std::move(outcome), "sftp.close_subsystem_failed: ");
    if (auto closed = co_await std::move(closing); !closed) co_return closed;
  }

  // 3. One question about them all.
  ConflictDecisions decisions;
  if (!candidates.empty()) {
    clear_pending_decisions(*entry);
    emit_upload_progress(transfer_id, *entry, counts, "awaiting-conflicts", std::move(candidates));
    auto waiting = select_with_stop(entry);
    auto answered = co_await std::move(waiting);
    if (!answered) co_return std::move(answered).error();
    decisions = std::move(*answered);
  }

  // 4. One record per file, saved before any file moves (each records what its source looked like).
  auto settling = settle_baselines(entry, scan, decisions, session_id, remote_root);
  if (auto settled = co_await std::move(settling); !settled) co_return settled;
  if (auto saved = co_await save_transfer_journal_off_thread(); !saved) co_return saved;

  // 5. What is left to send.
  if (auto stopped = check_stop_flags(*entry); !stopped) co_return stopped;
  FilePhase ph;
  ph.parent = entry;
  ph.transfer_id = transfer_id;
  ph.session_id = session_id;
  const UploadBaselines baselines = entry->upload_baselines.copy();
  for (const auto& file : scan.files) {
    auto it = baselines.find(file.local_path);
    if (it == baselines.end()) co_return core::fail("missing upload baseline");
    const UploadBaseline& b = it->second;
    if (b.skipped) {
      entry->add_detail(PathResult{file.local_path, b.target, PathOutcome::Skipped, "conflict decision"});
      entry->transferred += file.source.size;
      ++counts.completed;
    } else if (b.committed) {
      entry->transferred += file.source.size;
      ++counts.completed;
    } else {
      ph.work.push_back(WorkItem{&file, b});
    }
  }

  // 6. Four lanes, each with a few files in flight. They share the SSH
  // connection, where each request waits behind the data in flight ahead of
  // it: while small files are left, a large file keeps little in flight.
  ph.groups = group_by_folder(ph.work);
  ph.small_left = std::size_t(std::count_if(ph.work.begin(), ph.work.end(), [](const WorkItem& w) { return !is_large(w); }));
  if (ph.small_left > 0) ph.window->bound(kTreeUploadLargeWindowBesideSmall);
  ph.counts = counts;
  {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (run_lanes(ph) && refresh_while_running(ph));
  }
  counts = ph.counts;

  // 7. The end.
  if (auto stopped = check_stop_flags(*entry); !stopped) co_return stopped;
  emit_upload_progress(transfer_id, *entry, counts, "finalizing");
  std::vector<std::string> messages = std::move(ph.messages);
  for (const auto& failure : scan.failures) {
    messages.push_back(failure.path + ": " + failure.message.value_or(""));
    entry->add_detail(failure);
  }
  if (!messages.empty()) co_return core::fail(join_messages(messages));
  const Options options = read_transfer_options(*entry);
  if (options.preserve_modified || options.preserve_permissions) {
    auto keeping = apply_folder_metadata(entry, scan, session_id, remote_root, messages);
    if (auto kept = co_await std::move(keeping); !kept) co_return kept;
    if (!messages.empty()) co_return core::fail(join_messages(messages));
  }
  co_return core::Result<void>{};
}

core::Task<core::Result<void>> run_upload_job(std::shared_ptr<TransferEntry> entry, std::string transfer_id,
                                              std::string session_id, std::string local_root, std::string remote_root) {
  entry->skipped_symlinks = 0;
  emit_upload_progress(transfer_id, *entry, std::nullopt, "scanning");
  auto running = upload_tree(entry, transfer_id, session_id, local_root, remote_root);
  core::Result<void> outcome = co_await std::move(running);
  if (!outcome && app_error_is(outcome.error(), "paused")) {
    TransferProgress p;
    p.transferred = entry->transferred.load();
    p.total = entry->total.load();
    p.paused = true;
    emit_transfer_progress(transfer_event_name(transfer_id), p);
  }
  co_return outcome;
}

}  // namespace pallex::sftp
