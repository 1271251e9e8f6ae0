#pragma once
// The rule manager: every sync rule with its baseline and its published
// status, and the bookkeeping of runs, behind one plain mutex held only for
// short steps (never across I/O or an event).
//
// Changes to what the journal holds (saving or deleting a rule, a run's new
// baseline) are made one at a time under a second lock, taken first, which is
// held across the journal write: the change is decided under the state lock,
// the journal is serialised from a snapshot of the records outside it, and the
// change is committed only once the file is written. So a save never half
// happens, and listing the rules or asking whether an owner is active never
// waits for a write, however large the baselines. While a rule's change is
// being written the scheduler passes the rule over, as it does a running one.
//
// A journal that failed to load leaves its error here for good: the rules are
// then not listed, not scheduled, and the file is never written. A failed
// write of a run's baseline (which keeps the new baseline in memory) is shown
// as the error of every rule's status and written again by the next save or
// scheduler pass; a successful write clears it.

#include "core/result.hpp"
#include "sync/rules/journal.hpp"
#include "sync/rules/record.hpp"
#include "sync/rules/rule_hooks.hpp"
#include "sync/rules/snapshot.hpp"
#include "sync/run/local_rule_state.hpp"
#include "sync/watch/remote_watch_state.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pallex::sync {

inline constexpr std::string_view kTooManyRulesMessage = "at most 100 sync rules are supported";
inline constexpr std::string_view kEditRunningRuleMessage =
    "pause the rule and wait for the current operation before editing";
inline constexpr std::string_view kDeleteRunningRuleMessage = "pause the rule and wait before deleting";
inline constexpr std::string_view kDuplicateRuleIdsMessage = "duplicate sync rule IDs in journal";
inline constexpr std::string_view kAlreadyInitializedMessage = "sync rule manager already initialized";
inline constexpr std::string_view kJournalUnavailablePrefix = "sync rule journal unavailable: ";
// Why a rule's next run starts from scratch (both watch states dropped, both trees scanned).
inline constexpr std::string_view kRequestedScanReason = "requested_scan";
inline constexpr std::string_view kWatchSettingChangedReason = "watch_setting_changed";
inline constexpr std::string_view kScanDisabledRuleMessage = "enable the rule before scanning";

// A rule handed to a run: a copy of its record, its host's file session when
// it has one, and then the claim on its roots (held until the run drops it).
struct ClaimableRule {
  Record record;
  std::optional<std::string> session_id;
  ScopeClaimHold scope_guard;
};

// What a run takes out of the manager as it starts.
struct RuleRunStart {
  // The rule's status was "watching" (and no scan request was queued).
  bool was_watching = false;
  // The states kept since the last run; none after a scan request (the
  // caller drops what it was given then, outside the lock).
  std::optional<LocalRuleState> local;
  std::optional<RemoteWatchState> remote;
  std::optional<std::string> scan_request;
};

enum class RuleRunOutcome { Idle, Results, Failed };

// What a run hands back as it ends.
struct RuleRunEnd {
  std::optional<std::string> session_id;
  RuleRunOutcome outcome = RuleRunOutcome::Idle;
  // Results: decisions, then the upload plan's, then the download plan's.
  std::vector<core::PathResult> results;
  // Failed: the error's display text.
  std::string error;
  LocalRuleState local;
  RemoteWatchState remote;
};

class SyncRuleManager {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SyncRuleManager(std::function<Clock::time_point()> now = Clock::now);
  SyncRuleManager(const SyncRuleManager&) = delete;

  // ---- start-up ----
  // Takes the journal's records in file order, each validated against those
  // taken before it. The first duplicate id or invalid rule stops the load
  // with its failure; the records before it stay (unlisted once the load
  // error is set).
  core::Result<void> load_journal(rules::Journal journal);
  // Keeps a load failure (its display text) for good.
  void set_load_error(std::string display_text);
  // Where the journal is written; once only ("sync rule manager already initialized").
  core::Result<void> set_journal_path(std::filesystem::path path);
  // Why no journal path will be recorded, for the error of every write.
  void set_journal_unavailable(std::string reason);

  // ---- rule commands ----
  // Every rule's status in rule-id order; the load error when there is one.
  core::Result<std::vector<rules::Snapshot>> list_snapshots() const;
  // Creates or replaces a rule (sync_rule_save); nothing changes unless the
  // journal was written. Pausing a rule cancels its run and its unfinished
  // transfers; so does, for the transfers, any edit beyond its name, host
  // name and interval. An enabled rule's local root must be a real folder
  // apart from the program's own folders (check_local_rule_root).
  core::Result<void> save_rule(const Rule& rule);
  // Removes a rule with its baseline (sync_rule_delete); an unknown id
  // removes nothing and still rewrites the journal.
  core::Result<void> delete_rule(const std::string& rule_id);
  // Switches remote watching (sync_remote_watch); answers whether it is now
  // on. A change is written to the journal first; then every rule's remote
  // watch state goes, every rule is due at once and its next run starts from
  // scratch. The current value changes nothing and writes nothing.
  core::Result<bool> set_remote_watch_enabled(bool enabled);
  // Makes an enabled rule due at once with a fresh start: its next run drops
  // both watch states and scans both trees (sync_rule_scan).
  core::Result<void> request_rule_scan(const std::string& rule_id);

  // ---- questions ----
  // is_sync_owner_active against this manager.
  bool is_owner_active(const std::optional<std::string>& owner) const;
  // One scheduler pass: every rule that may start a run now, in id order,
  // each entered in the running set (next_claimable_due_rule until none).
  std::vector<ClaimableRule> take_due_rules();

  // ---- a run's bookkeeping ----
  // When the rule is next due (no entry: due at once).
  void set_next_due(const std::string& rule_id, Clock::time_point at);
  // Ends a run that did nothing: the rule leaves the running and pausing
  // sets and is due again after its interval (at once when a scan request is
  // queued or it was paused and resumed meanwhile).
  void end_idle_run(const std::string& rule_id);
  // A run's new baseline: stored and written when it differs from the stored
  // one. A failed write keeps it in memory and becomes the pending write error.
  core::Result<void> commit_run_baseline(const std::string& rule_id, BaselineMap baseline);
  // Writes the journal again when a write failed since the last good one (the
  // scheduler pass calls it); does nothing while another write is under way.
  void flush_pending_journal();
  // The status "scanning" for a rule that has one and is not being paused.
  void mark_scanning(const std::string& rule_id);
  // The start of a run: whether the rule was watching, its kept states and
  // its queued scan request, all taken out under one hold of the lock.
  RuleRunStart begin_rule_run(const std::string& rule_id);
  // The status "syncing" for a rule that has one and is not being paused.
  void mark_syncing(const std::string& rule_id);
  // The end of a run (after its baseline was committed): the rule leaves
  // the running and pausing sets, the states that survive go back, the
  // status follows the outcome and the rule is due again. The status to
  // send on "sync://rules"; none when the rule is gone.
  std::optional<rules::Snapshot> end_rule_run(const std::string& rule_id, RuleRunEnd end);
  // A rule's remote watch state, taken out for its run (none: a fresh one).
  std::optional<RemoteWatchState> take_remote_watch_state(const std::string& rule_id);
  // Puts a run's state back; a rule that is gone gets none (the state is dropped).
  void put_remote_watch_state(const std::string& rule_id, RemoteWatchState state);
  // Removes and returns the rule's queued scan request, if any.
  std::optional<std::string> take_scan_request(const std::string& rule_id);
  bool has_scan_request(const std::string& rule_id) const;
  // The scheduler's pass over the stored remote watch states: each follows its
  // host's current online file session; a rule whose state changed is due at
  // once and shows no remote watching until its next run ends.
  void follow_remote_watch_sessions();

  // ---- state, for start-up and tests ----
  bool remote_watch_disabled() const;
  std::optional<std::string> load_error() const;
  // The stored record of a rule, if any (its baseline shared, not copied).
  std::optional<Record> find_record(const std::string& rule_id) const;

 private:
  using Records = std::map<std::string, std::shared_ptr<const Record>>;

  // Under mutex_: the journal path, or why nothing may be written.
  core::Result<std::filesystem::path> writable_path_locked() const;
  // Under mutex_: the records to write, with `id` replaced by `record` (or left out when null).
  std::vector<std::shared_ptr<const Record>> records_with_locked(const std::string& id,
                                                                 std::shared_ptr<const Record> record, bool remove) const;
  // Under mutex_: removes and returns a rule's remote watch state (dropped by the caller after the lock).
  std::optional<RemoteWatchState> take_remote_watch_locked(const std::string& rule_id);
  std::optional<LocalRuleState> take_local_state_locked(const std::string& rule_id);
  // Under mutex_: the outcome of a write of the current state.
  void note_write_locked(const core::Result<void>& written);
  // Under mutex_: the next rule a fresh pass may hand out, from `at` on.
  std::optional<ClaimableRule> next_claimable_due_rule_locked(Records::const_iterator& at,
                                                              const RuleSessionFinder& find_session,
                                                              const RuleScopeClaimer& claim_scope);

  std::function<Clock::time_point()> now_;
  // Taken before mutex_; held across journal writes.
  std::mutex journal_mutex_;
  mutable std::mutex mutex_;
  std::optional<std::string> load_error_;
  std::optional<std::filesystem::path> journal_path_;
  std::string journal_unavailable_ = "start-up has not loaded sync-rules.json";
  // A write that failed with no caller to undo it (a run's baseline): shown, then retried.
  std::optional<std::string> write_error_;
  bool journal_dirty_ = false;
  std::unordered_set<std::string> running_;
  std::unordered_set<std::string> pausing_;
  // Rules whose saved or deleted form is being written.
  std::unordered_set<std::string> saving_;
  std::unordered_map<std::string, Clock::time_point> due_;
  std::unordered_map<std::string, RemoteWatchState> remote_watch_;
  std::unordered_map<std::string, LocalRuleState> local_states_;
  std::unordered_map<std::string, std::string> scan_requests_;
  Records rules_;
  std::map<std::string, rules::Snapshot> snapshots_;
  bool remote_watch_disabled_ = false;
};

// The process-wide manager (created empty on first use, kept until exit).
SyncRuleManager& sync_rule_manager();

}  // namespace pallex::sync
