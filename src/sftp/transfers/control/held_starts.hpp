#pragma once
// Starts held back from their workers: a starter that registers transfers
// ahead of their turn (a sync apply's files, the restart line's transfers)
// keeps each one's start here until it runs it. Such a transfer is claimed,
// announced and journalled, so a pause or a cancel of it waits for a worker's
// end: those spawn a held transfer's worker at once (it sees the flag at its
// admission and ends paused or cancelled) instead of leaving the command to
// wait for the starter's turn. Whoever takes a start out spawns or withdraws it; the
// table never runs anything itself. Any thread.

#include "sftp/transfers/control/transfer_start.hpp"

#include <optional>
#include <string_view>

namespace pallex::sftp {

// Keeps `start` until it is taken; `claim_scope` is what its worker gets.
// A held transfer shows as queued until it is taken out.
void hold_start(PendingStart start, bool claim_scope);

// The held start of `id`, out of the table (nothing when none is held).
std::optional<PendingStart> take_held_start(std::string_view id);

// Whether a start of `id` is held.
bool is_start_held(std::string_view id);

// Spawns the held start of `id`, if there is one, and lets it go.
void spawn_held_start(std::string_view id);

}  // namespace pallex::sftp
