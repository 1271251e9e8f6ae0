#pragma once
// Minisign signatures (Ed25519): the public-key file, the signature file and
// the check of bytes against both. A signature is either over the bytes
// themselves ("Ed") or over their BLAKE2b-512 digest ("ED", prehashed); its key
// id must be the public key's, and the global signature binds the trusted
// comment to it. Failures are plain texts for the caller to prefix.

#include "core/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pallex::core {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// A public-key file: an optional "untrusted comment:" line, then the key line.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);

// A signature file: "untrusted comment:" line, signature line, "trusted comment:" line, global signature line.
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// Checks `data` against the signature and the key: the key id, the signature
// over the data (or its digest), and the global signature over the trusted comment.
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data);

// The key id as minisign prints it (16 upper-case hex digits).
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace pallex::core
