#pragma once
// The failures of the SFTP client. Their texts are matched on by callers, so the
// wording is fixed: "<status text>: <server message>" for a status reply,
// "Timeout", "Unexpected packet", "I/O: <transport error>", "Limit exceeded:
// <detail>", "cancelled" for work its caller stopped, or a bare text of the
// client's own. A server's message is taken in its printable form, cut to
// core::kServerTextMaxBytes, so it never carries a terminal's control bytes
// or a hundred kilobytes into an error.

#include "core/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace pallex::sftp {

enum class SftpErrorKind { Status, Timeout, UnexpectedPacket, Io, LimitExceeded, Cancelled, Other };

// The status texts of the codes 0 to 8, in code order.
std::string_view status_text(std::uint32_t code);

class SftpError {
 public:
  static SftpError status(std::uint32_t code, std::string_view server_message);
  static SftpError timeout() { return SftpError(SftpErrorKind::Timeout, 0, "Timeout"); }
  static SftpError unexpected_packet() { return SftpError(SftpErrorKind::UnexpectedPacket, 0, "Unexpected packet"); }
  static SftpError io(std::string_view detail) { return SftpError(SftpErrorKind::Io, 0, "I/O: " + std::string(detail)); }
  static SftpError limit_exceeded(std::string_view detail) {
    return SftpError(SftpErrorKind::LimitExceeded, 0, "Limit exceeded: " + std::string(detail));
  }
  static SftpError cancelled() { return SftpError(SftpErrorKind::Cancelled, 0, "cancelled"); }
  static SftpError other(std::string text) { return SftpError(SftpErrorKind::Other, 0, std::move(text)); }

  SftpErrorKind kind() const { return kind_; }
  // The status code of a status failure.
  std::uint32_t status_code() const { return code_; }
  bool is_status(std::uint32_t code) const { return kind_ == SftpErrorKind::Status && code_ == code; }
  const std::string& text() const { return text_; }

  bool operator==(const SftpError&) const = default;

 private:
  SftpError(SftpErrorKind kind, std::uint32_t code, std::string text) : kind_(kind), code_(code), text_(std::move(text)) {}
  SftpErrorKind kind_;
  std::uint32_t code_;
  std::string text_;
};

// A value or an SftpError.
template <class T>
using SftpResult = core::Result<T, SftpError>;

}  // namespace pallex::sftp
