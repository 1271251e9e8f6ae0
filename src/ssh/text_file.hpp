#pragma once
// Reading a small user file (known_hosts, the client configuration) whole.

#include "ssh/limits.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace pallex::ssh {

struct TextFileRead {
  bool missing = false;  // the file does not exist (not an error for these readers)
  std::string text;
  std::string error;     // the reason when it exists but cannot be read; empty when read
};

// Only a regular file of at most `max_bytes` is read; opening never waits.
TextFileRead read_text_file(const std::filesystem::path& path, std::uint64_t max_bytes = kSshTextFileMaxBytes);

}  // namespace pallex::ssh
