#include "ssh/auth/ppk.hpp"

#include "ssh/auth/wire.hpp"
#include "ssh/limits.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <map>
#include <vector>

namespace pallex::ssh {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Fail = std::string;

// Bytes that held key material: wiped when they go.
struct Secret {
  Bytes bytes;
  Secret() = default;
  explicit Secret(Bytes b) : bytes(std::move(b)) {}
  Secret(Secret&&) = default;
  Secret& operator=(Secret&&) = default;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

constexpr std::string_view kMagic = "PuTTY-User-Key-File-";

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The lines of the file without their line ends.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<Bytes> decode_hex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    std::uint8_t b = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, b, 16);
    if (ec != std::errc() || p != s.data() + i + 2) return std::nullopt;
    out.push_back(b);
  }
  return out;
}

std::optional<Bytes> decode_base64(std::string_view s) {
  if (s.size() % 4) return std::nullopt;
  Bytes out(s.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  if (s.ends_with("==")) len -= 2;
  else if (s.ends_with("=")) len -= 1;
  out.resize(len);
  return out;
}

std::string encode_base64(std::span<const std::uint8_t> data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The file's fields in order; blob fields gather their continuation lines.
struct PpkFile {
  int version = 0;
  std::string algorithm;
  std::string encryption;
  std::string comment;
  Bytes public_blob;
  Bytes private_blob;
  std::map<std::string, std::string, std::less<>> fields;  // Key-Derivation, Argon2-*, Private-MAC
};

std::variant<PpkFile, Fail> read_file(std::string_view text) {
  auto lines = split_lines(text);
  std::size_t i = 0;
  auto next_field = [&](std::string_view name) -> std::optional<std::string_view> {
    if (i >= lines.size()) return std::nullopt;
    auto line = lines[i];
    if (!line.starts_with(name) || line.substr(name.size(), 2) != ": ") return std::nullopt;
    ++i;
    return line.substr(name.size() + 2);
  };
  auto read_blob = [&](std::string_view name, Bytes& out) -> bool {
    auto count = next_field(name);
    auto n = count ? parse_u32(*count) : std::nullopt;
    if (!n || *n > kPpkMaxBlobLines || i + *n > lines.size()) return false;
    std::string joined;
    for (std::uint32_t k = 0; k < *n; ++k) joined += lines[i++];
    auto decoded = decode_base64(joined);
    OPENSSL_cleanse(joined.data(), joined.size());
    if (!decoded) return false;
    out = std::move(*decoded);
    return true;
  };

  PpkFile f;
  if (lines.empty() || !lines[0].starts_with(kMagic)) return Fail("not a PuTTY key file");
  const auto head = lines[0].substr(kMagic.size());
  const auto colon = head.find(": ");
  if (colon == std::string_view::npos) return Fail("malformed PuTTY key file header");
  const auto version = head.substr(0, colon);
  if (version != "2" && version != "3")
    return Fail("PuTTY key file version " + std::string(version) + " is not supported");
  f.version = version == "2" ? 2 : 3;
  f.algorithm = head.substr(colon + 2);
  i = 1;

  auto encryption = next_field("Encryption");
  auto comment = next_field("Comment");
  if (!encryption || !comment) return Fail("malformed PuTTY key file");
  f.encryption = *encryption;
  f.comment = *comment;
  if (f.encryption != "none" && f.encryption != "aes256-cbc")
    return Fail("PuTTY key encryption " + f.encryption + " is not supported");
  if (!read_blob("Public-Lines", f.public_blob)) return Fail("malformed public key lines");
  for (auto name : {"Key-Derivation", "Argon2-Memory", "Argon2-Passes", "Argon2-Parallelism", "Argon2-Salt"}) {
    if (auto v = next_field(name)) f.fields.emplace(name, *v);
  }
  if (!read_blob("Private-Lines", f.private_blob)) return Fail("malformed private key lines");
  auto mac = next_field("Private-MAC");
  if (!mac) return Fail("the PuTTY key file has no Private-MAC");
  f.fields.emplace("Private-MAC", *mac);
  return f;
}

// Cipher key, IV and MAC key of a file and passphrase.
struct Keys {
  Secret cipher_key;  // 32 bytes
  Secret iv;          // 16 bytes
  Secret mac_key;
};

Secret sha1_of(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Secret joined(Bytes(a.begin(), a.end()));
  joined.bytes.insert(joined.bytes.end(), b.begin(), b.end());
  Secret out(Bytes(SHA_DIGEST_LENGTH));
  EVP_Digest(joined.bytes.data(), joined.bytes.size(), out.bytes.data(), nullptr, EVP_sha1(), nullptr);
  return out;
}

std::variant<Keys, Fail> derive_keys(const PpkFile& f, std::string_view passphrase) {
  Keys k;
  const bool encrypted = f.encryption != "none";
  const auto pass = as_bytes(encrypted ? passphrase : std::string_view());
  if (f.version == 2) {
    k.mac_key = sha1_of(as_bytes("putty-private-key-file-mac-key"), pass);
    if (encrypted) {
      const std::uint8_t zero[4] = {0, 0, 0, 0}, one[4] = {0, 0, 0, 1};
      auto a = sha1_of(zero, pass), b = sha1_of(one, pass);
      k.cipher_key.bytes = a.bytes;
      k.cipher_key.bytes.insert(k.cipher_key.bytes.end(), b.bytes.begin(), b.bytes.begin() + 12);
      k.iv.bytes.assign(16, 0);
    }
    return k;
  }
  if (!encrypted) return k;  // version 3 without encryption: an empty MAC key

  auto field = [&](const char* name) -> const std::string* {
    auto it = f.fields.find(name);
    return it == f.fields.end() ? nullptr : &it->second;
  };
  const auto* kdf = field("Key-Derivation");
  const auto* memory = field("Argon2-Memory");
  const auto* passes = field("Argon2-Passes");
  const auto* parallel = field("Argon2-Parallelism");
  const auto* salt_hex = field("Argon2-Salt");
  if (!kdf || !memory || !passes || !parallel || !salt_hex) return Fail("the PuTTY key file lacks its Argon2 parameters");
  argon2_type type;
  if (*kdf == "Argon2id") type = Argon2_id;
  else if (*kdf == "Argon2i") type = Argon2_i;
  else if (*kdf == "Argon2d") type = Argon2_d;
  else return Fail("key derivation " + *kdf + " is not supported");
  auto m = parse_u32(*memory), t = parse_u32(*passes), p = parse_u32(*parallel);
  auto salt = decode_hex(*salt_hex);
  if (!m || !t || !p || !salt) return Fail("malformed Argon2 parameters");
  // A file is outside input: it may not make us spend unbounded memory or time.
  if (*m > kPpkArgon2MaxMemoryKiB || *t > kPpkArgon2MaxPasses || *p > kPpkArgon2MaxParallelism || *p == 0 || *t == 0)
    return Fail("the PuTTY key file asks for Argon2 parameters beyond the accepted limits");
  Secret out(Bytes(80));
  const int rc = argon2_hash(*t, *m, *p, passphrase.data(), passphrase.size(), salt->data(), salt->size(),
                             out.bytes.data(), out.bytes.size(), nullptr, 0, type, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) return Fail(std::string("Argon2 failed: ") + argon2_error_message(rc));
  k.cipher_key.bytes.assign(out.bytes.begin(), out.bytes.begin() + 32);
  k.iv.bytes.assign(out.bytes.begin() + 32, out.bytes.begin() + 48);
  k.mac_key.bytes.assign(out.bytes.begin() + 48, out.bytes.end());
  return k;
}

std::variant<Secret, Fail> decrypt(const Bytes& data, const Keys& k) {
  if (data.size() % 16) return Fail("the encrypted private key has a wrong length");
  Secret out(Bytes(data.size() + 16));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  const bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k.cipher_key.bytes.data(), k.iv.bytes.data()) &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) &&
                  EVP_DecryptUpdate(ctx, out.bytes.data(), &n1, data.data(), static_cast<int>(data.size())) &&
                  EVP_DecryptFinal_ex(ctx, out.bytes.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Fail("decryption failed");
  out.bytes.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

bool mac_matches(const PpkFile& f, const Keys& k, const Bytes& private_plain) {
  Secret data;
  wire::put_string(data.bytes, f.algorithm);
  wire::put_string(data.bytes, f.encryption);
  wire::put_string(data.bytes, f.comment);
  wire::put_string(data.bytes, f.public_blob);
  wire::put_string(data.bytes, private_plain);
  const EVP_MD* md = f.version == 2 ? EVP_sha1() : EVP_sha256();
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const std::uint8_t empty_key = 0;
  const void* key = k.mac_key.bytes.empty() ? &empty_key : k.mac_key.bytes.data();
  if (!HMAC(md, key, static_cast<int>(k.mac_key.bytes.size()), data.bytes.data(), data.bytes.size(), mac, &len))
    return false;
  auto expected = decode_hex(f.fields.at("Private-MAC"));
  return expected && expected->size() == len && CRYPTO_memcmp(expected->data(), mac, len) == 0;
}

// The private part of the OpenSSH container for one key, from PuTTY's two blobs.
std::variant<Secret, Fail> openssh_key_fields(const PpkFile& f, const Bytes& private_plain) {
  wire::Reader pub(f.public_blob), priv(private_plain);
  const auto alg = pub.text();
  if (alg != f.algorithm) return Fail("the public key does not match the file's key type");
  Secret out;
  wire::put_string(out.bytes, f.algorithm);
  if (f.algorithm == "ssh-ed25519") {
    auto pk = pub.string();
    auto sk = priv.string();
    if (!pk || pk->size() != 32 || !sk || sk->size() > 32) return Fail("malformed Ed25519 key");
    // PuTTY keeps the 32-byte seed as a little-endian number without its high zero bytes.
    Secret seed(Bytes(sk->begin(), sk->end()));
    seed.bytes.resize(32, 0);
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.bytes.data(), 32);
    std::uint8_t derived[32];
    std::size_t derived_len = sizeof(derived);
    const bool ok = key && EVP_PKEY_get_raw_public_key(key, derived, &derived_len) && derived_len == 32 &&
                    std::equal(pk->begin(), pk->end(), derived);
    EVP_PKEY_free(key);
    if (!ok) return Fail("the private key does not match its public key");
    wire::put_string(out.bytes, *pk);
    Secret both(seed.bytes);
    both.bytes.insert(both.bytes.end(), pk->begin(), pk->end());
    wire::put_string(out.bytes, both.bytes);
    return out;
  }
  if (f.algorithm == "ssh-rsa") {
    auto e = pub.string(), n = pub.string();
    auto d = priv.string(), p = priv.string(), q = priv.string(), iqmp = priv.string();
    if (!e || !n || !d || !p || !q || !iqmp) return Fail("malformed RSA key");
    for (auto part : {*n, *e, *d, *iqmp, *p, *q}) wire::put_string(out.bytes, part);
    return out;
  }
  if (f.algorithm.starts_with("ecdsa-sha2-nistp")) {
    auto curve = pub.string(), point = pub.string();
    auto d = priv.string();
    if (!curve || !point || !d) return Fail("malformed ECDSA key");
    for (auto part : {*curve, *point, *d}) wire::put_string(out.bytes, part);
    return out;
  }
  return Fail("PuTTY key type " + f.algorithm + " is not supported");
}

// The whole "openssh-key-v1" container, unencrypted, as PEM text.
std::string openssh_pem(const PpkFile& f, const Secret& key_fields) {
  Secret section;
  std::uint32_t check = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof(check));
  wire::put_u32(section.bytes, check);
  wire::put_u32(section.bytes, check);
  section.bytes.insert(section.bytes.end(), key_fields.bytes.begin(), key_fields.bytes.end());
  wire::put_string(section.bytes, f.comment);
  for (std::uint8_t pad = 1; section.bytes.size() % 8; ++pad) section.bytes.push_back(pad);

  Secret container(Bytes{'o', 'p', 'e', 'n', 's', 's', 'h', '-', 'k', 'e', 'y', '-', 'v', '1', 0});
  wire::put_string(container.bytes, "none");
  wire::put_string(container.bytes, "none");
  wire::put_string(container.bytes, "");
  wire::put_u32(container.bytes, 1);
  wire::put_string(container.bytes, f.public_blob);
  wire::put_string(container.bytes, section.bytes);

  std::string b64 = encode_base64(container.bytes);
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) {
    pem.append(b64, i, 70);
    pem += '\n';
  }
  pem += "-----END OPENSSH PRIVATE KEY-----\n";
  OPENSSL_cleanse(b64.data(), b64.size());
  return pem;
}

}  // namespace

bool is_ppk_text(std::string_view text) { return text.starts_with(kMagic); }

OpenSshKeyText::~OpenSshKeyText() { OPENSSL_cleanse(pem.data(), pem.size()); }

core::Result<OpenSshKeyText, std::string> ppk_to_openssh(std::string_view text,
                                                      const std::optional<std::string>& passphrase) {
  auto read = read_file(text);
  if (auto* why = std::get_if<Fail>(&read)) return std::move(*why);
  auto& file = std::get<PpkFile>(read);
  Secret private_blob(std::move(file.private_blob));
  const bool encrypted = file.encryption != "none";
  if (encrypted && !passphrase) return std::string("the key is encrypted and no passphrase was given");

  auto keys = derive_keys(file, passphrase.value_or(""));
  if (auto* why = std::get_if<Fail>(&keys)) return std::move(*why);
  Secret plain;
  if (encrypted) {
    auto decrypted = decrypt(private_blob.bytes, std::get<Keys>(keys));
    if (auto* why = std::get_if<Fail>(&decrypted)) return std::move(*why);
    plain = std::move(std::get<Secret>(decrypted));
  } else {
    plain = std::move(private_blob);
  }
  if (!mac_matches(file, std::get<Keys>(keys), plain.bytes))
    return std::string(encrypted ? "wrong passphrase" : "MAC check failed: the key file is damaged");

  auto fields = openssh_key_fields(file, plain.bytes);
  if (auto* why = std::get_if<Fail>(&fields)) return std::move(*why);
  return OpenSshKeyText(openssh_pem(file, std::get<Secret>(fields)));
}

}  // namespace pallex::ssh
