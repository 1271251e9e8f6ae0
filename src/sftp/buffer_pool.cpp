/*
 * Keeps a bounded stack of packet buffers behind one mutex: take hands out the buffer returned
 * last or allocates one, and give stores a buffer if its capacity suits the current size.
 */
#include "sftp/buffer_pool.hpp"

#include <algorithm>

namespace pallex::sftp {

BufferPool::BufferPool(std::size_t buffer_size, std::size_t keep) : buffer_size_(buffer_size), keep_(keep) {
  held_.reserve(keep);
}

void BufferPool::resize(std::size_t buffer_size) {
  std::lock_guard lock(mutex_);
  buffer_size_ = buffer_size;
  std::erase_if(held_, [&](const wire::Bytes& b) { return b.capacity() < buffer_size; });
}

std::size_t BufferPool::buffer_size() const {
  std::lock_guard lock(mutex_);
  return buffer_size_;
}

wire::Bytes BufferPool::take(std::size_t need) {
  std::size_t size = 0;
  {
    std::lock_guard lock(mutex_);
    size = buffer_size_;
    // Held buffers are only known to reach `size`, so a larger need gets a fresh one.
    if (need <= size && !held_.empty()) {
      wire::Bytes b = std::move(held_.back());
      held_.pop_back();
      b.clear();
      return b;
    }
  }
  wire::Bytes b;
  // Allocated after the lock is released, so other threads do not wait for it.
  b.reserve(std::max(need, size));
  return b;
}

void BufferPool::give(wire::Bytes buffer) {
  std::lock_guard lock(mutex_);
  // A buffer far larger than the pool's size would hold memory no request needs.
  if (buffer.capacity() < buffer_size_ || buffer.capacity() > 2 * buffer_size_) return;
  if (held_.size() < keep_) held_.push_back(std::move(buffer));
}

}  // namespace pallex::sftp
