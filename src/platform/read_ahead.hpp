#pragma once
// Read-ahead for a socket that a library reads in small pieces, each piece a
// poll and a recv of its own (libssh reads 4 KiB a call, so 1 GiB costs half
// a million system calls).
//
// While a descriptor has read-ahead, the process's recv() on it is served from
// a buffer that one real recv fills with what the socket holds (up to
// kReadAheadMaxBytes), and poll() reports it readable while that buffer holds
// bytes (a poll of that descriptor alone then reports only that: whether it is
// writable too is told once the buffer is empty). Every other descriptor, and
// every call on it but recv and poll, go
// to the system untouched. The order of the bytes never changes; only reads
// through recv see the buffer, so a descriptor with read-ahead must be read
// through recv alone.
//
// One thread at a time uses a descriptor with read-ahead (its recv and poll
// calls, `read_ahead_buffered`, `disable_read_ahead`). Closing the descriptor
// ends its read-ahead, from any thread, before the number can be reused.

#include <cstddef>

namespace pallex::platform {

// The buffer starts small, grows while refills fill it, and stops at this size.
inline constexpr std::size_t kReadAheadMinBytes = 16 * 1024;
inline constexpr std::size_t kReadAheadMaxBytes = 256 * 1024;

// Gives `fd` (a socket) read-ahead; false when the descriptor's number is
// beyond what the table holds (reads then go to the system as they are).
bool enable_read_ahead(int fd);
// Ends it; bytes still buffered are dropped.
void disable_read_ahead(int fd);
// Bytes read ahead that recv has not handed out yet (0 without read-ahead).
std::size_t read_ahead_buffered(int fd);

}  // namespace pallex::platform
