// Feeds arbitrary text to the PuTTY key file reader. Version 2 files are read
// with a passphrase (their key derivation is cheap); version 3 files without
// one, so that no input makes the fuzzer run Argon2.

#include "ssh/auth/ppk.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> passphrase;
  if (text.starts_with("PuTTY-User-Key-File-2")) passphrase = "pw";
  auto out = pallex::ssh::ppk_to_openssh(text, passphrase);
  (void)out;
  return 0;
}
