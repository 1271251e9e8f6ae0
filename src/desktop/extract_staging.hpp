#pragma once
// An extraction never writes through a link that is already in the
// destination: the tool unpacks into a fresh folder of its own inside the
// destination, where nothing but the archive's own members exists, and what
// it made is then moved in by descriptor, entry by entry. A folder that is a
// real folder in the destination is merged into; a file or a link of the same
// name is replaced by rename (a link itself, never what it points to). A link
// or a file where the archive has a folder, or a folder where it has a file,
// stops the move with archive.extract_failed; what was moved stays.

#include "core/result.hpp"

#include <string>

namespace pallex::desktop {

class ExtractStaging {
 public:
  // Creates "<dest>/.pallex-extract-XXXXXX"; dest must exist.
  static core::Result<ExtractStaging> create(const std::string& dest);

  ExtractStaging(ExtractStaging&& o) noexcept;
  ExtractStaging(const ExtractStaging&) = delete;
  // Removes whatever is still in the staging folder.
  ~ExtractStaging();

  const std::string& path() const { return path_; }
  // Moves everything the tool made into the destination (see above).
  core::Result<void> move_in() const;
  // A tool's output with the staging folder's path told as the destination's.
  std::string as_destination(std::string text) const;

 private:
  ExtractStaging(std::string dest, std::string path) : dest_(std::move(dest)), path_(std::move(path)) {}
  std::string dest_;
  std::string path_;
};

}  // namespace pallex::desktop
