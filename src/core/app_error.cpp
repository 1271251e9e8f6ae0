/*
 * Parses failure texts into a code with an optional detail, and writes such errors back as display
 * text or JSON. One table links codes and texts in both directions: parsing searches it for a text
 * that starts the message, output indexes it by the enum value. A message that matches no entry is
 * kept whole as the detail of the fallback code, so its wording is not lost.
 */
#include "core/app_error.hpp"

#include <cstdint>
#include <cstring>

namespace pallex::core {
namespace {

// The position in this table is the enum value, so the order must match AppErrorCode exactly. Too
// many entries fail to compile, but too few leave empty texts at the end without an error.
constexpr std::array<std::string_view, kAppErrorCodeCount> kCodeTexts = {
    "archive.unsupported_format",
    "archive.spawn_blocking_failed",
    "archive.command_failed",
    "archive.source_path_missing",
    "archive.source_filename_unparseable",
    "archive.list_failed",
    "archive.extract_failed",
    "sftp.ssh_session_not_found",
    "sftp.open_channel_failed",
    "sftp.request_subsystem_failed",
    "sftp.init_subsystem_failed",
    "sftp.close_subsystem_failed",
    "sftp.readdir_failed",
    "sftp.mkdir_failed",
    "sftp.chmod_failed",
    "sftp.rename_failed",
    "sftp.create_file_failed",
    "proc.ssh_session_not_found",
    "proc.ps_failed",
    "proc.kill_failed",
    "proc.permission_denied",
    "proc.invalid_pid",
    "svc.list_failed",
    "svc.start_failed",
    "svc.stop_failed",
    "svc.restart_failed",
    "cron.unavailable",
    "cron.list_failed",
    "cron.save_failed",
    "ssh.host_key_rejected",
    "ssh.host_key_confirmation_timeout",
    "ssh.host_key_confirmation_unavailable",
    "ssh.host_key_verification_failed",
    "ssh.host_key_save_failed",
    "ssh.host_key_request_expired",
    "ssh.known_hosts_entry_not_found",
    "ssh.known_hosts_read_failed",
    "ssh_config.read_failed",
    "ssh_config.home_unavailable",
    "ssh.password_missing_in_vault",
    "ssh.connect_failed_or_timeout",
    "ssh.channel_capacity",
    "ssh.pool_exhausted",
    "ssh.connection_superseded",
    "ssh.host_config_missing",
    "ssh.invalid_jump_chain",
    "serial.config_missing",
    "tunnel.rule_missing",
    "sftp.sync_invalid_exclusion",
    "sftp.sync_path_missing",
    "sftp.sync_path_permission",
    "sftp.sync_cancelled",
    "error.fallback",
};

// Decodes one UTF-8 scalar at `pos`; returns 0 and advances by one byte on a malformed sequence.
char32_t decode_at(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  // The lead byte gives the length, and 0 marks a byte that cannot start a sequence. E3 80 80 has
  // length 3 and starts with the value 3; two shifts by 6 bits make it U+3000, the ideographic
  // space. The caller must pass a `pos` inside the text.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > s.size()) {
    ++pos;
    return 0;
  }
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      // Only one byte is skipped, so the byte that broke the sequence is examined again as a
      // possible start. The returned 0 is not white space, so trimming keeps malformed bytes.
      ++pos;
      return 0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos += len;
  return cp;
}

// Characters with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  // Leading: advance scalar by scalar while white.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    if (!is_white_space(decode_at(s, next))) break;
    start = next;
  }
  // Trailing: find the end of the last non-white scalar.
  std::size_t end = start;
  // Runs forward because scalars are decoded from their lead byte; `end` moves past each non-white
  // one. For " a b " start is 1 and end goes to 2, then 4, leaving "a b". A text that is all white
  // space leaves end equal to start and gives an empty view.
  for (std::size_t pos = start; pos < s.size();) {
    const char32_t c = decode_at(s, pos);
    if (!is_white_space(c)) end = pos;
  }
  return s.substr(start, end - start);
}

void append_json_string(std::string_view text, std::string& out) {
  // The replace handler puts U+FFFD where the text is not valid UTF-8; the default handler would
  // throw while an error is being reported.
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string_view app_error_code_text(AppErrorCode code) {
  // The index is not range-checked, so `code` must be one of the enumerators.
  return kCodeTexts[static_cast<std::size_t>(code)];
}

AppError app_error_from_message(std::string_view message) {
  for (std::size_t i = 0; i < kCodeTexts.size(); ++i) {
    const std::string_view code = kCodeTexts[i];
    if (!message.starts_with(code)) continue;
    if (message.size() == code.size()) return AppError(static_cast<AppErrorCode>(i));
    // A matching start is not enough: "proc.ps_failed2" goes on through the table and ends as the
    // fallback with its whole text. "proc.ps_failed: no shell" stops here with the detail "no
    // shell".
    if (message[code.size()] != ':') continue;
    const std::string_view rest = trim_white_space(message.substr(code.size() + 1));
    if (rest.empty()) return AppError(static_cast<AppErrorCode>(i));
    return AppError(static_cast<AppErrorCode>(i), std::string(rest));
  }
  return AppError(AppErrorCode::ErrorFallback, std::string(message));
}

AppError app_error_from_string(std::string&& message) {
  AppError e = app_error_from_message(message);
  // Equal sizes mean that the detail is the entire message, so the caller's string can take its
  // place. For "error.fallback: x" the detail is just "x" and must stay as parsed.
  if (e.code == AppErrorCode::ErrorFallback && e.detail && e.detail->size() == message.size())
    e.detail = std::move(message);
  return e;
}

std::string fmt_app_error(const AppError& error) {
  std::string out(app_error_code_text(error.code));
  // Presence counts, not length: an empty message parses to an empty detail and prints as
  // "error.fallback: ".
  if (error.detail) {
    out += ": ";
    out += *error.detail;
  }
  return out;
}

nlohmann::ordered_json app_error_to_value(const AppError& error) {
  // ordered_json keeps insertion order, so "code" comes before "detail" as in serialize_app_error;
  // the two forms must be changed together.
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["code"] = std::string(app_error_code_text(error.code));
  if (error.detail) v["detail"] = *error.detail;
  return v;
}

void serialize_app_error(const AppError& error, std::string& out) {
  out += "{\"code\":";
  append_json_string(app_error_code_text(error.code), out);
  if (error.detail) {
    out += ",\"detail\":";
    append_json_string(*error.detail, out);
  }
  out += '}';
}

nlohmann::ordered_json serialize_error_field(const std::optional<AppError>& error) {
  return error ? app_error_to_value(*error) : nlohmann::ordered_json(nullptr);
}

void serialize_error_field(const std::optional<AppError>& error, std::string& out) {
  if (error)
    serialize_app_error(*error, out);
  else
    out += "null";
}

nlohmann::ordered_json optional_app_error_code(std::optional<AppErrorCode> code) {
  return code ? nlohmann::ordered_json(std::string(app_error_code_text(*code))) : nlohmann::ordered_json(nullptr);
}

std::string failure_text(const AppError& error) {
  // Leaves out the "error.fallback: " prefix, so a failure made from "disk full" reads "disk full"
  // inside the outer text. A fallback without detail still yields its code.
  if (error.code == AppErrorCode::ErrorFallback && error.detail) return *error.detail;
  return fmt_app_error(error);
}

std::string errno_message(int err) {
  // strerror's text is copied into a string at once, since a later call may overwrite its buffer.
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace pallex::core
