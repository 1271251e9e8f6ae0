// Feeds arbitrary bytes to the readers of an archive's member list, as a zip
// archive (central directory, link targets) when the first byte is even, and
// as the text of a tar listing when it is odd; then to the safety check.

#include "desktop/archive_members.hpp"

#include <cstring>

namespace desktop = pallex::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool zip = (data[0] & 1) == 0;
  ++data;
  --size;
  std::vector<desktop::ArchiveMember> members;
  if (zip) {
    auto read_at = [&](std::uint64_t offset, void* out, std::size_t n) {
      if (offset > size || n > size - offset) return false;
      if (n == 0) return true;
      std::memcpy(out, data + offset, n);
      return true;
    };
    auto read = desktop::read_zip_members(read_at, size);
    if (!read) return 0;
    members = std::move(*read);
  } else {
    members = desktop::parse_tar_listing(std::string_view(reinterpret_cast<const char*>(data), size));
  }
  (void)desktop::find_unsafe_member(members);
  return 0;
}
