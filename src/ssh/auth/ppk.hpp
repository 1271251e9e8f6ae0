#pragma once
// PuTTY private key files (format versions 2 and 3): checked against their MAC,
// decrypted with the passphrase when they are encrypted (version 3 derives the
// key with Argon2), and rewritten as the same key in the unencrypted OpenSSH
// format, which libssh then imports. Keys: Ed25519, RSA, ECDSA (NIST curves).

#include "core/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pallex::ssh {

// Whether the text is a PuTTY key file (by its first line).
bool is_ppk_text(std::string_view text);

// An unencrypted private key text; wiped when it goes.
struct OpenSshKeyText {
  std::string pem;
  explicit OpenSshKeyText(std::string text) : pem(std::move(text)) {}
  OpenSshKeyText(OpenSshKeyText&& other) noexcept : pem(std::move(other.pem)) {}
  OpenSshKeyText(const OpenSshKeyText&) = delete;
  ~OpenSshKeyText();
};

// The key as an OpenSSH private key text, or why it cannot be read ("wrong
// passphrase", "... is not supported", "MAC check failed ..."). Failure texts
// never contain key material.
core::Result<OpenSshKeyText, std::string> ppk_to_openssh(std::string_view text,
                                                         const std::optional<std::string>& passphrase);

}  // namespace pallex::ssh
