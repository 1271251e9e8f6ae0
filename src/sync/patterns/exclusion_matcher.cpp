/*
 * Turns ignore-style pattern lines into a matcher and tests paths against it. Building strips each
 * line's markers and precomputes which shortcut fits, so that matching calls the full glob matcher
 * only when a plain comparison cannot decide. Lines keep their order because the last one that
 * matches decides.
 */
#include "sync/patterns/exclusion_matcher.hpp"

#include "sftp/limits.hpp"
#include "sync/patterns/glob.hpp"

namespace pallex::sync {
namespace {

// Trailing blanks go, except one escaped by a backslash ("a\ " keeps its blank).
std::string_view drop_trailing_blanks(std::string_view line) {
  std::size_t last_blank = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (last_blank == std::string_view::npos) last_blank = i;
      continue;
    }
    // Steps over the escaped character, so its blank never starts a trailing run. A lone backslash
    // at the end returns the line whole.
    if (line[i] == '\\' && ++i == line.size()) return line;
    last_blank = std::string_view::npos;
  }
  return last_blank == std::string_view::npos ? line : line.substr(0, last_blank);
}

bool has_partial_part(std::string_view path) {
  std::size_t start = 0;
  // A start equal to the size is still valid for substr and gives a last, empty part.
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.ends_with(sftp::kPartialFileSuffix)) return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

}  // namespace

core::Result<ExclusionMatcher> build_exclusion_matcher(const std::vector<std::string>& patterns) {
  ExclusionMatcher matcher;
  for (const auto& pattern : patterns) {
    auto invalid = [&] { return core::AppError(core::AppErrorCode::SftpSyncInvalidExclusion, pattern); };
    std::string_view text = pattern;
    if (text.empty() || text.front() == '#') continue;
    // A line of an ignore file loses the carriage return of a CRLF ending.
    if (text.back() == '\r') text.remove_suffix(1);
    text = drop_trailing_blanks(text);
    if (text.find('\0') != std::string_view::npos) return invalid();
    ExclusionMatcher::Line line;
    if (text.starts_with('!')) {
      line.negated = true;
      text.remove_prefix(1);
    }
    // Removed before the search for a slash below, so "build/" still matches at any depth while
    // "/build" is anchored.
    if (text.ends_with('/')) {
      line.folders_only = true;
      text.remove_suffix(1);
    }
    if (glob_malformed(text)) return invalid();
    if (text.empty()) continue;  // matches no name
    line.glob = std::string(text);
    line.literal = glob_literal_prefix(text);
    line.any_depth = text.find('/') == std::string_view::npos;
    // True for a star followed only by literal text, as in "*.log"; a plain ends_with then
    // suffices. The empty check above makes front() valid.
    line.suffix_only = text.front() == '*' && glob_literal_prefix(text.substr(1)) == text.size() - 1;
    matcher.lines_.push_back(std::move(line));
  }
  return matcher;
}

bool ExclusionMatcher::matches(const Line& line, std::string_view path, std::string_view name) const {
  std::string_view glob = line.glob;
  if (line.any_depth) {
    if (line.literal == glob.size()) return name == glob;
    if (line.suffix_only) return name.ends_with(glob.substr(1));
    return glob_match(glob, name, false);
  }
  // Anchored to the root: a leading '/' only says so.
  std::size_t literal = line.literal;
  if (glob.starts_with('/')) {
    glob.remove_prefix(1);
    // The literal length counted the slash just removed, so it must shrink too, or the prefix
    // comparison would be off by one.
    --literal;
  }
  if (literal > 0) {
    if (literal > path.size() || path.substr(0, literal) != glob.substr(0, literal)) return false;
    glob.remove_prefix(literal);
    path.remove_prefix(literal);
    if (glob.empty() && path.empty()) return true;
  }
  return glob_match(glob, path, true);
}

// Walks the lines backwards and stops at the first match: with "*.log" then "!keep.log",
// "keep.log" stays and "a.log" is excluded. Parent folders are not consulted here.
bool ExclusionMatcher::is_excluded(std::string_view path, bool directory) const {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (it->folders_only && !directory) continue;
    if (matches(*it, path, name)) return !it->negated;
  }
  return false;
}

bool is_excluded_path(const ExclusionMatcher& matcher, std::string_view path, bool directory) {
  // Comes before the patterns, so no "!" line can bring a partial file back, and it holds even for
  // an empty matcher.
  if (has_partial_part(path)) return true;
  return !matcher.empty() && matcher.is_excluded(path, directory);
}

}  // namespace pallex::sync
