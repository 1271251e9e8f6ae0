/*
 * Sorts the result of a size-limited whole-file read into three outcomes: text, missing, or a
 * reason for the failure.
 */
#include "ssh/text_file.hpp"

#include "platform/whole_file.hpp"

#include <cerrno>

namespace pallex::ssh {

TextFileRead read_text_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto read = platform::read_whole_file(path.string(), max_bytes);
  if (read) return {false, std::move(read).value(), {}};
  const auto& e = read.error();
  // Only ENOENT from the open counts as missing; an open refused with EACCES falls through to the
  // last return and reports its text.
  if (e.kind == platform::WholeFileError::Kind::Open && e.code == ENOENT) return {true, {}, {}};
  if (e.kind == platform::WholeFileError::Kind::NotRegular) return {false, {}, "not a regular file"};  // folders too
  if (e.kind == platform::WholeFileError::Kind::Read) return {false, {}, "read failed"};
  return {false, {}, e.text()};
}

}  // namespace pallex::ssh
