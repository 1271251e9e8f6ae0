/*
 * Holds the sync rules' records, their snapshots and run state, and keeps the journal file in
 * step. Methods that write the journal take journal_mutex_, then mutex_ to check and copy state,
 * let go of mutex_ during the disk write, and take it again to note the outcome. A run goes from
 * take_due_rules, which marks rules as running, through begin_rule_run to end_rule_run or
 * end_idle_run, which settle when the rule is due next. Agents, watchers and records taken out of
 * the maps are mostly moved to locals that outlive the lock, so that freeing them does not hold up
 * other callers.
 */
#include "sync/rules/manager.hpp"

#include "core/operations.hpp"
#include "sync/limits.hpp"
#include "sync/rules/owner.hpp"
#include "sync/rules/rule_roots.hpp"
#include "sync/rules/rule_validation.hpp"

#include <algorithm>
#include <utility>

namespace pallex::sync {
namespace {

// A saved rule keeps its baseline only while it compares the same paths:
// the same host, the same roots once normalised and the same patterns in the
// same order.
bool keeps_baseline(const Rule& stored, const Rule& saved) {
  // The order of the patterns counts because the last matching line decides: "*.log" then "!a.log"
  // keeps a.log in the sync, the reverse order excludes it.
  return stored.host_id == saved.host_id &&
         normalize_rule_root(stored.local_path) == normalize_rule_root(saved.local_path) &&
         normalize_rule_root(stored.remote_path) == normalize_rule_root(saved.remote_path) &&
         stored.excludes == saved.excludes;
}

// Whether a saved rule changes what the rule's transfers were made for (its
// host, roots, patterns, direction or policies): only its name, its host's
// shown name, its interval and its switch leave them valid.
bool changes_transfer_grounds(const Rule& stored, const Rule& saved) {
  // The harmless fields are made equal first, so they drop out of the comparison. Any other field
  // that sync_rules_equal compares counts as a change of grounds unless it is copied here as well.
  Rule same = saved;
  same.name = stored.name;
  same.host_name = stored.host_name;
  same.interval_seconds = stored.interval_seconds;
  same.enabled = stored.enabled;
  return !sync_rules_equal(stored, same);
}

// The pointers reach into the stored records, so they may be used only while mutex_ is held and
// the map keeps those records.
std::vector<const Rule*> stored_rules(const std::map<std::string, std::shared_ptr<const Record>>& rules) {
  std::vector<const Rule*> out;
  out.reserve(rules.size());
  for (const auto& [id, record] : rules) out.push_back(&record->rule);
  return out;
}

}  // namespace

// now_ gives the time for everything in due_; last_run in a snapshot is wall-clock time and does
// not go through it.
SyncRuleManager::SyncRuleManager(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

// ---- start-up ----

core::Result<void> SyncRuleManager::load_journal(rules::Journal journal) {
  std::lock_guard lock(mutex_);
  remote_watch_disabled_ = journal.remote_watch_disabled;
  for (auto& record : journal.records) {
    // Copied out because the emplace below moves the record away while still needing its id as the
    // key. The snapshot is made before that move for the same reason.
    const std::string id = record.rule.id;
    // Without this test, emplace would quietly keep the first of two records with the same id.
    if (rules_.count(id)) return core::app_error_from_message(kDuplicateRuleIdsMessage);
    if (auto valid = validate_sync_rule(record.rule, stored_rules(rules_)); !valid) return valid;
    snapshots_.insert_or_assign(id, rules::new_rule_snapshot(record.rule));
    rules_.emplace(id, std::make_shared<const Record>(std::move(record)));
  }
  return {};
}

// Once set, this error is what writable_path_locked and list_snapshots answer with, and no rule is
// claimed for a run. A journal that could not be loaded is thus not overwritten by a partial set
// of rules.
void SyncRuleManager::set_load_error(std::string display_text) {
  std::lock_guard lock(mutex_);
  load_error_ = std::move(display_text);
}

// The path can be set once; a second call fails and leaves the first path in force.
core::Result<void> SyncRuleManager::set_journal_path(std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  if (journal_path_) return core::app_error_from_message(kAlreadyInitializedMessage);
  journal_path_ = std::move(path);
  return {};
}

// The reason shows only in the message writable_path_locked gives while no path is set.
void SyncRuleManager::set_journal_unavailable(std::string reason) {
  std::lock_guard lock(mutex_);
  journal_unavailable_ = std::move(reason);
}

// ---- the journal ----

core::Result<std::filesystem::path> SyncRuleManager::writable_path_locked() const {
  // Each journal write asks here first. The caller holds mutex_ and gets a copy of the path, so it
  // can go on to write after letting go of the lock.
  if (load_error_) return core::app_error_from_string(std::string(*load_error_));
  if (!journal_path_) return core::app_error_from_message(std::string(kJournalUnavailablePrefix) + journal_unavailable_);
  return *journal_path_;
}

// Builds the list of records as it will be after a change without touching rules_, so save_rule
// and delete_rule can write it before they alter anything. With a and c stored, saving b gives a,
// b, c; saving c replaces it in place; removing a gives c alone. The stored records are shared,
// not copied. `record` may be null when `remove` is set, as it is then not pushed.
std::vector<std::shared_ptr<const Record>> SyncRuleManager::records_with_locked(const std::string& id,
                                                                                std::shared_ptr<const Record> record,
                                                                                bool remove) const {
  std::vector<std::shared_ptr<const Record>> out;
  out.reserve(rules_.size() + 1);
  bool placed = remove;
  for (const auto& [key, stored] : rules_) {
    if (!placed && id < key) {
      out.push_back(record);
      placed = true;
    }
    if (key == id) {
      if (!remove) out.push_back(record);
      placed = true;
      continue;
    }
    out.push_back(stored);
  }
  if (!placed) out.push_back(std::move(record));
  return out;
}

// A successful write carries the whole rule set, so it also settles a baseline left unwritten
// earlier. A failure is kept for the snapshots only while journal_dirty_ is set, that is, while
// memory is ahead of the file; a failed save or delete with nothing pending has changed no rule,
// and its caller gets the error directly.
void SyncRuleManager::note_write_locked(const core::Result<void>& written) {
  if (written) {
    write_error_.reset();
    journal_dirty_ = false;
  } else if (journal_dirty_) {
    write_error_ = "sync journal: " + core::fmt_app_error(written.error());
  }
}

// ---- rule commands ----

core::Result<std::vector<rules::Snapshot>> SyncRuleManager::list_snapshots() const {
  std::lock_guard lock(mutex_);
  if (load_error_) return core::app_error_from_string(std::string(*load_error_));
  std::vector<rules::Snapshot> out;
  out.reserve(snapshots_.size());
  for (const auto& [id, snapshot] : snapshots_) {
    out.push_back(snapshot);
    // A journal failure concerns all rules, so it takes the place of each rule's own error, but
    // only in the returned copies.
    if (write_error_) out.back().error = write_error_;
  }
  return out;
}

// Prepares the new record under mutex_, writes the journal without that lock, and installs the
// record only when the write succeeded, so a failed save leaves the rule as it was. journal_mutex_
// is held until the record is installed; otherwise another writer could change rules_ after the
// image was taken, and one of the two changes would be missing from the file.
core::Result<void> SyncRuleManager::save_rule(const Rule& rule) {
  // Where an enabled rule's local root lies is looked at before any lock is
  // taken; pausing a rule is never refused for it.
  if (rule.enabled && first_failed_rule_check(rule) == 0)
    if (auto placed = check_local_rule_root(rule.local_path, program_folders()); !placed) return placed;
  // Taken before mutex_, as in every writer here. Waiting for it with mutex_ held could deadlock
  // with a writer that has it and wants mutex_.
  std::unique_lock journal(journal_mutex_);
  std::shared_ptr<const Record> record;
  std::vector<std::shared_ptr<const Record>> image;
  std::filesystem::path path;
  bool watch_disabled = false;
  bool keep_results = false;
  bool cancel_transfers = !rule.enabled;
  {
    std::lock_guard lock(mutex_);
    if (auto valid = validate_sync_rule(rule, stored_rules(rules_)); !valid) return valid;
    const auto found = rules_.find(rule.id);
    const Record* existing = found == rules_.end() ? nullptr : found->second.get();
    // Only a new rule counts against the limit; with the list full, existing rules can still be
    // edited.
    if (!existing && rules_.size() >= kMaxSyncRules) return core::app_error_from_message(kTooManyRulesMessage);
    keep_results = only_enabled_changed(existing ? &existing->rule : nullptr, rule);
    if (existing && changes_transfer_grounds(existing->rule, rule)) cancel_transfers = true;
    // A run works on the copy of the record it was given. Saving the same rule again is therefore
    // a no-op, a change accepted by only_enabled_changed goes through, and other edits are refused
    // until the run ends.
    if (running_.count(rule.id)) {
      if (existing && sync_rules_equal(existing->rule, rule)) return {};
      if (!keep_results) return core::app_error_from_message(kEditRunningRuleMessage);
    }
    auto writable = writable_path_locked();
    if (!writable) return std::move(writable).error();
    path = std::move(*writable);
    auto next = std::make_shared<Record>();
    next->rule = rule;
    // The baseline is shared by pointer, not copied. If the host, roots or patterns differ, it is
    // left behind, since it describes another set of paths.
    if (existing && keeps_baseline(existing->rule, rule)) next->baseline = existing->baseline;
    record = std::move(next);
    image = records_with_locked(rule.id, record, false);
    watch_disabled = remote_watch_disabled_;
    // Bars the rule from being claimed while mutex_ is free for the write; a run started then
    // would work from the record about to be replaced.
    saving_.insert(rule.id);
  }

  const auto written = rules::write_journal_file(path, rules::serialize_journal(image, watch_disabled));
  image.clear();

  const std::string owner = rule_owner_text(rule.id);
  std::shared_ptr<const Record> replaced;  // a dropped baseline is freed after the lock
  std::optional<RemoteWatchState> dropped;  // so is a paused rule's agent
  std::optional<LocalRuleState> dropped_local;  // and its watcher
  {
    std::lock_guard lock(mutex_);
    // Must come before the failure return, or a failed write would leave the rule barred from
    // running.
    saving_.erase(rule.id);
    note_write_locked(written);
    if (!written) return written;
    auto& slot = rules_[rule.id];
    // For a new rule the slot was just created empty, so `replaced` is null.
    replaced = std::exchange(slot, std::move(record));
    // A run in progress cannot end at once, so the rule stays in pausing_ until it does. Switching
    // the rule on again meanwhile does not remove the mark: the status becomes Resuming, and the
    // end of the run makes the rule due at once.
    if (running_.count(rule.id) && !rule.enabled) pausing_.insert(rule.id);
    const bool pausing = pausing_.count(rule.id) != 0;
    auto& snapshot = snapshots_.try_emplace(rule.id, rules::new_rule_snapshot(rule)).first->second;
    snapshot.rule = rule;
    using S = rules::RuleStatus;
    snapshot.status = pausing ? (rule.enabled ? S::Resuming : S::Pausing) : (rule.enabled ? S::Waiting : S::Paused);
    snapshot.error.reset();
    if (!rule.enabled) snapshot.remote_watch.reset();
    std::erase_if(snapshot.results,
                  [&](const core::PathResult& r) { return !rules::is_completed_result(keep_results, r); });
    // A rule without a due time can be claimed at the next pass, so an edit need not wait out the
    // old interval.
    due_.erase(rule.id);
    if (!rule.enabled) {
      dropped = take_remote_watch_locked(rule.id);
      dropped_local = take_local_state_locked(rule.id);
      core::cancel_operation(owner);
    }
  }
  // From here on the rule is saved: an error from the canceller reaches the caller but undoes
  // nothing.
  journal.unlock();

  // The rule's unfinished transfers are cancelled with no lock of ours held:
  // after a pause (one that registers later sees the rule inactive at its own
  // check), and after an edit that leaves them planned for other roots or
  // patterns than the rule now has.
  if (cancel_transfers)
    if (auto cancel = rule_transfer_canceller()) return cancel(owner);
  return {};
}

// Works like save_rule: write the journal without the rule first, then erase it from the maps. An
// unknown id is no error; the journal is written with the same records and the erasures find
// nothing.
core::Result<void> SyncRuleManager::delete_rule(const std::string& rule_id) {
  std::unique_lock journal(journal_mutex_);
  std::vector<std::shared_ptr<const Record>> image;
  std::filesystem::path path;
  bool watch_disabled = false;
  {
    std::lock_guard lock(mutex_);
    if (running_.count(rule_id)) return core::app_error_from_message(kDeleteRunningRuleMessage);
    auto writable = writable_path_locked();
    if (!writable) return std::move(writable).error();
    path = std::move(*writable);
    image = records_with_locked(rule_id, nullptr, true);
    watch_disabled = remote_watch_disabled_;
    // No run can claim the rule during the write, so it is still idle when it is erased below.
    saving_.insert(rule_id);
  }

  const auto written = rules::write_journal_file(path, rules::serialize_journal(image, watch_disabled));
  image.clear();

  std::shared_ptr<const Record> removed;  // released after the lock
  std::optional<RemoteWatchState> dropped;
  std::optional<LocalRuleState> dropped_local;
  // Declared after the three locals above and therefore destroyed before them: mutex_ is free by
  // the time the record, agent and watcher are released.
  std::lock_guard lock(mutex_);
  saving_.erase(rule_id);
  note_write_locked(written);
  if (!written) return written;
  if (auto found = rules_.find(rule_id); found != rules_.end()) {
    removed = std::move(found->second);
    rules_.erase(found);
  }
  snapshots_.erase(rule_id);
  due_.erase(rule_id);
  dropped = take_remote_watch_locked(rule_id);
  dropped_local = take_local_state_locked(rule_id);
  scan_requests_.erase(rule_id);
  return {};
}

// Returns the setting now in force. Asking for the current setting writes nothing. Otherwise the
// journal is written first, and only then does each rule lose its remote watch state and get a
// scan queued, whichever way the setting was switched.
core::Result<bool> SyncRuleManager::set_remote_watch_enabled(bool enabled) {
  std::unique_lock journal(journal_mutex_);
  std::vector<std::shared_ptr<const Record>> image;
  std::filesystem::path path;
  {
    std::lock_guard lock(mutex_);
    if (enabled == !remote_watch_disabled_) return enabled;
    auto writable = writable_path_locked();
    if (!writable) return std::move(writable).error();
    path = std::move(*writable);
    for (const auto& [id, record] : rules_) image.push_back(record);
  }
  const auto written = rules::write_journal_file(path, rules::serialize_journal(image, !enabled));
  image.clear();

  std::vector<RemoteWatchState> dropped;  // agents end after the lock
  std::lock_guard lock(mutex_);
  note_write_locked(written);
  if (!written) return written.error();
  remote_watch_disabled_ = !enabled;
  for (const auto& [id, record] : rules_) {
    if (auto state = take_remote_watch_locked(id)) dropped.push_back(std::move(*state));
    due_.erase(id);
    if (auto snapshot = snapshots_.find(id); snapshot != snapshots_.end()) snapshot->second.remote_watch.reset();
    // Keeps a reason that is already waiting, unlike request_rule_scan, which replaces it. A
    // paused rule gets a request too, which waits for its next run.
    scan_requests_.try_emplace(id, std::string(kWatchSettingChangedReason));
  }
  return enabled;
}

// Only queues the scan: the rule becomes claimable at once and begin_rule_run hands the reason to
// the run. A request still queued when a run ends makes the rule due again immediately. An unknown
// rule gets the same error as a disabled one.
core::Result<void> SyncRuleManager::request_rule_scan(const std::string& rule_id) {
  std::lock_guard lock(mutex_);
  const auto found = rules_.find(rule_id);
  if (found == rules_.end() || !found->second->rule.enabled) return core::app_error_from_message(kScanDisabledRuleMessage);
  due_.erase(rule_id);
  scan_requests_.insert_or_assign(rule_id, std::string(kRequestedScanReason));
  return {};
}

// ---- questions ----

bool SyncRuleManager::is_owner_active(const std::optional<std::string>& owner) const {
  // Work without an owner, or with an owner that is not a rule, counts as active. A rule being
  // paused is inactive until its run ends, even if it was switched on again meanwhile, and so is a
  // deleted rule.
  if (!owner) return true;
  const auto id = owner_rule_id(*owner);
  if (!id) return true;
  const std::string key(*id);
  std::lock_guard lock(mutex_);
  if (pausing_.count(key)) return false;
  const auto found = rules_.find(key);
  return found != rules_.end() && found->second->rule.enabled;
}

// Advances `at` to the next rule that may start and leaves it one past that rule, so repeated
// calls walk rules_ once, in id order. mutex_ must stay held for the whole walk, since a delete
// could remove the entry the cursor stands on.
std::optional<ClaimableRule> SyncRuleManager::next_claimable_due_rule_locked(Records::const_iterator& at,
                                                                             const RuleSessionFinder& find_session,
                                                                             const RuleScopeClaimer& claim_scope) {
  for (; at != rules_.end(); ++at) {
    const auto& [id, record] = *at;
    const Rule& rule = record->rule;
    if (!rule.enabled || load_error_ || running_.count(id) || saving_.count(id)) continue;
    // No entry in due_ means due now, as after loading or an edit; a due time equal to the present
    // also counts as reached.
    if (const auto due = due_.find(id); due != due_.end() && now_() < due->second) continue;
    std::optional<std::string> session = find_session ? find_session(rule.host_id) : std::nullopt;
    ScopeClaimHold guard;
    // Roots are claimed only when the host has a session. Without one the rule is still handed
    // out, with an empty guard.
    if (session) {
      if (claim_scope) guard = claim_scope(rule.host_id, *session, rule.local_path, rule.remote_path);
      if (!guard) continue;  // busy roots: due again at a later pass
    }
    ClaimableRule item{*record, std::move(session), std::move(guard)};
    // The return skips the loop's own step; without this one the next call would look at the same
    // rule again, which is not yet marked as running.
    ++at;
    return item;
  }
  return std::nullopt;
}

std::vector<ClaimableRule> SyncRuleManager::take_due_rules() {
  // Both are fetched before the lock but called with mutex_ held, so they must not wait for
  // anything that needs this manager.
  const auto find_session = rule_session_finder();
  const auto claim_scope = rule_scope_claimer();
  std::lock_guard lock(mutex_);
  std::vector<ClaimableRule> out;
  auto cursor = std::as_const(rules_).begin();
  while (auto item = next_claimable_due_rule_locked(cursor, find_session, claim_scope)) out.push_back(std::move(*item));
  // Until its run is ended, a rule marked here cannot be claimed again, deleted, or edited beyond
  // its switch. Every item returned must therefore reach end_rule_run or end_idle_run.
  for (const auto& item : out) running_.insert(item.record.rule.id);
  return out;
}

// ---- a run's bookkeeping ----

void SyncRuleManager::set_next_due(const std::string& rule_id, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  due_.insert_or_assign(rule_id, at);
}

// Clears the run's marks and settles the next due time, nothing more. With an interval of 300 the
// rule is due 300 seconds from now, but at once if a scan is queued or it was paused and switched
// on again during the run.
void SyncRuleManager::end_idle_run(const std::string& rule_id) {
  std::lock_guard lock(mutex_);
  running_.erase(rule_id);
  const bool was_pausing = pausing_.erase(rule_id) != 0;
  const auto found = rules_.find(rule_id);
  if (found == rules_.end()) return;
  const Rule& rule = found->second->rule;
  if (scan_requests_.count(rule_id) || (was_pausing && rule.enabled)) {
    due_.erase(rule_id);
    return;
  }
  due_.insert_or_assign(rule_id, now_() + std::chrono::seconds(rule.interval_seconds));
}

// Unlike save_rule, this installs the new record before writing. If the write fails, the baseline
// stays in memory, marked as unwritten, and flush_pending_journal can try again. A deleted rule or
// an equal baseline ends in success without a write.
core::Result<void> SyncRuleManager::commit_run_baseline(const std::string& rule_id, BaselineMap baseline) {
  std::unique_lock journal(journal_mutex_);
  std::shared_ptr<const Record> stored;
  {
    std::lock_guard lock(mutex_);
    const auto found = rules_.find(rule_id);
    if (found == rules_.end()) return {};
    stored = found->second;
  }
  // Records never change once made, and only holders of journal_mutex_ replace
  // them: the comparison needs no lock.
  if (baselines_equal(*stored->baseline, baseline)) return {};
  auto next = std::make_shared<Record>();
  next->rule = stored->rule;
  next->baseline = std::make_shared<const BaselineMap>(std::move(baseline));
  std::vector<std::shared_ptr<const Record>> image;
  std::filesystem::path path;
  bool watch_disabled = false;
  {
    std::lock_guard lock(mutex_);
    rules_.insert_or_assign(rule_id, next);
    // Set before the path is asked for, because note_write_locked remembers a failure only while
    // this is set.
    journal_dirty_ = true;
    auto writable = writable_path_locked();
    if (!writable) {
      note_write_locked(writable.error());
      return std::move(writable).error();
    }
    path = std::move(*writable);
    image = records_with_locked(rule_id, next, false);
    watch_disabled = remote_watch_disabled_;
  }
  // insert_or_assign dropped the map's hold on the old record; this reference kept it from being
  // freed under mutex_ and is let go here.
  stored.reset();
  const auto written = rules::write_journal_file(path, rules::serialize_journal(image, watch_disabled));
  image.clear();
  std::lock_guard lock(mutex_);
  note_write_locked(written);
  return written;
}

// Retries a write that failed after a baseline was installed. Another failure leaves
// journal_dirty_ set, so a later call tries again.
void SyncRuleManager::flush_pending_journal() {
  std::unique_lock journal(journal_mutex_, std::try_to_lock);
  // A write under way writes the pending state too.
  if (!journal) return;
  std::vector<std::shared_ptr<const Record>> image;
  std::filesystem::path path;
  bool watch_disabled = false;
  {
    std::lock_guard lock(mutex_);
    if (!journal_dirty_) return;
    auto writable = writable_path_locked();
    if (!writable) return note_write_locked(writable.error());
    path = std::move(*writable);
    for (const auto& [id, record] : rules_) image.push_back(record);
    watch_disabled = remote_watch_disabled_;
  }
  const auto written = rules::write_journal_file(path, rules::serialize_journal(image, watch_disabled));
  image.clear();
  std::lock_guard lock(mutex_);
  note_write_locked(written);
}

// Progress of a run must not overwrite Pausing or Resuming, so a rule in pausing_ keeps its status
// here and in mark_syncing.
void SyncRuleManager::mark_scanning(const std::string& rule_id) {
  std::lock_guard lock(mutex_);
  if (pausing_.count(rule_id)) return;
  const auto found = snapshots_.find(rule_id);
  if (found == snapshots_.end()) return;
  found->second.status = rules::RuleStatus::Scanning;
  found->second.error.reset();
}

// Moves the state out rather than just erasing it, so the caller can let it end after mutex_ is
// released.
std::optional<RemoteWatchState> SyncRuleManager::take_remote_watch_locked(const std::string& rule_id) {
  const auto found = remote_watch_.find(rule_id);
  if (found == remote_watch_.end()) return std::nullopt;
  std::optional<RemoteWatchState> out(std::move(found->second));
  remote_watch_.erase(found);
  return out;
}

std::optional<LocalRuleState> SyncRuleManager::take_local_state_locked(const std::string& rule_id) {
  const auto found = local_states_.find(rule_id);
  if (found == local_states_.end()) return std::nullopt;
  std::optional<LocalRuleState> out(std::move(found->second));
  local_states_.erase(found);
  return out;
}

// Gives the run the kept watch states and any queued scan reason; end_rule_run decides whether the
// states go back. Call it before mark_scanning, which overwrites the status that was_watching is
// read from. A queued scan request forces was_watching to false.
RuleRunStart SyncRuleManager::begin_rule_run(const std::string& rule_id) {
  RuleRunStart out;
  std::lock_guard lock(mutex_);
  if (const auto snapshot = snapshots_.find(rule_id); snapshot != snapshots_.end())
    out.was_watching = snapshot->second.status == rules::RuleStatus::Watching;
  out.local = take_local_state_locked(rule_id);
  out.remote = take_remote_watch_locked(rule_id);
  if (const auto request = scan_requests_.find(rule_id); request != scan_requests_.end()) {
    out.scan_request = std::move(request->second);
    scan_requests_.erase(request);
    out.was_watching = false;
  }
  return out;
}

void SyncRuleManager::mark_syncing(const std::string& rule_id) {
  std::lock_guard lock(mutex_);
  if (pausing_.count(rule_id)) return;
  const auto found = snapshots_.find(rule_id);
  if (found != snapshots_.end()) found->second.status = rules::RuleStatus::Syncing;
}

// Closes a run: keeps or drops its watch states, updates the snapshot, sets the next due time and
// returns a copy of the snapshot. If the rule is gone, the states are dropped and nothing is
// returned.
std::optional<rules::Snapshot> SyncRuleManager::end_rule_run(const std::string& rule_id, RuleRunEnd end) {
  const auto find_session = rule_session_finder();
  // What does not survive is freed after the lock (an agent's channel, a watcher's thread).
  std::optional<LocalRuleState> dropped_local;
  std::optional<RemoteWatchState> dropped_remote;
  std::lock_guard lock(mutex_);
  running_.erase(rule_id);
  const bool pausing = pausing_.erase(rule_id) != 0;
  const auto found = rules_.find(rule_id);
  if (found == rules_.end()) {
    dropped_local.emplace(std::move(end.local));
    dropped_remote.emplace(std::move(end.remote));
    return std::nullopt;
  }
  const Rule& rule = found->second->rule;
  // Either error turns an enabled rule's status to Error, whatever the run itself achieved.
  std::optional<std::string> failure = load_error_ ? load_error_ : write_error_;
  const auto current_session = find_session ? find_session(rule.host_id) : std::nullopt;
  // Covers a session gained, lost or replaced during the run. If it began on A and the host now
  // has B, the remote state belongs to A: it is dropped and the rule is due at once.
  const bool session_changed = current_session != end.session_id;
  const bool scan_queued = scan_requests_.count(rule_id) != 0;

  std::optional<rules::RemoteWatchMode> remote_watch;
  // The remote state is kept only if the next run can go on from it. Without an agent it is still
  // kept, as Polling. The local state below is dropped only for a pause.
  if (!pausing && !remote_watch_disabled_ && !session_changed && !scan_queued && end.session_id) {
    remote_watch = end.remote.agent ? rules::RemoteWatchMode::Active : rules::RemoteWatchMode::Polling;
    remote_watch_.insert_or_assign(rule_id, std::move(end.remote));
  } else {
    dropped_remote.emplace(std::move(end.remote));
  }
  if (!pausing) local_states_.insert_or_assign(rule_id, std::move(end.local));
  else dropped_local.emplace(std::move(end.local));

  std::optional<rules::Snapshot> out;
  if (auto snapshot = snapshots_.find(rule_id); snapshot != snapshots_.end()) {
    auto& s = snapshot->second;
    s.remote_watch = remote_watch;
    if (end.session_id && end.outcome != RuleRunOutcome::Idle) {
      const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
      // A system clock set before 1970 gives 0; cast to unsigned, -1 would become a huge time.
      s.last_run = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
    }
    using S = rules::RuleStatus;
    // Worked out before the results are moved into the snapshot below.
    const bool any_failed = std::any_of(end.results.begin(), end.results.end(),
                                        [](const core::PathResult& r) { return r.outcome == core::PathOutcome::Failed; });
    // The first test that holds wins. A rule switched off during its run ends as Paused even with
    // a journal error; one switched off and on again ends as Waiting unless there is such an
    // error. Only after these does the run's own outcome count, and an Idle run ends as Watching.
    if (!rule.enabled) s.status = S::Paused;
    else if (failure) s.status = S::Error;
    else if (pausing) s.status = S::Waiting;
    else if (!end.session_id) s.status = S::Waiting;
    else if (end.outcome == RuleRunOutcome::Failed) s.status = S::Error;
    else if (end.outcome == RuleRunOutcome::Results && any_failed) s.status = S::Conflict;
    else s.status = S::Watching;
    // A pausing run's results are not taken over. An Idle run that was not paused matches no
    // branch, so the earlier results and error stay.
    if (pausing) {
      s.error = failure;
    } else if (end.outcome == RuleRunOutcome::Failed) {
      s.error = failure ? failure : std::optional<std::string>(std::move(end.error));
    } else if (end.outcome == RuleRunOutcome::Results) {
      // An empty list clears what was not completed earlier but keeps the completed results on
      // show.
      if (!end.results.empty()) s.results = std::move(end.results);
      else std::erase_if(s.results, [](const core::PathResult& r) { return r.outcome != core::PathOutcome::Completed; });
      s.error = failure;
    }
    out = s;
  }
  // Without a due time the rule can be claimed at the next pass. Otherwise the interval counts
  // from the end of this run, not from its start.
  if (session_changed || scan_queued || (pausing && rule.enabled)) due_.erase(rule_id);
  else due_.insert_or_assign(rule_id, now_() + std::chrono::seconds(rule.interval_seconds));
  return out;
}

// Pairs with put_remote_watch_state. While a caller holds the state, follow_remote_watch_sessions
// does not see it, so that method can notice a session change only after it is put back.
std::optional<RemoteWatchState> SyncRuleManager::take_remote_watch_state(const std::string& rule_id) {
  std::lock_guard lock(mutex_);
  return take_remote_watch_locked(rule_id);
}

void SyncRuleManager::put_remote_watch_state(const std::string& rule_id, RemoteWatchState state) {
  std::unique_lock lock(mutex_);
  // The rule may have been deleted while the state was out; storing it would leave an entry
  // without a rule.
  if (!rules_.count(rule_id)) {
    lock.unlock();
    return;  // `state` ends here, without the lock
  }
  remote_watch_.insert_or_assign(rule_id, std::move(state));
}

// Uses the request up: a second call finds nothing. has_scan_request only looks.
std::optional<std::string> SyncRuleManager::take_scan_request(const std::string& rule_id) {
  std::lock_guard lock(mutex_);
  const auto found = scan_requests_.find(rule_id);
  if (found == scan_requests_.end()) return std::nullopt;
  std::optional<std::string> reason(std::move(found->second));
  scan_requests_.erase(found);
  return reason;
}

bool SyncRuleManager::has_scan_request(const std::string& rule_id) const {
  std::lock_guard lock(mutex_);
  return scan_requests_.count(rule_id) != 0;
}

// Compares the session each kept state belongs to with the one its host has now; losing the
// session counts as a change too. A changed state is reset for the new session in place, its watch
// mode is cleared from the snapshot and the rule becomes due at once.
void SyncRuleManager::follow_remote_watch_sessions() {
  const auto find_session = rule_session_finder();
  // What a changed state let go of (agents, cached trees) is freed after the lock.
  std::vector<RemoteWatchState> released;
  std::lock_guard lock(mutex_);
  for (auto& [id, state] : remote_watch_) {
    const auto rule = rules_.find(id);
    if (rule == rules_.end()) continue;
    const auto session = find_session ? find_session(rule->second->rule.host_id) : std::nullopt;
    if (state.session_id == session) continue;
    RemoteWatchState old;
    // The agent and cache are moved aside before the reset, so that they are not freed while
    // mutex_ is held.
    old.agent = std::move(state.agent);
    old.cache = std::move(state.cache);
    state.agent.reset();
    released.push_back(std::move(old));
    reset_remote_watch(state, session);
    due_.erase(id);
    if (auto snapshot = snapshots_.find(id); snapshot != snapshots_.end()) snapshot->second.remote_watch.reset();
  }
}

// ---- state ----

bool SyncRuleManager::remote_watch_disabled() const {
  std::lock_guard lock(mutex_);
  return remote_watch_disabled_;
}

std::optional<std::string> SyncRuleManager::load_error() const {
  std::lock_guard lock(mutex_);
  return load_error_;
}

// Returns a copy, which stays usable after the rule is replaced or deleted; its baseline is shared
// with the stored record.
std::optional<Record> SyncRuleManager::find_record(const std::string& rule_id) const {
  std::lock_guard lock(mutex_);
  const auto found = rules_.find(rule_id);
  if (found == rules_.end()) return std::nullopt;
  return *found->second;
}

// Created on first use and never destroyed, so code that still runs during program exit can call
// it.
SyncRuleManager& sync_rule_manager() {
  static auto* manager = new SyncRuleManager();
  return *manager;
}

}  // namespace pallex::sync
