// The shell list on a made-up machine: a shells file, $SHELL and a search path
// of test folders holding executables.
#include "desktop/system/shell_list.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace pallex::desktop {
namespace {

namespace fs = std::filesystem;

fs::path make_program(const fs::path& p, bool executable = true) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  ::chmod(p.c_str(), executable ? 0755 : 0644);
  return p;
}

TEST(ShellList, EachShellOnceSortedByName) {
  testing::TempDir t;
  // A merged /usr: bin is a link to usr/bin, so bin/bash and usr/bin/bash are one file.
  const auto bash = make_program(t / "usr/bin/bash");
  fs::create_directory_symlink("usr/bin", t / "bin");
  fs::create_symlink("bash", t / "usr/bin/rbash");
  const auto zsh = make_program(t / "usr/bin/zsh");
  const auto fish = make_program(t / "opt/fish");
  const auto other_bash = make_program(t / "opt/bash");
  make_program(t / "noexec/pwsh", false);
  const auto login = make_program(t / "login/mysh");
  std::ofstream(t / "shells") << "# valid login shells\n" << (t / "bin/zsh").string() << "\n" << zsh.string() << "\n\n  "
                              << (t / "bin/bash").string() << "  \n" << bash.string() << "\n" << (t / "bin/rbash").string()
                              << "\n" << (t / "missing/sh").string() << "\nrelative/sh\n" << zsh.string() << "\n";

  ShellSources s;
  s.shells_file = (t / "shells").string();
  s.login_shell = login.string();
  s.search_path = "relative:" + (t / "bin").string() + ":" + (t / "noexec").string() + ":" + (t / "usr/bin/").string() +
                  ":" + (t / "opt").string();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& sh : detect_shells(s)) got.emplace_back(sh.path, sh.name);
  const std::vector<std::pair<std::string, std::string>> want = {
      {(t / "bin/bash").string(), "bash"},   // the first path of the file, its other path dropped
      {other_bash.string(), "bash"},         // another file of the same name: a shell of its own
      {fish.string(), "fish"},
      {login.string(), "mysh"},              // $SHELL
      {(t / "bin/rbash").string(), "rbash"}, // a link under another name runs otherwise
      {(t / "bin/zsh").string(), "zsh"},
  };
  EXPECT_EQ(got, want);

  ShellSources none;
  none.shells_file = (t / "no-such-file").string();
  EXPECT_TRUE(detect_shells(none).empty());
}

}  // namespace
}  // namespace pallex::desktop
