#include "desktop/system/shell_list.hpp"

#include "core/text.hpp"
#include "core/utf8.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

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
  // Keeps a path that is not empty and exists (links followed), unless it is a
  // shell already kept: the same file under the same name (/bin/bash and
  // /usr/bin/bash where /bin links to /usr/bin). A link under another name
  // (rbash, sh) is a shell of its own: the name says how it runs.
  void add(const std::string& path) {
    if (path.empty() || !seen_paths_.insert(path).second) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    std::string name = last_component(path);
    if (!seen_files_.insert({st.st_dev, st.st_ino, name}).second) return;
    found_.push_back({path, core::to_utf8_lossy(name)});
  }
  // The shells by name; those of one name in the order they were found.
  std::vector<ShellInfo> take() {
    std::stable_sort(found_.begin(), found_.end(), [](const ShellInfo& a, const ShellInfo& b) { return a.name < b.name; });
    return std::move(found_);
  }

 private:
  std::set<std::string> seen_paths_;
  std::set<std::tuple<dev_t, ino_t, std::string>> seen_files_;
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
