/*
 * Turns a key file into a libssh key handle, or into a text saying why that failed. The file is
 * read whole into a buffer that wipes itself, and its content, not its name, picks the route: a
 * PuTTY key is first rewritten as OpenSSH text, while other text goes to libssh as it is. Both
 * routes end in the same import.
 */
#include "ssh/auth/private_key.hpp"

#include "platform/whole_file.hpp"
#include "ssh/auth/ppk.hpp"
#include "ssh/limits.hpp"

#include <openssl/crypto.h>

#include <errno.h>
#include <string.h>

namespace pallex::ssh {
namespace {

// Holds the file's text and wipes it when done.
struct FileText {
  std::string text;
  ~FileText() { OPENSSL_cleanse(text.data(), text.size()); }
};

core::Result<void, std::string> read_key_file(const std::string& path, FileText& out) {
  // An empty path is answered like a missing file, before any read is tried.
  if (path.empty()) return std::string(::strerror(ENOENT));
  auto read = platform::read_whole_file(path, kKeyFileMaxBytes);
  if (read) {
    out.text = std::move(read).value();  // the buffer moves; no copy is left to wipe
    return {};
  }
  const auto& e = read.error();
  switch (e.kind) {
    case platform::WholeFileError::Kind::NotRegular:
      return e.folder ? std::string(::strerror(EISDIR)) : std::string("not a regular file");
    case platform::WholeFileError::Kind::TooLarge:
      return std::string("the file is too large for a key file");
    case platform::WholeFileError::Kind::Read:
      return std::string("the file could not be read whole");
    case platform::WholeFileError::Kind::NulInPath:
      return e.text();
    default:
      return std::string(::strerror(e.code));
  }
}

// Without a passphrase libssh gets the empty one, so that it never asks on a terminal.
core::Result<KeyHandle, std::string> import_text(const std::string& text, const std::optional<std::string>& passphrase) {
  ssh_key key = nullptr;
  // Success takes both SSH_OK and a non-null key; key can still be null in the failure branch,
  // which ssh_key_free accepts.
  if (ssh_pki_import_privkey_base64(text.c_str(), passphrase ? passphrase->c_str() : "", nullptr, nullptr, &key) !=
          SSH_OK ||
      !key) {
    ssh_key_free(key);
    return std::string(passphrase ? "cannot decode the private key (wrong passphrase, or a format that is not supported)"
                                  : "cannot decode the private key (it may be encrypted and need a passphrase, or "
                                    "its format is not supported)");
  }
  return KeyHandle(key);
}

}  // namespace

core::Result<KeyHandle, std::string> load_private_key(const std::string& path,
                                                      const std::optional<std::string>& passphrase) {
  FileText file;
  if (auto r = read_key_file(path, file); !r) return std::move(r).error();
  if (is_ppk_text(file.text)) {
    auto converted = ppk_to_openssh(file.text, passphrase);
    if (!converted) return std::move(converted).error();
    // The conversion has already used the passphrase and its result is unencrypted, so none is
    // passed on.
    return import_text(converted->pem, std::nullopt);
  }
  return import_text(file.text, passphrase);
}

}  // namespace pallex::ssh
