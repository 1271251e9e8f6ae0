// The workspace file operations through `file_operation`, as the page invokes
// it: copy, move, rename, delete and chmod of selections, on local paths in a
// temporary folder and on the same kind of tree over SFTP to a loopback sshd
// (which runs as the test user). One table drives both sides; cancel,
// admission and bandwidth have tests of their own.
#include "sftp/transfers/engines/idle_sessions.hpp"
#include "../ssh/session_fixture.hpp"

#include "core/operations.hpp"
#include "sftp/transfers/engines/workspace_operations.hpp"
#include "sftp/transfers/scheduler/transfer_scheduler.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace pallex::sftp {
namespace {

namespace fs = std::filesystem;
using core::Json;
using pallex::testing::SshdFixture;
using namespace std::chrono_literals;

// Uses `lchown`, so a link from a tree changes owner itself while its target stays untouched; a
// link whose target does not exist can be handed over too. A failed ASSERT ends just this helper,
// with the failure recorded for the running test.
void give_to_test_user(const fs::path& p) {
  const passwd* pw = ::getpwnam(SshdFixture::user().c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::lchown(p.c_str(), pw->pw_uid, pw->pw_gid), 0) << p;
}

// Trees written as lines: "d/" a folder, "d/f=text" a file, "l->target" a
// link, "p|fifo" a FIFO, "s|socket" a Unix socket; a trailing "!root" keeps the entry root's (the
// server's user may then not change it), everything else is the test user's.
void build(const fs::path& root, const std::vector<std::string>& lines) {
  // Lines are taken in the order given, and a folder is made one level at a time, so "src/" has to
  // stand before "src/f=one".
  for (std::string line : lines) {
    bool keep_root = false;
    // The marker comes off before the kind is read: "d/roots=2!root" becomes "d/roots=2", a file
    // with the text "2". Left on, it would end up in the file's content and would hide a trailing
    // "/" or "|fifo".
    if (line.ends_with("!root")) {
      keep_root = true;
      line.resize(line.size() - 5);
    }
    fs::path p;
    // The order of these tests settles mixed lines: a trailing "/" makes a folder whatever else
    // the line holds, and the first "=" makes a file even when its text contains "->".
    if (line.ends_with('/')) {
      p = root / line.substr(0, line.size() - 1);
      fs::create_directory(p);
    } else if (const auto eq = line.find('='); eq != std::string::npos) {
      p = root / line.substr(0, eq);
      // The stream is a temporary, closed at the end of this statement, so the content is on disk
      // before the owner changes and before an operation reads it.
      std::ofstream(p, std::ios::binary) << line.substr(eq + 1);
    } else if (const auto arrow = line.find("->"); arrow != std::string::npos) {
      p = root / line.substr(0, arrow);
      // The target is stored as written and resolved from the link's own folder: "src/l->../x"
      // points to x beside src, not to a path above the root.
      fs::create_symlink(line.substr(arrow + 2), p);
    } else if (line.ends_with("|fifo")) {
      p = root / line.substr(0, line.size() - 5);
      ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
    } else if (line.ends_with("|socket")) {
      p = root / line.substr(0, line.size() - 7);
      ASSERT_TRUE(pallex::testing::make_unix_socket(p));
    }
    if (!keep_root) give_to_test_user(p);
  }
}

// What lies below root, in the same notation, sorted; links are not followed.
std::vector<std::string> tree(const fs::path& root) {
  // Gives a list that can be compared with a case's lines. Ownership is not part of it, so a
  // "!root" marker has to be cut from the expected lines first.
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    // The entry's own status, not that of a link's target; a link to a folder would otherwise be
    // listed as "name/" and a dangling one as missing.
    const auto status = it->symlink_status();
    // Special kinds are sorted out before the last branch, which reads content: opening a FIFO
    // there would block with no writer at the other end.
    if (fs::is_symlink(status))
      out.push_back(rel + "->" + fs::read_symlink(it->path()).string());
    else if (fs::is_directory(status))
      out.push_back(rel + "/");
    else if (fs::is_fifo(status))
      out.push_back(rel + "|fifo");
    else if (fs::is_socket(status))
      out.push_back(rel + "|socket");
    else
      out.push_back(rel + "=" + pallex::testing::read_file(it->path()));
  }
  // A directory iterator promises no order, so the list is sorted to make two trees comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// Takes a copy, which leaves the shared case table as it is and lets a case write its expected
// tree in whatever order reads best.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The permission bits with setuid, setgid and sticky, without the file type. A path that cannot be
// examined gives 0, which matches none of the modes the table expects, so a missing file shows up
// as a mismatch.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// One expected record: a path below the case's root (or absolute), its outcome
// and its message ("" for null; a trailing '*' matches a prefix); the local
// side may say something else.
struct Want {
  // Compared after `abs`, so "src" stands for a path in the case's folder while "/proc/cpuinfo"
  // and "/" stay as they are.
  std::string path;
  std::string outcome;
  // Written without the "error.fallback: " that `run_case` puts before the message of a listed
  // path; "{root}" stands for the case's folder.
  std::string message;
  // Replaces `message` in the local run alone, where the system's own text appears, such as "File
  // exists (os error 17)" in place of "destination already exists".
  std::optional<std::string> local_message = {};
};

// Names the sides a case runs on. Chmod cases that succeed are remote only, because a local chmod
// is refused.
enum class Sides { Both, RemoteOnly, LocalOnly };
using Tree = std::vector<std::string>;

// One row of the table, filled by position: the members with defaults stand last so that a row can
// stop early.
struct Case {
  const char* name;
  Sides sides;
  std::vector<std::string> before;
  std::string action;
  std::vector<std::string> paths;
  // Relative to the case's folder like the paths; without a value the request has no destination
  // field at all.
  std::optional<std::string> destination;
  const char* more;  // JSON text: names (keys relative), mode, recursive
  std::vector<Want> results;
  // In a row, `{}` here is an optional without a value and means an unchanged tree, while `Tree{}`
  // is a present, empty list and means that nothing may be left.
  std::optional<Tree> after = {};  // nothing: as before
  // Checked after the operation, by path below the case's folder.
  std::vector<std::pair<std::string, mode_t>> modes = {};
  // Set after the tree is built and before the request, so they do not depend on the umask.
  std::vector<std::pair<std::string, mode_t>> modes_before = {};
};

// Gives each test its own sshd, temporary folder, session and command host. Remote and local runs
// work on the same disk, so trees are built and inspected directly even when the operation itself
// goes over SFTP.
class WorkspaceOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server acts as the test user, who must be able to enter this folder and work in the case
    // folders below it.
    give_to_test_user(folder_.path());
    session_ = ssh::testing::open_test_session(sshd_);
  }
  void TearDown() override {
    // Has to come before the slot check: a session kept idle still holds its channel, which would
    // look like one the operation had failed to return. The SSH session is closed last, once its
    // slots have been counted.
    sftp::close_idle_sftp_sessions();  // transfers that ended well left theirs for the next one
    EXPECT_TRUE(ssh::testing::all_channel_slots_back(*session_)) << "the operation kept its SFTP channel";
    core::block_on(ssh::close_ssh_session(session_));
  }

  // A fresh folder for one case, owned by the test user.
  fs::path case_root(const std::string& name) {
    const fs::path root = folder_.path() / name;
    fs::create_directory(root);
    give_to_test_user(root);
    return root;
  }

  // Joins text without normalizing it, so "l/" keeps its slash and "f/.." its dots; the cases
  // about such endings depend on that reaching the operation.
  static std::string abs(const fs::path& root, const std::string& rel) {
    return rel.starts_with('/') ? rel : (root / rel).string();
  }

  // Builds the command's record. A `sessionId` makes the operation remote, and a request without
  // one works on local paths.
  Json request(const std::string& op_id, bool remote, const std::string& action, Json paths, Json more = Json::object()) {
    Json r = {{"opId", op_id}, {"action", action}, {"paths", std::move(paths)}};
    if (remote) r["sessionId"] = session_->id();
    // Written last, so a field in `more` wins over the ones set above; this is how a request built
    // as local can still carry an unknown session id.
    for (auto& [k, v] : more.items()) r[k] = v;
    return r;
  }

  // Runs one row on one side: builds the tree, sends the request through the command, then
  // compares the reply's records, the events and what is on disk. A failed ASSERT leaves this
  // function only, and the caller goes on with the next row.
  void run_case(const Case& c, bool remote) {
    const std::string side = remote ? "remote" : "local";
    SCOPED_TRACE(std::string(c.name) + " (" + side + ")");
    // The counter rises with every run, so the two sides of a row get separate folders and opIds,
    // such as "1-remote" with "case-1" and then "2-local" with "case-2".
    const fs::path root = case_root(std::to_string(++cases_) + "-" + side);
    build(root, c.before);
    for (const auto& [rel, mode] : c.modes_before) ASSERT_EQ(::chmod((root / rel).c_str(), mode), 0) << rel;
    Json paths = Json::array();
    for (const auto& p : c.paths) paths.push_back(abs(root, p));
    Json more = Json::parse(c.more);
    if (c.destination) more["destination"] = abs(root, *c.destination);
    // The keys have to match the request's absolute paths, so "old" becomes the full path of old;
    // the values stay plain names, as a rename expects.
    if (more.contains("names")) {
      Json names = Json::object();
      for (auto& [k, v] : more["names"].items()) names[abs(root, k)] = v;
      more["names"] = names;
    }
    const std::string op_id = "case-" + std::to_string(cases_);
    host_.clear_events();
    const core::Reply reply =
        host_.invoke("file_operation", Json{{"request", request(op_id, remote, c.action, paths, more)}}, 30s);
    // The reply is Ok even when every path failed, since failures of single paths are records in
    // it; an error reply means the request itself was refused.
    ASSERT_EQ(reply.kind, core::Reply::Kind::Ok) << reply.value.dump();
    const Json& got = reply.value;
    // Must hold before the loop below reads `got` by the index of the expected records.
    ASSERT_EQ(got.size(), c.results.size()) << got.dump(1);
    auto fill = [&](std::string text) {
      // Searches from the start after each replacement and ends when no placeholder is left, which
      // relies on the folder's own path not containing "{root}".
      for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}"))
        text.replace(at, 6, root.string());
      return text;
    };
    for (std::size_t i = 0; i < c.results.size(); ++i) {
      const Want& w = c.results[i];
      const Json& r = got[i];
      EXPECT_EQ(r["path"], abs(root, w.path)) << r.dump();
      EXPECT_EQ(r["outcome"], w.outcome) << r.dump();
      std::string message = fill(!remote && w.local_message ? *w.local_message : w.message);
      // A listed path's own failure is an AppError's text; the records of items below it are plain.
      const bool listed = std::find(c.paths.begin(), c.paths.end(), w.path) != c.paths.end();
      // For "d" in the recursive chmod that meets a root-owned file the text becomes
      // "error.fallback: some permissions could not be changed; see path results", while
      // "d/roots", which was not listed, is compared as it stands.
      if (listed && !message.empty()) message = "error.fallback: " + message;
      // Three ways to compare: an empty text needs JSON null, a trailing "*" needs a string with
      // that beginning, and anything else must be equal. The prefix was added before this, so "No
      // such file*" matches from "error.fallback: No such file" on.
      if (message.empty())
        EXPECT_TRUE(r["message"].is_null()) << r.dump();
      else if (message.ends_with('*'))
        EXPECT_TRUE(r["message"].is_string() &&
                    r["message"].get<std::string>().starts_with(message.substr(0, message.size() - 1)))
            << r.dump();
      else
        EXPECT_EQ(r["message"], message) << r.dump();
    }
    // One event per listed path handled, each a record of the reply, the last one the reply's last.
    const auto events = host_.events_named("file-operation://" + op_id);
    // Repeated paths count once: the list f, f, /, missing, f/.. has five entries but four
    // distinct ones, and so four events and four records.
    std::vector<std::string> distinct;
    for (const auto& p : paths)
      if (std::find(distinct.begin(), distinct.end(), p.get<std::string>()) == distinct.end())
        distinct.push_back(p.get<std::string>());
    EXPECT_EQ(events.size(), distinct.size());
    for (const auto& e : events)
      EXPECT_NE(std::find(got.begin(), got.end(), e.payload), got.end()) << e.payload.dump();
    // A recursive chmod may return more records than events: for "d" with a link inside there are
    // two records and one event, and that event carries the record of d/l, the last one.
    if (!events.empty() && !got.empty()) {
      EXPECT_EQ(events.back().payload, got.back());
    }
    // Without an `after` the starting tree is expected again, and its "!root" markers go because
    // `tree` does not report owners.
    Tree want = c.after.value_or(c.before);
    for (auto& line : want)
      if (line.ends_with("!root")) line.resize(line.size() - 5);
    EXPECT_EQ(tree(root), sorted(want));
    for (const auto& [rel, mode] : c.modes) EXPECT_EQ(mode_of(root / rel), mode) << rel;
  }

  SshdFixture sshd_;
  pallex::testing::TempDir folder_;
  std::shared_ptr<ssh::SshSession> session_;
  pallex::testing::TestHost host_;
  int cases_ = 0;
};

// Rows are built on the first call and shared by both sides. Modes inside the JSON are decimal,
// since JSON has no octal: 448 is 0700, 457 is 0711, 416 is 0640 and 384 is 0600. The 0640 row
// also shows why a folder is changed after its content: without its execute bit the test user
// could no longer reach the items below it.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"copy copies files and folders and leaves the sources",
       Sides::Both,
       {"src/", "src/f=one", "src/sub/", "src/sub/g=two", "top=three", "dst/"},
       "copy",
       {"src", "top"},
       "dst",
       "{}",
       {{"src", "completed", ""}, {"top", "completed", ""}},
       Tree{"src/", "src/f=one", "src/sub/", "src/sub/g=two", "top=three", "dst/", "dst/src/", "dst/src/f=one",
        "dst/src/sub/", "dst/src/sub/g=two", "dst/top=three"}},
      {"a copy is never open to more people than its source",
       Sides::Both,
       {"key=secret", "shared=team", "script=run", "dst/"},
       "copy",
       {"key", "shared", "script"},
       "dst",
       "{}",
       {{"key", "completed", ""}, {"shared", "completed", ""}, {"script", "completed", ""}},
       Tree{"key=secret", "shared=team", "script=run", "dst/", "dst/key=secret", "dst/shared=team", "dst/script=run"},
       {{"dst/key", 0600}, {"dst/shared", 0640}, {"dst/script", 0644}},
       {{"key", 0600}, {"shared", 0640}, {"script", 0755}}},
      {"a copy stops at the size its source had and fails as changed when the source yields more",
       Sides::RemoteOnly,
       {"dst/"},
       "copy",
       {"/proc/cpuinfo"},
       "dst",
       "{}",
       {{"/proc/cpuinfo", "failed", "download source changed while transferring: /proc/cpuinfo"}},
       {}},
      {"copy never overwrites a file or a folder",
       Sides::Both,
       {"f=new", "d/", "d/x=1", "dst/", "dst/f=old", "dst/d/"},
       "copy",
       {"f", "d"},
       "dst",
       "{}",
       {{"f", "failed", "destination already exists", "File exists (os error 17)"},
        {"d", "failed", "destination already exists", "File exists (os error 17)"}},
       {}},
      {"copy into its own subfolder is refused",
       Sides::Both,
       {"a/", "a/b/", "a/f=x"},
       "copy",
       {"a"},
       "a/b",
       "{}",
       {{"a", "failed", "destination is inside source"}},
       {}},
      {"copy into a sibling whose name starts the same goes ahead",
       Sides::Both,
       {"a/", "a/f=x", "ab/"},
       "copy",
       {"a"},
       "ab",
       "{}",
       {{"a", "completed", ""}},
       Tree{"a/", "a/f=x", "ab/", "ab/a/", "ab/a/f=x"}},
      {"copy stops at a symbolic link and keeps what it made",
       Sides::Both,
       {"src/", "src/l->../x", "x=1", "dst/"},
       "copy",
       {"src"},
       "dst",
       "{}",
       {{"src", "failed", "symbolic links are not followed: {root}/src/l"}},
       Tree{"src/", "src/l->../x", "x=1", "dst/", "dst/src/"}},
      {"copy refuses a FIFO",
       Sides::Both,
       {"d/", "d/p|fifo", "dst/"},
       "copy",
       {"d"},
       "dst",
       "{}",
       {{"d", "failed", "unsupported file type: {root}/d/p"}},
       Tree{"d/", "d/p|fifo", "dst/", "dst/d/"}},
      // A socket's type bits (0o140000) hold the folder bit and the file bit:
      // only the whole type field tells what it is.
      {"copy refuses a socket",
       Sides::Both,
       {"d/", "d/s|socket", "dst/"},
       "copy",
       {"d"},
       "dst",
       "{}",
       {{"d", "failed", "unsupported file type: {root}/d/s"}},
       Tree{"d/", "d/s|socket", "dst/", "dst/d/"}},
      {"delete removes a socket as the entry it is",
       Sides::Both,
       {"d/", "d/s|socket"},
       "delete",
       {"d"},
       std::nullopt,
       "{}",
       {{"d", "completed", ""}},
       Tree{}},
      {"copy into its own subfolder through a link is refused",
       Sides::Both,
       {"a/", "a/b/", "via->a"},
       "copy",
       {"a"},
       "via/b",
       "{}",
       {{"a", "failed", "destination is inside source"}},
       {}},
      {"move takes files and folders with their content",
       Sides::Both,
       {"src/", "src/f=1", "g=2", "dst/"},
       "move",
       {"src", "g"},
       "dst",
       "{}",
       {{"src", "completed", ""}, {"g", "completed", ""}},
       Tree{"dst/", "dst/src/", "dst/src/f=1", "dst/g=2"}},
      {"move never overwrites",
       Sides::Both,
       {"f=new", "a/", "a/b/", "dst/", "dst/f=old"},
       "move",
       {"f"},
       "dst",
       "{}",
       {{"f", "failed", "destination already exists"}},
       {}},
      {"move into its own subfolder is refused",
       Sides::Both,
       {"a/", "a/b/"},
       "move",
       {"a"},
       "a/b",
       "{}",
       {{"a", "failed", "destination is inside source"}},
       {}},
      {"a moved link is the link itself, even into the folder it points to",
       Sides::Both,
       {"d/", "l->d"},
       "move",
       {"l"},
       "d",
       "{}",
       {{"l", "completed", ""}},
       Tree{"d/", "d/l->d"}},
      {"rename gives new names in the same folder",
       Sides::Both,
       {"old=1", "d/", "d/x=2", "taken=3"},
       "rename",
       {"old", "d"},
       std::nullopt,
       R"({"names": {"old": "new", "d": "e"}})",
       {{"old", "completed", ""}, {"d", "completed", ""}},
       Tree{"new=1", "e/", "e/x=2", "taken=3"}},
      {"rename needs a plain name for the path and never overwrites",
       Sides::Both,
       {"a=1", "b=2", "c=3", "taken=4"},
       "rename",
       {"a", "b", "c"},
       std::nullopt,
       R"({"names": {"a": "x/y", "c": "taken"}})",
       {{"a", "failed", "rename requires a filename without path separators"},
        {"b", "failed", "rename requires a filename without path separators"},
        {"c", "failed", "destination already exists"}},
       {}},
      {"delete removes trees and never follows a link out of them",
       Sides::Both,
       {"d/", "d/f=1", "d/sub/", "d/sub/g=2", "d/out->../keep", "keep/", "keep/k=3", "lone=4", "l->keep"},
       "delete",
       {"d", "lone", "l/"},
       std::nullopt,
       "{}",
       {{"d", "completed", ""}, {"lone", "completed", ""}, {"l/", "completed", ""}},
       Tree{"keep/", "keep/k=3"}},
      {"a path is handled once, the root never, a missing path fails",
       Sides::Both,
       {"f=1"},
       "delete",
       {"f", "f", "/", "missing", "f/.."},
       std::nullopt,
       "{}",
       {{"f", "completed", ""},
        {"/", "failed", "cannot operate on a filesystem root"},
        {"missing", "failed", "No such file*", "No such file or directory (os error 2)"},
        {"f/..", "failed", "cannot operate on a path that ends in . or .."}},
       Tree{}},
      {"copy and move need a destination",
       Sides::Both,
       {"f=1"},
       "copy",
       {"f"},
       std::nullopt,
       "{}",
       {{"f", "failed", "destination is required"}},
       {}},
      {"chmod changes a tree, its folder last, and skips links",
       Sides::RemoteOnly,
       {"d/", "d/f=1", "d/l->f", "d/sub/", "d/sub/g=2"},
       "chmod",
       {"d"},
       std::nullopt,
       R"({"mode": 448, "recursive": true})",
       {{"d", "completed", ""}, {"d/l", "skipped", "symbolic links are not followed"}},
       {},
       {{"d", 0700}, {"d/f", 0700}, {"d/sub", 0700}, {"d/sub/g", 0700}}},
      {"chmod without recursive changes only the path",
       Sides::RemoteOnly,
       {"d/", "d/f=1"},
       "chmod",
       {"d"},
       std::nullopt,
       R"({"mode": 457})",
       {{"d", "completed", ""}},
       {},
       {{"d", 0711}, {"d/f", 0644}}},
      {"chmod reports each item it could not change",
       Sides::RemoteOnly,
       {"d/", "d/mine=1", "d/roots=2!root"},
       "chmod",
       {"d"},
       std::nullopt,
       R"({"mode": 416, "recursive": true})",
       {{"d", "failed", "some permissions could not be changed; see path results"},
        {"d/roots", "failed", "Permission denied*"}},
       {},
       {{"d", 0640}, {"d/mine", 0640}, {"d/roots", 0644}}},
      {"local chmod needs a remote connection",
       Sides::LocalOnly,
       {"f=1"},
       "chmod",
       {"f"},
       std::nullopt,
       R"({"mode": 384})",
       {{"f", "failed", "operation requires a remote connection"}},
       {}},
  };
  return all;
}

// The umask is fixed first because expected modes rest on it: a file written by `build` is created
// with 0666 and ends up 0644, the value some rows expect to find unchanged.
TEST_F(WorkspaceOperations, EveryActionLocalAndRemote) {
  ::umask(022);
  for (const Case& c : cases()) {
    if (c.sides != Sides::LocalOnly) run_case(c, true);
    if (c.sides != Sides::RemoteOnly) run_case(c, false);
  }
}

// Covers requests refused as a whole: the reply is then an error object with code and detail,
// instead of a list of records, and no path is touched or announced.
TEST_F(WorkspaceOperations, FailuresBeforeTheFirstPathAreTheReplyWithoutEvents) {
  const fs::path root = case_root("before");
  build(root, {"f=1"});
  const Json path = Json::array({(root / "f").string()});
  auto error = [](const char* code, const char* detail) { return Json{{"code", code}, {"detail", detail}}; };
  // Each request breaks one rule. The mode 4096 is octal 10000, one above the highest allowed
  // 7777, and a chmod without any mode gets the same answer. The last one names a session that
  // does not exist.
  const std::vector<std::pair<Json, Json>> bad = {
      {request("b1", true, "shred", path), error("error.fallback", "unsupported file operation")},
      {request("b2", true, "chmod", path), error("error.fallback", "permissions must be between 0000 and 7777")},
      {request("b3", true, "chmod", path, {{"mode", 4096}}),
       error("error.fallback", "permissions must be between 0000 and 7777")},
      {request("b4", false, "copy", path, {{"sessionId", "no-such-session"}, {"destination", "/tmp"}}),
       error("sftp.ssh_session_not_found", "no-such-session")},
  };
  for (const auto& [req, want] : bad) {
    const core::Reply reply = host_.invoke("file_operation", Json{{"request", req}});
    EXPECT_EQ(reply.kind, core::Reply::Kind::Error) << reply.value.dump();
    EXPECT_EQ(reply.value, want);
  }
  // A running opId is refused, and the opId is free again after any reply.
  auto held = core::register_operation("b5");
  ASSERT_TRUE(held);
  // The registration held above keeps "b5" taken, so this delete must be refused; the tree check
  // at the end confirms that f is still there.
  EXPECT_EQ(host_.invoke("file_operation", Json{{"request", request("b5", false, "delete", path)}}).value,
            (Json{{"code", "error.fallback"}, {"detail", "operation already running"}}));
  // Gives the opId back by hand; the loop below could not register "b5" while this registration
  // lasts.
  held->reset();
  for (const char* id : {"b1", "b4", "b5"}) EXPECT_TRUE(core::register_operation(id)) << id;
  // An empty list does nothing.
  EXPECT_EQ(host_.ok("file_operation", Json{{"request", request("b6", true, "delete", Json::array())}}), Json::array());
  // Looks at the events of all requests above, including the one with an empty list.
  for (const auto& e : host_.events())
    EXPECT_FALSE(e.name.starts_with("file-operation://")) << e.name << " " << e.payload.dump();
  EXPECT_EQ(tree(root), std::vector<std::string>{"f=1"});
}

// The second of three paths is cancelled in the middle of a file, through the
// command, while the bandwidth limit slows the copy: the first stays
// completed with its copy, the folder made for the second stays, its file
// being copied goes, and the third is skipped.
TEST_F(WorkspaceOperations, CancelInTheMiddleKeepsWhatIsDoneAndSkipsTheRest) {
  // The limits are not tied to one operation, so the old ones are kept here and put back before
  // the results are checked.
  const auto before = current_transfer_limits();
  Limits slow = before;
  // At 256 KiB per second the 4 MiB file takes about 16 seconds, which leaves ample time to cancel
  // while it is being copied.
  slow.bytes_per_second = 256 * 1024;
  ASSERT_TRUE(apply_transfer_limits(slow));
  const fs::path root = case_root("cancel");
  build(root, {"small=tiny", "big/", "third=3", "dst/"});
  {
    std::ofstream(root / "big" / "data", std::ios::binary) << std::string(4 * 1024 * 1024, 'z');
    give_to_test_user(root / "big" / "data");
  }
  const Json paths = Json::array({(root / "small").string(), (root / "big").string(), (root / "third").string()});
  // Called directly instead of through the command, so that the results come back as typed
  // records; the cancel still goes through the command and finds the operation by its opId.
  FileOperation op;
  op.op_id = "cancel-me";
  op.session_id = session_->id();
  op.action = "copy";
  op.paths = {paths[0], paths[1], paths[2]};
  op.destination = (root / "dst").string();
  // The copy runs on a thread of its own, since `block_on` holds its caller until the end. The
  // lambda refers to `op`, which is declared before the future; the future's destructor waits for
  // the thread, so `op` outlives it even on an early return.
  auto running = std::async(std::launch::async, [&] { return core::block_on(file_operation(op)); });
  const fs::path partial = root / "dst" / "big" / "data";
  // Waits up to 20 seconds (2000 times 10 ms) for 64 KiB in the target. By then the first path is
  // done and the second is in the middle of its file, the state this test is about.
  for (int i = 0; i < 2000 && !(fs::exists(partial) && fs::file_size(partial) >= 64 * 1024); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(partial)) << "the big file never started";
  EXPECT_EQ(host_.ok("file_operation_cancel", Json{{"opId", "cancel-me"}}), Json(nullptr));
  // Ten seconds is less than the rest of the file needs at the limited rate, so a cancel that had
  // no effect would show up here as a timeout.
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  auto results = running.get();
  ASSERT_TRUE(apply_transfer_limits(before));
  ASSERT_TRUE(results) << core::fmt_app_error(results.error());
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ((*results)[0], (PathResult{paths[0], (root / "dst/small").string(), PathOutcome::Completed, std::nullopt}));
  EXPECT_EQ((*results)[1].outcome, PathOutcome::Cancelled);
  EXPECT_EQ((*results)[1].target, (root / "dst/big").string());
  // The third path was not begun: it has no target, and its message is plain text without the
  // "error.fallback: " prefix.
  EXPECT_EQ((*results)[2], (PathResult{paths[2], std::nullopt, PathOutcome::Skipped, std::string("operation cancelled")}));
  // The folder big made for the second path remains, but its partly written data file is gone.
  EXPECT_EQ(tree(root / "dst"), (std::vector<std::string>{"big/", "small=tiny"}));
  // Three records but two events, in line with one event per path handled.
  EXPECT_EQ(host_.events_named("file-operation://cancel-me").size(), 2u);
  EXPECT_TRUE(core::register_operation("cancel-me").ok()) << "the opId stayed registered";
}

// A remote file that grows while it is copied fails the path and leaves no target.
TEST_F(WorkspaceOperations, ASourceThatChangesDuringTheCopyLeavesNoTarget) {
  const auto before = current_transfer_limits();
  Limits slow = before;
  // At 512 KiB per second the 1 MiB source takes about two seconds, enough to append to it before
  // the copy ends.
  slow.bytes_per_second = 512 * 1024;
  ASSERT_TRUE(apply_transfer_limits(slow));
  const fs::path root = case_root("grows");
  build(root, {"dst/"});
  {
    std::ofstream(root / "f", std::ios::binary) << std::string(1024 * 1024, 'g');
    give_to_test_user(root / "f");
  }
  FileOperation op;
  op.op_id = "grows";
  op.session_id = session_->id();
  op.action = "copy";
  op.paths = {(root / "f").string()};
  op.destination = (root / "dst").string();
  auto running = std::async(std::launch::async, [&] { return core::block_on(file_operation(op)); });
  // The append has to come after the copy has begun; made earlier, the extra bytes would simply be
  // part of the source's starting size.
  for (int i = 0; i < 2000 && !fs::exists(root / "dst" / "f"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(root / "dst" / "f")) << "the copy never started";
  // Opened for appending, so the bytes already there stay the same and the file just grows by
  // four.
  std::ofstream(root / "f", std::ios::binary | std::ios::app) << "more";
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  auto results = running.get();
  ASSERT_TRUE(apply_transfer_limits(before));
  ASSERT_TRUE(results) << core::fmt_app_error(results.error());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].outcome, PathOutcome::Failed);
  EXPECT_EQ((*results)[0].message,
            "error.fallback: download source changed while transferring: " + (root / "f").string());
  // The unfinished target is removed, so a copy of a changed source cannot be taken for a complete
  // one.
  EXPECT_EQ(tree(root / "dst"), std::vector<std::string>{});
}

// A remote file copy waits for a slot of its host: with one slot per host
// held by another transfer of the same host key, nothing is written until
// that slot is given back.
TEST_F(WorkspaceOperations, RemoteCopiesWaitForTheirHostsTransferSlot) {
  const auto before = current_transfer_limits();
  Limits one = before;
  // One slot per host is enough to make the copy wait as soon as another transfer of that host has
  // it.
  one.host_concurrency = 1;
  ASSERT_TRUE(apply_transfer_limits(one));
  const fs::path root = case_root("slots");
  build(root, {"f=payload", "dst/"});
  // Without a host profile for the session, the operation's host key is the session id.
  auto other = new_transfer_entry();
  // Puts the other transfer under the same host key as the copy; with a different key the two
  // would not compete for one slot.
  other->presentation.with([&](Presentation& p) { p.host_id = session_->id(); });
  // Takes the host's one slot before the copy starts, and `slot` holds it until the release below.
  auto slot = core::block_on(admit_transfer(other, "/elsewhere", true));
  ASSERT_TRUE(slot);
  FileOperation op;
  op.op_id = "slots";
  op.session_id = session_->id();
  op.action = "copy";
  op.paths = {(root / "f").string()};
  op.destination = (root / "dst").string();
  auto running = std::async(std::launch::async, [&] { return core::block_on(file_operation(op)); });
  // A timeout is the expected result: after 400 ms the operation is still waiting, and the missing
  // target shows that it has not begun to write.
  EXPECT_EQ(running.wait_for(400ms), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(root / "dst" / "f"));
  // Frees the slot while the operation waits for it; the copy can then be admitted and finish
  // within the ten seconds allowed.
  slot->release();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  auto results = running.get();
  ASSERT_TRUE(apply_transfer_limits(before));
  ASSERT_TRUE(results) << core::fmt_app_error(results.error());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].outcome, PathOutcome::Completed) << (*results)[0].message.value_or("");
  EXPECT_EQ(pallex::testing::read_file(root / "dst" / "f"), "payload");
  // Both slots are back, the one released by hand and the one the copy took for itself.
  EXPECT_EQ(scheduler_load().counted_slots, 0u);
}

}  // namespace
}  // namespace pallex::sftp
