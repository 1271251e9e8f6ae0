#pragma once
// How long a command may be in one exec request. A server reads packets up to
// a size of its own and some end the whole connection for a longer one (sshd
// does, past 256 KiB), taking every channel of the session with it: a command
// that would not fit is refused here, before anything is sent.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pallex::ssh {

// The longest command the server that identified itself with `server_banner`
// ("SSH-2.0-OpenSSH_9.2p1 Debian-2") takes in one exec request: OpenSSH's
// packet limit, Dropbear's command limit, else the payload every server must
// read (RFC 4253 section 6.1), less what the request adds around the command.
std::size_t max_exec_command_bytes(std::string_view server_banner);

// Why a command of `bytes` cannot go out when the server takes `limit`, or nothing.
std::optional<std::string> exec_command_too_long(std::size_t bytes, std::size_t limit);

}  // namespace pallex::ssh
