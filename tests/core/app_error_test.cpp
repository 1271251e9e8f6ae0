/*
 * Checks how error messages become AppError values and how those values are written out again. A
 * message that starts with a known code is split into that code and an optional detail, and other
 * messages become error.fallback with the whole text as detail. The parameterised cases cover this
 * parsing, the table tests hold every code to its fixed text, and the last tests compare the
 * display text with the JSON forms and feed it back through the parser. An absent detail and an
 * empty one are kept apart throughout.
 */
#include "core/app_error.hpp"

#include <gtest/gtest.h>

#include <set>

namespace pallex::core {
namespace {

// One message with the code and detail expected from it. A detail of nullopt means none at all,
// which differs from an empty string: "ssh.channel_capacity:" expects the first and "" the second.
struct Case {
  std::string message;
  std::string code;
  std::optional<std::string> detail;
  // GoogleTest finds this function by argument-dependent lookup when it prints a parameter. The
  // quotes make leading and trailing white space visible in a failure.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.message << '"'; }
};

class Conversion : public ::testing::TestWithParam<Case> {};

TEST_P(Conversion, PicksCodeAndDetail) {
  const Case& c = GetParam();
  const AppError e = app_error_from_message(c.message);
  EXPECT_EQ(app_error_code_text(e.code), c.code);
  // This compares optionals, so an absent detail does not equal an empty one.
  EXPECT_EQ(e.detail, c.detail);
  // The owned-text form agrees.
  EXPECT_EQ(app_error_from_string(std::string(c.message)), e);
}

// The code must begin at the first character, match in case, and be followed by the end of the
// text or directly by a colon; a space before the colon already sends the message to the fallback.
// Only the first colon splits, so "sftp.rename_failed: a: b: c" gives the detail "a: b: c". The
// detail is trimmed, and is absent if nothing remains. A fallback message is kept untrimmed, as "
// paused \n" shows. The text "error.fallback" counts as a code itself, which its absent detail
// proves.
INSTANTIATE_TEST_SUITE_P(
    Messages, Conversion,
    ::testing::Values(
        Case{"ssh.pool_exhausted", "ssh.pool_exhausted", std::nullopt},
        Case{"sftp.sync_cancelled", "sftp.sync_cancelled", std::nullopt},
        Case{"ssh.channel_capacity:", "ssh.channel_capacity", std::nullopt},
        Case{"ssh.channel_capacity: \t \n", "ssh.channel_capacity", std::nullopt},
        Case{"sftp.mkdir_failed:   /tmp/a b  ", "sftp.mkdir_failed", "/tmp/a b"},
        Case{"ssh.invalid_jump_chain:too_long", "ssh.invalid_jump_chain", "too_long"},
        Case{"sftp.rename_failed: a: b: c", "sftp.rename_failed", "a: b: c"},
        // Unicode white space (no-break space, ideographic space) is trimmed too.
        Case{"cron.save_failed:\u00a0x\u3000", "cron.save_failed", "x"},
        Case{"ssh.pool_exhausted :x", "error.fallback", "ssh.pool_exhausted :x"},
        Case{"ssh.pool_exhaustedX", "error.fallback", "ssh.pool_exhaustedX"},
        Case{" ssh.pool_exhausted", "error.fallback", " ssh.pool_exhausted"},
        Case{"SSH.POOL_EXHAUSTED", "error.fallback", "SSH.POOL_EXHAUSTED"},
        Case{"", "error.fallback", ""},
        Case{"error.fallback", "error.fallback", std::nullopt},
        Case{"cancelled", "error.fallback", "cancelled"},
        Case{" paused \n", "error.fallback", " paused \n"},
        Case{"sys.spawn_blocking_failed: boom", "error.fallback", "sys.spawn_blocking_failed: boom"},
        Case{"operation already running", "error.fallback", "operation already running"}));

TEST(AppErrorTable, HasFiftyThreeDistinctLowerCaseCodesNoneAPrefixOfAnother) {
  std::set<std::string_view> seen;
  // The cast from int relies on the enumerators running from 0 to kAppErrorCodeCount - 1 without
  // gaps.
  for (int i = 0; i < static_cast<int>(kAppErrorCodeCount); ++i) {
    const auto text = app_error_code_text(static_cast<AppErrorCode>(i));
    // insert reports false for a text that is already in the set, so two codes sharing a text fail
    // here. The set holds views, not copies, and so relies on the texts outliving the call.
    EXPECT_TRUE(seen.insert(text).second) << text;
    EXPECT_NE(text.find('.'), std::string_view::npos);
    for (char ch : text) {
      EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << text;
    }
  }
  for (auto a : seen) {
    // The inner loop covers both orders of each pair, since only one of two texts can be the
    // shorter prefix. A text starts with itself, hence the skip above the check.
    for (auto b : seen) {
      if (a == b) continue;
      EXPECT_FALSE(b.starts_with(a)) << a << " is a prefix of " << b;
    }
  }
}

// Every code's text, written out here once more: a typo or a swap in the
// program's own table fails here, and each text reads back as its code.
TEST(AppErrorTable, EveryCodeHasItsFixedText) {
  const std::pair<AppErrorCode, std::string_view> texts[] = {
      {AppErrorCode::ArchiveUnsupportedFormat, "archive.unsupported_format"},
      {AppErrorCode::ArchiveSpawnBlockingFailed, "archive.spawn_blocking_failed"},
      {AppErrorCode::ArchiveCommandFailed, "archive.command_failed"},
      {AppErrorCode::ArchiveSourcePathMissing, "archive.source_path_missing"},
      {AppErrorCode::ArchiveSourceFilenameUnparseable, "archive.source_filename_unparseable"},
      {AppErrorCode::ArchiveListFailed, "archive.list_failed"},
      {AppErrorCode::ArchiveExtractFailed, "archive.extract_failed"},
      {AppErrorCode::SftpSshSessionNotFound, "sftp.ssh_session_not_found"},
      {AppErrorCode::SftpOpenChannelFailed, "sftp.open_channel_failed"},
      {AppErrorCode::SftpRequestSubsystemFailed, "sftp.request_subsystem_failed"},
      {AppErrorCode::SftpInitSubsystemFailed, "sftp.init_subsystem_failed"},
      {AppErrorCode::SftpCloseSubsystemFailed, "sftp.close_subsystem_failed"},
      {AppErrorCode::SftpReaddirFailed, "sftp.readdir_failed"},
      {AppErrorCode::SftpMkdirFailed, "sftp.mkdir_failed"},
      {AppErrorCode::SftpChmodFailed, "sftp.chmod_failed"},
      {AppErrorCode::SftpRenameFailed, "sftp.rename_failed"},
      {AppErrorCode::SftpCreateFileFailed, "sftp.create_file_failed"},
      {AppErrorCode::ProcSshSessionNotFound, "proc.ssh_session_not_found"},
      {AppErrorCode::ProcPsFailed, "proc.ps_failed"},
      {AppErrorCode::ProcKillFailed, "proc.kill_failed"},
      {AppErrorCode::ProcPermissionDenied, "proc.permission_denied"},
      {AppErrorCode::ProcInvalidPid, "proc.invalid_pid"},
      {AppErrorCode::SvcListFailed, "svc.list_failed"},
      {AppErrorCode::SvcStartFailed, "svc.start_failed"},
      {AppErrorCode::SvcStopFailed, "svc.stop_failed"},
      {AppErrorCode::SvcRestartFailed, "svc.restart_failed"},
      {AppErrorCode::CronUnavailable, "cron.unavailable"},
      {AppErrorCode::CronListFailed, "cron.list_failed"},
      {AppErrorCode::CronSaveFailed, "cron.save_failed"},
      {AppErrorCode::SshHostKeyRejected, "ssh.host_key_rejected"},
      {AppErrorCode::SshHostKeyConfirmationTimeout, "ssh.host_key_confirmation_timeout"},
      {AppErrorCode::SshHostKeyConfirmationUnavailable, "ssh.host_key_confirmation_unavailable"},
      {AppErrorCode::SshHostKeyVerificationFailed, "ssh.host_key_verification_failed"},
      {AppErrorCode::SshHostKeySaveFailed, "ssh.host_key_save_failed"},
      {AppErrorCode::SshHostKeyRequestExpired, "ssh.host_key_request_expired"},
      {AppErrorCode::SshKnownHostsEntryNotFound, "ssh.known_hosts_entry_not_found"},
      {AppErrorCode::SshKnownHostsReadFailed, "ssh.known_hosts_read_failed"},
      {AppErrorCode::SshConfigReadFailed, "ssh_config.read_failed"},
      {AppErrorCode::SshConfigHomeUnavailable, "ssh_config.home_unavailable"},
      {AppErrorCode::SshPasswordMissingInVault, "ssh.password_missing_in_vault"},
      {AppErrorCode::SshConnectFailedOrTimeout, "ssh.connect_failed_or_timeout"},
      {AppErrorCode::SshChannelCapacity, "ssh.channel_capacity"},
      {AppErrorCode::SshPoolExhausted, "ssh.pool_exhausted"},
      {AppErrorCode::SshConnectionSuperseded, "ssh.connection_superseded"},
      {AppErrorCode::SshHostConfigMissing, "ssh.host_config_missing"},
      {AppErrorCode::SshInvalidJumpChain, "ssh.invalid_jump_chain"},
      {AppErrorCode::SerialConfigMissing, "serial.config_missing"},
      {AppErrorCode::TunnelRuleMissing, "tunnel.rule_missing"},
      {AppErrorCode::SftpSyncInvalidExclusion, "sftp.sync_invalid_exclusion"},
      {AppErrorCode::SftpSyncPathMissing, "sftp.sync_path_missing"},
      {AppErrorCode::SftpSyncPathPermission, "sftp.sync_path_permission"},
      {AppErrorCode::SftpSyncCancelled, "sftp.sync_cancelled"},
      {AppErrorCode::ErrorFallback, "error.fallback"},
  };
  // If the count grows without a new entry in the list, the build stops here. The check also keeps
  // texts[i] in range in the loop below.
  static_assert(std::size(texts) == kAppErrorCodeCount);
  for (int i = 0; i < static_cast<int>(kAppErrorCodeCount); ++i) {
    const auto& [code, text] = texts[i];
    // The list has to stand in enum order. Position equal to value, for each position, also proves
    // that no code is listed twice or left out.
    EXPECT_EQ(static_cast<int>(code), i) << text << " is out of order";
    EXPECT_EQ(app_error_code_text(code), text);
    EXPECT_EQ(app_error_from_message(std::string(text) + ": why").code, code) << text;
  }
}

TEST(AppErrorForms, DisplayAndSerializedFormsLeaveOutAbsentDetail) {
  const AppError bare(AppErrorCode::SshPoolExhausted);
  EXPECT_EQ(fmt_app_error(bare), "ssh.pool_exhausted");
  EXPECT_EQ(app_error_to_value(bare).dump(), R"({"code":"ssh.pool_exhausted"})");
  // The same string is used for several calls and cleared between them, so each comparison sees
  // the output of one call.
  std::string text;
  serialize_app_error(bare, text);
  EXPECT_EQ(text, R"({"code":"ssh.pool_exhausted"})");

  // An empty message yields a detail that is present but empty. It therefore shows in both forms:
  // as the trailing ": " in the display text and as an empty "detail" member in the JSON.
  const AppError empty = app_error_from_message("");
  EXPECT_EQ(fmt_app_error(empty), "error.fallback: ");
  EXPECT_EQ(app_error_to_value(empty).dump(), R"({"code":"error.fallback","detail":""})");

  // The quotation marks and the newline need escaping in JSON. Comparing with dump() makes the
  // direct writer and the value form escape them alike.
  const AppError quoted(AppErrorCode::ErrorFallback, "say \"hi\"\n");
  text.clear();
  serialize_app_error(quoted, text);
  EXPECT_EQ(text, app_error_to_value(quoted).dump());

  // A missing error is written as JSON null, not left out, in the value form, the text form and
  // the code-only form.
  EXPECT_EQ(serialize_error_field(std::nullopt).dump(), "null");
  EXPECT_EQ(serialize_error_field(bare).dump(), R"({"code":"ssh.pool_exhausted"})");
  text.clear();
  serialize_error_field(std::nullopt, text);
  EXPECT_EQ(text, "null");
  EXPECT_EQ(optional_app_error_code(std::nullopt).dump(), "null");
  EXPECT_EQ(optional_app_error_code(AppErrorCode::CronUnavailable).dump(), R"("cron.unavailable")");
}

TEST(AppErrorForms, DisplayTextConvertsBack) {
  const AppError cases[] = {
      AppError(AppErrorCode::SftpMkdirFailed, "/a/b"),
      AppError(AppErrorCode::SshHostConfigMissing),
      AppError(AppErrorCode::ErrorFallback, "operation already running"),
      AppError(AppErrorCode::ErrorFallback),
  };
  for (const auto& e : cases) EXPECT_EQ(app_error_from_message(fmt_app_error(e)), e) << fmt_app_error(e);
  // Outer white space comes back trimmed; an empty detail comes back absent.
  EXPECT_EQ(app_error_from_message(fmt_app_error(AppError(AppErrorCode::ErrorFallback, " x "))).detail, "x");
  // The display text here is "error.fallback: ", and trimming leaves nothing after the colon. An
  // empty detail thus does not survive the round trip, unlike the empty message above, which
  // produces one.
  EXPECT_EQ(app_error_from_message(fmt_app_error(AppError(AppErrorCode::ErrorFallback, ""))).detail, std::nullopt);
}

}  // namespace
}  // namespace pallex::core
