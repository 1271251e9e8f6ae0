#include "desktop/system/shell_list.hpp"

#include "core/text.hpp"
#include "core/utf8.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace pallex::desktop {
namespace {

std::string last_component(const std::string& path) {
  const auto trimmed_end = path.find_last_not_of('/');
  if (trimmed_end == std::string::npos) return path;
  const auto slash = path.rfind('/', trimmed_end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1, trimmed_end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

class Candidates {
 public:
  // Keeps a path that is not empty, not seen before and exists (links followed).
  void add(const std::string& path) {
    if (path.empty() || !seen_.insert(path).second) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    found_.push_back({path, core::to_utf8_lossy(last_component(path))});
  }
  std::vector<ShellInfo> take() { return std::move(found_); }

 private:
  std::set<std::string> seen_;
  std::vector<ShellInfo> found_;
};

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

core::Json ShellInfo::to_json() const { return core::Json{{"path", path}, {"name", name}}; }

ShellSources ShellSources::from_environment() {
  ShellSources s;
  if (const char* v = std::getenv("SHELL")) s.login_shell = v;
  if (const char* v = std::getenv("PATH")) s.search_path = v;
  return s;
}

std::vector<ShellInfo> detect_shells(const ShellSources& sources) {
  Candidates candidates;
  // The system's list of valid login shells: one absolute path a line, '#' comments.
  std::ifstream shells(sources.shells_file);
  for (std::string line; std::getline(shells, line);) {
    line = core::trimmed(line);
    if (!line.empty() && line.front() == '/') candidates.add(line);
  }
  if (sources.login_shell) candidates.add(*sources.login_shell);
  if (sources.search_path) {
    for (const char* name : kShellProgramNames) {
      std::stringstream dirs(*sources.search_path);
      // Every match on the search path, in its order; relative entries are skipped.
      for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty() || dir.front() != '/') continue;
        const std::string path = (dir.back() == '/' ? dir : dir + "/") + name;
        if (is_executable_file(path)) candidates.add(path);
      }
    }
  }
  return candidates.take();
}

core::Json shells_to_json(const std::vector<ShellInfo>& shells) {
  core::Json list = core::Json::array();
  for (const auto& s : shells) list.push_back(s.to_json());
  return list;
}

}  // namespace pallex::desktop
