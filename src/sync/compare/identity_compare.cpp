/*
 * Hashes an inventory into one SHA-256 digest by writing the entry count and each entry's fields
 * into a fixed buffer, which is passed to the hash stream whenever the next piece would not fit.
 */
#include "sync/compare/identity_compare.hpp"

#include <cstring>

namespace pallex::sync {
namespace {

class DigestWriter {
 public:
  void number(std::uint64_t n) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = char(n >> (8 * i));
    put({bytes, sizeof bytes});
  }
  void text(std::string_view t) {
    // Without the length, "ab" then "c" would hash like "a" then "bc".
    number(t.size());
    put(t);
  }
  void optional(const std::optional<std::uint64_t>& n) {
    // The flag byte tells an absent value from a present 0, whose eight number bytes are the same.
    // The explicit length 1 is needed because a view built from "\0" alone would be empty.
    put(n ? std::string_view("\1", 1) : std::string_view("\0", 1));
    number(n.value_or(0));
  }
  InventoryDigest finish() {
    stream_.add({buffer_, used_});
    used_ = 0;
    return stream_.finish();
  }

 private:
  void put(std::string_view bytes) {
    if (used_ + bytes.size() > sizeof buffer_) {
      stream_.add({buffer_, used_});
      used_ = 0;
      if (bytes.size() > sizeof buffer_) {
        stream_.add(bytes);
        return;
      }
    }
    std::memcpy(buffer_ + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }

  core::Sha256Stream stream_;
  char buffer_[16384];
  std::size_t used_ = 0;
};

}  // namespace

InventoryDigest inventory_digest(const Inventory& inventory) {
  DigestWriter out;
  out.number(inventory.size());
  for (const auto& [path, identity] : inventory) {
    out.text(path);
    out.text(identity.kind);
    out.number(identity.size);
    out.optional(identity.modified);
    out.optional(identity.modified_nanos);
  }
  return out.finish();
}

}  // namespace pallex::sync
