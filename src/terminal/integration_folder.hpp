#pragma once
// The private folder a local shell's integration file is written to:
// "pallex-shell-" and six random characters in the system temporary folder,
// created 0700 by mkdtemp; files are created new (never through a link) with
// mode 0600. The folder and whatever is left in it go when the owner drops it.

#include "core/result.hpp"

#include <string>

namespace pallex::terminal {

class IntegrationFolder {
 public:
  static core::Result<IntegrationFolder> create();

  IntegrationFolder() = default;
  IntegrationFolder(IntegrationFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  IntegrationFolder& operator=(IntegrationFolder&& o) noexcept;
  IntegrationFolder(const IntegrationFolder&) = delete;
  ~IntegrationFolder() { remove(); }

  const std::string& path() const { return path_; }
  explicit operator bool() const { return !path_.empty(); }

  // Writes a new file in the folder; its full path.
  core::Result<std::string> write_file(const std::string& name, const std::string& content) const;

 private:
  void remove();
  std::string path_;
};

}  // namespace pallex::terminal
