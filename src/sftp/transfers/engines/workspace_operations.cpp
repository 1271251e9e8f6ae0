/*
 * Runs one delete, chmod, copy, move or rename over a list of paths, either on the server through
 * an SFTP session or on the local disk. file_operation checks the request, registers it, opens the
 * session if one is named and fills a WorkspaceJob; run_paths then takes the paths in order, and
 * run_file_operation checks each one and sends it to run_remote or run_local. A null job.client
 * means the local side. A path that fails becomes a result and the next one still runs, while a
 * set cancel flag ends the list.
 */
#include "sftp/transfers/engines/workspace_operations.hpp"

#include "core/entry_path.hpp"
#include "core/events.hpp"
#include "core/utf8.hpp"
#include "sftp/file_entry.hpp"
#include "sftp/limits.hpp"
#include "sftp/session.hpp"
#include "sftp/transfers/engines/workspace_paths.hpp"
#include "sftp/transfers/engines/workspace_walks.hpp"
#include "ssh/hosts/host_registry.hpp"

#include <set>
#include <utility>

namespace pallex::sftp {

namespace workspace {

// Shared by the walks and the checks before them; run_paths picks the cancelled outcome by the
// flag, not by this text.
core::AppError cancelled_failure() { return core::fail("sftp.sync_cancelled"); }

PathResult invalid_name_record(std::string_view folder, std::string_view name) {
  // Only the name is made printable; the folder goes in as given.
  return PathResult{join_remote_child(folder, core::printable_text(name)), std::nullopt, PathOutcome::Skipped,
                    std::string("invalid entry name")};
}

}  // namespace workspace

namespace {

const char* const kEventPrefix = "file-operation://";

// Empty, or made of '/' and '\' alone.
bool is_root_path(std::string_view path) { return path.find_first_not_of("/\\") == std::string_view::npos; }

// A last component of "." or ".." names a folder above the one the path
// seems to name, and would put a copy or a move's target outside its destination.
bool ends_in_dot_component(std::string_view entry) {
  const std::string_view last = remote_last_component(entry);
  return last == "." || last == "..";
}

bool needs_target(FileAction action) {
  return action == FileAction::Copy || action == FileAction::Move || action == FileAction::Rename;
}

// Needs a client, and for Chmod a mode: both are dereferenced unchecked here, so
// run_file_operation tests the client and file_operation the mode beforehand.
core::Task<core::Result<void>> run_remote(const WorkspaceJob& job, std::string entry, std::string target,
                                          std::vector<PathResult>& records) {
  // Stays alive in this coroutine's frame because each case awaits its walk here; handing the task
  // back unawaited could leave the walk with a dead `w`.
  workspace::RemoteWork w{*job.client, job.cancel, job.entry, records};
  switch (job.action) {
    case FileAction::Delete: {
      auto deleting = workspace::remote_delete(w, std::move(entry));
      co_return co_await std::move(deleting);
    }
    case FileAction::Chmod: {
      auto changing = workspace::remote_chmod(w, std::move(entry), *job.mode, job.recursive);
      co_return co_await std::move(changing);
    }
    case FileAction::Copy: {
      auto copying = workspace::remote_copy(w, std::move(entry), std::move(target));
      co_return co_await std::move(copying);
    }
    case FileAction::Move:
    case FileAction::Rename: {
      auto moving = workspace::remote_move(w, std::move(entry), std::move(target));
      co_return co_await std::move(moving);
    }
  }
  co_return core::fail("unsupported file operation");
}

// One local walk as one job on the blocking pool.
core::Task<core::Result<void>> run_local(const WorkspaceJob& job, std::string entry, std::string target) {
  // Everything the walk needs is copied or moved into the lambda, so the pool job reads nothing
  // from `job` or this frame.
  auto work = [cancel = job.cancel, action = job.action, entry = std::move(entry),
               target = std::move(target)]() -> core::Result<void> {
    switch (action) {
      case FileAction::Delete: return workspace::local_delete(cancel, entry);
      case FileAction::Copy: return workspace::local_copy(cancel, entry, target);
      case FileAction::Move:
      case FileAction::Rename: return workspace::local_move(entry, target);
      // run_file_operation turns Chmod away earlier with the same text as below.
      case FileAction::Chmod: break;
    }
    return core::fail("operation requires a remote connection");
  };
  auto joined = co_await core::join_blocking_job(std::move(work));
  if (!joined.ok()) co_return core::fail("background task failed");
  co_return std::move(*joined.value);
}

// The operation's own transfer entry: never registered, stopped by the
// operation's cancel flag, and counted against the session's host.
std::shared_ptr<TransferEntry> operation_entry(const core::CancelFlag& cancel,
                                               const std::optional<std::string>& session_id) {
  auto entry = new_transfer_entry();
  entry->cancel = cancel;
  if (session_id) {
    auto profile = ssh::find_host_profile_by_session(*session_id);
    // Without a known profile the session id stands in for the host; with no session at all the
    // host id is left as it was.
    std::string host = profile ? profile->id : *session_id;
    entry->presentation.with([&](Presentation& p) { p.host_id = std::move(host); });
  }
  return entry;
}

// The paths, one after another, with their records and events.
core::Task<std::vector<PathResult>> run_paths(const FileOperation& request, const WorkspaceJob& job) {
  const bool remote = job.client != nullptr;
  const std::string event = kEventPrefix + request.op_id;
  std::vector<PathResult> results;
  std::set<std::string> handled;
  for (std::size_t i = 0; i < request.paths.size(); ++i) {
    const std::string& path = request.paths[i];
    // The same text listed twice is worked and reported once; a repeated move would find its
    // source gone. "/a" and "/a/" differ as text and count as two.
    if (!handled.insert(path).second) continue;
    // A missing target is not refused here but in run_file_operation, so it becomes this path's
    // own failure and the other paths still run.
    const auto target = file_operation_target(job.action, path, request.destination, request.names, remote);
    std::vector<PathResult> records;
    auto running = run_file_operation(job, path, target, records);
    core::Result<void> outcome = co_await std::move(running);
    PathResult own{path, target, PathOutcome::Completed, std::nullopt};
    // The flag, not the error, picks the outcome: any failure while the flag is set counts as
    // cancelled, with its own text kept in the message.
    if (!outcome) {
      // A path that got to its end stays completed even when the cancel came meanwhile.
      own.outcome = core::is_cancelled(job.cancel) ? PathOutcome::Cancelled : PathOutcome::Failed;
      own.message = core::fmt_app_error(outcome.error());
    }
    // The path's own result goes in front of the records its work added.
    results.push_back(std::move(own));
    for (auto& r : records) results.push_back(std::move(r));
    core::emit_event(event, path_result_json(results.back()));
    if (core::is_cancelled(job.cancel)) {
      // The rest is reported as skipped, again once per text: with a, b, a, c cancelled during the
      // first a, the loop adds b and c. No event is sent for these.
      for (std::size_t j = i + 1; j < request.paths.size(); ++j)
        if (handled.insert(request.paths[j]).second)
          results.push_back(PathResult{request.paths[j], std::nullopt, PathOutcome::Skipped,
                                       std::string("operation cancelled")});
      break;
    }
  }
  co_return results;
}

// The start commands' bound on a path, for every path of a request (a
// rename's new names too), before anything runs: a 10 MB path would come back
// in each of its records.
core::Result<void> check_path_lengths(const FileOperation& request) {
  // Counts bytes, and a text of exactly the limit passes.
  const auto too_long = [](const std::string& text) { return text.size() > kMaxTransferPathBytes; };
  const std::string limit = " is longer than " + std::to_string(kMaxTransferPathBytes) + " bytes";
  for (const auto& path : request.paths)
    if (too_long(path)) return core::fail("path" + limit);
  if (request.destination && too_long(*request.destination)) return core::fail("destination" + limit);
  // Checked whatever the action is; when both sides of a pair are too long, the error names the
  // path.
  if (request.names)
    for (const auto& [path, name] : *request.names)
      if (too_long(path) || too_long(name)) return core::fail((too_long(path) ? "path" : "new name") + limit);
  return {};
}

}  // namespace

core::Task<core::Result<void>> run_file_operation(const WorkspaceJob& job, const std::string& path,
                                                  const std::optional<std::string>& target,
                                                  std::vector<PathResult>& records) {
  // A cancel between registering and the first path ends here, before anything is touched.
  if (core::is_cancelled(job.cancel)) co_return workspace::cancelled_failure();
  if (job.action == FileAction::Rename) {
    // Stays null when the request has no names or none for this path; both cases give the same
    // error as an invalid name.
    const std::string* name = nullptr;
    if (job.names)
      if (const auto it = job.names->find(path); it != job.names->end()) name = &it->second;
    if (!name || !is_valid_entry_name(*name))
      co_return core::fail("rename requires a filename without path separators");
  }
  // An empty path counts as a root too, so it is refused along with "/" and "//".
  if (is_root_path(path)) co_return core::fail("cannot operate on a filesystem root");
  const std::string entry = core::entry_path(path);
  if (ends_in_dot_component(entry)) co_return core::fail("cannot operate on a path that ends in . or ..");
  // Past this line Copy, Move and Rename have a target, so only Delete and Chmod fall back to the
  // empty string below.
  if (needs_target(job.action) && !target) co_return core::fail("destination is required");
  if (!job.client) {
    if (job.action == FileAction::Chmod) co_return core::fail("operation requires a remote connection");
    auto running = run_local(job, entry, target.value_or(std::string()));
    co_return co_await std::move(running);
  }
  if (needs_target(job.action)) {
    // Without this a folder copied to a place below itself would have its own copy among its
    // contents. The local walks make this check themselves, on resolved paths.
    if (is_same_or_inside(*target, path)) co_return core::fail("destination is inside source");
    auto looking = workspace::stat_workspace_target(*job.client, *target);
    auto existing = co_await std::move(looking);
    // Only a lookup that worked and found nothing lets the operation go on; a failed one does not
    // count as a free name.
    if (!existing) co_return std::move(existing).error();
    if (*existing) co_return core::fail("destination already exists");
  }
  auto running = run_remote(job, entry, target.value_or(std::string()), records);
  co_return co_await std::move(running);
}

core::Task<core::Result<std::vector<PathResult>>> file_operation(FileOperation request) {
  const auto action = parse_file_action(request.action);
  if (!action) co_return core::fail("unsupported file operation");
  if (auto lengths = check_path_lengths(request); !lengths) co_return std::move(lengths).error();
  // A missing mode gets the same error as one out of range. run_remote relies on this check when
  // it dereferences the mode.
  if (*action == FileAction::Chmod && (!request.mode || *request.mode > kMaxChmodMode))
    co_return core::fail("permissions must be between 0000 and 7777");
  // Held to the end of the coroutine, so the operation stays registered while the session opens,
  // the paths run and the session closes.
  auto guard = core::register_operation(request.op_id);
  if (!guard) co_return std::move(guard).error();

  std::optional<SftpSession> session;
  if (request.session_id) {
    auto opening = open_sftp_session(*request.session_id);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::move(opened).error();
    session.emplace(std::move(*opened));
  }
  WorkspaceJob job;
  job.cancel = (*guard)->flag();
  job.action = *action;
  job.mode = request.mode;
  // Points into `request`, which this coroutine owns by value; it must not be moved from or
  // changed while the job is in use.
  job.names = request.names ? &*request.names : nullptr;
  job.recursive = request.recursive;
  job.client = session ? &session->client() : nullptr;
  job.entry = operation_entry(job.cancel, request.session_id);

  auto running = run_paths(request, job);
  std::vector<PathResult> results = co_await std::move(running);
  if (!session) co_return results;
  // The session is moved away here, which ends the use of job.client; the paths must all be done
  // by now. The results travel through the close and come back as its value.
  auto closing = close_sftp_session(std::move(*session), core::Result<std::vector<PathResult>>(std::move(results)));
  co_return co_await std::move(closing);
}

}  // namespace pallex::sftp
