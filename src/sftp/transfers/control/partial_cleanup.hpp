#pragma once
// The partial files of a transfer that will not go on leave with it: a
// cancelled transfer's, or a sync transfer's that failed for good, once no
// worker owns it, a forgotten unfinished one's once it is out of the registry. Local ones are removed at once; remote ones
// through the host's current file session (for a transfer shown on no host,
// the SSH session it ran on, while that lives). What no session can reach
// now is owed to the host's next file session: the set is kept with the
// journal (so a restart still owes it), and the journal flusher removes it
// once that session is online. Parked copies ("<target>.<owner>.pallex-bak")
// hold an old target and are never removed here.

#include "sftp/transfers/records/transfer_spec.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pallex::sftp {

// The partial files of a transfer named by `owner`: a download's local ones
// (its target's, or every one of the owner below its folder), an upload's
// remote ones (its target's, or those of a folder upload's unfinished files).
struct TransferPartials {
  std::string owner;
  std::vector<std::string> local_files;
  std::optional<std::string> local_folder;  // searched for the owner's partials, links not followed
  std::vector<std::string> remote_files;
};
TransferPartials transfer_partials(const TransferSpec& spec, const UploadBaselines& baselines, const std::string& owner);

// Removes them, as above; `host_id` and `session_id` say whose file session
// reaches the remote ones. Blocking; whether a removal is owed now (the next
// journal save keeps it).
bool remove_transfer_partials(TransferPartials partials, std::optional<std::string> host_id, std::string session_id);

// The host whose file session reaches the transfer's server: its
// presentation's hostId, else the host whose connection uses `session_id`.
std::optional<std::string> transfer_host_id(const TransferEntry& entry, const std::string& session_id);

// A transfer that will not go on: a cancelled one, or a sync transfer that
// failed for good (finished with an error, not waiting for its connection).
// A sync transfer is never resumed by sync: a later copy of the same file is
// a new transfer with a new owner token, so its old partials could only stay.
bool will_not_go_on(const TransferEntry& entry);

// A transfer that will not go on and that no worker owns (its running flag
// is claimed for the moment it takes) gets a fresh owner token, so a restart
// never meets or loses the old partials, and the old ones are removed.
// Nothing for a transfer that would go on or that a worker owns (the worker
// does it at its end). Blocking.
void discard_abandoned_partials(const std::shared_ptr<TransferEntry>& entry);

// The worker's step at the end of a sync transfer that failed for good,
// before it lets go of the transfer: the partials go as above, so whoever
// forgets the transfer next finds nothing left. Blocking.
void discard_failed_sync_partials(TransferEntry& entry);

// The flusher's step: each owed set whose session is online now is removed
// on it, in a task of its own, and leaves the list once every removal was
// answered; a set no session can ever reach (no host, its session gone)
// leaves it at once.
void start_owed_partial_removals();

}  // namespace pallex::sftp
