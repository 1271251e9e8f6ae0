// A saved journal survives a power cut: its temporary copy reaches the disk
// before the rename that puts it in place, and the folder after it. The test
// program stands in for fsync and rename to see the order in which a save
// calls them (a program of its own: every call in it passes through here).
#include "journal_fixture.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

struct FileCall {
  std::string what;  // "fsync" or "rename"
  std::string path;  // what the descriptor names, or the rename's source
  std::string to;    // the rename's target
};

std::mutex calls_lock;
std::optional<std::vector<FileCall>> calls;  // recorded while set

void note(FileCall call) {
  std::lock_guard lock(calls_lock);
  if (calls) calls->push_back(std::move(call));
}

std::string path_of_descriptor(int fd) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n < 0 ? std::string("?") : std::string(buf, std::size_t(n));
}

}  // namespace

extern "C" int fsync(int fd) {
  note({"fsync", path_of_descriptor(fd), {}});
  return int(::syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* from, const char* to) {
  note({"rename", from, to});
  return int(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

namespace pallex::sftp::testing {
namespace {

TEST_F(JournalTest, TheNewJournalReachesTheDiskBeforeItsRenameAndTheRenameAfterIt) {
  add_transfer();
  {
    std::lock_guard lock(calls_lock);
    calls.emplace();
  }
  ASSERT_TRUE(save_transfer_journal().ok());
  std::vector<FileCall> seen;
  {
    std::lock_guard lock(calls_lock);
    seen = std::move(*calls);
    calls.reset();
  }
  const auto renamed = std::find_if(seen.begin(), seen.end(),
                                    [&](const FileCall& c) { return c.what == "rename" && c.to == journal().string(); });
  ASSERT_NE(renamed, seen.end()) << "the journal is put in place by one rename";
  const std::string folder = std::filesystem::canonical(dir_.path()).string();
  const std::string temp = folder + "/" + std::filesystem::path(renamed->path).filename().string();
  EXPECT_TRUE(std::any_of(seen.begin(), renamed, [&](const FileCall& c) { return c.what == "fsync" && c.path == temp; }))
      << "the temporary copy " << temp << " is flushed before its rename";
  EXPECT_TRUE(std::any_of(renamed, seen.end(), [&](const FileCall& c) { return c.what == "fsync" && c.path == folder; }))
      << "the folder is flushed after the rename";
  EXPECT_TRUE(durable::parse_journal(journal_text()).ok());
}

}  // namespace
}  // namespace pallex::sftp::testing
