// The client against real servers on pipes (OpenSSH's sftp-server and Green
// End's gesftpserver): every request, every extension, the failures callers
// match on, and the pipelined transfers. Where the servers word a failure
// differently, its status code is checked; OpenSSH's own wording is checked
// where callers rely on it.

#include "sftp/file_entry.hpp"
#include "sftp/file_transfer.hpp"
#include "sftp/sftp_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace pallex::sftp {
namespace {

using testing::run;
using testing::Server;
using testing::SftpServerProcess;
namespace fs = std::filesystem;

class SftpServer : public ::testing::TestWithParam<Server> {
 protected:
  bool openssh() const { return GetParam() == Server::OpenSsh; }
};

INSTANTIATE_TEST_SUITE_P(BothServers, SftpServer, ::testing::Values(Server::OpenSsh, Server::GreenEnd),
                         [](const auto& info) { return std::string(testing::program_of(info.param).name); });

std::string read_local(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_local(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string as_text(std::span<const std::uint8_t> d) { return std::string(d.begin(), d.end()); }

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = char(gen());
  return out;
}

TEST_P(SftpServer, VersionExchangeFindsExtensionsAndLimits) {
  SftpServerProcess server(GetParam());
  auto& c = server.client();
  EXPECT_EQ(c.server_version(), 3u);
  const auto& ext = c.extensions();
  EXPECT_TRUE(ext.hardlink);
  EXPECT_TRUE(ext.fsync);
  EXPECT_TRUE(ext.statvfs);
  EXPECT_TRUE(ext.posix_rename);
  // Only OpenSSH's server states its limits; only Green End's follows the
  // draft's SYMLINK order, and says so.
  EXPECT_EQ(ext.limits, openssh());
  EXPECT_EQ(ext.symlink_link_first, !openssh());
  if (openssh()) {
    // Sized from the server's limits, never above 256 KiB.
    EXPECT_GT(c.sizes().read_length, kDefaultRequestLength);
    EXPECT_LE(c.sizes().read_length, kMaxRequestLength);
    EXPECT_GT(c.sizes().write_length, kDefaultRequestLength);
    EXPECT_LE(c.sizes().write_length, kMaxRequestLength);
  } else {
    EXPECT_EQ(c.sizes().read_length, kDefaultRequestLength);
    EXPECT_EQ(c.sizes().write_length, kDefaultRequestLength);
  }
}

TEST_P(SftpServer, FileRequestsWriteReadAndChangeAttributes) {
  SftpServerProcess server(GetParam());
  auto& c = server.client();
  const auto p = server.path("f.txt");

  FileAttributes mode;
  mode.permissions = 0640;
  auto h = run(c.open(p, wire::kOpenWrite | wire::kOpenCreate | wire::kOpenTruncate, mode));
  ASSERT_TRUE(h) << h.error().text();
  ASSERT_TRUE(run(c.write(*h, 0, bytes_of("hello world"))));
  ASSERT_TRUE(run(c.write(*h, 6, bytes_of("there"))));
  ASSERT_TRUE(run(c.fsync(*h)));
  auto fattrs = run(c.fstat(*h));
  ASSERT_TRUE(fattrs);
  EXPECT_EQ(fattrs->size, 11u);
  FileAttributes exec_bit;
  exec_bit.permissions = 0750;
  ASSERT_TRUE(run(c.fsetstat(*h, exec_bit)));
  ASSERT_TRUE(run(c.close(*h)));
  EXPECT_EQ(read_local(p), "hello there");

  auto st = run(c.stat(p));
  ASSERT_TRUE(st);
  EXPECT_EQ(*st->permissions & 07777, 0750u);
  EXPECT_EQ(*st->permissions & 0170000, 0100000u);

  auto r = run(c.open(p, wire::kOpenRead));
  ASSERT_TRUE(r);
  auto chunk = run(c.read(*r, 6, 100));
  ASSERT_TRUE(chunk);
  ASSERT_TRUE(chunk->has_value());
  EXPECT_EQ(as_text((*chunk)->data()), "there");
  auto past_end = run(c.read(*r, 11, 100));
  ASSERT_TRUE(past_end);
  EXPECT_FALSE(past_end->has_value());
  ASSERT_TRUE(run(c.close(*r)));
  // A closed handle is gone on the server.
  EXPECT_FALSE(run(c.read(*r, 0, 10)));

  FileAttributes cut;
  cut.size = 5;
  cut.atime = 1000;
  cut.mtime = 1'600'000'000;
  ASSERT_TRUE(run(c.setstat(p, cut)));
  st = run(c.stat(p));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 5u);
  EXPECT_EQ(st->mtime, 1'600'000'000u);
  EXPECT_EQ(read_local(p), "hello");

  ASSERT_TRUE(run(c.remove(p)));
  EXPECT_FALSE(fs::exists(p));
}

// A single read far beyond the server's read length (and beyond the largest
// packet the client takes) goes out as several requests and comes back as one
// chunk; the session goes on.
TEST_P(SftpServer, OneLongReadIsSplitAtTheRequestLength) {
  SftpServerProcess server(GetParam());
  auto& c = server.client();
  const std::string content = random_bytes(1536 * 1024 + 77, 3);
  write_local(server.dir() / "long.bin", content);
  auto h = run(c.open(server.path("long.bin"), wire::kOpenRead));
  ASSERT_TRUE(h) << h.error().text();
  struct Case {
    std::uint64_t offset;
    std::uint32_t length;
    std::size_t expected;  // bytes the chunk holds
  };
  const Case cases[] = {
      {0, std::uint32_t(content.size() + 4096), content.size()},  // the whole file and more
      {5, 1024 * 1024, 1024 * 1024},                                // an exact megabyte inside
      {content.size() - 10, 2 * 1024 * 1024, 10},                   // the tail
  };
  for (const auto& k : cases) {
    auto chunk = run(c.read(*h, k.offset, k.length));
    ASSERT_TRUE(chunk) << k.offset << ": " << chunk.error().text();
    ASSERT_TRUE(chunk->has_value()) << k.offset;
    EXPECT_TRUE(as_text((*chunk)->data()) == content.substr(k.offset, k.expected)) << k.offset;
  }
  auto past_end = run(c.read(*h, content.size(), 1024 * 1024));
  ASSERT_TRUE(past_end) << past_end.error().text();
  EXPECT_FALSE(past_end->has_value());
  ASSERT_TRUE(run(c.close(*h)));
}

TEST_P(SftpServer, DirectoriesLinksAndNames) {
  SftpServerProcess server(GetParam());
  auto& c = server.client();
  const auto d = server.path("d");
  ASSERT_TRUE(run(c.mkdir(d)));
  write_local(server.dir() / "d" / "a.txt", "abc");
  write_local(server.dir() / "d" / ".hidden", "");
  ASSERT_TRUE(run(c.mkdir(d + "/sub")));
  // The link lands at the link's path whichever order the server reads the
  // paths in, whether or not its target exists.
  ASSERT_TRUE(run(c.symlink(d + "/link", d + "/sub")));
  ASSERT_EQ(fs::read_symlink(server.dir() / "d" / "link"), fs::path(d + "/sub"));
  ASSERT_TRUE(run(c.symlink(d + "/dangling", d + "/nowhere")));
  ASSERT_EQ(fs::read_symlink(server.dir() / "d" / "dangling"), fs::path(d + "/nowhere"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(server.dir() / "d" / "nowhere")));
  ASSERT_TRUE(run(c.remove(d + "/dangling")));

  auto target = run(c.readlink(d + "/link"));
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, d + "/sub");
  auto link = run(c.lstat(d + "/link"));
  ASSERT_TRUE(link);
  EXPECT_EQ(file_kind_name(*link->permissions), "symlink");
  auto followed = run(c.stat(d + "/link"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(file_kind_name(*followed->permissions), "dir");
  auto real = run(c.realpath(d + "/sub/../a.txt"));
  ASSERT_TRUE(real);
  EXPECT_EQ(*real, fs::canonical(server.dir().path()).string() + "/d/a.txt");

  // The listing: no "." or "..", hidden names kept, links reported as themselves.
  auto entries = run(c.read_dir(d));
  ASSERT_TRUE(entries) << entries.error().text();
  Listing listing{d, std::move(*entries)};
  std::map<std::string, FileEntry> by_name;
  while (auto e = to_file_entry(listing)) by_name.emplace(e->name, *e);
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_EQ(by_name.at("a.txt").kind, "file");
  EXPECT_EQ(by_name.at("a.txt").size, 3u);
  EXPECT_EQ(by_name.at("a.txt").path, d + "/a.txt");
  EXPECT_EQ(by_name.at("sub").kind, "dir");
  EXPECT_EQ(by_name.at("link").kind, "symlink");
  EXPECT_EQ(by_name.at("link").permissions, "rwxrwxrwx");
  EXPECT_EQ(by_name.at("link").size, (d + "/sub").size());
  EXPECT_EQ(by_name.at("a.txt").owner, std::to_string(::getuid()));
  EXPECT_TRUE(by_name.contains(".hidden"));

  // Version 3 rename refuses an existing target; posix-rename replaces it.
  write_local(server.dir() / "d" / "b.txt", "bbb");
  auto refused = run(c.rename(d + "/a.txt", d + "/b.txt"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SftpErrorKind::Status) << refused.error().text();
  EXPECT_EQ(read_local(server.dir() / "d" / "b.txt"), "bbb");
  ASSERT_TRUE(run(c.posix_rename(d + "/a.txt", d + "/b.txt")));
  EXPECT_EQ(read_local(server.dir() / "d" / "b.txt"), "abc");
  ASSERT_TRUE(run(c.rename(d + "/b.txt", d + "/c.txt")));
  ASSERT_TRUE(run(c.hardlink(d + "/c.txt", d + "/c2.txt")));
  EXPECT_EQ(fs::hard_link_count(server.dir() / "d" / "c.txt"), 2u);

  auto vfs = run(c.statvfs(d));
  ASSERT_TRUE(vfs);
  EXPECT_GT(vfs->block_size, 0u);
  EXPECT_GT(vfs->max_name_length, 0u);

  auto not_empty = run(c.rmdir(d));
  ASSERT_FALSE(not_empty);
  EXPECT_EQ(not_empty.error().kind(), SftpErrorKind::Status) << not_empty.error().text();
  for (const char* name : {"c.txt", "c2.txt", ".hidden", "link"}) ASSERT_TRUE(run(c.remove(d + "/" + name)));
  ASSERT_TRUE(run(c.rmdir(d + "/sub")));
  ASSERT_TRUE(run(c.rmdir(d)));
  EXPECT_FALSE(fs::exists(d));
}

TEST_P(SftpServer, FailureTextsAreTheServersStatusAndMessage) {
  SftpServerProcess server(GetParam());
  auto& c = server.client();
  write_local(server.dir() / "exists", "x");
  const auto missing = server.path("missing");

  auto st = run(c.lstat(missing));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is_status(wire::kNoSuchFile)) << st.error().text();
  EXPECT_TRUE(st.error().text().starts_with("No such file")) << st.error().text();
  if (openssh()) {
    EXPECT_EQ(st.error().text(), "No such file: No such file");
    EXPECT_EQ(sftp_error_text("stat", "/srv/x", st.error()),
              "stat /srv/x failed: No such file (server provided no detail)");
  }

  // An exclusive create that meets a file.
  auto excl = run(c.open(server.path("exists"), wire::kOpenCreate | wire::kOpenExclusive));
  ASSERT_FALSE(excl);
  EXPECT_EQ(excl.error().kind(), SftpErrorKind::Status) << excl.error().text();
  EXPECT_EQ(read_local(server.dir() / "exists"), "x");

  auto list_file = run(c.read_dir(server.path("exists")));
  ASSERT_FALSE(list_file);
  EXPECT_EQ(list_file.error().kind(), SftpErrorKind::Status);

  auto mk = run(c.mkdir(server.path("exists")));
  ASSERT_FALSE(mk);
  EXPECT_EQ(mk.error().kind(), SftpErrorKind::Status) << mk.error().text();
}

TEST_P(SftpServer, ReadOnlyServerRefusesChangesButReads) {
  SftpServerProcess server(GetParam(), {"-R"});
  auto& c = server.client();
  write_local(server.dir() / "r.txt", "data");
  auto w = run(c.open(server.path("new"), wire::kOpenWrite | wire::kOpenCreate));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is_status(wire::kPermissionDenied)) << w.error().text();
  EXPECT_FALSE(fs::exists(server.dir() / "new"));
  auto rm = run(c.remove(server.path("r.txt")));
  ASSERT_FALSE(rm);
  EXPECT_TRUE(rm.error().is_status(wire::kPermissionDenied));

  auto r = run(c.open(server.path("r.txt"), wire::kOpenRead));
  ASSERT_TRUE(r);
  auto chunk = run(c.read(*r, 0, 64));
  ASSERT_TRUE(chunk && chunk->has_value());
  EXPECT_EQ(as_text((*chunk)->data()), "data");
  ASSERT_TRUE(run(c.close(*r)));
  EXPECT_TRUE(fs::exists(server.dir() / "r.txt"));
}

TEST_P(SftpServer, RefusedRequestsFailWithTheServersStatus) {
  if (!openssh()) GTEST_SKIP() << "refusing chosen requests (-P) is a switch of OpenSSH's server";
  SftpServerProcess server(GetParam(), {"-P", "remove,mkdir"});
  auto& c = server.client();
  write_local(server.dir() / "keep", "k");
  auto rm = run(c.remove(server.path("keep")));
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().kind(), SftpErrorKind::Status);
  EXPECT_TRUE(fs::exists(server.dir() / "keep"));
  EXPECT_FALSE(run(c.mkdir(server.path("nd"))));
  // The session goes on after a refusal.
  EXPECT_TRUE(run(c.stat(server.path("keep"))));
}

TEST_P(SftpServer, PipelinedWriteAndReadRoundTripAFile) {
  SftpServerProcess server(GetParam());
  auto& c = server.client();
  // Not a multiple of any request length, so the last request is short.
  const std::string content = random_bytes(5 * 1024 * 1024 + 12345, 7);
  const auto p = server.path("big.bin");

  auto h = run(c.open(p, wire::kOpenWrite | wire::kOpenCreate | wire::kOpenTruncate));
  ASSERT_TRUE(h);
  std::size_t taken = 0;
  ChunkSource source = [&](std::span<std::uint8_t> buf) -> core::Task<SftpResult<std::size_t>> {
    // Odd fill sizes: a source may hand over less than a full request.
    const std::size_t n = std::min({buf.size(), content.size() - taken, std::size_t(100'000)});
    std::memcpy(buf.data(), content.data() + taken, n);
    taken += n;
    co_return n;
  };
  auto written = run(write_pipelined(c, *h, 0, source));
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, content.size());
  ASSERT_TRUE(run(c.close(*h)));
  ASSERT_EQ(fs::file_size(p), content.size());
  EXPECT_TRUE(read_local(p) == content);

  // Read back from an offset, as a resumed download does.
  const std::uint64_t offset = 1'000'003;
  auto r = run(c.open(p, wire::kOpenRead));
  ASSERT_TRUE(r);
  std::string got;
  ChunkSink sink = [&](std::span<const std::uint8_t> d) -> core::Task<SftpResult<void>> {
    got.append(d.begin(), d.end());
    co_return SftpResult<void>{};
  };
  auto read = run(read_pipelined(c, *r, offset, sink));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, content.size() - offset);
  EXPECT_TRUE(got == content.substr(offset));

  // A sink's failure stops the read with that failure.
  ChunkSink failing = [](std::span<const std::uint8_t>) -> core::Task<SftpResult<void>> {
    co_return SftpError::other("disk full");
  };
  auto stopped = run(read_pipelined(c, *r, 0, failing));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "disk full");
  ASSERT_TRUE(run(c.close(*r)));
}

// More than the write-behind queue holds, so that the transfer also waits for
// the local writes; resumed at an offset into a file holding the part before it.
TEST_P(SftpServer, DownloadToALocalFileWritesEveryByteAtItsOffset) {
  SftpServerProcess server(GetParam());
  auto& c = server.client();
  const std::string content = random_bytes(kWriteBehindLimit + 3 * 1024 * 1024 + 4321, 11);
  write_local(server.dir() / "remote.bin", content);
  const std::uint64_t offset = 777'777;
  const fs::path local = server.dir() / "local.bin";
  write_local(local, content.substr(0, offset));

  auto h = run(c.open(server.path("remote.bin"), wire::kOpenRead));
  ASSERT_TRUE(h);
  const int fd = ::open(local.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto n = run(read_pipelined_to_file(c, *h, offset, fd));
  ::close(fd);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, content.size() - offset);
  EXPECT_TRUE(read_local(local) == content);

  // A failing local write stops the transfer with its error; the session goes on.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  auto failed = run(read_pipelined_to_file(c, *h, 0, full));
  ::close(full);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "cannot write the local file: No space left on device");
  EXPECT_TRUE(run(c.close(*h)));
}

// Uploads read the local file ahead in batches: sizes that end inside a batch,
// on a batch's end, and an empty rest; resumed at an offset as the download is.
TEST_P(SftpServer, UploadFromALocalFileSendsEveryByteAtItsOffset) {
  SftpServerProcess server(GetParam());
  auto& c = server.client();
  const std::uint64_t offset = 777'777;
  for (const std::size_t size : {std::size_t(offset), 2 * kReadAheadBatch + 4321, offset + 2 * kReadAheadBatch}) {
    SCOPED_TRACE(size);
    const std::string content = random_bytes(size, 13);
    const fs::path local = server.dir() / "local.bin";
    write_local(local, content);
    write_local(server.dir() / "remote.bin", content.substr(0, offset));
    auto h = run(c.open(server.path("remote.bin"), wire::kOpenWrite));
    ASSERT_TRUE(h);
    const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto n = run(write_pipelined_from_file(c, *h, offset, fd));
    ::close(fd);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, size - offset);
    ASSERT_TRUE(run(c.close(*h)));
    EXPECT_TRUE(read_local(server.dir() / "remote.bin") == content);
  }

  // A local file that cannot be read stops the upload with its error; the session goes on.
  auto h = run(c.open(server.path("remote.bin"), wire::kOpenWrite));
  ASSERT_TRUE(h);
  const int folder = ::open(server.dir().path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  auto failed = run(write_pipelined_from_file(c, *h, 0, folder));
  ::close(folder);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "cannot read the local file: Is a directory");
  EXPECT_TRUE(run(c.close(*h)));
}

TEST_P(SftpServer, ShutdownEndsTheServerAndLaterRequestsFail) {
  SftpServerProcess server(GetParam());
  auto& c = server.client();
  ASSERT_TRUE(run(c.shutdown()));
  auto after = run(c.stat(server.path(".")));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "the SFTP session is closed");
}

}  // namespace
}  // namespace pallex::sftp
