// The exclusion matcher decides like git: every case below is put to
// `git check-ignore --no-index` in a temporary repository (the patterns as its
// .gitignore, the paths created as files or folders), and ours must agree.
// A path counts as excluded as a scan sees it: when it or a folder above it
// is excluded (a scan never enters an excluded folder; git reports a path
// below an excluded folder as ignored too).

#include "sync/patterns/excluded_paths.hpp"
#include "sync/patterns/exclusion_matcher.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

namespace pallex::sync {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string path;
  bool dir = false;
};
struct Group {
  std::vector<std::string> patterns;
  std::vector<Entry> entries;
};

Entry f(std::string p) { return {std::move(p), false}; }
Entry d(std::string p) { return {std::move(p), true}; }

// The paths of `entries` that git ignores under `patterns`.
std::set<std::string> git_ignored(const std::vector<std::string>& patterns, const std::vector<Entry>& entries) {
  testing::TempDir tmp;
  const fs::path repo = tmp / "repo";
  fs::create_directories(repo);
  const std::string git = "HOME=" + tmp.path().string() + " XDG_CONFIG_HOME=" + tmp.path().string() +
                          " GIT_CONFIG_NOSYSTEM=1 git -C " + repo.string();
  EXPECT_EQ(std::system((git + " init -q && " + git + " config core.ignorecase false").c_str()), 0);
  {
    std::ofstream ignore(repo / ".gitignore", std::ios::binary);
    for (const auto& p : patterns) ignore << p << '\n';
  }
  std::ofstream list(tmp / "paths", std::ios::binary);
  for (const auto& e : entries) {
    if (e.dir) {
      fs::create_directories(repo / e.path);
    } else {
      fs::create_directories((repo / e.path).parent_path());
      std::ofstream(repo / e.path).put('x');
    }
    list << e.path << '\0';
  }
  list.close();
  const std::string out = (tmp / "out").string();
  const int rc = std::system((git + " -c core.excludesFile=/dev/null check-ignore --no-index -z --stdin < " +
                              (tmp / "paths").string() + " > " + out)
                                 .c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) <= 1) << "git check-ignore failed";
  std::set<std::string> ignored;
  const std::string text = testing::read_file(out);
  std::size_t start = 0;
  for (std::size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
    ignored.insert(text.substr(start, nul - start));
  return ignored;
}

// Whether a scan leaves the path out: a folder above it, or the path itself, is excluded.
bool excluded_as_scanned(const ExclusionMatcher& m, const std::string& path, bool dir) {
  for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    if (is_excluded_path(m, path.substr(0, slash), true)) return true;
  return is_excluded_path(m, path, dir);
}

const std::vector<Group>& groups() {
  static const std::vector<Group> all = {
      // Negation: the last matching line decides.
      {{"*.log", "!keep.log"},
       {f("a.log"), f("keep.log"), f("sub/b.log"), f("sub/keep.log"), f("x.txt"), f("log"), d("dir.log"),
        f("dir.log/inner.txt")}},
      {{"!keep.log", "*.log"}, {f("keep.log"), f("a.log")}},
      // Folder-only lines, anchored and at any depth.
      {{"build/"}, {d("build"), d("src/build"), f("lib/build"), f("build2"), f("build/out.o")}},
      {{"build"}, {d("build"), f("src/build"), f("rebuild")}},
      {{"/build"}, {d("build"), d("src/build"), f("src/build/x")}},
      {{"*.d/"}, {d("x.d"), f("y.d"), f("x.d/z")}},
      {{"a/b/"}, {d("a/b"), d("c/a/b"), f("a/bc")}},
      {{"foo/"}, {f("foo"), f("x/foo")}},
      // A slash in the middle anchors.
      {{"doc/*.txt"}, {f("doc/a.txt"), f("doc/sub/b.txt"), f("x/doc/a.txt"), f("doc/a.md")}},
      {{"a/*/c"}, {f("a/b/c"), f("a/b/x/c"), f("a/c"), f("q/a/b/c")}},
      {{"*/x"}, {f("a/x"), f("x"), f("a/b/x")}},
      {{"/*.c"}, {f("x.c"), f("sub/x.c")}},
      {{"a/*"}, {f("a/x"), f("a/y/z"), d("a/q")}},
      // "**" as a whole part, and "**" that is not.
      {{"**/foo"}, {f("foo"), f("a/foo"), d("a/b/foo"), f("foo2"), f("a/xfoo")}},
      {{"a/**/b"}, {f("a/b"), f("a/x/b"), f("a/x/y/b"), f("ab"), f("a/bb"), f("z/a/b")}},
      {{"abc/**"}, {d("abc"), d("abc/x"), f("abc/x/y"), f("abc/z")}},
      {{"foo/**/"}, {d("foo/a"), f("foo/b.txt"), f("foo/a/c.txt"), d("foo/a/d")}},
      {{"**"}, {f("top"), f("a/b/c")}},
      {{"a**b"}, {f("axyb"), f("x/ab"), f("a/b")}},
      {{"a/**b"}, {f("a/xb"), f("a/x/b"), f("a/b")}},
      {{"a**/b"}, {f("a/b"), f("ax/b"), f("ax/y/b"), f("b")}},
      {{"**/q*z"}, {f("qz"), f("a/qz"), f("a/qa/qz"), f("a/qa/qy")}},
      {{"**/a*b/c"}, {f("ab/c"), f("x/axb/c"), f("x/ay/ab/c"), f("x/ay/c"), f("x/a/b/c")}},
      {{"x*y*z"}, {f("xyz"), f("xaybz"), f("q/xzy")}},
      {{"x/**/y/**/z"}, {f("x/y/z"), f("x/1/y/2/z"), f("x/1/2/y/z"), f("x/z")}},
      // Sets, ranges, classes.
      {{"file[0-9].txt"}, {f("file1.txt"), f("filea.txt"), f("file10.txt")}},
      {{"[!a]*.c"}, {f("b.c"), f("a.c"), f("ab.c")}},
      {{"[^a]x"}, {f("bx"), f("ax")}},
      {{"[[:digit:]]x"}, {f("1x"), f("ax")}},
      {{"[[:upper:]][[:lower:]]"}, {f("Ab"), f("ab"), f("AB")}},
      {{"[]]x"}, {f("]x"), f("x")}},
      {{"x[a-]"}, {f("x-"), f("xa"), f("xb")}},
      {{"[a-c-e]"}, {f("b"), f("-"), f("e"), f("d")}},
      {{"d[/]e"}, {f("d/e"), f("de")}},
      // Escapes and comments.
      {{"\\#x", "\\!y", "z\\*"}, {f("#x"), f("!y"), f("z*"), f("za")}},
      {{"#x", "", "   "}, {f("#x"), f("x")}},
      {{"\\[a]"}, {f("[a]"), f("a")}},
      // Trailing blanks go unless escaped; a CRLF line loses its carriage return.
      {{"a.txt   ", "b\\ ", "c\t"}, {f("a.txt"), f("b "), f("b"), f("c\t"), f("c")}},
      {{"crlf\r"}, {f("crlf")}},
      // One byte per '?': a two-byte character is not one.
      {{"?.md"}, {f("a.md"), f("ab.md")}},
      {{"?"}, {f("\xc3\xa9"), f("a")}},
      {{"\xc3\xa9*"}, {f("\xc3\xa9t\xc3\xa9"), f("e")}},
      // Case counts.
      {{"README"}, {f("README"), f("readme")}},
      // Re-including below an excluded folder does not work; below "dir/*" it does.
      {{"logs/", "!logs/keep.txt"}, {d("logs"), f("logs/keep.txt")}},
      {{"logs/*", "!logs/keep.txt"}, {f("logs/a.txt"), f("logs/keep.txt")}},
      {{"*", "!*/"}, {d("a"), f("a/b.txt"), f("c.txt")}},
      {{"*", "!a/", "!a/keep"}, {d("a"), f("a/keep"), f("a/other"), f("b")}},
  };
  return all;
}

TEST(ExclusionMatcher, DecidesEveryCaseAsGitDoes) {
  int cases = 0;
  for (const auto& group : groups()) {
    auto matcher = build_exclusion_matcher(group.patterns);
    ASSERT_TRUE(matcher) << group.patterns.front();
    const auto ignored = git_ignored(group.patterns, group.entries);
    std::string shown;
    for (const auto& p : group.patterns) shown += "'" + p + "' ";
    for (const auto& e : group.entries) {
      ++cases;
      EXPECT_EQ(excluded_as_scanned(*matcher, e.path, e.dir), ignored.count(e.path) == 1)
          << "patterns " << shown << "path '" << e.path << "'" << (e.dir ? " (folder)" : "");
    }
  }
  EXPECT_GE(cases, 100);
}

// Where git keeps a line that can never match anything, the builder refuses it
// with the pattern as detail (git: the line is inert; here: a clear error).
TEST(ExclusionMatcher, RefusesWhatGitCanNeverMatch) {
  const std::vector<std::string> refused = {"a[b", "[", "x\\", "[[:nope:]]y", "[!]", "[a-\\"};
  for (const auto& pattern : refused) {
    const auto ignored = git_ignored({pattern}, {f("a[b"), f("ab"), f("x"), f("x\\"), f("y"), f("[!]"), f("ay")});
    EXPECT_TRUE(ignored.empty()) << "git matched something with '" << pattern << "'";
    auto matcher = build_exclusion_matcher({"*.tmp", pattern, "also-valid"});
    ASSERT_FALSE(matcher) << pattern;
    EXPECT_EQ(matcher.error(), core::AppError(core::AppErrorCode::SftpSyncInvalidExclusion, pattern));
  }
  // The first pattern that fails is the one named.
  auto matcher = build_exclusion_matcher({"[", "a["});
  ASSERT_FALSE(matcher);
  EXPECT_EQ(matcher.error().detail, "[");
}

TEST(ExclusionMatcher, PartialFilesAreAlwaysExcluded) {
  auto none = build_exclusion_matcher({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(is_excluded_path(*none, "a.bin.pallex-part", false));
  EXPECT_TRUE(is_excluded_path(*none, "dir.pallex-part/x", false));
  EXPECT_TRUE(is_excluded_path(*none, "d/e/f.pallex-part", true));
  EXPECT_FALSE(is_excluded_path(*none, "a.pallex-part.txt", false));
  EXPECT_FALSE(is_excluded_path(*none, "a.bin", false));
  auto comments = build_exclusion_matcher({"# nothing", ""});
  ASSERT_TRUE(comments);
  EXPECT_TRUE(comments->empty());
  auto negated = build_exclusion_matcher({"!*.pallex-part"});
  ASSERT_TRUE(negated);
  EXPECT_TRUE(is_excluded_path(*negated, "x.pallex-part", false));
}

TEST(ExcludedPaths, WhatOneSideExcludedLeavesBothWithEverythingBelow) {
  const sftp::Identity dir{"dir", 0, 1, std::nullopt};
  const sftp::Identity file{"file", 3, 1, std::nullopt};
  Inventory local{{"x", dir}, {"x/y", dir}, {"x/y/z", file}, {"x-1", file}, {"keep", file}, {"link", file}};
  Inventory remote{{"keep", file}, {"x0", file}};
  const std::vector<core::PathResult> skipped = {
      {"x", std::nullopt, core::PathOutcome::Skipped, "excluded by rule"},
      {"link", std::nullopt, core::PathOutcome::Skipped, "unsupported type or symbolic link; never followed"},
  };
  collect_excluded_paths(local, remote, skipped);
  EXPECT_EQ(local, (Inventory{{"keep", file}, {"link", file}, {"x-1", file}}));
  EXPECT_EQ(remote, (Inventory{{"keep", file}, {"x0", file}}));
}

}  // namespace
}  // namespace pallex::sync
