#pragma once
// The files a transfer keeps beside its target while it works: the partial
// file "<target>.<owner>.pallex-part", where the bytes go until they are
// complete and checked, and the parked old target "<target>.<owner>.pallex-bak"
// while a replace that cannot be done in one rename swaps them. Both carry the
// transfer's owner token (which survives restarts), so a resumed transfer
// finds its own partial, two transfers to one target never share one, and a
// transfer only ever removes files it made itself.

#include "sftp/limits.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <string>
#include <string_view>

namespace pallex::sftp {

inline constexpr std::string_view kParkedFileSuffix = ".pallex-bak";

// A file name has at most this many bytes, here and on the servers we know.
inline constexpr std::size_t kMaxFileNameBytes = 255;
// So a file the queue copies has a name of at most this many bytes: its
// partial adds ".", the owner token (a 36-character UUID) and the suffix.
inline constexpr std::size_t kMaxCopiedNameBytes = kMaxFileNameBytes - 1 - 36 - kPartialFileSuffix.size();

// The owner token, read under the entry's lock.
std::string owner_token(const TransferEntry& entry);

// "<target>.<owner>.pallex-part" for the entry's owner token.
std::string partial_path(const TransferEntry& entry, std::string_view target);
std::string partial_path_for(std::string_view target, std::string_view owner);

// "<target>.<owner>.pallex-bak".
std::string parked_path_for(std::string_view target, std::string_view owner);

// True when the name ends with ".pallex-part" (also the bare suffix itself).
bool is_partial_name(std::string_view name);

// True when the name is a partial file of the owner token: "<any>.<owner>.pallex-part".
bool is_partial_of(std::string_view name, std::string_view owner);

}  // namespace pallex::sftp
