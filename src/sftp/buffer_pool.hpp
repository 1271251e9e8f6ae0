#pragma once
// Request-sized packet buffers, handed back and reused. A transfer keeps a
// pipeline of large packets in flight; a fresh buffer for each would cost page
// faults on every packet, and glibc keeps freed ones in per-thread arenas,
// where a long transfer piles up hundreds of megabytes of them.

#include "sftp/wire.hpp"

#include <cstddef>
#include <mutex>
#include <vector>

namespace pallex::sftp {

class BufferPool {
 public:
  // Buffers hold `buffer_size` bytes; at most `keep` of them wait for reuse.
  BufferPool(std::size_t buffer_size, std::size_t keep);

  // From now on buffers hold `buffer_size` bytes; smaller ones held are dropped.
  void resize(std::size_t buffer_size);
  std::size_t buffer_size() const;
  // An empty buffer with room for at least `need` bytes: a held one when it fits.
  wire::Bytes take(std::size_t need);
  // Keeps `buffer` for reuse when it is of the pool's size and there is room.
  void give(wire::Bytes buffer);

 private:
  mutable std::mutex mutex_;
  std::size_t buffer_size_;
  std::size_t keep_;
  std::vector<wire::Bytes> held_;
};

}  // namespace pallex::sftp
