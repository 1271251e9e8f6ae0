#include "sftp/transfers/control/transfer_control.hpp"

#include "core/async/timeout.hpp"
#include "core/events.hpp"
#include "platform/transfer_files.hpp"
#include "sftp/limits.hpp"
#include "sftp/session.hpp"
#include "sftp/transfers/control/transfer_start.hpp"
#include "sftp/transfers/engines/partial_files.hpp"
#include "sftp/transfers/guard/sync_guard.hpp"
#include "sftp/transfers/journal/journal_save.hpp"
#include "sftp/transfers/registry/transfer_events.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "ssh/hosts/connection_requests.hpp"
#include "ssh/hosts/host_registry.hpp"

#include <vector>

namespace pallex::sftp {

void mark_transfer_cancelled(std::string_view id) {
  if (auto entry = lookup_transfer(id)) {
    entry->waiting_for_connection = false;
    entry->cancel->store(true);
    entry->pause->store(false);
    entry->done = true;
    entry->error.set("cancelled");
    TransferProgress p;
    p.transferred = entry->transferred.load();
    p.total = entry->total.load();
    p.done = true;
    p.error = "cancelled";
    emit_transfer_progress(transfer_event_name(id), p);
  }
}

core::Result<void> cancel_transfer(std::string_view id) {
  mark_transfer_cancelled(id);
  return save_transfer_journal();
}

core::Result<void> cancel_transfers_of_task(std::string_view task_id) {
  for (const auto& id : find_transfers_by_task(task_id)) mark_transfer_cancelled(id);
  return save_transfer_journal();
}

core::Result<void> mark_transfer_paused(const std::string& id) {
  auto found = find_transfer(id);
  if (!found) return std::move(found).error();
  TransferEntry& e = **found;
  if (e.done.load()) return core::fail("transfer is already finished");
  e.waiting_for_connection = false;
  if (e.cancelled()) return core::fail("transfer already cancelling");
  e.pause->store(true);
  return {};
}

core::Result<void> describe_transfer(const std::string& id, Presentation presentation) {
  auto found = find_transfer(id);
  if (!found) return std::move(found).error();
  TransferEntry& e = **found;
  const bool folder = e.spec.with([](const std::optional<TransferSpec>& s) { return s && s->kind == TransferKind::Dir; });
  if (folder) {
    presentation.conflict_group = std::move(presentation.task_id);
    presentation.task_id.reset();
  }
  const Presentation current = e.presentation.copy();
  if (!presentation.options) presentation.options = current.options;
  if (!presentation.priority) presentation.priority = current.priority;
  // A sync rule's transfers are found by their owner text: the page neither
  // gives a transfer one nor takes it away.
  if (presentation.task_id != current.task_id) {
    if (auto reserved = refuse_reserved_task_id(presentation); !reserved) return reserved;
    if (current.task_id && current.task_id->starts_with(kSyncRuleOwnerPrefix))
      return core::fail("the taskId of a sync rule's transfer cannot be changed");
  }
  e.presentation.set(std::move(presentation));
  emit_transfers_changed(id, e);
  return {};
}

core::Result<ForgottenTransfer> forget_transfer(const std::string& id) {
  auto found = find_transfer(id);
  if (!found) return std::move(found).error();
  std::shared_ptr<TransferEntry> entry = std::move(*found);
  if (entry->running.exchange(true)) return core::fail("cannot remove a running transfer");
  with_transfers_changed_lock([&] {
    (void)remove_transfer(id);
    const std::uint64_t revision = ++entry->revision;
    core::emit_event("transfers://changed", core::Json{{"id", id}, {"revision", revision}, {"removed", true}});
  });
  return ForgottenTransfer{id, std::move(entry)};
}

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

core::Task<void> remove_remote_partials(std::string session_id, std::vector<std::string> partials) {
  auto opening = open_sftp_session(std::move(session_id));
  auto opened = co_await std::move(opening);
  if (!opened) co_return;
  SftpSession session = std::move(*opened);
  for (const auto& partial : partials) (void)co_await session.client().remove(partial);
  auto closing = close_sftp_session(std::move(session));
  (void)co_await std::move(closing);
}

}  // namespace

void remove_forgotten_partials(const ForgottenTransfer& forgotten) {
  const TransferEntry& e = *forgotten.entry;
  const bool completed = e.done.load() && !e.cancelled() && !e.error.copy();
  const auto spec = e.spec.copy();
  if (completed || !spec) return;
  const std::string owner = e.owner.copy();
  if (spec->direction == TransferDirection::Download) {
    if (spec->kind == TransferKind::File) (void)platform::remove_file(partial_path_for(spec->local_path, owner));
    else remove_local_partials_under(spec->local_path, owner);
    return;
  }
  std::vector<std::string> partials;
  if (spec->kind == TransferKind::File) {
    partials.push_back(partial_path_for(spec->remote_path, owner));
  } else {
    for (const auto& [local, baseline] : e.upload_baselines.copy())
      if (!baseline.committed) partials.push_back(partial_path_for(baseline.target, owner));
  }
  if (partials.empty() || !has_ssh_session(spec->session_id)) return;
  core::block_on(remove_remote_partials(spec->session_id, std::move(partials)));
}

core::Task<core::Result<void>> retry_transfer(std::string id) {
  auto found = find_transfer(id);
  if (!found) co_return std::move(found).error();
  std::shared_ptr<TransferEntry> entry = std::move(*found);
  if (entry->paused() || entry->cancelled())
    for (int i = 0; i < kRetryWorkerPolls && entry->running.load(); ++i) co_await core::async::sleep_for(kRetryWorkerPoll);
  if (entry->running.load()) co_return core::fail("transfer worker has not stopped");
  const auto spec = entry->spec.copy();
  if (!spec) co_return core::fail("transfer has no spec");
  std::optional<std::string> host_id = entry->presentation.with([](const Presentation& p) { return p.host_id; });
  if (!host_id)
    if (auto profile = ssh::find_host_profile_by_session(spec->session_id)) host_id = profile->id;
  if (host_id) {
    auto waiting = ssh::wait_for_owner_session(*host_id, ssh::OwnerKind::File);
    auto session = co_await std::move(waiting);
    if (!session) co_return std::move(session).error();
    entry->spec.with([&](std::optional<TransferSpec>& s) {
      if (s) s->session_id = *session;
    });
  }
  // The restart saves the journal: on the blocking pool.
  auto restarted = co_await core::join_blocking_result([&] { return restart_transfer(id); });
  if (!restarted) co_return restarted;
  emit_transfers_changed(id, *entry);
  co_return core::Result<void>{};
}

}  // namespace pallex::sftp
