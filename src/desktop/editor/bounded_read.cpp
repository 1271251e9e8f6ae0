/*
 * Reads a file through platform::read_whole_file and turns each kind of failure into a text that
 * names the path or the limit. Callers choose the limit, the purpose word and the order of checks.
 */
#include "desktop/editor/bounded_read.hpp"

#include <cerrno>

namespace pallex::desktop {

core::Result<std::string> read_file_bounded(const std::string& path, std::uint64_t limit, std::string_view purpose,
                                            platform::WholeFileCheck check) {
  auto read = platform::read_whole_file(path, limit, check);
  if (read) return std::move(read).value();
  const auto& e = read.error();
  const auto read_failed = [&](const std::string& why) { return core::fail("read " + path + " failed: " + why); };
  switch (e.kind) {
    case platform::WholeFileError::Kind::Stat:
      return core::fail("stat " + path + " failed: " + core::errno_message(e.code));
    case platform::WholeFileError::Kind::Open:
    case platform::WholeFileError::Kind::Read:
      return read_failed(core::errno_message(e.code));
    case platform::WholeFileError::Kind::NotRegular:
      // A folder gets the system's own EISDIR text; other special files have no errno to quote.
      return read_failed(e.folder ? core::errno_message(EISDIR) : std::string("not a regular file"));
    case platform::WholeFileError::Kind::NulInPath:
      return read_failed(e.text());
    case platform::WholeFileError::Kind::TooLarge:
      // Leaves the switch for the size text below: 20 bytes under a limit of 16 give "20 bytes
      // (limit 16)".
      break;
  }
  return core::fail("file too large for " + std::string(purpose) + ": " + std::to_string(e.size) + " bytes (limit " +
                    std::to_string(limit) + ")");
}

}  // namespace pallex::desktop
