/*
 * Runs puttygen once to turn an OpenSSH private key into a PuTTY key file, handing over the
 * passphrase in a file beside the output.
 */
#include "key_files.hpp"

#include "fixtures/peer_process.hpp"

#include <fstream>

namespace pallex::ssh::testing {

void make_ppk(const std::filesystem::path& openssh_key, const std::filesystem::path& ppk, int version,
              const std::string& passphrase, const std::string& params) {
  const auto pass_file = ppk.string() + ".pass";
  // The unnamed stream is destroyed at the end of this statement, so the passphrase is on file
  // before puttygen reads it.
  std::ofstream(pass_file) << passphrase;
  std::string ppk_params = "version=" + std::to_string(version);
  if (version == 3) ppk_params += ",memory=256,passes=2";  // light Argon2 settings keep the tests quick
  if (!params.empty()) ppk_params += "," + params;
  pallex::testing::run_tool("puttygen", {openssh_key.string(), "-q", "-O", "private", "-o", ppk.string(),
                                         "--new-passphrase", pass_file, "--ppk-param", ppk_params});
}

}  // namespace pallex::ssh::testing
