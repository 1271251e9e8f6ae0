#pragma once
// An SSH public key in its wire form (the blob), with its algorithm name as
// the key itself gives it ("ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa").

#include "core/result.hpp"

#include <libssh/libssh.h>

#include <optional>
#include <string>
#include <string_view>

namespace pallex::ssh {

struct PublicKey {
  std::string type;
  std::string blob;

  // "SHA256:" and the unpadded base64 of the blob's SHA-256 digest (as ssh-keygen -l prints it).
  std::string fingerprint() const;
  // "type base64" as a known_hosts or authorized_keys line carries it.
  std::string openssh_text() const;

  bool operator==(const PublicKey&) const = default;
};

// The key in a blob, or nothing when libssh cannot read it as a public key.
std::optional<PublicKey> decode_public_key_blob(std::string blob);

// The server's host key of a session whose key exchange is done.
core::Result<PublicKey> server_public_key(ssh_session session);

// "SHA256:…" of any blob.
std::string sha256_fingerprint(std::string_view blob);

}  // namespace pallex::ssh
