#pragma once
// Private key files for authentication: OpenSSH and PEM/PKCS#8 keys as libssh
// reads them (encrypted or not), and PuTTY .ppk files (versions 2 and 3).

#include "core/result.hpp"

#include <libssh/libssh.h>

#include <memory>
#include <optional>
#include <string>

namespace pallex::ssh {

struct KeyDeleter {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyHandle = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

// Reads and decodes the key at `path`; the failure text says why (the file's
// error, "wrong passphrase", an unsupported format ...), never quoting the file.
core::Result<KeyHandle, std::string> load_private_key(const std::string& path,
                                                      const std::optional<std::string>& passphrase);

}  // namespace pallex::ssh
