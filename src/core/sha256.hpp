#pragma once
// SHA-256 digests.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pallex::core {

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest sha256(std::string_view bytes);
// 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// The digest of bytes handed over in pieces: the same as sha256 of them all
// joined, without ever holding them together.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void add(std::string_view bytes);
  // The digest of everything added; the stream starts afresh after it.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pallex::core
