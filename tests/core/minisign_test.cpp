/*
 * Checks that minisign public keys and signatures are read and verified, using files signed by a
 * test key helper. `check` runs the steps in the order they depend on each other: key file,
 * signature file, then the data against both. It returns `ok` or the detail of the first step that
 * failed, so one table can cover good and bad input alike.
 */
#include "core/minisign.hpp"

#include "support/minisign_keys.hpp"

#include <gtest/gtest.h>

namespace pallex::core {
namespace {

// Parse failures get the prefix `key: ` or `sig: ` and a verification failure gets none, so the
// expected text also tells which step refused.
std::string check(const std::string& key_file, const std::string& sig_file, const std::string& data) {
  auto key = parse_minisign_public_key(key_file);
  if (!key) return "key: " + key.error().detail.value_or("");
  auto sig = parse_minisign_signature(sig_file);
  if (!sig) return "sig: " + sig.error().detail.value_or("");
  auto verified = verify_minisign(*key, *sig, data);
  return verified ? "ok" : verified.error().detail.value_or("");
}

TEST(Minisign, AgreesWithTheMinisignTool) {
  testing::MinisignKeys keys, other;
  const std::string data = "package bytes\n\x01\x02";
  const auto prehashed = keys.sign(data, "version 1.2.3");
  const auto legacy = keys.sign(data, "legacy", true);
  ASSERT_TRUE(parse_minisign_signature(prehashed)->prehashed);
  ASSERT_FALSE(parse_minisign_signature(legacy)->prehashed);
  EXPECT_EQ(parse_minisign_signature(prehashed)->trusted_comment, "version 1.2.3");

  std::string forged_comment = prehashed;
  // Only the comment's text changes, as both versions are 13 characters long. The signature over
  // the data still matches, so the refusal has to come from the second signature, which covers the
  // trusted comment.
  forged_comment.replace(forged_comment.find("version 1.2.3"), 13, "version 9.9.9");

  struct Case {
    const char* what;
    std::string key, sig, data, expected;
  } cases[] = {
      {"prehashed", keys.public_key_file(), prehashed, data, "ok"},
      {"legacy", keys.public_key_file(), legacy, data, "ok"},
      {"other bytes", keys.public_key_file(), prehashed, data + "x", "signature does not match the data"},
      {"other bytes, legacy", keys.public_key_file(), legacy, data.substr(1), "signature does not match the data"},
      {"changed trusted comment", keys.public_key_file(), forged_comment, data,
       "trusted comment signature does not match"},
      {"truncated signature file", keys.public_key_file(), prehashed.substr(0, prehashed.find("trusted comment")),
       data, "sig: signature file must hold four lines"},
      {"key line only", keys.public_key_file().substr(keys.public_key_file().find('\n') + 1), prehashed, data, "ok"},
      {"not a key", "untrusted comment: x\nnot base64!\n", prehashed, data, "key: public key is not valid base64"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.key, c.sig, c.data), c.expected) << c.what;

  // Another key: refused on its id before any signature is checked.
  const auto wrong = check(other.public_key_file(), prehashed, data);
  // The message includes key ids that differ between key pairs, so only the fixed wording around
  // them is compared.
  EXPECT_TRUE(wrong.starts_with("signature key id ")) << wrong;
  EXPECT_NE(wrong.find("does not match public key id"), std::string::npos) << wrong;
}

}  // namespace
}  // namespace pallex::core
