#include "platform/freed_memory.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace pallex::platform {
namespace {

// The process's resident memory that no file backs (its heaps, mappings of
// its own and stacks), in bytes (0 when it cannot be read).
std::size_t resident_anonymous_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0, file_backed = 0;
  const int read = std::fscanf(f, "%lu %lu %lu", &size, &resident, &file_backed);
  std::fclose(f);
  if (read != 3 || resident < file_backed) return 0;
  return std::size_t(resident - file_backed) * std::size_t(::sysconf(_SC_PAGESIZE));
}

// How long after a trim its mark decides alone whether the heaps are trimmed.
constexpr auto kTrimMarkKeptFor = std::chrono::seconds(2);

struct TrimState {
  std::mutex mutex;
  // The least resident memory that no live block of the allocator held, seen
  // since the last trim (stacks, tables, and free heap pages still mapped);
  // 0 before the first trim.
  std::size_t idle_floor = 0;
  // When the heaps were last trimmed.
  std::chrono::steady_clock::time_point last_trim{};
  std::atomic<std::uint64_t> trims{0};
};

// Resident memory of the process's own that no live block of the allocator
// holds.
std::size_t idle_bytes() {
  const auto info = ::mallinfo2();
  const std::size_t held = info.uordblks + info.hblkhd;
  const std::size_t resident = resident_anonymous_bytes();
  return resident > held ? resident - held : 0;
}

TrimState& trim_state() {
  static auto* state = new TrimState;  // never destroyed: workers may free memory while the process exits
  return *state;
}

}  // namespace

void set_up_heaps() {
  // A threshold that is set stays where it is set.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingMinBytes));
  ::mallopt(M_ARENA_MAX, kThreadHeapsMax);
}

void return_freed_memory() {
  // The allocator's free bytes (fordblks) count the pages a trim gave back
  // too, and a trim walks every free chunk of every heap and advises each
  // away again, each time flushing every thread's address translations. So
  // soon after a trim the heaps are trimmed again only once the resident
  // memory that no live block holds has grown by more than they may keep
  // since it was last this small: memory freed (or freed, touched again and
  // freed) since then, not the free space the trim already returned. Work
  // still running when a trim is made can leave that mark high (what it
  // frees later does not pass it), so a while after a trim the heaps are
  // trimmed whenever they hold enough to give.
  auto& state = trim_state();
  std::lock_guard lock(state.mutex);
  const std::size_t idle = idle_bytes();
  state.idle_floor = std::min(state.idle_floor, idle);
  const auto now = std::chrono::steady_clock::now();
  if (idle <= state.idle_floor + kFreedMemoryKeptMaxBytes && now < state.last_trim + kTrimMarkKeptFor) return;
  if (::mallinfo2().fordblks <= kFreedMemoryKeptMaxBytes) return;
  ::malloc_trim(0);
  ++state.trims;
  state.last_trim = now;
  state.idle_floor = idle_bytes();
}

std::uint64_t freed_memory_trims() { return trim_state().trims.load(); }

}  // namespace pallex::platform
