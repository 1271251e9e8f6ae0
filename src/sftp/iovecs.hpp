#pragma once
// Gathered writes that the system may take in part.

#include <sys/uio.h>

#include <cstddef>
#include <vector>

namespace pallex::sftp {

// Moves `first` and the buffer it names past the `done` bytes a gathered write took.
inline void advance_iovecs(std::vector<iovec>& iov, std::size_t& first, std::size_t done) {
  while (first < iov.size() && done >= iov[first].iov_len) done -= iov[first++].iov_len;
  if (first < iov.size()) {
    iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
    iov[first].iov_len -= done;
  }
}

}  // namespace pallex::sftp
