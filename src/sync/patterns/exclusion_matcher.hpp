#pragma once
// Exclusion patterns: one gitignore line per pattern, rooted at the sync root
// ("./"), case-sensitive, decided as git decides its ignore files: the last
// line that matches a path decides it (a "!" line re-includes), a '/' at the
// start or inside anchors a line to the root, a trailing '/' makes it match
// folders only, "#" starts a comment, trailing blanks are dropped unless
// escaped. Besides the patterns, a path with a part ending in the transfer
// engine's partial-file suffix is always excluded.
//
// Where git would keep a line that can never match (a set "[" never closed,
// an unknown "[:class:]", a '\' at the very end), the builder refuses it
// instead, so a mistyped pattern is reported rather than silently inert.

#include "core/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace pallex::sync {

class ExclusionMatcher {
 public:
  // Whether the path (relative to the root, parts joined by '/') is excluded;
  // `directory` tells whether it names a folder, for folder-only lines. Only
  // the path itself is asked about: whoever walks a tree does not enter an
  // excluded folder.
  bool is_excluded(std::string_view path, bool directory) const;

  // Whether any line was kept (comments and empty lines are not).
  bool empty() const { return lines_.empty(); }

 private:
  friend core::Result<ExclusionMatcher> build_exclusion_matcher(const std::vector<std::string>& patterns);

  struct Line {
    std::string glob;          // without "!" and without the trailing '/'
    std::size_t literal = 0;   // length of its literal start
    bool negated = false;      // "!": re-includes
    bool folders_only = false; // trailing '/'
    bool any_depth = false;    // holds no '/': matched against the last part of a path
    bool suffix_only = false;  // '*' followed by a literal: a test of the name's end
  };
  bool matches(const Line& line, std::string_view path, std::string_view name) const;

  std::vector<Line> lines_;
};

// Builds the matcher; the first pattern that cannot compile fails the build
// with "sftp.sync_invalid_exclusion" and that pattern, unchanged, as detail.
core::Result<ExclusionMatcher> build_exclusion_matcher(const std::vector<std::string>& patterns);

// is_excluded_path: the partial-file rule, then the matcher.
bool is_excluded_path(const ExclusionMatcher& matcher, std::string_view path, bool directory);

}  // namespace pallex::sync
