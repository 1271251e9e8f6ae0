/*
 * Splits /proc/self/cmdline into arguments and hands them to execv, which keeps the process ID.
 */
#include "app/restart.hpp"

#include "app/lifecycle_steps.hpp"
#include "core/atomic_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pallex::app {

core::Result<void> restart_application(const std::filesystem::path& executable) {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // Each argument ends in a NUL: "a\0bc\0" moves start from 0 to 2 to 5, the size, and stops.
  for (std::size_t start = 0; start < raw.size();) {
    const auto end = raw.find('\0', start);
    args.emplace_back(raw.substr(start, end - start));
    start = end == std::string::npos ? raw.size() : end + 1;
  }
  if (args.empty()) args.emplace_back(executable.string());
  args.front() = executable.string();
  std::vector<char*> argv;
  // These pointers go into args, which must stay unchanged until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A successful execv runs no destructors or atexit handlers, so cleanup comes first.
  run_exit_steps();
  ::execv(executable.c_str(), argv.data());
  return core::fail("failed to start " + executable.string() + ": " + core::errno_message(errno));
}

}  // namespace pallex::app
