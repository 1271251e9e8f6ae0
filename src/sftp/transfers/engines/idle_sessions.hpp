#pragma once
// SFTP sessions that transfers leave for the next transfer on the same SSH
// session, so many separate transfers to one host do not each open (and
// close) a channel and an SFTP session of their own. A session is kept only
// after work that ended well, on a client that is still usable; at most
// kIdleTransferSessionsPerSsh per SSH session, each for at most
// transfer_timing().idle_session_keep, and then closed. An idle session holds
// one channel slot of its SSH session and no scheduler slot.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/session.hpp"

#include <optional>
#include <string>

namespace pallex::sftp {

// The most recently kept session of `ssh_session_id` whose client is still
// usable, while the SSH session's transport is open; none otherwise.
std::optional<SftpSession> take_idle_sftp_session(const std::string& ssh_session_id);

// A session kept idle for `ssh_session_id` when there is one, else a new one
// opened with `timing` (open_sftp_session's failures).
core::Task<core::Result<SftpSession>> take_or_open_sftp_session(std::string ssh_session_id, SftpTiming timing = {});

// Keeps `session` for the next transfer of `ssh_session_id` (closing the
// oldest kept one when there are as many as may be kept already), or closes
// it when its client is no longer usable.
void keep_idle_sftp_session(const std::string& ssh_session_id, SftpSession session);

// Closes every kept session now and waits until they are closed (for code that
// must see every channel of a session back).
void close_idle_sftp_sessions();

// How many SFTP sessions are kept idle now, over every SSH session.
std::size_t idle_sftp_sessions_kept();

}  // namespace pallex::sftp
