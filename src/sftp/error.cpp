/*
 * Builds the error for a status reply from its numeric code and the server's message, keeping the
 * code beside the text so that is_status need not parse it.
 */
#include "sftp/error.hpp"

#include "core/utf8.hpp"

#include <iterator>

namespace pallex::sftp {

std::string_view status_text(std::uint32_t code) {
  static constexpr std::string_view kTexts[] = {"Ok",      "Eof",         "No such file",  "Permission denied",
                                                "Failure", "Bad message", "No connection", "Connection lost",
                                                "Operation unsupported"};
  // Code 8 is the last of the nine texts; 9 and above get the fallback.
  return code < std::size(kTexts) ? kTexts[code] : std::string_view("Unknown status");
}

SftpError SftpError::status(std::uint32_t code, std::string_view server_message) {
  return SftpError(SftpErrorKind::Status, code, std::string(status_text(code)) + ": " + core::printable_text(server_message));
}

}  // namespace pallex::sftp
