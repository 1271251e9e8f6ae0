#include "sftp/transfers/control/partial_cleanup.hpp"

#include "core/ids.hpp"
#include "platform/local_fs.hpp"
#include "platform/transfer_files.hpp"
#include "sftp/session.hpp"
#include "sftp/transfers/engines/partial_files.hpp"
#include "sftp/transfers/registry/partial_cleanups.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "ssh/hosts/host_registry.hpp"
#include "ssh/hosts/publish_state.hpp"

#include <mutex>
#include <set>

namespace pallex::sftp {
namespace {

// The owner's partial files under a local folder, links never followed.
void remove_local_partials_under(const std::string& root, const std::string& owner) {
  std::vector<std::string> folders{root};
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    auto dir = platform::Directory::open(folder);
    if (!dir) continue;
    for (;;) {
      auto next = dir->next();
      if (!next || !*next) break;
      const std::string& name = (*next)->name;
      auto info = dir->child_info(name);
      if (!info) continue;
      if (info->kind == platform::EntryKind::Dir) folders.push_back(platform::join_path(folder, name));
      else if (info->kind == platform::EntryKind::File && is_partial_of(name, owner)) (void)dir->remove_file(name);
    }
  }
}

// Removes the files on an SFTP session of `session_id`, all requests in one
// flight; true once the server answered each (a file already gone, or one it
// refuses to remove, is as far as it goes), false when the session could not
// be opened or broke off.
core::Task<bool> remove_remote_files(std::string session_id, std::vector<std::string> paths) {
  auto opening = open_sftp_session(std::move(session_id));
  auto opened = co_await std::move(opening);
  if (!opened) co_return false;
  SftpSession session = std::move(*opened);
  std::vector<wire::Writer> packets;
  packets.reserve(paths.size());
  for (const auto& path : paths) packets.push_back(SftpClient::string_request(wire::kRemove, path));
  auto removing = session.client().pipelined_calls(std::move(packets));
  auto replies = co_await std::move(removing);
  bool answered = true;
  for (const auto& reply : replies)
    if (!reply && reply.error().kind() != SftpErrorKind::Status) answered = false;
  auto closing = close_sftp_session(std::move(session));
  (void)co_await std::move(closing);
  co_return answered;
}

// The session that reaches a set now: the host's online file session, or, for
// no host, the recorded session while it is open.
std::optional<std::string> session_for(const std::optional<std::string>& host_id, const std::string& session_id) {
  if (host_id) return ssh::find_online_session(*host_id);
  if (ssh_session_open(session_id)) return session_id;
  return std::nullopt;
}

std::mutex& removals_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::set<std::uint64_t>& removals_running() {
  static auto* s = new std::set<std::uint64_t>;
  return *s;
}

core::Task<void> remove_owed(std::uint64_t number, std::string session_id, std::vector<std::string> paths) {
  auto removing = remove_remote_files(std::move(session_id), std::move(paths));
  if (co_await std::move(removing)) remove_owed_cleanup(number);
  std::lock_guard lock(removals_mutex());
  removals_running().erase(number);
}

}  // namespace

TransferPartials transfer_partials(const TransferSpec& spec, const UploadBaselines& baselines, const std::string& owner) {
  TransferPartials out;
  out.owner = owner;
  if (spec.direction == TransferDirection::Download) {
    if (spec.kind == TransferKind::File) out.local_files.push_back(partial_path_for(spec.local_path, owner));
    else out.local_folder = spec.local_path;
  } else if (spec.kind == TransferKind::File) {
    out.remote_files.push_back(partial_path_for(spec.remote_path, owner));
  } else {
    for (const auto& [local, baseline] : baselines)
      if (!baseline.committed && !baseline.skipped) out.remote_files.push_back(partial_path_for(baseline.target, owner));
  }
  return out;
}

bool remove_transfer_partials(TransferPartials partials, std::optional<std::string> host_id, std::string session_id) {
  for (const auto& file : partials.local_files) (void)platform::remove_file(file);
  if (partials.local_folder) remove_local_partials_under(*partials.local_folder, partials.owner);
  if (partials.remote_files.empty()) return false;
  if (auto session = session_for(host_id, session_id))
    if (core::block_on(remove_remote_files(*session, partials.remote_files))) return false;
  if (!host_id && !has_ssh_session(session_id)) return false;  // nothing will ever reach that server again
  add_owed_cleanup(PartialCleanup{std::move(host_id), std::move(session_id), std::move(partials.remote_files)});
  return true;
}

std::optional<std::string> transfer_host_id(const TransferEntry& entry, const std::string& session_id) {
  if (auto host = entry.presentation.with([](const Presentation& p) { return p.host_id; })) return host;
  if (auto profile = ssh::find_host_profile_by_session(session_id)) return profile->id;
  return std::nullopt;
}

bool will_not_go_on(const TransferEntry& entry) {
  if (entry.cancelled()) return true;
  const TransferOutcome outcome = entry.outcome();
  if (!outcome.done || !outcome.error || entry.waiting_for_connection.load()) return false;
  const auto spec = entry.spec.copy();
  return spec && spec->sync_guard;
}

namespace {

// The partials under the entry's owner token, and where they are removed.
struct TakenPartials {
  TransferPartials partials;
  std::optional<std::string> host_id;
  std::string session_id;
};

// Gives a transfer its caller owns (a worker, or a claim of its running flag)
// a fresh owner token and hands out the partials of the old one; nothing when
// the token is fresh already.
std::optional<TakenPartials> take_partials(TransferEntry& entry) {
  const auto spec = entry.spec.copy();
  if (!spec || entry.fresh_owner.load()) return std::nullopt;
  TakenPartials taken{transfer_partials(*spec, entry.upload_baselines.copy(), owner_token(entry)),
                      transfer_host_id(entry, spec->session_id), spec->session_id};
  entry.owner.set(core::new_uuid_v4());
  entry.fresh_owner = true;
  return taken;
}

void remove_taken(std::optional<TakenPartials> taken) {
  if (taken) (void)remove_transfer_partials(std::move(taken->partials), std::move(taken->host_id), taken->session_id);
}

}  // namespace

void discard_abandoned_partials(const std::shared_ptr<TransferEntry>& entry) {
  if (!entry || !will_not_go_on(*entry) || entry->fresh_owner.load() || entry->running.exchange(true)) return;
  std::optional<TakenPartials> taken;
  if (will_not_go_on(*entry)) taken = take_partials(*entry);
  entry->running = false;
  entry->notify_worker_ended();
  remove_taken(std::move(taken));
}

void discard_failed_sync_partials(TransferEntry& entry) {
  if (!entry.cancelled() && will_not_go_on(entry)) remove_taken(take_partials(entry));
}

void start_owed_partial_removals() {
  for (auto& [number, cleanup] : owed_cleanups()) {
    auto session = session_for(cleanup.host_id, cleanup.session_id);
    if (!session) {
      if (!cleanup.host_id && !has_ssh_session(cleanup.session_id)) remove_owed_cleanup(number);
      continue;
    }
    {
      std::lock_guard lock(removals_mutex());
      if (!removals_running().insert(number).second) continue;
    }
    core::spawn_task(remove_owed(number, std::move(*session), std::move(cleanup.paths)), "owed partial removal");
  }
}

}  // namespace pallex::sftp
