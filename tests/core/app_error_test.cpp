#include "core/app_error.hpp"

#include <gtest/gtest.h>

#include <set>

namespace pallex::core {
namespace {

struct Case {
  std::string message;
  std::string code;
  std::optional<std::string> detail;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.message << '"'; }
};

class Conversion : public ::testing::TestWithParam<Case> {};

TEST_P(Conversion, PicksCodeAndDetail) {
  const Case& c = GetParam();
  const AppError e = app_error_from_message(c.message);
  EXPECT_EQ(app_error_code_text(e.code), c.code);
  EXPECT_EQ(e.detail, c.detail);
  // The owned-text form agrees.
  EXPECT_EQ(app_error_from_string(std::string(c.message)), e);
}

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
  for (int i = 0; i < static_cast<int>(kAppErrorCodeCount); ++i) {
    const auto text = app_error_code_text(static_cast<AppErrorCode>(i));
    EXPECT_TRUE(seen.insert(text).second) << text;
    EXPECT_NE(text.find('.'), std::string_view::npos);
    for (char ch : text) {
      EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << text;
    }
  }
  for (auto a : seen) {
    for (auto b : seen) {
      if (a == b) continue;
      EXPECT_FALSE(b.starts_with(a)) << a << " is a prefix of " << b;
    }
  }
  EXPECT_EQ(app_error_code_text(AppErrorCode::ArchiveUnsupportedFormat), "archive.unsupported_format");
  EXPECT_EQ(app_error_code_text(AppErrorCode::ErrorFallback), "error.fallback");
}

TEST(AppErrorForms, DisplayAndSerializedFormsLeaveOutAbsentDetail) {
  const AppError bare(AppErrorCode::SshPoolExhausted);
  EXPECT_EQ(fmt_app_error(bare), "ssh.pool_exhausted");
  EXPECT_EQ(app_error_to_value(bare).dump(), R"({"code":"ssh.pool_exhausted"})");
  std::string text;
  serialize_app_error(bare, text);
  EXPECT_EQ(text, R"({"code":"ssh.pool_exhausted"})");

  const AppError empty = app_error_from_message("");
  EXPECT_EQ(fmt_app_error(empty), "error.fallback: ");
  EXPECT_EQ(app_error_to_value(empty).dump(), R"({"code":"error.fallback","detail":""})");

  const AppError quoted(AppErrorCode::ErrorFallback, "say \"hi\"\n");
  text.clear();
  serialize_app_error(quoted, text);
  EXPECT_EQ(text, app_error_to_value(quoted).dump());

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
  EXPECT_EQ(app_error_from_message(fmt_app_error(AppError(AppErrorCode::ErrorFallback, ""))).detail, std::nullopt);
}

}  // namespace
}  // namespace pallex::core
