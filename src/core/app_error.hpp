#pragma once
// The failure value of every command and of most internal operations.
//
// Internal code describes a failure as a text "code: detail", a bare code, or a
// plain message; `app_error_from_message` picks the code out of such a text.
// The set of codes is closed: nothing outside the table is ever produced.

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace pallex::core {

enum class AppErrorCode : int {
  ArchiveUnsupportedFormat,
  ArchiveSpawnBlockingFailed,
  ArchiveCommandFailed,
  ArchiveSourcePathMissing,
  ArchiveSourceFilenameUnparseable,
  ArchiveListFailed,
  ArchiveExtractFailed,
  SftpSshSessionNotFound,
  SftpOpenChannelFailed,
  SftpRequestSubsystemFailed,
  SftpInitSubsystemFailed,
  SftpCloseSubsystemFailed,
  SftpReaddirFailed,
  SftpMkdirFailed,
  SftpChmodFailed,
  SftpRenameFailed,
  SftpCreateFileFailed,
  ProcSshSessionNotFound,
  ProcPsFailed,
  ProcKillFailed,
  ProcPermissionDenied,
  ProcInvalidPid,
  SvcListFailed,
  SvcStartFailed,
  SvcStopFailed,
  SvcRestartFailed,
  CronUnavailable,
  CronListFailed,
  CronSaveFailed,
  SshHostKeyRejected,
  SshHostKeyConfirmationTimeout,
  SshHostKeyConfirmationUnavailable,
  SshHostKeyVerificationFailed,
  SshHostKeySaveFailed,
  SshHostKeyRequestExpired,
  SshKnownHostsEntryNotFound,
  SshKnownHostsReadFailed,
  SshConfigReadFailed,
  SshConfigHomeUnavailable,
  SshPasswordMissingInVault,
  SshConnectFailedOrTimeout,
  SshChannelCapacity,
  SshPoolExhausted,
  SshConnectionSuperseded,
  SshHostConfigMissing,
  SshInvalidJumpChain,
  SerialConfigMissing,
  TunnelRuleMissing,
  SftpSyncInvalidExclusion,
  SftpSyncPathMissing,
  SftpSyncPathPermission,
  SftpSyncCancelled,
  ErrorFallback,
};

inline constexpr std::size_t kAppErrorCodeCount = 53;

// The fixed text of a code ("ssh.pool_exhausted").
std::string_view app_error_code_text(AppErrorCode code);

struct AppError {
  AppErrorCode code = AppErrorCode::ErrorFallback;
  std::optional<std::string> detail;

  AppError() = default;
  explicit AppError(AppErrorCode c, std::optional<std::string> d = std::nullopt)
      : code(c), detail(std::move(d)) {}

  bool operator==(const AppError&) const = default;
};

// "code" or "code: rest" takes that code (rest trimmed, empty rest = no detail);
// any other text becomes error.fallback with the whole text as detail.
AppError app_error_from_message(std::string_view message);
AppError app_error_from_string(std::string&& message);

// Display text: the code alone, or "code: detail".
std::string fmt_app_error(const AppError& error);

// The text a failure was made from, to pass on inside another failure text:
// the detail of an error.fallback, else the display text.
std::string failure_text(const AppError& error);

// The system's message for an errno value: "No such file or directory (os error 2)".
std::string errno_message(int err);

// {"code": ..., "detail": ...}; "detail" is left out when there is none.
nlohmann::ordered_json app_error_to_value(const AppError& error);
// The same form written straight into JSON text.
void serialize_app_error(const AppError& error, std::string& out);
// A record's "error" field: null, or the serialized form.
nlohmann::ordered_json serialize_error_field(const std::optional<AppError>& error);
void serialize_error_field(const std::optional<AppError>& error, std::string& out);
// An optional code as its text or JSON null.
nlohmann::ordered_json optional_app_error_code(std::optional<AppErrorCode> code);

}  // namespace pallex::core
