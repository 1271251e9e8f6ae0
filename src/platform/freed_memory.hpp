#pragma once
// Memory the process freed goes back to the system. The allocator keeps what
// buffers once held for later use, so without this a process that held
// 500 MiB for a moment (a long command output, a huge folder's listing) stays
// that size while it idles.

#include <cstddef>
#include <cstdint>

namespace pallex::platform {

// A buffer of this size or more is mapped on its own and unmapped when freed.
inline constexpr std::size_t kOwnMappingMinBytes = 8 * 1024 * 1024;
// What the allocator may keep free before return_freed_memory gives it back:
// small, so that what one piece of work freed (a folder transfer of many
// small files leaves some 20 MiB) goes back when it ends, and the next one's
// peak does not stack on it in other threads' heaps.
inline constexpr std::size_t kFreedMemoryKeptMaxBytes = 4 * 1024 * 1024;

// The most heaps the allocator keeps for the process's threads. By default it
// makes one for each thread that allocates, up to eight per processor, and
// each keeps what was freed in it for its own thread's next blocks: the many
// pool threads of a folder transfer then leave memory spread over tens of
// heaps, which no heap's next allocation reuses.
inline constexpr int kThreadHeapsMax = 4;

// At start-up: makes every buffer of kOwnMappingMinBytes or more a mapping of
// its own (the allocator's default raises that size each time such a buffer is
// freed, and then keeps the next ones, up to 32 MiB each, in its heaps), and
// has the threads share at most kThreadHeapsMax heaps.
void set_up_heaps();

// Gives the free memory of the allocator's heaps back when they hold more
// than kFreedMemoryKeptMaxBytes of it: at once when the resident memory no
// live block holds has grown by more than that since the last trim, else
// once a few seconds have passed since it (cheap otherwise: memory given back
// once is not given back again on every call). Call it after work that held
// many small buffers, once they are gone.
void return_freed_memory();

// How many times return_freed_memory has trimmed the heaps in this process.
std::uint64_t freed_memory_trims();

}  // namespace pallex::platform
