#pragma once
// The SSH wire encoding shared by the agent protocol and key files: big-endian
// 32-bit integers and length-prefixed strings.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::ssh::wire {

// Reads from a byte span; every read fails (nullopt) past the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::optional<std::uint8_t> byte();
  std::optional<std::uint32_t> u32();
  std::optional<std::span<const std::uint8_t>> string();
  std::optional<std::string> text();
  bool empty() const { return pos_ == data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v);
void put_string(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> s);
void put_string(std::vector<std::uint8_t>& out, std::string_view s);

// The type name a key blob begins with; nullopt when it has none.
std::optional<std::string> key_blob_type(std::span<const std::uint8_t> blob);

}  // namespace pallex::ssh::wire
