#pragma once
// Key files for the authentication tests, made by the real tools: ssh-keygen
// for OpenSSH and PKCS#8 keys and certificates, puttygen for .ppk files.

#include <filesystem>
#include <string>
#include <vector>

namespace pallex::ssh::testing {

// Runs a program to its end; throws with its output when it fails.
void run_tool(const std::vector<std::string>& argv);

// ssh-keygen -t <type> into `path` (and path.pub); empty passphrase = unencrypted.
// `format` is "" (OpenSSH) or "PKCS8" / "PEM".
void make_openssh_key(const std::filesystem::path& path, const std::string& type, const std::string& passphrase = "",
                      const std::string& format = "");

// Converts an OpenSSH key into a .ppk of `version` (2 or 3) with `passphrase`
// (empty: unencrypted); `params` are further --ppk-param settings ("kdf=argon2i").
void make_ppk(const std::filesystem::path& openssh_key, const std::filesystem::path& ppk, int version,
              const std::string& passphrase = "", const std::string& params = "");

}  // namespace pallex::ssh::testing
