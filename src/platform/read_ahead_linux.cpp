// The process's recv, poll and close are defined here, in the executable, so
// that the dynamic linker binds every library's calls to them first (libssh's
// among them). Each passes straight to the next definition (the C library's,
// or a sanitizer's in front of it) unless the descriptor has read-ahead.
//
// Sanitizer runtimes call close themselves, from inside their own work (a
// report reads the executable's symbols): the functions on these paths are
// not instrumented and keep no lazily initialised state, or the runtime would
// find itself called back in the middle of a report.
//
// Fortified headers would turn the declarations below into inline wrappers.
#undef _FORTIFY_SOURCE

#include "platform/read_ahead.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#define PALLEX_UNINSTRUMENTED __attribute__((no_sanitize("address", "thread", "undefined")))

namespace pallex::platform {
namespace {

// Descriptor numbers the table holds; a process seldom has more open.
constexpr int kMaxDescriptors = 65536;

struct ReadAheadBuffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;  // of `data`
  std::size_t begin = 0, end = 0;
  // What the next refill reads into: it doubles while refills fill the buffer.
  std::size_t wanted = kReadAheadMinBytes;
};

// Read and written with atomic builtins: the readers below are not instrumented.
ReadAheadBuffer* g_buffers[kMaxDescriptors];
std::mutex g_changes;

PALLEX_UNINSTRUMENTED inline ReadAheadBuffer* buffer_of(int fd) {
  if (fd < 0 || fd >= kMaxDescriptors) return nullptr;
  return __atomic_load_n(&g_buffers[fd], __ATOMIC_ACQUIRE);
}

PALLEX_UNINSTRUMENTED inline std::size_t buffered(const ReadAheadBuffer* b) { return b ? b->end - b->begin : 0; }

// The definitions these calls would have reached without ours, found before
// main; until then the calls go to the system directly.
using RecvFn = ssize_t (*)(int, void*, size_t, int);
using PollFn = int (*)(pollfd*, nfds_t, int);
using CloseFn = int (*)(int);
RecvFn g_next_recv = nullptr;
PollFn g_next_poll = nullptr;
CloseFn g_next_close = nullptr;

__attribute__((constructor)) void find_next_definitions() {
  g_next_recv = reinterpret_cast<RecvFn>(::dlsym(RTLD_NEXT, "recv"));
  g_next_poll = reinterpret_cast<PollFn>(::dlsym(RTLD_NEXT, "poll"));
  g_next_close = reinterpret_cast<CloseFn>(::dlsym(RTLD_NEXT, "close"));
}

PALLEX_UNINSTRUMENTED ssize_t system_recv(int fd, void* buf, size_t len, int flags) {
  if (g_next_recv) return g_next_recv(fd, buf, len, flags);
  return ::syscall(SYS_recvfrom, fd, buf, len, flags, nullptr, nullptr);
}

PALLEX_UNINSTRUMENTED int system_poll(pollfd* fds, nfds_t nfds, int timeout) {
  if (g_next_poll) return g_next_poll(fds, nfds, timeout);
  return static_cast<int>(::syscall(SYS_poll, fds, nfds, timeout));
}

PALLEX_UNINSTRUMENTED int system_close(int fd) {
  if (g_next_close) return g_next_close(fd);
  return static_cast<int>(::syscall(SYS_close, fd));
}

// A recv on a descriptor with read-ahead. With nothing buffered, a read that
// asks for at least what a refill would take, or that asks for more than
// plain data, goes to the socket as it is.
PALLEX_UNINSTRUMENTED ssize_t recv_read_ahead(ReadAheadBuffer& b, int fd, void* out, size_t len, int flags) {
  const bool peek = (flags & MSG_PEEK) != 0;
  if (b.end == b.begin) {
    if (len >= b.wanted || (flags & ~MSG_DONTWAIT) != 0) return system_recv(fd, out, len, flags);
    if (b.capacity < b.wanted) {
      b.data.reset(new char[b.wanted]);
      b.capacity = b.wanted;
    }
    const ssize_t n = system_recv(fd, b.data.get(), b.capacity, flags);
    if (n <= 0) return n;
    b.begin = 0;
    b.end = static_cast<std::size_t>(n);
    if (b.end == b.capacity) b.wanted = std::min(b.capacity * 2, kReadAheadMaxBytes);
  }
  const std::size_t n = std::min(len, b.end - b.begin);
  std::memcpy(out, b.data.get() + b.begin, n);
  if (!peek) b.begin += n;
  return static_cast<ssize_t>(n);
}

PALLEX_UNINSTRUMENTED bool buffered_for_read(const pollfd& p) {
  return (p.events & POLLIN) != 0 && buffered(buffer_of(p.fd)) > 0;
}

}  // namespace

bool enable_read_ahead(int fd) {
  if (fd < 0 || fd >= kMaxDescriptors) return false;
  std::lock_guard lock(g_changes);
  delete __atomic_exchange_n(&g_buffers[fd], new ReadAheadBuffer(), __ATOMIC_ACQ_REL);
  return true;
}

void disable_read_ahead(int fd) {
  if (fd < 0 || fd >= kMaxDescriptors) return;
  std::lock_guard lock(g_changes);
  delete __atomic_exchange_n(&g_buffers[fd], nullptr, __ATOMIC_ACQ_REL);
}

std::size_t read_ahead_buffered(int fd) { return buffered(buffer_of(fd)); }

}  // namespace pallex::platform

using pallex::platform::buffer_of;
using pallex::platform::buffered_for_read;

extern "C" PALLEX_UNINSTRUMENTED ssize_t recv(int fd, void* buf, size_t len, int flags) {
  auto* b = buffer_of(fd);
  if (!b) return pallex::platform::system_recv(fd, buf, len, flags);
  return pallex::platform::recv_read_ahead(*b, fd, buf, len, flags);
}

extern "C" PALLEX_UNINSTRUMENTED int poll(pollfd* fds, nfds_t nfds, int timeout) {
  bool any = false;
  for (nfds_t i = 0; i < nfds && !any; ++i) any = buffered_for_read(fds[i]);
  if (!any) return pallex::platform::system_poll(fds, nfds, timeout);
  // Bytes are buffered: readable now. For that one descriptor alone, whatever
  // else was asked (libssh asks whether it may write after every write) is
  // answered by the next poll once the buffer is empty, a few reads later.
  if (nfds == 1) {
    fds[0].revents = POLLIN;
    return 1;
  }
  const int ready = pallex::platform::system_poll(fds, nfds, 0);
  if (ready < 0) return ready;
  int count = 0;
  for (nfds_t i = 0; i < nfds; ++i) {
    if (buffered_for_read(fds[i])) fds[i].revents |= POLLIN;
    if (fds[i].revents != 0) ++count;
  }
  return count;
}

extern "C" PALLEX_UNINSTRUMENTED int close(int fd) {
  if (buffer_of(fd)) pallex::platform::disable_read_ahead(fd);
  return pallex::platform::system_close(fd);
}
