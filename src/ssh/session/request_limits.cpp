/*
 * Picks the command limit from the software name in the server's banner and words the refusal for
 * a command above that limit.
 */
#include "ssh/session/request_limits.hpp"

#include "ssh/limits.hpp"

namespace pallex::ssh {

std::size_t max_exec_command_bytes(std::string_view server_banner) {
  // "SSH-2.0-" then the software version, then an optional comment.
  auto software = server_banner;
  // The search from index 4 passes over the dash in "SSH-": in "SSH-2.0-OpenSSH_9.2p1" it finds
  // the dash at 7 and leaves "OpenSSH_9.2p1".
  if (const auto dash = software.find('-', 4); software.starts_with("SSH-") && dash != std::string_view::npos)
    software.remove_prefix(dash + 1);
  if (software.starts_with("OpenSSH")) return kOpenSshMaxPacketBytes - kExecRequestOverheadBytes;
  if (software.starts_with("dropbear")) return kDropbearMaxCommandBytes;
  return kSshMinPayloadBytes - kExecRequestOverheadBytes;
}

std::optional<std::string> exec_command_too_long(std::size_t bytes, std::size_t limit) {
  if (bytes <= limit) return std::nullopt;
  return "the command is " + std::to_string(bytes) + " bytes, longer than the " + std::to_string(limit) +
         " bytes the server takes in one request";
}

}  // namespace pallex::ssh
