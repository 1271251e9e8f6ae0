/*
 * Brings the caller's picture of a remote tree up to date, either by asking a running agent what
 * changed or by walking the whole tree. The agent is moved out of the shared state for a poll and
 * put back once the poll can be used, so error paths drop it simply by returning. Data goes from
 * the agent's reply through path checks and exclusions into a rescan that edits the cache in
 * place. A cache is relied on only while an agent stands beside it in the state; without one, the
 * next run scans in full.
 */
#include "sync/watch/remote_watch.hpp"

#include "core/async/timeout.hpp"
#include "sftp/session.hpp"
#include "sync/diagnostics/sync_diagnostics.hpp"
#include "sync/limits.hpp"
#include "sync/patterns/exclusion_matcher.hpp"
#include "sync/run/rule_scanning.hpp"
#include "sync/scan/scan_errors.hpp"
#include "sync/scan/scan_progress.hpp"
#include "sync/scan/sync_entry.hpp"
#include "sync/watch/watch_exchange.hpp"
#include "sync/watch/watch_limits.hpp"

#include <chrono>
#include <set>
#include <variant>

namespace pallex::sync {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = core::Result<std::optional<TreeScan>>;

// Why a poll failed ("reason" of "watch_poll_failed") or a start did ("watch_start_failed").
constexpr std::string_view kInvalidOrExcessChanges = "invalid_or_excess_changes";
constexpr std::string_view kHelperUnavailable = "helper_unavailable";
constexpr std::string_view kPollTimeout = "watch_poll_timeout";
constexpr std::string_view kUnexpectedPollReply = "unexpected_poll_reply";
constexpr std::string_view kStartTimeout = "watch_start_timeout";
constexpr std::string_view kCanonicalizeFailed = "sftp_canonicalize_failed";
constexpr std::string_view kRootAlias = "sftp_root_alias";
constexpr std::string_view kUnexpectedStartReply = "unexpected_start_reply";

// The steady clock does not run backwards, so the difference is not negative and the cast to
// unsigned is sound.
std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The non-empty '/'-separated parts of a path: "/srv/a/" and "/srv/a" have the same.
std::vector<std::string_view> path_parts(std::string_view path) {
  // The views point into the caller's text, which must outlive the result. Empty parts are
  // dropped, so "/srv//a/" gives "srv" and "a", and a leading slash makes no difference either.
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    if (slash != 0) parts.push_back(path.substr(0, slash));
    // Must come before the next step: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Excluded both as a file and as a folder, or below an excluded folder.
bool excluded_change(const ExclusionMatcher& matcher, std::string_view path) {
  // For "a/b/c" this tests "a" and then "a/b" as folders; the full path is left to the last line.
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
    if (is_excluded_path(matcher, path.substr(0, slash), true)) return true;
  // A reported path does not say whether it is a file or a folder, and it may be gone already. A
  // pattern that matches just one of the two kinds therefore does not drop the change.
  return is_excluded_path(matcher, path, false) && is_excluded_path(matcher, path, true);
}

// Success gives a JSON null, so the log line has its "errorCode" field either way.
core::Json error_code_of(const core::Result<std::optional<TreeScan>>& outcome) {
  if (outcome) return nullptr;
  return std::string(core::app_error_code_text(outcome.error().code));
}

bool is_cancel(const core::AppError& error) { return error.code == core::AppErrorCode::SftpSyncCancelled; }

// A poll's verdict: the reply, or why there is none usable.
struct PollFailure {
  std::string reason;
  // Set only when the agent itself answers that it is unavailable; otherwise the log shows it
  // without a value.
  std::optional<RemoteWatchReason> helper_reason;
};

class RemoteWatchRun {
 public:
  RemoteWatchRun(RemoteWatchState& state, RemoteWatchRequest request)
      : state_(state), request_(std::move(request)) {}

  core::Task<Outcome> run() {
    // With watching off the state is tied to no session, which also ends an agent left from a time
    // when it was on.
    reset_remote_watch(state_, request_.watching ? std::optional<std::string>(request_.session_id) : std::nullopt);
    std::string reason;
    // A pending reason wins over the others and is used once: it is cleared here, before the scan
    // that reports it.
    if (state_.pending_reason) {
      reason = std::move(*state_.pending_reason);
      state_.pending_reason.reset();
    } else if (!request_.watching) {
      reason = kWatchDisabledReason;
    } else {
      // A deadline that has already passed counts too, because it is cleared only by a successful
      // start or a change of session.
      reason = state_.restart_deadline ? kPollingFallbackReason : kInitialInventoryReason;
    }
    if (!state_.agent) {
      auto scanning = full_scan(std::move(reason));
      co_return co_await std::move(scanning);
    }
    WatchHelperSession agent = std::move(*state_.agent);
    // Moving out of an optional leaves it engaged. Without the reset, the full scan would take the
    // emptied agent for a running one and start no other.
    state_.agent.reset();
    auto polling = poll(std::move(agent));
    co_return co_await std::move(polling);
  }

 private:
  void log(std::string_view event, core::RecordJson details) {
    append_sync_diagnostic(request_.op_id, event, std::move(details));
  }
  bool cancelled() const { return core::is_cancelled(request_.cancel); }

  // ---- poll ----

  core::Task<Outcome> poll(WatchHelperSession agent) {
    // The exchange works on this agent by reference, so the agent has to stay in this frame until
    // the wait is over.
    auto exchange = read_watch_helper_reply(agent, std::string(kWatchPollLine));
    auto limited = core::async::with_timeout(std::move(exchange), watch_timing().agent_exchange_limit);
    auto reply = co_await std::move(limited);
    // Returning here lets the agent go with the frame and sets no restart deadline, so the next
    // run may start a new one at once.
    if (cancelled()) co_return sync_cancelled_error();

    PollFailure failure;
    // The result has two layers: the outer one fails on the time limit, the inner one on the
    // exchange itself. The inner value may be read only after both were tested.
    if (!reply) {
      failure.reason = kPollTimeout;
    } else if (!*reply) {
      failure.reason = watch_exchange_failure_text(reply->error());
    } else if (auto* changes = std::get_if<WatchChanges>(&reply->value())) {
      if (accepted(*changes)) {
        auto taking = take_changes(std::move(agent), std::move(changes->paths));
        co_return co_await std::move(taking);
      }
      failure.reason = kInvalidOrExcessChanges;
    } else if (auto* reset = std::get_if<WatchReset>(&reply->value())) {
      // A reset sets no restart deadline, unlike the failures below, so the full scan that follows
      // may start a new agent straight away.
      log("watch_reset", {{"reason", remote_watch_error_code(reset->reason)}});
      { auto closed = std::move(agent); }
      auto scanning = full_scan(std::string(kWatchResetReason));
      co_return co_await std::move(scanning);
    } else if (auto* unavailable = std::get_if<WatchUnavailable>(&reply->value())) {
      failure.reason = kHelperUnavailable;
      failure.helper_reason = unavailable->reason;
    } else {
      failure.reason = kUnexpectedPollReply;
    }
    log("watch_poll_failed",
        {{"reason", failure.reason}, {"helperReason", remote_watch_error_code(failure.helper_reason)}});
    // Set before the full scan, which reads it to decide about a new agent. Set later, the same
    // run would start one again right after the failure.
    state_.restart_deadline = Clock::now() + watch_timing().agent_restart_backoff;
    { auto closed = std::move(agent); }
    auto scanning = full_scan(std::string(kWatchPollFailedReason));
    co_return co_await std::move(scanning);
  }

  // No path refused, and room for them beside the own writes.
  bool accepted(const WatchChanges& changes) const {
    // A path in both sets counts twice, so 3 reported and 2 own paths count as 5 even when they
    // overlap. The merged set can thus be smaller than the sum but not larger.
    if (changes.paths.size() + state_.own_writes.size() > kRemoteOwnWritesMaxPaths) return false;
    for (const auto& path : changes.paths) {
      std::string unsupported;
      // A name that sync cannot carry passes here; skip_unsupported deals with it later. One
      // refused path rejects the whole reply, as the rest of it is then in doubt.
      if (check_reported_path(path, unsupported) == ReportedPath::Refused) return false;
    }
    return true;
  }

  // Takes the paths with a name sync cannot carry out of `paths` and keeps
  // them in the cache as skipped, as a scan would list them; true when the
  // cache changed (a name not skipped before).
  bool skip_unsupported(std::set<std::string>& paths) {
    // For "a/x/y" where "x" is the unsupported name, the prefix is "a/x": one skipped entry stands
    // for everything below it, however many such paths are reported.
    bool changed = false;
    for (auto it = paths.begin(); it != paths.end();) {
      std::string prefix;
      if (check_reported_path(*it, prefix) != ReportedPath::Unsupported) {
        ++it;
        continue;
      }
      const auto known = state_.cache.skipped.find(prefix);
      // An entry still cached under this name also counts as news, even if the skip is known,
      // because it has to leave the cache.
      if (known == state_.cache.skipped.end() || known->second.message != kUnsupportedNameMessage ||
          state_.cache.entries.count(prefix)) {
        changed = true;
        remove_identity_subtree(state_.cache.entries, prefix);
        remove_entry_subtree(state_.cache.skipped, prefix);
        state_.cache.skipped.insert_or_assign(
            prefix, core::PathResult{prefix, std::nullopt, core::PathOutcome::Skipped, std::string(kUnsupportedNameMessage)});
      }
      // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
      it = paths.erase(it);
    }
    return changed;
  }

  core::Task<Outcome> take_changes(WatchHelperSession agent, std::set<std::string> reported) {
    // Both counts are for the log and must be taken before the sets are changed below.
    const std::size_t notified = reported.size();
    const std::size_t own_writes = state_.own_writes.size();
    std::set<std::string> paths = std::move(reported);
    const bool newly_skipped = skip_unsupported(paths);
    paths.merge(state_.own_writes);
    // merge leaves behind the paths that were already in the target, so the set has to be emptied
    // explicitly.
    state_.own_writes.clear();
    // Tested before the check for an empty set, so that a tree with no reported changes is
    // reconciled as well. The agent goes back first: the full scan then keeps it and renews the
    // cache and its time stamp.
    if (Clock::now() - agent.last_full_scan >= watch_timing().remote_reconciliation) {
      state_.agent.emplace(std::move(agent));
      auto scanning = full_scan(std::string(kPeriodicReconciliationReason));
      co_return co_await std::move(scanning);
    }
    if (paths.empty()) {
      state_.agent.emplace(std::move(agent));
      // A name only skipped now is news for the run, which lists it; the
      // cache holds everything else, so nothing is scanned.
      if (newly_skipped) co_return list_inventory_entries(state_.cache);
      co_return std::nullopt;
    }
    auto matcher = build_exclusion_matcher(request_.excludes);
    if (!matcher) co_return std::move(matcher).error();
    // Own writes are filtered along with the reported paths, since both are in the set by now.
    const std::size_t excluded = std::erase_if(paths, [&](const std::string& p) { return excluded_change(*matcher, p); });
    if (paths.empty()) {
      log("watch_changes_ignored", {{"reason", "excluded_paths"}, {"paths", excluded}});
      state_.agent.emplace(std::move(agent));
      co_return std::nullopt;
    }
    log("remote_scan", {{"mode", "incremental"},
                        {"reason", "changed_paths"},
                        {"paths", paths.size()},
                        {"notified", notified},
                        {"syncWrites", own_writes},
                        {"excluded", excluded}});
    // Reached only when there is something to rescan; polls without relevant changes have returned
    // above.
    mark_rule_scanning(request_.op_id);
    const auto started = Clock::now();
    auto rescanning = rescan(paths, *matcher);
    auto rescanned = co_await std::move(rescanning);
    log("remote_scan_finished",
        {{"mode", "incremental"}, {"durationMs", elapsed_ms(started)}, {"errorCode", error_code_of(rescanned)}});
    if (rescanned) {
      // The agent returns to the state only now that the cache includes its changes. Put back
      // after a failure, it would report later changes on top of a cache that lacks these.
      state_.agent.emplace(std::move(agent));
      co_return std::move(rescanned);
    }
    { auto closed = std::move(agent); }
    // A cancelled rescan may leave the cache half updated. That does no harm because the agent is
    // gone, so the next run does not build on it.
    if (is_cancel(rescanned.error())) co_return std::move(rescanned);
    auto scanning = full_scan(std::string(kIncrementalScanFailedReason));
    co_return co_await std::move(scanning);
  }

  // ---- incremental rescan: the cache changes in place ----

  core::Task<Outcome> rescan(const std::set<std::string>& paths, const ExclusionMatcher& matcher) {
    auto opening = sftp::open_sftp_session(request_.session_id);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::move(opened).error();
    sftp::SftpSession session = std::move(*opened);
    auto walking = rescan_paths(session.client(), paths, matcher);
    // The walk borrows the session's client, so it must finish before the session is moved into
    // the close.
    Outcome walked = co_await std::move(walking);
    auto closing = sftp::close_sftp_session(std::move(session), std::move(walked));
    co_return co_await std::move(closing);
  }

  core::Task<Outcome> rescan_paths(sftp::SftpClient& client, const std::set<std::string>& paths,
                                   const ExclusionMatcher& matcher) {
    const std::string root = sync_root_path(request_.remote_root);
    auto stating = stat_remote_sync_entry(root, &client);
    auto root_entry = co_await std::move(stating);
    if (!root_entry) co_return std::move(root_entry).error();
    // Checked before the cache is touched: a missing root, or one that is not a real directory,
    // must not be worked through as a list of single changes.
    if (!*root_entry || (*root_entry)->kind != "dir") co_return core::fail(std::string(kRootNotRealDirectoryMessage));

    const ProgressSink progress{request_.op_id};
    std::optional<Clock::time_point> last_progress;
    std::set<std::string> rescanned, confirmed;
    std::uint64_t handled = 0;
    for (const auto& path : paths) {
      // The first path reports at once, with 0 handled, as no earlier report exists; later ones
      // wait for the interval.
      if (!last_progress || Clock::now() - *last_progress >= kScanProgressInterval) {
        emit_scan_progress(progress, "remote", handled, path);
        last_progress = Clock::now();
      }
      ++handled;
      // Goes down from the top folder: "a/b/c" is tried as "a", "a/b" and "a/b/c". With "a" cached
      // and still a folder but "b" new, the scan starts at "a/b" and covers "c" too. At the full
      // path each branch leaves the loop, so npos is not advanced.
      for (std::size_t end = path.find('/');; end = path.find('/', end + 1)) {
        if (cancelled()) co_return sync_cancelled_error();
        const bool whole = end == std::string::npos;
        const std::string prefix = path.substr(0, end);
        // The set is sorted, so a folder comes before the paths below it. Once "a" was rescanned,
        // "a/b" needs no work of its own.
        if (rescanned.count(prefix)) break;
        if (confirmed.count(prefix)) {
          if (whole) break;
          continue;
        }
        if (!whole) {
          const auto known = state_.cache.entries.find(prefix);
          // The cache alone is not enough, as the folder may have been deleted or replaced since.
          // If it is no longer a folder, control falls through to a scan of this prefix, which
          // replaces its cached subtree.
          if (known != state_.cache.entries.end() && known->second.kind == "dir") {
            auto checking = stat_remote_sync_entry(sync_entry_path(root, prefix), &client);
            auto now_there = co_await std::move(checking);
            if (!now_there) co_return std::move(now_there).error();
            if (*now_there && (*now_there)->kind == "dir") {
              confirmed.insert(prefix);
              continue;
            }
          }
        }
        auto scanning = scan_sync_trees(ScanRequest{request_.cancel, request_.remote_root, prefix, &client, std::nullopt},
                                        matcher);
        auto scan = co_await std::move(scanning);
        if (!scan) co_return std::move(scan).error();
        // The old subtree goes first, or entries that have vanished remotely would survive the
        // merge. This happens only after the scan succeeded, so a failed one leaves this prefix as
        // it was.
        remove_identity_subtree(state_.cache.entries, prefix);
        remove_entry_subtree(state_.cache.skipped, prefix);
        merge_inventory_entries(state_.cache.entries, std::move(scan->inventory));
        merge_skipped_entries(state_.cache.skipped, std::move(scan->skipped));
        rescanned.insert(prefix);
        break;
      }
    }
    // Each scan sees just its own part, so the total is checked here. Going over it fails the
    // rescan, and the caller turns to a full scan.
    if (state_.cache.entries.size() > kMaxInventoryEntries) co_return core::fail(std::string(kTooManyEntriesMessage));
    co_return list_inventory_entries(state_.cache);
  }

  // ---- full scan ----

  core::Task<Outcome> full_scan(std::string reason) {
    state_.own_writes.clear();
    auto matcher = build_exclusion_matcher(request_.excludes);
    if (!matcher) co_return std::move(matcher).error();
    const auto started = Clock::now();
    log("remote_scan", {{"mode", "full"}, {"reason", reason}, {"watchEnabled", request_.watching}});
    mark_rule_scanning(request_.op_id);
    auto scanning = scan_whole_tree(*matcher);
    Outcome scanned = co_await std::move(scanning);
    // Stays null in the log when the scan failed, which tells a failure from an empty tree with 0
    // entries.
    core::Json entries = nullptr;
    if (scanned) entries = (*scanned)->inventory.size();
    log("remote_scan_finished", {{"mode", "full"},
                                 {"durationMs", elapsed_ms(started)},
                                 {"entries", entries},
                                 {"errorCode", error_code_of(scanned)}});
    if (!scanned) {
      // The scan may have just started this agent. Kept without a fresh cache, it would make the
      // next run apply changes to a picture that does not fit.
      state_.agent.reset();
      co_return std::move(scanned);
    }
    // Without an agent nobody would report changes to a cache, so none is kept and the scan goes
    // straight to the caller.
    if (!state_.agent) co_return std::move(scanned);
    state_.cache = keep_scan(std::move(**scanned));
    // Reconciliation is timed from the end of this scan, not from the start of the agent.
    state_.agent->last_full_scan = Clock::now();
    co_return list_inventory_entries(state_.cache);
  }

  core::Task<Outcome> scan_whole_tree(const ExclusionMatcher& matcher) {
    auto opening = sftp::open_sftp_session(request_.session_id);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::move(opened).error();
    sftp::SftpSession session = std::move(*opened);
    // An agent already in the state, as in a periodic reconciliation, is not started twice, and a
    // deadline still ahead holds a start back.
    const bool may_start = request_.watching && !state_.agent && !cancelled() &&
                           !(state_.restart_deadline && *state_.restart_deadline > Clock::now());
    if (may_start) {
      // Starts before the walk so that changes made during the walk are reported by the next poll.
      // A failed start is not passed on: the walk runs regardless.
      auto starting = start_agent(session.client());
      co_await std::move(starting);
    }
    // Stands as the result if a cancel came before the walk, including one during the agent's
    // start.
    Outcome scanned = sync_cancelled_error();
    if (!cancelled()) {
      auto walking = scan_sync_trees(
          ScanRequest{request_.cancel, request_.remote_root, "", &session.client(), ProgressSink{request_.op_id}},
          matcher);
      auto walked = co_await std::move(walking);
      if (walked) scanned = std::optional<TreeScan>(std::move(*walked));
      else scanned = std::move(walked).error();
    }
    auto closing = sftp::close_sftp_session(std::move(session), std::move(scanned));
    co_return co_await std::move(closing);
  }

  // ---- agent start ----

  core::Task<void> start_agent(sftp::SftpClient& client) {
    auto attempt = try_start_agent(client);
    auto limited = core::async::with_timeout(std::move(attempt), watch_timing().agent_exchange_limit);
    auto started = co_await std::move(limited);
    std::string failure;
    if (!started) failure = kStartTimeout;
    else if (!*started) failure = started->error();
    // An empty text means success, which works because the failure texts assigned above are all
    // non-empty.
    if (failure.empty()) {
      state_.agent.emplace(std::move(started->value()));
      // Ends the fallback, so a later scan without an agent no longer gives it as its reason.
      state_.restart_deadline.reset();
      co_return;
    }
    log("watch_start_failed", {{"reason", failure}});
    state_.restart_deadline = Clock::now() + watch_timing().agent_restart_backoff;
  }

  // A returned string is the failure reason and a returned session is the success. The session
  // stays local until the agent has answered that it is ready.
  core::Task<core::Result<WatchHelperSession, std::string>> try_start_agent(sftp::SftpClient& client) {
    auto resolving = client.realpath(request_.remote_root);
    auto canonical = co_await std::move(resolving);
    if (!canonical) co_return std::string(kCanonicalizeFailed);
    // The agent watches only a root that is its own canonical path.
    if (path_parts(*canonical) != path_parts(request_.remote_root)) co_return std::string(kRootAlias);
    auto starting = start_watch_helper(request_.session_id);
    auto started = co_await std::move(starting);
    if (!started) co_return std::string(watch_start_failure_text(started.error()));
    WatchHelperSession agent = std::move(*started);
    auto exchange = read_watch_helper_reply(agent, watch_start_request(*canonical));
    auto reply = co_await std::move(exchange);
    if (!reply) co_return std::string(watch_exchange_failure_text(reply.error()));
    if (std::holds_alternative<WatchReady>(*reply)) {
      log("watch_started", core::RecordJson::object());
      co_return std::move(agent);
    }
    if (auto* unavailable = std::get_if<WatchUnavailable>(&*reply)) {
      // Logs the agent's own reason here, as the caller receives just the general one.
      log("watch_unavailable", {{"reason", remote_watch_error_code(unavailable->reason)}});
      co_return std::string(kHelperUnavailable);
    }
    co_return std::string(kUnexpectedStartReply);
  }

  // Held by reference and changed across suspensions, so the caller must keep it alive until the
  // run ends.
  RemoteWatchState& state_;
  const RemoteWatchRequest request_;
};

}  // namespace

core::Task<core::Result<std::optional<TreeScan>>> watch_remote_root(RemoteWatchState& state,
                                                                    RemoteWatchRequest request) {
  // The run lives in this coroutine's frame because its member coroutines use it while suspended;
  // it must be awaited here, not handed back.
  RemoteWatchRun run(state, std::move(request));
  auto running = run.run();
  co_return co_await std::move(running);
}

}  // namespace pallex::sync
