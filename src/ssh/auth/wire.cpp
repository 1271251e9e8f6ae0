/*
 * Decodes and builds length-prefixed binary data. Reads check the remaining bytes before moving
 * the position, so it never passes the end. Strings build on the 32-bit integer, which carries
 * their length.
 */
#include "ssh/auth/wire.hpp"

namespace pallex::ssh::wire {

std::optional<std::uint8_t> Reader::byte() {
  if (remaining() < 1) return std::nullopt;
  return data_[pos_++];
}

std::optional<std::uint32_t> Reader::u32() {
  if (remaining() < 4) return std::nullopt;
  const auto* p = data_.data() + pos_;
  pos_ += 4;
  // Widened before shifting, since a byte would promote to signed int; 00 00 01 02 gives 258.
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

std::optional<std::span<const std::uint8_t>> Reader::string() {
  auto n = u32();
  // A length beyond the data fails with its four bytes already consumed.
  if (!n || *n > remaining()) return std::nullopt;
  // A view into the caller's bytes, valid only as long as they are; text() copies.
  auto s = data_.subspan(pos_, *n);
  pos_ += *n;
  return s;
}

std::optional<std::string> Reader::text() {
  auto s = string();
  if (!s) return std::nullopt;
  return std::string(s->begin(), s->end());
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v >> 24));
  out.push_back(std::uint8_t(v >> 16));
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}

void put_string(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

void put_string(std::vector<std::uint8_t>& out, std::string_view s) {
  put_string(out, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::optional<std::string> key_blob_type(std::span<const std::uint8_t> blob) { return Reader(blob).text(); }

}  // namespace pallex::ssh::wire
