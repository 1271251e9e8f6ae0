/*
 * Turns the arguments of five commands into transfer starts, each in two halves. The first half, a
 * begin_ function, runs inside the command's handler; its result goes to deferred_start, which
 * answers a failure at once and otherwise leaves finish_start to the deferred reply. Arguments are
 * read before the begin_ call, so a malformed one fails the command with nothing begun.
 */
#include "sftp/commands.hpp"
#include "sftp/transfers/commands/record_args.hpp"
#include "sftp/transfers/control/transfer_start.hpp"

namespace pallex::sftp {
namespace {

// The start's second half (its journal save) off the main thread; the reply, the transfer id, waits for it.
core::SyncOutcome deferred_start(core::Result<PendingStart> begun) {
  if (!begun) return core::CommandResult(std::move(begun).error());
  // The lambda's const call operator can still move the start out through the shared pointer, and
  // the lambda stays copyable. The reply must run once: a second run would hand finish_start a
  // moved-from start.
  auto pending = std::make_shared<PendingStart>(std::move(*begun));
  return core::DeferredReply{[pending]() -> core::CommandResult { return core::text_or_error(finish_start(std::move(*pending))); }};
}

TransferDirection read_direction(const core::RecordJson& v) {
  // The reader's result is cast straight to the enum, so the order of these names is tied to the
  // values of TransferDirection; reordering either one changes the meaning without a compile
  // error.
  return static_cast<TransferDirection>(core::read_record_enum(v, {"upload", "download"}));
}

TransferKind read_kind(const core::RecordJson& v) {
  // Bound to the values of TransferKind in the same way.
  return static_cast<TransferKind>(core::read_record_enum(v, {"file", "dir"}));
}

}  // namespace

// sftp_upload, upload_dir, transfer_start, sftp_download and sftp_download_dir.
core::Commands transfer_start_commands() {
  return {
    core::deferring_sync_command("sftp_upload", [](const core::Args& args) -> core::SyncOutcome {
      const auto session_id = args.required<std::string>("sessionId");
      const auto local_path = args.path("localPath");
      const auto remote_path = args.path("remotePath");
      const auto offset = args.optional<std::uint64_t>("offset").value_or(0);
      return deferred_start(begin_sftp_upload(session_id, local_path, remote_path, offset));
    }),

    core::deferring_sync_command("upload_dir", [](const core::Args& args) -> core::SyncOutcome {
      const auto session_id = args.required<std::string>("sessionId");
      const auto local_path = args.path("localPath");
      const auto remote_path = args.path("remotePath");
      auto presentation = required_record_arg(args, "presentation", read_presentation);
      return deferred_start(begin_upload_dir(session_id, local_path, remote_path, std::move(presentation)));
    }),

    core::deferring_sync_command("transfer_start", [](const core::Args& args) -> core::SyncOutcome {
      const auto session_id = args.required<std::string>("sessionId");
      const auto direction = required_record_arg(args, "direction", read_direction);
      // A missing or null kind travels on as nullopt, so begin_transfer_start can tell "not given"
      // from "file"; a malformed one fails under the key `kind`.
      const auto kind = optional_record_arg(args, "kind", read_kind);
      const auto local_path = args.path("localPath");
      const auto remote_path = args.path("remotePath");
      auto presentation = required_record_arg(args, "presentation", read_presentation);
      return deferred_start(
          begin_transfer_start(session_id, direction, kind, local_path, remote_path, std::move(presentation)));
    }),

    core::deferring_sync_command("sftp_download", [](const core::Args& args) -> core::SyncOutcome {
      const auto session_id = args.required<std::string>("sessionId");
      const auto remote_path = args.path("remotePath");
      // The remote path goes first in both download calls, the reverse of the upload calls; keep
      // the order when copying a handler.
      const auto local_path = args.path("localPath");
      const auto offset = args.optional<std::uint64_t>("offset").value_or(0);
      return deferred_start(begin_sftp_download(session_id, remote_path, local_path, offset));
    }),

    core::deferring_sync_command("sftp_download_dir", [](const core::Args& args) -> core::SyncOutcome {
      const auto session_id = args.required<std::string>("sessionId");
      const auto remote_dir = args.path("remoteDir");
      const auto local_dir = args.path("localDir");
      // Stays optional, unlike the offsets above: an absent value is passed on as absent, not as
      // 0.
      const auto concurrency = args.optional<std::uint64_t>("concurrency");
      auto decisions = optional_record_arg(args, "conflicts", read_conflict_decisions);
      return deferred_start(begin_sftp_download_dir(session_id, remote_dir, local_dir, concurrency, std::move(decisions)));
    }),
  };
}

}  // namespace pallex::sftp
