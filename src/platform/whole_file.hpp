#pragma once
// Reading a whole local file into memory: a configuration, a key, a recording.
// Only a regular file is ever read. Opening never waits, so a FIFO or a device
// named like a file is refused at once instead of hanging the caller (or, like
// /dev/zero, never ending), and at most the limit plus one byte is read, so a
// file that grows after its size was checked is still cut at the limit.

#include "core/result.hpp"

#include <cstdint>
#include <limits>
#include <string>

namespace pallex::platform {

// Why a whole file was not read. Callers word it themselves.
struct WholeFileError {
  enum class Kind {
    Stat,        // the metadata could not be read; `code` is the errno value
    Open,        // the file could not be opened; `code` (ENOENT: it does not exist)
    NotRegular,  // a folder (`folder` set), FIFO, device or socket
    TooLarge,    // larger than the limit; `size` is how many bytes were seen
    Read,        // a read failed; `code`
    NulInPath,   // the path holds a NUL character: the system would read it only up to there
  };
  Kind kind = Kind::Open;
  int code = 0;
  bool folder = false;
  std::uint64_t size = 0;
  std::uint64_t limit = 0;  // the limit a TooLarge file broke

  // "<message> (os error N)" for a failed call, "not a regular file", the
  // folder's "Is a directory (os error 21)", "file too large (N bytes, limit M)"
  // or "a path with a NUL character".
  std::string text() const;
};

enum class WholeFileCheck {
  // Open first and judge the opened file (a missing file is an Open failure).
  OpenFirst,
  // Judge the path's metadata before opening (a missing file is a Stat
  // failure; a FIFO or a device is never opened), then the opened file again.
  PathFirst,
};

// For a file with no size limit of its own.
inline constexpr std::uint64_t kWholeFileNoLimit = std::numeric_limits<std::uint64_t>::max();

// The bytes of the regular file `path`, at most `max_bytes` of them. A file
// that keeps its size while it is read is read into one buffer that is never
// moved, so a caller that holds a secret can wipe the only copy.
core::Result<std::string, WholeFileError> read_whole_file(const std::string& path, std::uint64_t max_bytes,
                                                          WholeFileCheck check = WholeFileCheck::OpenFirst);

}  // namespace pallex::platform
