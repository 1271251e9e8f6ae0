#include "core/sha256.hpp"

#include <openssl/sha.h>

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
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace pallex::core
