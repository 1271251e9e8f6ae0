#pragma once
// The members of an archive as far as safety goes, and which of them could
// be written outside the destination. Tar archives are listed by tar itself
// (parsed here); zip archives are read from their central directory (and a
// link's target from its data). Only plain parsing: no tool, no file.

#include "core/result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pallex::desktop {

struct ArchiveMember {
  enum class Kind { Entry, Symlink, HardLink };
  std::string name;
  Kind kind = Kind::Entry;
  std::string link_target;  // Symlink: as stored; HardLink: the member it names
};

// The first member that could be written outside the destination, and why.
// Besides absolute names, ".." and links leading out, a member whose path
// runs through a link the archive itself makes is refused: it would be
// written wherever that link points.
struct UnsafeMember {
  std::string name;
  std::string reason;
};
std::optional<UnsafeMember> find_unsafe_member(const std::vector<ArchiveMember>& members);

// The members of a tar archive from `tar -tv` in the C quoting style.
std::vector<ArchiveMember> parse_tar_listing(std::string_view listing);

// Reads exactly `n` bytes at `offset` of the archive; false when it cannot.
using ReadAt = std::function<bool(std::uint64_t offset, void* out, std::size_t n)>;

// Why a zip archive has no member list we can read.
inline constexpr std::string_view kNoCentralDirectory = "no central directory";

// The members of a zip archive of `size` bytes from its central directory;
// fails with kNoCentralDirectory when there is none, or another reason.
core::Result<std::vector<ArchiveMember>> read_zip_members(const ReadAt& read, std::uint64_t size);

}  // namespace pallex::desktop
