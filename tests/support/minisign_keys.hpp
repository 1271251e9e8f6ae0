#pragma once
// A minisign key pair made with Debian's minisign tool, in a private folder,
// and signatures made with it: the real signer our verifier must agree with.

#include "platform/launcher.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pallex::testing {

class MinisignKeys {
 public:
  MinisignKeys() {
    auto made = platform::Launcher("minisign")
                    .args({"-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()})
                    .output();
    if (!made || made->status != 0) ADD_FAILURE() << "minisign -G failed";
  }

  // The public-key file (untrusted comment line and key line).
  std::string public_key_file() const { return read_file(dir_ / "key.pub"); }

  // The signature file for `data`; `legacy` signs the bytes themselves instead of their digest.
  std::string sign(const std::string& data, const std::string& trusted_comment = "test", bool legacy = false) const {
    const auto input = dir_ / "input";
    { std::ofstream(input, std::ios::binary) << data; }
    std::vector<std::string> args{"-S", "-s", (dir_ / "key.sec").string(), "-m", input.string(),
                                  "-x", (dir_ / "input.minisig").string(), "-t", trusted_comment};
    if (legacy) args.push_back("-l");
    auto signed_ = platform::Launcher("minisign").args(args).output();
    if (!signed_ || signed_->status != 0) ADD_FAILURE() << "minisign -S failed";
    return read_file(dir_ / "input.minisig");
  }

 private:
  TempDir dir_;
};

}  // namespace pallex::testing
