#pragma once
// The check every extraction passes before its tool runs: no member may be
// written outside the destination. Absolute names, ".." components, and links
// whose target leads out of the destination (or is absolute) are refused with
// "archive.extract_failed: unsafe member <name>: <why>".
// Tar archives are listed by tar itself; zip archives are read from their
// central directory (and a link's target from its data).

#include "core/operations.hpp"
#include "core/result.hpp"
#include "desktop/archive_tools.hpp"

#include <cstdint>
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

// The members of a zip archive from its bytes' central directory; fails with a reason.
core::Result<std::vector<ArchiveMember>> read_zip_members(const std::string& path);

// Lists the archive `command` would extract and refuses it when a member is
// unsafe. An archive the lister cannot read passes (the tool reports it). A
// set cancel flag stops the listing with "cancelled".
core::Result<void> check_archive_members(const ToolCommand& command, const std::string& archive,
                                         const core::CancelFlag& cancel);

}  // namespace pallex::desktop
