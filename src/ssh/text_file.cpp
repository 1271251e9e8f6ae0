#include "ssh/text_file.hpp"

#include "platform/local_fs.hpp"

#include <cerrno>

namespace pallex::ssh {

TextFileRead read_text_file(const std::filesystem::path& path) {
  // Opening never waits on a FIFO, and only a regular file is read: a device
  // such as /dev/zero would never end.
  auto file = platform::RegularFile::open(path.string());
  if (!file) {
    if (file.error().code == ENOENT) return {true, {}, {}};
    return {false, {}, file.error().text()};
  }
  if (!*file) return {false, {}, "not a regular file"};
  std::string text((*file)->size(), '\0');
  if (!(*file)->read_at(0, text.data(), text.size())) return {false, {}, "read failed"};
  return {false, std::move(text), {}};
}

}  // namespace pallex::ssh
