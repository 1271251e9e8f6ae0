#pragma once
// PuTTY key files for the authentication tests, made by puttygen from keys
// that ssh-keygen made (make_key_pair).

#include <filesystem>
#include <string>

namespace pallex::ssh::testing {

// Converts an unencrypted OpenSSH key into a .ppk of `version` (2 or 3) with
// `passphrase` (empty: unencrypted); `params` are further --ppk-param settings
// ("kdf=argon2i").
void make_ppk(const std::filesystem::path& openssh_key, const std::filesystem::path& ppk, int version,
              const std::string& passphrase = "", const std::string& params = "");

}  // namespace pallex::ssh::testing
