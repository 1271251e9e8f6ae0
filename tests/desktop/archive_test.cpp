// Archives through the real tar, gzip, zip and unzip: the suffix table, round
// trips, corrupt archives, a missing tool, members that would land outside the
// destination, and the progress jobs with their outcomes and a stop request.

#include "platform/launcher.hpp"
#include "desktop/archive_jobs.hpp"
#include "desktop/archive_members.hpp"
#include "desktop/archive_tools.hpp"
#include "desktop/fs_tree.hpp"
#include "platform/local_fs.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace pallex::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::Reply;
using testing::TempDir;
using testing::write_file;

// Runs a shell command line of the test's own making in `dir` (archive fixtures).
void sh(const fs::path& dir, const std::string& line) {
  auto out = platform::Launcher("sh").arg("-c").arg(line).current_dir(dir.string()).output();
  // ASSERT_TRUE returns from this helper alone, so after a failed line the calling test carries
  // on; its later checks then fail as well.
  ASSERT_TRUE(out && out->status == 0) << line << ": " << (out ? out->stderr_text : "not started");
}

// PATH pointing at a folder that holds only the named system tools (plus sh for scripts).
class ScopedPath {
 public:
  // PATH must be set on entry, as it is read into a string. The links are made before setenv, so
  // find_program still runs under the caller's PATH, and each named tool must be installed because
  // its result is dereferenced unchecked.
  ScopedPath(const fs::path& dir, std::initializer_list<const char*> tools) : old_(std::getenv("PATH")) {
    fs::create_directories(dir);
    for (const char* t : tools) fs::create_symlink(*platform::find_program(t), dir / t);
    ::setenv("PATH", dir.c_str(), 1);
  }
  // PATH belongs to the whole process, so it is put back even when a failed ASSERT leaves the test
  // early.
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  // A copy is needed: setenv may invalidate the pointer that getenv returned.
  std::string old_;
};

TEST(ArchiveCommandLines, TheSuffixTableAndOperandsThatLookLikeOptions) {
  // Each tar case ends in these two flags. Without them, tar run as root would by default restore
  // the owner and the exact mode recorded in the archive.
  const std::string kNoSameOwner = "--no-same-owner", kNoSamePerms = "--no-same-permissions";
  struct Case {
    std::string archive;
    std::string program;
    std::vector<std::string> args;
  };
  // The suffix is matched without regard to case, but the path is passed on as written: Photos.ZIP
  // picks unzip and stays Photos.ZIP. A relative name starting with a dash gets "./" in front, so
  // that unzip reads -rf.zip as a file and not as options.
  for (const Case& c : {
           Case{"/in/Photos.ZIP", "unzip", {"-o", "/in/Photos.ZIP", "-d", "/out"}},
           Case{"/in/a.tar", "tar", {"-xf", "/in/a.tar", "-C", "/out", kNoSameOwner, kNoSamePerms}},
           Case{"/in/B.TAR.GZ", "tar", {"-xzf", "/in/B.TAR.GZ", "-C", "/out", kNoSameOwner, kNoSamePerms}},
           Case{"/in/b.tgz", "tar", {"-xzf", "/in/b.tgz", "-C", "/out", kNoSameOwner, kNoSamePerms}},
           Case{"/in/c.tbz", "tar", {"-xjf", "/in/c.tbz", "-C", "/out", kNoSameOwner, kNoSamePerms}},
           Case{"/in/c.tar.bz2", "tar", {"-xjf", "/in/c.tar.bz2", "-C", "/out", kNoSameOwner, kNoSamePerms}},
           Case{"/in/d.txz", "tar", {"-xJf", "/in/d.txz", "-C", "/out", kNoSameOwner, kNoSamePerms}},
           Case{"-rf.zip", "unzip", {"-o", "./-rf.zip", "-d", "/out"}},
       }) {
    auto cmd = select_extract_command(c.archive, "/out");
    ASSERT_TRUE(cmd) << c.archive;
    EXPECT_EQ(cmd->program, c.program) << c.archive;
    EXPECT_EQ(cmd->args, c.args) << c.archive;
    // The kind is the tool's leading flag, for example -xzf for a .tgz and -o for a .zip.
    EXPECT_EQ(cmd->kind, c.args[0]);
  }
  // What counts is the end of the last path component: "Backup.tar.gz.part" ends in .part, and in
  // "x.zip/notes.txt" the .zip belongs to a folder.
  for (const auto& [archive, detail] : std::vector<std::pair<std::string, std::string>>{
           {"/in/Backup.tar.gz.part", "backup.tar.gz.part"}, {"/in/x.zip/notes.txt", "notes.txt"}}) {
    auto cmd = select_extract_command(archive, "/out");
    ASSERT_FALSE(cmd);
    EXPECT_EQ(cmd.error(), core::AppError(core::AppErrorCode::ArchiveUnsupportedFormat, detail));
    // By default the error names just the lower-cased file name; FullPath keeps the path as given.
    EXPECT_EQ(select_extract_command(archive, "/out", UnknownSuffixDetail::FullPath).error().detail, archive);
  }
}

TEST(ArchiveCommandLines, CompressionRunsInTheSourcesParent) {
  TempDir d;
  // The source has to exist on disk, since a missing one is refused before a command is built.
  write_file(d / "data" / "report" / "r.txt", "r");
  const auto parent = (d / "data").string();
  auto zip = select_compress_command(parent + "/report", "/o/r.zip", "zip");
  ASSERT_TRUE(zip);
  // zip is given the bare name "report", so it depends on working_dir to find the folder and to
  // keep the parent path out of the member names. tar gets the same effect from -C.
  EXPECT_EQ(zip->args, (std::vector<std::string>{"-r", "--symlinks", "/o/r.zip", "report"}));
  EXPECT_EQ(zip->working_dir, parent);
  // A trailing slash would leave an empty last component; the expected arguments show that
  // "report/" still yields parent and "report".
  auto tgz = select_compress_command(parent + "/report/", "/o/r.tgz", "tar.gz");
  ASSERT_TRUE(tgz);
  EXPECT_EQ(tgz->args, (std::vector<std::string>{"-czf", "/o/r.tgz", "-C", parent, "report"}));

  // Unlike suffixes, format names are matched exactly: "ZIP" is refused for its case, and "tgz" is
  // refused although it is a known suffix.
  for (const char* format : {"ZIP", "tgz"})
    EXPECT_EQ(select_compress_command(parent, "/o/x", format).error(),
              core::AppError(core::AppErrorCode::ArchiveUnsupportedFormat, std::string(format)));
  EXPECT_EQ(select_compress_command(parent + "/nope", "/o/x", "zip").error(),
            core::AppError(core::AppErrorCode::ArchiveSourcePathMissing, parent + "/nope"));
  // The byte 0xff cannot occur in UTF-8, and "/" has no last component to name. The folder is
  // really created, so that the missing-path error cannot be the answer here.
  fs::create_directory(d / "bad\xff");
  for (const auto& unnamed : {std::string("/"), (d / "bad\xff").string()})
    EXPECT_EQ(select_compress_command(unnamed, "/o/x", "zip").error(),
              core::AppError(core::AppErrorCode::ArchiveSourceFilenameUnparseable)) << unnamed;
}

TEST(ArchiveTools, RoundTripsThroughTheRealTools) {
  TempDir d;
  testing::TestHost host;
  write_file(d / "src" / "folder" / "a.txt", "alpha");
  write_file(d / "src" / "folder" / "-dash.txt", "dash");
  write_file(d / "src" / "folder" / "deep" / "b.txt", "beta");
  // The target is relative to the link's own folder and stays inside it, so the member check at
  // extraction lets this link through.
  fs::create_symlink("deep/b.txt", d / "src" / "folder" / "inside-link");
  for (const char* format : {"tar.gz", "zip"}) {
    // The archive's suffix has to agree with the format, because extraction picks its tool from
    // the suffix alone.
    const auto archive = (d / (std::string("out.") + (format == std::string("zip") ? "zip" : "tar.gz"))).string();
    // The three strings form a JSON array, so the request's fields are read by position: source,
    // archive, format. The last check of this test passes an object with named fields instead.
    const Json packed = host.ok("local_compress", {{"req", {(d / "src" / "folder").string(), archive, format}}});
    EXPECT_EQ(packed["exitCode"], 0) << packed;
    EXPECT_EQ(packed["archiveKind"], format);

    // Neither this folder nor its parent exists yet; extraction has to create both.
    const auto dest = d / (std::string("dest-") + format) / "new";
    const Json unpacked = host.ok("local_extract", {{"archivePath", archive}, {"destDir", dest.string()}});
    EXPECT_EQ(unpacked["exitCode"], 0) << unpacked;
    EXPECT_EQ(testing::read_file(dest / "folder" / "a.txt"), "alpha");
    EXPECT_EQ(testing::read_file(dest / "folder" / "-dash.txt"), "dash");
    EXPECT_EQ(testing::read_file(dest / "folder" / "deep" / "b.txt"), "beta");
  }
  EXPECT_EQ(host.ok("local_archive_tool_status"), Json({{"tar", true}, {"unzip", true}, {"zip", true}}));
  EXPECT_EQ(host.invoke("local_compress", {{"req", {{"srcPath", "x"}, {"format", "zip"}}}}).value,
            "invalid args `req` for command `local_compress`: missing field `archivePath`");
}

TEST(ArchiveTools, ExtractionTakesNoOwnerOrSetuidBitFromTheArchive) {
  TempDir d;
  testing::TestHost host;
  write_file(d / "w" / "tool", "#!/bin/sh\n");
  // Mode 6755 is setuid (4000) plus setgid (2000) plus 755. The owner number is merely written
  // into the archive, so no such user has to exist.
  sh(d / "w", "tar --owner=4242 --group=4242 --mode=6755 -czf ../t.tgz tool");
  const Json r = host.ok("local_extract", {{"archivePath", (d / "t.tgz").string()}, {"destDir", (d / "out").string()}});
  ASSERT_EQ(r["exitCode"], 0) << r;
  struct stat st {};
  ASSERT_EQ(::stat((d / "out" / "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getuid());
  // Had the recorded mode survived, 06755 masked with 06000 would leave 06000 instead of 0.
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u);
}

TEST(ArchiveTools, ACorruptArchiveIsTheToolsFailureNotTheCommands) {
  TempDir d;
  testing::TestHost host;
  for (const char* name : {"bad.tar.gz", "bad.zip"}) {
    write_file(d / name, "this is not an archive at all, just some bytes");
    // host.ok expects the command itself to succeed, so the member check must not turn an
    // unreadable archive into an error reply; the tool still runs and its exit code reports the
    // damage.
    const Json r = host.ok("local_extract", {{"archivePath", (d / name).string()}, {"destDir", (d / "out").string()}});
    EXPECT_NE(r["exitCode"], 0) << r;
    // Either stream may carry the tool's message, so this fails just when both are empty.
    EXPECT_FALSE(r["stderr"].get<std::string>().empty() && r["stdout"].get<std::string>().empty()) << r;
  }
}

TEST(ArchiveTools, AMissingToolIsReportedNeverFatal) {
  TempDir d;
  testing::TestHost host;
  write_file(d / "a.zip", "x");
  // unzip is left out on purpose. Being declared after d, this object restores PATH before d is
  // destroyed.
  ScopedPath path(d / "bin", {"tar", "zip"});
  EXPECT_EQ(host.ok("local_archive_tool_status"), Json({{"tar", true}, {"unzip", false}, {"zip", true}}));
  // A tool that cannot be started gives an error reply, whereas a tool that ran and failed gives a
  // normal reply with a non-zero exitCode.
  const Reply r = host.invoke("local_extract", {{"archivePath", (d / "a.zip").string()}, {"destDir", (d / "o").string()}});
  ASSERT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_EQ(r.value["code"], "archive.command_failed");
  EXPECT_EQ(r.value["detail"], "unzip: program not found");
}

TEST(ArchiveMembers, UnsafeMembersAreRefusedBeforeAnythingIsWritten) {
  TempDir d;
  testing::TestHost host;
  write_file(d / "work" / "sub" / "x", "x");
  write_file(d / "outside.txt", "outside");
  const auto w = d / "work";
  // Without -P, tar would strip the leading "../" here and the leading "/" in the next archive,
  // and neither would be unsafe any more.
  sh(w / "sub", "tar -cPf ../dotdot.tar ../sub/x");
  sh(w / "sub", "tar -cPf ../absolute.tar " + (w / "sub" / "x").string());
  sh(w / "sub", "ln -s /etc abs-link && tar -cf ../abs-link.tgz -z abs-link x");
  // From work/sub the target resolves to outside.txt in the temporary folder. Unpacked at the top
  // of a destination, the same link climbs two levels above its own folder.
  sh(w / "sub", "ln -s ../../outside.txt up && tar -cf ../up.tar up");
  sh(w / "sub", "zip -q ../dotdot.zip ../sub/x");
  // -y stores the link itself instead of the file behind it. The harmless x comes first, so a
  // check made member by member during unpacking would already have written it. The link "up" is
  // left over from the tar line before.
  sh(w / "sub", "zip -qy ../up.zip x up");
  // unzip makes a link of a member whose mode says link when the archive was
  // made on any of these systems, not only on Unix (3); a mode that says link
  // is refused as one whatever the system (0, MS-DOS, too).
  for (int host : {0, 2, 3, 5, 16, 30})
    sh(w, "python3 -c 'import sys, zipfile\n"
          "with zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
          "  i = zipfile.ZipInfo(\"l\")\n"
          "  i.create_system, i.external_attr = int(sys.argv[2]), 0o120777 << 16\n"
          "  z.writestr(i, sys.argv[3])' host" + std::to_string(host) + ".zip " + std::to_string(host) + " " +
              (d / "outside.txt").string());
  for (const char* name : {"dotdot.tar", "absolute.tar", "abs-link.tgz", "up.tar", "dotdot.zip", "up.zip", "host2.zip",
                           "host5.zip", "host16.zip", "host30.zip", "host3.zip", "host0.zip"}) {
    // Each archive gets its own destination, so the emptiness check below speaks for that archive
    // alone.
    const auto dest = d / "dest" / name;
    const Reply r = host.invoke("local_extract", {{"archivePath", (w / name).string()}, {"destDir", dest.string()}});
    ASSERT_EQ(r.kind, Reply::Kind::Error) << name << " " << core::dump_json(r.value);
    EXPECT_EQ(r.value["code"], "archive.extract_failed") << name;
    EXPECT_TRUE(r.value["detail"].get<std::string>().starts_with("unsafe member ")) << r.value;
    // is_empty throws on a path that does not exist, so this also shows that the destination
    // folder is created before the members are refused.
    EXPECT_TRUE(fs::is_empty(dest)) << name;
  }
  EXPECT_EQ(testing::read_file(d / "outside.txt"), "outside");
}

TEST(ArchiveMembers, LinksInsideAndOddNamesPass) {
  TempDir d;
  testing::TestHost host;
  const auto w = d / "work";
  write_file(w / "pkg" / "share" / "y", "y");
  // A member listing split at line ends would break this name in two, and the quotes would upset
  // one that relies on quoting.
  write_file(w / "pkg" / "a \"quoted\"\nname", "q");
  // Seen from pkg/lib, "../share/y" is pkg/share/y: the target contains "..", yet never leaves the
  // destination.
  sh(w, "mkdir pkg/lib && ln -s ../share/y pkg/lib/x && tar -cJf pkg.txz pkg && zip -qry pkg.zip pkg");
  for (const char* name : {"pkg.txz", "pkg.zip"}) {
    const auto dest = d / "dest" / name;
    const Json r = host.ok("local_extract", {{"archivePath", (w / name).string()}, {"destDir", dest.string()}});
    EXPECT_EQ(r["exitCode"], 0) << r;
    EXPECT_EQ(testing::read_file(dest / "pkg" / "lib" / "x"), "y") << name;
  }
  EXPECT_EQ(testing::read_file(d / "dest" / "pkg.txz" / "pkg" / "a \"quoted\"\nname"), "q");
}

// Links already in the destination are never written through: the tool
// unpacks into a folder of its own and what it made is moved in. A real
// folder is merged into, a link or file is replaced, a link where the archive
// has a folder stops the move.
TEST(ArchiveMembers, ExtractionNeverWritesThroughALinkAlreadyInTheDestination) {
  TempDir d;
  testing::TestHost host;
  const auto w = d / "work";
  write_file(w / "docs" / "new.txt", "new");
  write_file(w / "top.txt", "top");
  sh(w, "tar -czf through.tgz docs top.txt && zip -qr through.zip docs top.txt");
  for (const char* name : {"through.tgz", "through.zip"}) {
    SCOPED_TRACE(name);
    // A separate outside folder for each archive keeps one round's damage from showing up in the
    // other.
    const auto outside = d / (std::string("outside-") + name);
    write_file(outside / "old.txt", "old");
    const auto dest = d / (std::string("dest-") + name);
    fs::create_directories(dest);
    // Two different clashes are set up: docs is a link where the archive has a folder, which stops
    // the extraction, and top.txt is a link where the archive has a file, which is to be replaced.
    fs::create_directory_symlink(outside, dest / "docs");
    fs::create_symlink(outside / "old.txt", dest / "top.txt");
    const auto archive = (w / name).string();

    const Reply r = host.invoke("local_extract", {{"archivePath", archive}, {"destDir", dest.string()}});
    ASSERT_EQ(r.kind, Reply::Kind::Error) << core::dump_json(r.value);
    EXPECT_EQ(r.value["code"], "archive.extract_failed");
    EXPECT_EQ(r.value["detail"], (dest / "docs").string() +
                                     " is a link in the destination and a folder in the archive: nothing is written through it");
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    EXPECT_EQ(testing::read_file(outside / "old.txt"), "old");
    EXPECT_TRUE(fs::is_symlink(dest / "docs"));

    // A real folder of that name is merged into, and the link in the way of a file is replaced by it.
    fs::remove(dest / "docs");
    // The remove above took away the link and not the folder it led to, so this write creates docs
    // as a real folder with a file the archive does not have.
    write_file(dest / "docs" / "mine.txt", "mine");
    const Json ok = host.ok("local_extract", {{"archivePath", archive}, {"destDir", dest.string()}});
    EXPECT_EQ(ok["exitCode"], 0) << ok;
    EXPECT_EQ(testing::read_file(dest / "docs" / "new.txt"), "new");
    EXPECT_EQ(testing::read_file(dest / "docs" / "mine.txt"), "mine");
    EXPECT_FALSE(fs::is_symlink(dest / "top.txt"));
    EXPECT_EQ(testing::read_file(dest / "top.txt"), "top");
    // Following the old top.txt link would have put "top" into this file.
    EXPECT_EQ(testing::read_file(outside / "old.txt"), "old");
    // The tool's own words name the destination; its private folder is gone.
    EXPECT_EQ(ok["stdout"].get<std::string>().find(".pallex-extract-"), std::string::npos) << ok;
    // docs and top.txt make 2 entries; a working folder left behind would be a third.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 2);
  }
  // unzip says "extracting:" for members stored without compression, which is how zip keeps a
  // three-byte file. The path in that line must be the final destination. The check uses the zip
  // because tar prints no names without -v.
  EXPECT_NE(host.ok("local_extract", {{"archivePath", (w / "through.zip").string()}, {"destDir", (d / "z").string()}})["stdout"]
                .get<std::string>()
                .find("extracting: " + (d / "z" / "top.txt").string()),
            std::string::npos);
}

// Compressing stores links as links: a zip never takes in the files a link leads to outside the folder.
TEST(ArchiveTools, CompressionStoresLinksAsLinks) {
  TempDir d;
  testing::TestHost host;
  write_file(d / "secret" / "key.txt", "TOP-SECRET");
  write_file(d / "src" / "a.txt", "a");
  // Both targets are absolute and lie outside src, so following either link would bring the secret
  // text into the archive.
  fs::create_symlink(d / "secret" / "key.txt", d / "src" / "to-file");
  fs::create_directory_symlink(d / "secret", d / "src" / "to-folder");
  for (const char* format : {"zip", "tar.gz"}) {
    SCOPED_TRACE(format);
    const auto archive = d / (std::string("out.") + format);
    const Json packed = host.ok("local_compress", {{"req", {(d / "src").string(), archive.string(), format}}});
    ASSERT_EQ(packed["exitCode"], 0) << packed;
    EXPECT_EQ(testing::read_file(archive).find("TOP-SECRET"), std::string::npos);
  }
  // The members are read straight from the archive, because extracting it would be refused: its
  // links have absolute targets.
  auto file = platform::RegularFile::open((d / "out.zip").string());
  // Both layers are tested: the outcome of opening, then the file object inside it.
  ASSERT_TRUE(file && *file);
  // The reader gets a callback that fetches n bytes at an offset, and the total size, since a
  // zip's directory sits at the end of the file.
  auto members = read_zip_members([&](std::uint64_t at, void* out, std::size_t n) { return (*file)->read_at(at, out, n); },
                                  (*file)->size());
  ASSERT_TRUE(members);
  std::map<std::string, std::string> links;
  for (const auto& m : *members)
    if (m.kind == ArchiveMember::Kind::Symlink) links[m.name] = m.link_target;
  // Names start with "src/" because compression runs in the source's parent, and the targets come
  // back exactly as the links were made.
  EXPECT_EQ(links, (std::map<std::string, std::string>{{"src/to-file", (d / "secret" / "key.txt").string()},
                                                       {"src/to-folder", (d / "secret").string()}}));
}

TEST(ArchiveMembers, ReasonsForEachKindOfMember) {
  using K = ArchiveMember::Kind;
  struct Case {
    std::vector<ArchiveMember> members;
    std::string reason;  // of the last member; empty: all safe
  };
  // Names are stricter than link targets. "a\..\b" would resolve to b inside the destination and
  // is still refused, with the backslash taken as a separator. A link "a/l" to "../b" resolves to
  // b and passes, while "../../b" climbs one level too far.
  for (const Case& c : {
           Case{{{"a/b.txt", K::Entry, ""}, {"./c", K::Entry, ""}}, ""},
           Case{{{"/etc/passwd", K::Entry, ""}}, "absolute name"},
           Case{{{"a/../../b", K::Entry, ""}}, "name with .."},
           Case{{{"a\\..\\b", K::Entry, ""}}, "name with .."},
           Case{{{"a/l", K::Symlink, "../b"}}, ""},
           Case{{{"a/l", K::Symlink, "../../b"}}, "link out of the destination"},
           Case{{{"l", K::Symlink, "/etc"}}, "link to an absolute path"},
           Case{{{"h", K::HardLink, "a/b"}}, ""},
           Case{{{"h", K::HardLink, "../b"}}, "hard link out of the destination"},
           // Writing through a link the archive makes, even one that points inside.
           Case{{{"l", K::Symlink, "sub"}, {"./l/x", K::Entry, ""}}, "path through a link in the archive"},
           // p/q -> ".." stays inside by itself; stepping out of it again does not.
           Case{{{"p/q", K::Symlink, ".."}, {"r", K::Symlink, "p/q/.."}}, "link out of another link"},
       }) {
    // An empty result means that no member was refused. Where one is expected, it is the last, so
    // the members before it must pass on their own.
    const auto bad = find_unsafe_member(c.members);
    EXPECT_EQ(bad ? bad->reason : "", c.reason) << c.members.back().name;
    if (bad) {
      // The name is reported as the archive spells it, "./l/x", although the check has to see
      // through the "./" to match it with the link "l".
      EXPECT_EQ(bad->name, c.members.back().name);
    }
  }
}

// ---- jobs with progress ----

core::Task<bool> finished(core::Task<void> job) {
  // The wrapper owns the job and yields true after it has ended, which gives block_on a value to
  // wait for.
  co_await std::move(job);
  co_return true;
}
// Runs a job to its end on the runtime.
void run_job(core::Task<void> job) { core::block_on(finished(std::move(job))); }

// fn() captures this, so the object has to stay in place until its job ends. The tests read events
// after run_job has returned, which is why no lock is needed.
struct JobEvents {
  std::vector<Json> events;
  ProgressFn fn() {
    return [this](const FsProgress& p) { events.push_back(p.to_json()); };
  }
};

// With no key given, the event has neither an "error" nor a "cancelled" field. The JSON is
// compared whole, so an unexpected extra field fails the test.
Json last_event(const std::string& path, const char* key = nullptr, Json value = nullptr) {
  Json j = {{"completed", 0}, {"total", 0}, {"currentPath", path}, {"stage", "finalizing"}, {"done", true}};
  if (key) j[key] = std::move(value);
  return j;
}

TEST(ArchiveJobs, RefusedRequestsSendOneEventAndSuccessSendsTwo) {
  TempDir d;
  write_file(d / "src" / "f", "f");
  // This archive is never created: the suffix alone gets the request refused, before the file is
  // needed.
  const auto archive = (d / "notes.rar").string();
  JobEvents unknown, missing, fine, bad_format;
  run_job(run_extract_job("op", archive, (d / "never").string(), unknown.fn()));
  EXPECT_EQ(unknown.events, std::vector<Json>{last_event(archive, "error", "archive.unsupported_format: " + archive)});
  // A refusal by suffix comes before the destination is made, unlike a refusal for an unsafe
  // member.
  EXPECT_FALSE(fs::exists(d / "never"));

  const auto gone = (d / "gone").string();
  run_job(run_compress_job("op", gone, (d / "x.zip").string(), "zip", missing.fn()));
  EXPECT_EQ(missing.events, std::vector<Json>{last_event(gone, "error", "archive.source_path_missing: " + gone)});
  const auto src = (d / "src").string();
  // The source exists this time, so the format is what gets refused. Compression events carry the
  // source as currentPath, while extraction events carry the archive.
  run_job(run_compress_job("op", src, (d / "x.zip").string(), "rar", bad_format.fn()));
  EXPECT_EQ(bad_format.events, std::vector<Json>{last_event(src, "error", "archive.unsupported_format: rar")});

  run_job(run_compress_job("op", src, (d / "x.zip").string(), "zip", fine.fn()));
  // The opening "working" event has no "done" field; that field marks the last event.
  EXPECT_EQ(fine.events, (std::vector<Json>{
                             {{"completed", 0}, {"total", 0}, {"currentPath", src}, {"stage", "working"}},
                             last_event(src),
                         }));
}

TEST(ArchiveJobs, AFailedToolGivesItsMessageOrItsExitCode) {
  TempDir d;
  write_file(d / "src" / "f", "f");
  // A tar of our own on PATH stands for a tool that fails in each way the page must read.
  struct Case {
    std::string script;
    std::string error;
  };
  // The error text comes from stderr if it holds more than blanks, then from stdout, then from the
  // exit code. Line ends are kept, and octal 377, the byte 0xff, is not UTF-8 and turns into
  // U+FFFD, the bytes ef bf bd.
  for (const Case& c : {Case{"echo 'tar: broken' >&2; exit 2", "tar: broken\n"},
                        Case{"exit 2", "exit code 2"},
                        Case{"echo '   ' >&2; echo 'from stdout'; exit 1", "from stdout\n"},
                        Case{"printf 'bad \\377\\n' >&2; exit 1", "bad \xef\xbf\xbd\n"}}) {
    TempDir bin;
    write_file(bin / "tar", "#!/bin/sh\n" + c.script + "\n");
    fs::permissions(bin / "tar", fs::perms(0755));
    ScopedPath path(bin / "with-sh", {"sh"});
    fs::create_symlink(bin / "tar", bin / "with-sh" / "tar");
    JobEvents job;
    run_job(run_compress_job("op", (d / "src").string(), (d / "x.tgz").string(), "tar.gz", job.fn()));
    // The tool was started, so "working" precedes the failure, unlike in a refused request.
    ASSERT_EQ(job.events.size(), 2u);
    EXPECT_EQ(job.events.back(), last_event((d / "src").string(), "error", c.error)) << c.script;
  }
  // No tar at all.
  TempDir empty;
  ScopedPath path(empty / "bin", {});
  JobEvents job;
  run_job(run_compress_job("op", (d / "src").string(), (d / "x.tgz").string(), "tar.gz", job.fn()));
  // A tool that never started is reported with the error code in front, while a tool's own message
  // is passed on without one.
  EXPECT_EQ(job.events.back(), last_event((d / "src").string(), "error", "archive.command_failed: tar: program not found"));
}

TEST(ArchiveJobs, CancelStopsAToolThatNeverEnds) {
  TempDir d;
  testing::TestHost host;
  // A tar of our own that never ends, first on PATH for this test only.
  fs::create_directory(d / "bin");
  // exec replaces the shell with sleep, so the process that was started is the sleeping one and
  // stopping it leaves no child behind. The old PATH stays appended because sleep has to be found.
  write_file(d / "bin" / "tar", "#!/bin/sh\nexec sleep 60\n");
  fs::permissions(d / "bin" / "tar", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", ((d / "bin").string() + ":" + old_path).c_str(), 1);
  struct RestorePath {
    std::string value;
    ~RestorePath() { ::setenv("PATH", value.c_str(), 1); }
  } restore{old_path};
  const auto archive = (d / "stuck.tar").string();
  write_file(archive, "");
  std::promise<void> working;
  std::mutex mutex;
  std::vector<Json> events;
  ProgressFn progress = [&](const FsProgress& p) {
    {
      // Progress arrives while the job runs apart from the test's thread, so events is guarded
      // here and again where it is read.
      std::lock_guard lock(mutex);
      events.push_back(p.to_json());
    }
    // A promise can be set just once: a second "working" event would throw here.
    if (p.stage == "working") working.set_value();
  };
  // run_job blocks until the job ends, so it needs a thread of its own to leave this one free to
  // cancel. The id "stuck" is what ties the request to the job.
  auto job = std::async(std::launch::async, [&] { run_job(run_extract_job("stuck", archive, (d / "out").string(), progress)); });
  working.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the tool start and block
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(host.ok("fsop_cancel", {{"opId", "stuck"}}), Json(nullptr));
  // Ten seconds is well short of the tool's sixty, so a job that is ready by then was stopped and
  // did not simply run out.
  ASSERT_EQ(job.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the tool was not stopped";
  std::cout << "[ cancel ] stopped after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
            << " ms\n";
  std::lock_guard lock(mutex);
  ASSERT_EQ(events.size(), 2u);
  // A stop is reported as "cancelled" with no "error" field, and still closes the job with done.
  EXPECT_EQ(events.back(), last_event(archive, "cancelled", true));
  // The job must take its id out of the registry when it ends, after a stop as well.
  EXPECT_FALSE(core::fs_operation_registry().get("stuck"));
}

}  // namespace
}  // namespace pallex::desktop
