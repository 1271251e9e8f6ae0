/*
 * Converts between a key's wire bytes, libssh's key objects and text. A key from a file and the
 * key of a live session both end as a PublicKey, its type named by libssh and its blob raw, so a
 * lookup can compare blobs byte for byte. The libssh key objects live only during a conversion and
 * are freed on every way out.
 */
#include "ssh/host_keys/public_key.hpp"

#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "ssh/libssh_error.hpp"

#include <cstdint>
#include <memory>

namespace pallex::ssh {
namespace {

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

// The algorithm name a blob opens with (an SSH string: 4-byte length, bytes).
std::optional<std::string> blob_type_name(std::string_view blob) {
  // Checked first, as size() - 4 below would wrap round for a shorter blob.
  if (blob.size() < 4) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  const std::uint32_t len = (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  // The name must fit in what follows the length: 00 00 00 07 and then "ssh-rsa" gives 7, with the
  // key's numbers after it.
  if (len == 0 || len > blob.size() - 4) return std::nullopt;
  return std::string(blob.substr(4, len));
}

}  // namespace

std::string sha256_fingerprint(std::string_view blob) {
  const auto digest = core::sha256(blob);
  return "SHA256:" + core::base64_encode_unpadded({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

std::string PublicKey::fingerprint() const { return sha256_fingerprint(blob); }

std::string PublicKey::openssh_text() const { return type + " " + core::base64_encode(blob); }

std::optional<PublicKey> decode_public_key_blob(std::string blob) {
  const auto name = blob_type_name(blob);
  if (!name) return std::nullopt;
  // The import below needs the type beforehand, so it is taken from the name inside the blob.
  const auto type = ssh_key_type_from_name(name->c_str());
  if (type == SSH_KEYTYPE_UNKNOWN) return std::nullopt;
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_base64(core::base64_encode(blob).c_str(), type, &raw) != SSH_OK) return std::nullopt;
  KeyPtr key(raw);
  const char* algorithm = ssh_key_type_to_char(ssh_key_type(key.get()));
  if (!algorithm) return std::nullopt;
  return PublicKey{algorithm, std::move(blob)};
}

core::Result<PublicKey> server_public_key(ssh_session session) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK)
    return core::fail(std::string("server sent no host key: ") + libssh_error(session));
  KeyPtr key(raw);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK) return core::fail("cannot encode the server's host key");
  auto blob = core::base64_decode(b64);
  // Freed before the checks, so no return below can leak it.
  ssh_string_free_char(b64);
  const char* algorithm = ssh_key_type_to_char(ssh_key_type(key.get()));
  if (!blob || !algorithm) return core::fail("cannot encode the server's host key");
  return PublicKey{algorithm, std::move(*blob)};
}

}  // namespace pallex::ssh
