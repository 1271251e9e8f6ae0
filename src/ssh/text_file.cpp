#include "ssh/text_file.hpp"

#include "core/atomic_file.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace pallex::ssh {

TextFileRead read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    if (err == ENOENT) return {true, {}, {}};
    return {false, {}, core::errno_message(err)};
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return {false, {}, "read failed"};
  // A folder opens but reads nothing useful.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return {false, {}, core::errno_message(EISDIR)};
  return {false, s.str(), {}};
}

}  // namespace pallex::ssh
