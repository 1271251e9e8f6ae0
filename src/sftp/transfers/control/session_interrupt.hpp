#pragma once
// What the end of an SSH session does to the transfers that used it. The SSH
// side calls this through the hook it offers (set_session_transfer_interrupter).

#include <cstdint>
#include <string>

namespace pallex::sftp {

// For every unfinished transfer whose TransferSpec names the session: one that is not
// paused is marked waiting for the connection, and a running one is paused as
// well so that its worker stops (the worker then clears the pause again, and
// the journal flusher restarts it once the host's file session is online);
// a paused one is left as it is. Each gets "transfers://changed". Then the
// journal is saved once on the blocking pool, its failure ignored. How many
// transfers it held.
std::uint64_t interrupt_session_transfers(const std::string& session_id);

}  // namespace pallex::sftp
