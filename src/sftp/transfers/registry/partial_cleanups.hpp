#pragma once
// The remote partial files the queue still owes a removal (the transfers they
// belonged to were cancelled or forgotten unfinished while their host had no
// file session): a process-wide list behind a lock, saved with the journal and
// restored by its load, each set taken out once its removal has run. Each set
// is known by a number of this run.

#include "sftp/transfers/records/journal.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace pallex::sftp {

using OwedCleanups = std::vector<std::pair<std::uint64_t, PartialCleanup>>;

// Adds a set; its number.
std::uint64_t add_owed_cleanup(PartialCleanup cleanup);
// Every set with its number, copied under the lock.
OwedCleanups owed_cleanups();
// The sets alone, for the journal.
std::vector<PartialCleanup> owed_cleanup_records();
// Takes the set out (a number no longer held is ignored).
void remove_owed_cleanup(std::uint64_t number);
// Replaces every set (the journal's load).
void replace_owed_cleanups(std::vector<PartialCleanup> cleanups);

}  // namespace pallex::sftp
