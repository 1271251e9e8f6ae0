#include "key_files.hpp"

#include "core/child_process.hpp"

#include <fstream>
#include <stdexcept>

namespace pallex::ssh::testing {

void run_tool(const std::vector<std::string>& argv) {
  auto cmd = core::new_hidden_command(argv.front());
  cmd.args({argv.begin() + 1, argv.end()});
  auto out = cmd.output();
  if (!out || out->status != 0)
    throw std::runtime_error(argv.front() + " failed: " + (out ? out->stderr_text + out->stdout_text : ""));
}

void make_openssh_key(const std::filesystem::path& path, const std::string& type, const std::string& passphrase,
                      const std::string& format) {
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "test key", "-f", path.string()};
  if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  if (!format.empty()) argv.insert(argv.end(), {"-m", format});
  run_tool(argv);
}

void make_ppk(const std::filesystem::path& openssh_key, const std::filesystem::path& ppk, int version,
              const std::string& passphrase, const std::string& params) {
  const auto pass_file = ppk.string() + ".pass";
  std::ofstream(pass_file) << passphrase;
  std::string ppk_params = "version=" + std::to_string(version);
  if (version == 3) ppk_params += ",memory=256,passes=2";  // light Argon2 settings keep the tests quick
  if (!params.empty()) ppk_params += "," + params;
  run_tool({"puttygen", openssh_key.string(), "-q", "-O", "private", "-o", ppk.string(), "--new-passphrase", pass_file,
            "--ppk-param", ppk_params});
}

}  // namespace pallex::ssh::testing
