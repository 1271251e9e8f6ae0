#include "sync/apply/apply_plan.hpp"

#include "core/operations.hpp"
#include "platform/local_fs.hpp"
#include "sftp/session.hpp"
#include "sftp/transfers/engines/metadata.hpp"
#include "sftp/transfers/guard/sync_guard.hpp"
#include "sftp/transfers/journal/journal_save.hpp"
#include "sftp/transfers/records/presentation.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"
#include "sftp/transfers/registry/transfer_events.hpp"
#include "sftp/transfers/scope/scope_registry.hpp"
#include "sync/apply/apply_order.hpp"
#include "sync/apply/apply_progress.hpp"
#include "sync/apply/guard_paths.hpp"
#include "sync/apply/local_changes.hpp"
#include "sync/apply/sync_transfer.hpp"
#include "sync/compare/compare_folders.hpp"
#include "sync/compare/comparison_registry.hpp"
#include "sync/compare/identity_compare.hpp"
#include "sync/scan/scan_errors.hpp"
#include "sync/limits.hpp"
#include "sync/scan/sync_entry.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <utility>

namespace pallex::sync {
namespace {

using Results = std::vector<core::PathResult>;

std::string trimmed_remote_root(const std::string& root) {
  std::string out = root;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// The presentation the plan's transfers carry (the request's, as the page gave it).
sftp::Presentation presentation_of(const CompareRequest& request) {
  if (!request.presentation.is_object() && !request.presentation.is_array()) return {};
  try {
    return sftp::read_presentation(core::to_record_json(request.presentation));
  } catch (const std::exception&) {
    return {};
  }
}

struct CreatedDir {
  std::string path, local, remote;
};

bool is_file_change(const Change& change) {
  return change.action == ChangeAction::New || change.action == ChangeAction::Changed;
}

// Steps `next` up to `end`, taken in order by `lanes` tasks at once on the
// caller's strand (taking the next one needs no lock).
struct LaneRun {
  std::size_t next, end;
};
using LaneStep = std::function<core::Task<void>(std::size_t)>;

core::Task<void> run_lane(LaneRun& run, const LaneStep& step) {
  while (run.next < run.end) {
    auto stepping = step(run.next++);
    co_await std::move(stepping);
  }
}

core::Task<void> run_lanes(LaneRun& run, const LaneStep& step, std::size_t lanes) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (lanes <= 1) {
    co_await run_lane(run, step);
  } else {
    co_await (run_lane(run, step) && run_lanes(run, step, lanes - 1));
  }
}

// Where a run of changes that may be in flight together, starting at `i`,
// ends: a run of file changes, or of folder creations at one depth (none is
// above another); any other change runs alone.
std::size_t run_end(const std::vector<Change>& ordered, std::size_t i) {
  std::size_t end = i + 1;
  if (is_file_change(ordered[i])) {
    while (end < ordered.size() && is_file_change(ordered[end])) ++end;
  } else if (ordered[i].action == ChangeAction::Mkdir) {
    const std::size_t depth = count_path_depth(ordered[i].path);
    while (end < ordered.size() && ordered[end].action == ChangeAction::Mkdir &&
           count_path_depth(ordered[end].path) == depth)
      ++end;
  }
  return end;
}

// One apply after its admission steps 1 to 7.
class Apply {
 public:
  Apply(std::unique_ptr<core::OperationGuard> operation, std::unique_ptr<ComparisonEntry> plan,
        std::vector<Change> ordered)
      : operation_(std::move(operation)),
        plan_(std::move(plan)),
        ordered_(std::move(ordered)),
        upload_(plan_->request.direction == CompareDirection::Upload),
        local_root_(plan_->request.local_path),
        remote_root_(trimmed_remote_root(plan_->request.remote_path)),
        presentation_(presentation_of(plan_->request)),
        local_(std::move(plan_->local_inventory)),
        remote_(std::move(plan_->remote_inventory)) {}

  core::Task<core::Result<Results>> run();

 private:
  const core::CancelFlag& cancel() const { return operation_->flag(); }
  bool owner_active() const { return sftp::is_sync_owner_active(presentation_.task_id); }
  std::string local_target(const std::string& rel) const { return platform::join_path(local_root_, rel); }
  std::string remote_target(const std::string& rel) const { return remote_root_ + "/" + rel; }
  Inventory& target_inventory() { return upload_ ? remote_ : local_; }
  // Whether every folder above `rel` is a folder in both working inventories.
  bool folders_known(const std::string& rel) const;

  core::Task<core::Result<void>> rescan(sftp::SftpClient& client);
  // `registered` is the change's transfer when it was registered ahead; it is
  // taken when the transfer runs.
  core::Task<core::Result<void>> apply_change(sftp::SftpClient& client, const Change& change,
                                              std::shared_ptr<sftp::TransferEntry>& registered);
  core::Task<core::Result<void>> delete_target(sftp::SftpClient& client, const Change& change);
  core::Task<core::Result<void>> make_target_dir(sftp::SftpClient& client, const Change& change);
  core::Task<core::Result<void>> check_file_parent(sftp::SftpClient& client, const std::string& rel);
  core::Task<core::Result<void>> transfer_file(sftp::SftpClient& client, const Change& change,
                                               std::shared_ptr<sftp::TransferEntry>& registered);
  sftp::TransferSpec transfer_spec_of(const Change& change) const;
  // Registers the transfers of the next files of the current run of file
  // changes ahead of their turn, once change `i` comes within
  // the files in flight of the last one registered: one journal save carries a
  // batch of records. Only files that need no look of their own before their
  // transfer (every folder above them known on both sides) are registered so.
  core::Task<void> register_ahead(std::size_t i);
  core::Task<void> give_created_dirs_their_times(sftp::SftpClient& client);
  // Applies change `i` and records its result in `results`.
  core::Task<void> handle(sftp::SftpClient& client, ApplyProgress& progress, std::size_t i,
                          std::vector<std::optional<core::PathResult>>& results);
  std::unique_ptr<core::OperationGuard> operation_;
  std::unique_ptr<ComparisonEntry> plan_;
  std::vector<Change> ordered_;
  bool upload_;
  std::string local_root_, remote_root_;
  sftp::Presentation presentation_;
  // Working copies of the compare-time inventories (a rule plan's, or the
  // rescan's once it found the compare's own); created folders join the target's.
  Inventory local_, remote_;
  std::vector<CreatedDir> created_;
  // The transfers registered ahead, by change index, until they run (their
  // starts held by the queue, see hold_sync_transfer); the next index of the
  // current file run to register, and the run's end.
  std::vector<std::shared_ptr<sftp::TransferEntry>> registered_;
  std::size_t register_from_ = 0, run_end_ = 0;
  bool failure_seen_ = false;
  std::size_t handled_ = 0;  // changes that have ended, whatever their outcome
  Results results_;
};

core::Task<core::Result<void>> Apply::rescan(sftp::SftpClient& client) {
  // Scan progress goes out under the apply's opId; the sink outlives the scans, which borrow it.
  const std::optional<ProgressSink> progress = ProgressSink{operation_->op_id()};
  auto scanning = scan_sync_pair(plan_->request, cancel(), client, progress);
  auto scanned = co_await std::move(scanning);
  if (!scanned) co_return std::move(scanned).error();
  if (inventory_digest(scanned->local) != plan_->local_digest ||
      inventory_digest(scanned->remote) != plan_->remote_digest)
    co_return core::fail(std::string(kTreesChangedMessage));
  // The compare's own scans again: the apply works on these.
  local_ = std::move(scanned->local);
  remote_ = std::move(scanned->remote);
  co_return core::Result<void>{};
}

core::Task<core::Result<void>> Apply::delete_target(sftp::SftpClient& client, const Change& change) {
  if (failure_seen_) co_return core::fail(std::string(kDeleteAfterFailureMessage));
  if (!upload_) {
    co_return co_await core::join_blocking_result(
        [&] { return remove_local_sync_entry(local_root_, change.path, change.directory); });
  }
  const std::string path = remote_target(change.path);
  auto removing = change.directory ? client.rmdir(path) : client.remove(path);
  auto removed = co_await std::move(removing);
  if (!removed) co_return core::fail(path + ": " + removed.error().text());
  co_return core::Result<void>{};
}

core::Task<core::Result<void>> Apply::make_target_dir(sftp::SftpClient& client, const Change& change) {
  const std::string path = upload_ ? remote_target(change.path) : local_target(change.path);
  if (!upload_) {
    auto made = co_await core::join_blocking_result([&] { return make_local_sync_dir(local_root_, change.path); });
    if (!made) co_return made;
  } else {
    auto making = client.mkdir(path);
    auto made = co_await std::move(making);
    if (!made) co_return core::fail(path + ": " + made.error().text());
  }
  auto examining = stat_remote_sync_entry(path, upload_ ? &client : nullptr);
  auto found = co_await std::move(examining);
  if (!found) co_return std::move(found).error();
  if (!*found) co_return core::fail(std::string(kCreatedDirMissingMessage));
  target_inventory().insert_or_assign(change.path, **found);
  created_.push_back(CreatedDir{change.path, local_target(change.path), remote_target(change.path)});
  co_return core::Result<void>{};
}

core::Task<core::Result<void>> Apply::check_file_parent(sftp::SftpClient& client, const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string::npos) co_return core::Result<void>{};  // the root was checked by the guard
  const std::string parent = rel.substr(0, slash);
  // A folder of the target's working inventory is looked at by the change's
  // guard checks (a folder, not a link): it is not asked again here.
  if (const auto known = target_inventory().find(parent);
      known != target_inventory().end() && known->second.kind == "dir")
    co_return core::Result<void>{};
  if (!upload_) {
    const std::string path = local_target(parent);
    co_return co_await core::join_blocking_result([&]() -> core::Result<void> {
      auto info = platform::entry_info(path);
      if (!info) return core::fail(path + ": " + info.error().text());
      if (info->kind != platform::EntryKind::Dir) return core::fail(std::string(kUnrealParentMessage));
      return {};
    });
  }
  const std::string path = remote_target(parent);
  auto examining = client.lstat(path);
  auto attrs = co_await std::move(examining);
  if (!attrs) co_return core::fail(path + ": " + attrs.error().text());
  if (!attrs->permissions || !is_directory(*attrs)) co_return core::fail(std::string(kUnrealParentMessage));
  co_return core::Result<void>{};
}

std::optional<sftp::Identity> planned(const Inventory& inventory, const std::string& path) {
  auto it = inventory.find(path);
  if (it == inventory.end()) return std::nullopt;
  return it->second;
}

sftp::TransferSpec Apply::transfer_spec_of(const Change& change) const {
  sftp::TransferSpec spec;
  spec.direction = upload_ ? sftp::TransferDirection::Upload : sftp::TransferDirection::Download;
  spec.kind = sftp::TransferKind::File;
  spec.session_id = plan_->request.session_id;
  spec.local_path = local_target(change.path);
  spec.remote_path = remote_target(change.path);
  spec.sync_guard = sftp::Guard{local_root_, plan_->request.remote_path, change.path, planned(local_, change.path),
                                planned(remote_, change.path)};
  return spec;
}

core::Task<core::Result<void>> Apply::transfer_file(sftp::SftpClient& client, const Change& change,
                                                    std::shared_ptr<sftp::TransferEntry>& registered) {
  if (registered) {
    auto running = run_held_sync_transfer(std::exchange(registered, nullptr), cancel());
    co_return co_await std::move(running);
  }
  auto checking = check_file_parent(client, change.path);
  if (auto parent = co_await std::move(checking); !parent) co_return parent;
  auto transferring = run_sync_transfer(transfer_spec_of(change), presentation_, cancel());
  co_return co_await std::move(transferring);
}

core::Task<void> Apply::register_ahead(std::size_t i) {
  const ApplyWindow window = apply_window();
  if (register_from_ >= run_end_ || i + window.files_in_flight < register_from_) co_return;
  if (operation_->cancelled() || !owner_active()) co_return;
  const std::size_t from = register_from_;
  register_from_ = std::min(run_end_, from + window.registration_batch);
  std::vector<std::size_t> at;
  std::vector<sftp::TransferSpec> specs;
  for (std::size_t k = from; k < register_from_; ++k)
    if (folders_known(ordered_[k].path)) {
      at.push_back(k);
      specs.push_back(transfer_spec_of(ordered_[k]));
    }
  // The batch is in place before this lane waits again: the other lanes find their files registered.
  SyncRegistration registration = register_sync_transfers(std::move(specs), presentation_);
  for (std::size_t n = 0; n < at.size(); ++n)
    if (registration.starts[n]) registered_[at[n]] = hold_sync_transfer(std::move(*registration.starts[n]));
  auto removing = remove_replaced_partials(std::move(registration.replaced));
  co_await std::move(removing);
}

bool Apply::folders_known(const std::string& rel) const {
  for (auto slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    const std::string folder = rel.substr(0, slash);
    for (const Inventory* side : {&local_, &remote_}) {
      const auto it = side->find(folder);
      if (it == side->end() || it->second.kind != "dir") return false;
    }
  }
  return true;
}

core::Task<core::Result<void>> Apply::apply_change(sftp::SftpClient& client, const Change& change,
                                                   std::shared_ptr<sftp::TransferEntry>& registered) {
  if (operation_->cancelled()) co_return sync_cancelled_error();
  if (!owner_active()) co_return core::fail(std::string(kOwnerStoppedMessage));
  // A file below folders that both working inventories hold is looked at by
  // its transfer's guard check, against the same identities and before the
  // transfer touches either side: the same look here would only repeat it.
  if (!is_file_change(change) || !folders_known(change.path)) {
    {
      auto verifying = verify_guard_paths(local_root_, change.path, local_, nullptr);
      if (auto local = co_await std::move(verifying); !local) co_return local;
    }
    auto verifying = verify_guard_paths(plan_->request.remote_path, change.path, remote_, &client);
    if (auto remote = co_await std::move(verifying); !remote) co_return remote;
  }
  switch (change.action) {
    case ChangeAction::Delete: {
      auto deleting = delete_target(client, change);
      co_return co_await std::move(deleting);
    }
    case ChangeAction::Mkdir: {
      auto making = make_target_dir(client, change);
      co_return co_await std::move(making);
    }
    default: {
      auto transferring = transfer_file(client, change, registered);
      co_return co_await std::move(transferring);
    }
  }
}

core::Task<void> Apply::give_created_dirs_their_times(sftp::SftpClient& client) {
  sftp::TransferEntry scratch;
  scratch.presentation.set(presentation_);
  // From the last created to the first, several at once (none creates
  // anything any more); the failures keep that order.
  std::vector<std::optional<core::PathResult>> failures(created_.size());
  const LaneStep step = [&](std::size_t k) -> core::Task<void> {
    const CreatedDir& dir = created_[created_.size() - 1 - k];
    if (operation_->cancelled()) {
      failures[k] = core::PathResult{dir.path, std::nullopt, core::PathOutcome::Failed,
                                     core::failure_text(sync_cancelled_error())};
      co_return;
    }
    // The source is the other side's folder of the same path.
    auto keeping = upload_ ? sftp::preserve_metadata(client, dir.local, dir.remote, scratch)
                           : sftp::preserve_modification_time(client, dir.remote, dir.local, scratch);
    if (auto kept = co_await std::move(keeping); !kept)
      failures[k] = core::PathResult{dir.path, std::nullopt, core::PathOutcome::Failed, core::failure_text(kept.error())};
  };
  LaneRun run{0, created_.size()};
  auto lanes = run_lanes(run, step, std::min(apply_window().files_in_flight, created_.size()));
  co_await std::move(lanes);
  for (auto& failure : failures)
    if (failure) results_.push_back(std::move(*failure));
}

core::Task<void> Apply::handle(sftp::SftpClient& client, ApplyProgress& progress, std::size_t i,
                               std::vector<std::optional<core::PathResult>>& results) {
  const Change& change = ordered_[i];
  progress.starting(handled_, change.path, is_file_change(change));
  if (is_file_change(change)) {
    auto registering = register_ahead(i);
    co_await std::move(registering);
  }
  std::shared_ptr<sftp::TransferEntry> registered = std::exchange(registered_[i], nullptr);
  auto applying = apply_change(client, change, registered);
  core::Result<void> done = co_await std::move(applying);
  // Registered ahead, then stopped before its turn (a cancel, the owner's
  // stop): it leaves the queue, or, when a pause or cancel from the queue ran
  // it meanwhile, ends as it would have at its turn.
  if (registered) {
    auto dropping = drop_held_sync_transfer(std::move(registered), cancel());
    co_await std::move(dropping);
  }
  core::PathResult result{change.path, upload_ ? remote_target(change.path) : local_target(change.path),
                          core::PathOutcome::Completed, std::nullopt};
  if (!done) {
    failure_seen_ = true;
    result.outcome = operation_->cancelled() ? core::PathOutcome::Cancelled : core::PathOutcome::Failed;
    result.message = core::failure_text(done.error());
  }
  results[i] = std::move(result);
  ++handled_;
}

core::Task<core::Result<Results>> Apply::run() {
  std::optional<sftp::ScopeGuard> claim;
  if (plan_->recheck_on_apply) {
    auto claiming = sftp::acquire_exclusive_scope(build_compare_scope_claim(plan_->request), cancel());
    auto claimed = co_await std::move(claiming);
    if (!claimed) co_return std::move(claimed).error();
    claim.emplace(std::move(*claimed));
  }
  auto opening = sftp::open_sftp_session(plan_->request.session_id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  sftp::SftpSession session = std::move(*opened);
  sftp::SftpClient& client = session.client();

  core::Result<void> admitted;
  if (plan_->recheck_on_apply) {
    auto rescanning = rescan(client);
    admitted = co_await std::move(rescanning);
  }
  if (admitted) {
    // Changes run in plan order, but a run of file changes, or of folder
    // creations at one depth, has several in flight: any other change, and
    // the next run, starts only once every change before it has ended (its
    // folders exist, its failures are known), and the results keep the plan's order.
    ApplyProgress progress(operation_->op_id(), ordered_.size());
    registered_.resize(ordered_.size());
    std::vector<std::optional<core::PathResult>> results(ordered_.size());
    const LaneStep step = [&](std::size_t k) { return handle(client, progress, k, results); };
    for (std::size_t i = 0; i < ordered_.size();) {
      LaneRun run{i, run_end(ordered_, i)};
      i = run.end;
      register_from_ = run.next;
      run_end_ = is_file_change(ordered_[run.next]) ? run.end : run.next;
      auto lanes = run_lanes(run, step, std::min(apply_window().files_in_flight, run.end - run.next));
      co_await std::move(lanes);
    }
    for (auto& result : results) results_.push_back(std::move(*result));
    auto keeping = give_created_dirs_their_times(client);
    co_await std::move(keeping);
    // The finished transfers the results took leave the journal with one write.
    if (auto saved = co_await sftp::save_transfer_journal_off_thread(); !saved)
      sftp::emit_persistence_error(core::fmt_app_error(saved.error()));
  }
  core::Result<Results> outcome = admitted ? core::Result<Results>(std::move(results_))
                                           : core::Result<Results>(std::move(admitted).error());
  auto closing = sftp::close_sftp_session(std::move(session), std::move(outcome));
  co_return co_await std::move(closing);
}

}  // namespace

core::Task<core::Result<Results>> apply_sync_plan(ApplyRequest request) {
  auto registered = core::register_operation(request.op_id);
  if (!registered) co_return std::move(registered).error();
  std::unique_ptr<core::OperationGuard> operation = std::move(*registered);

  ComparisonRegistry& registry = comparison_registry();
  std::unique_ptr<ComparisonEntry> plan = registry.take_comparison(request.plan_id);
  if (!plan || registry.is_expired(*plan)) co_return core::fail(std::string(kPlanExpiredMessage));
  const std::vector<Change>& changes = *plan->changes;

  // A refused selection leaves the plan registered as it was, for the
  // selection the user mends.
  const auto refuse_selection = [&](std::string_view message) {
    (void)registry.register_comparison(request.plan_id, std::move(plan));
    return core::fail(std::string(message));
  };
  const std::set<std::string> selection(request.selected.begin(), request.selected.end());
  std::vector<Change> ordered;
  for (const Change& c : changes)
    if (selection.count(c.path) && is_actionable(c.action)) ordered.push_back(c);
  if (ordered.size() != selection.size()) co_return refuse_selection(kSelectionMismatchMessage);
  if (!request.allow_deletes)
    for (const Change& c : ordered)
      if (c.action == ChangeAction::Delete) co_return refuse_selection(kDeletesUnconfirmedMessage);
  if (!sftp::is_sync_owner_active(plan->request.presentation_task_id)) co_return sync_cancelled_error();
  if (plan->request.mirror && (trimmed_remote_root(plan->request.remote_path).empty() ||
                               platform::parent_path(plan->request.local_path).empty()))
    co_return core::fail(std::string(kMirrorRootMessage));
  sort_changes_for_apply(ordered);

  auto apply = std::make_unique<Apply>(std::move(operation), std::move(plan), std::move(ordered));
  auto running = apply->run();
  co_return co_await std::move(running);
}

}  // namespace pallex::sync
