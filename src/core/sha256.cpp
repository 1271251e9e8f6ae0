/*
 * Hashes bytes with OpenSSL, either in one call or in pieces through a context the stream owns.
 * The stream's constructor prepares that context and add feeds it. Taking the digest with finish
 * prepares it again for the next input.
 */
#include "core/sha256.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace pallex::core {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto d = sha256(bytes);
  std::string out;
  out.reserve(2 * d.size());
  for (auto b : d) {
    // High half first: 0xA7 gives 'a' (10), then '7'.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

struct Sha256Stream::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  // If this throws, state_ is already built, so its destructor still frees the context.
  if (!state_->context || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
}

// Defined here because unique_ptr can delete State only where that type is complete.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::add(std::string_view bytes) { EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()); }

Sha256Digest Sha256Stream::finish() {
  Sha256Digest d{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, d.data(), &length);
  EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr);
  return d;
}

}  // namespace pallex::core
