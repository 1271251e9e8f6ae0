/*
 * Parses minisign key and signature files into fixed-size structs and checks data against them
 * with libsodium. The parsers look only at form: lines, base64, lengths and algorithm letters.
 * Nothing in a MinisignSignature, its trusted comment included, is proven until verify_minisign
 * succeeds with the expected key.
 */
#include "core/minisign.hpp"

#include "core/base64.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace pallex::core {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no entropy source: nothing here can work
  });
}

// The file's lines without their "\n" or "\r\n"; empty lines kept.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // Without a newline `nl` is npos and this takes the rest. "a\r\nb" gives a and b; "a\n" gives
    // a alone, as the loop ends on empty text.
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// `bytes` must hold at least N bytes; the parsers check the decoded length before they call this.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  // Printed as a little-endian 64-bit number.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Last byte first: an id stored as 01 02 03 04 05 06 07 08 prints as 0807060504030201.
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 15];
  }
  return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  std::erase_if(lines, [](std::string_view l) { return l.empty(); });
  if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return fail("public key file must hold one key line");
  const auto raw = base64_decode(lines.front());
  if (!raw) return fail("public key is not valid base64");
  // Two algorithm letters, 8 bytes of key id and 32 of key, 42 in all; the fixed offsets below
  // rely on this check.
  if (raw->size() != 2 + 8 + 32) return fail("public key has the wrong length");
  if (raw->compare(0, 2, "Ed") != 0) return fail("unsupported public key algorithm");
  MinisignPublicKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  auto lines = split_lines(file_text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Lines are read by position, so only trailing empty ones were dropped; an empty line in between
  // makes five and fails.
  if (lines.size() != 4) return fail("signature file must hold four lines");
  if (!lines[0].starts_with(kUntrusted)) return fail("signature file lacks its untrusted comment");
  const auto raw = base64_decode(lines[1]);
  if (!raw) return fail("signature is not valid base64");
  if (raw->size() != 2 + 8 + 64) return fail("signature has the wrong length");
  MinisignSignature sig;
  // The two algorithms differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  if (raw->compare(0, 2, "Ed") == 0) {
    sig.prehashed = false;
  } else if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else {
    return fail("unsupported signature algorithm");
  }
  copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
  if (!lines[2].starts_with(kTrusted)) return fail("signature file lacks its trusted comment");
  // Kept byte for byte after the prefix, because the global signature covers it; trimming spaces
  // would make a valid file fail.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("global signature is malformed");
  copy_into(sig.global_signature, *global);
  return sig;
}

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data) {
  ensure_sodium();
  // Compared first, so that a signature made with another key gets its own message instead of a
  // plain mismatch.
  if (signature.key_id != key.key_id)
    return fail("signature key id " + minisign_key_id_text(signature.key_id) + " does not match public key id " +
                minisign_key_id_text(key.key_id));
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int verified;
  if (signature.prehashed) {
    // The signed message is the full 64-byte unkeyed digest. The output length enters into
    // BLAKE2b, so a shorter digest would be a different hash, not a prefix.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, bytes, data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature.signature.data(), digest, sizeof digest, key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(), bytes, data.size(), key.key.data());
  }
  if (verified != 0) return fail("signature does not match the data");
  // The message is the 64 raw signature bytes followed by the comment, so a comment moved over
  // from another signature fails here.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global_message += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
                                  key.key.data()) != 0)
    return fail("trusted comment signature does not match");
  return {};
}

}  // namespace pallex::core
