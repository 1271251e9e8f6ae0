// The client against a server that misbehaves in ways a real one will not:
// malformed and truncated packets, wrong ids, silence, oversized packets and a
// stream cut in the middle of a transfer. The client must fail with the right
// text, and never crash or hang.

#include "core/utf8.hpp"
#include "sftp/file_transfer.hpp"
#include "sftp/remote_tree.hpp"
#include "sftp/search.hpp"
#include "sftp/transfers/engines/folder_scan.hpp"
#include "sftp/transfers/engines/workspace_operations.hpp"
#include "sftp/transfers/scheduler/transfer_scheduler.hpp"
#include "sftp/fake_sftp_server.hpp"
#include "sftp/sftp_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace pallex::sftp {
namespace {

using testing::EndlessFolder;
using testing::FakeServer;
using testing::version_packet;
using testing::first_string;
using testing::read_args;
using testing::run;
using testing::run_within;
using namespace std::chrono_literals;

// Serves READs of a file held in memory, at most `max_reply` bytes per reply.
FakeServer::Script serve_file(std::string content, std::size_t max_reply) {
  return [content = std::move(content), max_reply](FakeServer& s, const FakeServer::Request& r) {
    if (r.type == wire::kOpen) return s.send(std::move(FakeServer::reply(wire::kHandle, r.id).string("h")));
    if (r.type == wire::kClose) return s.status(r.id, wire::kOk);
    if (r.type != wire::kRead) return s.status(r.id, wire::kOpUnsupported);
    const auto [offset, length] = read_args(r);
    if (offset >= content.size()) return s.status(r.id, wire::kEof, "EOF");
    const auto n = std::min<std::size_t>({length, max_reply, content.size() - offset});
    std::string_view part(content.data() + offset, n);
    s.send(std::move(FakeServer::reply(wire::kData, r.id).string(part)));
  };
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 131) ^ (i >> 9));
  return s;
}

TEST(HostileServer, ShortReadsInTheMiddleAreAskedAgainInOrder) {
  const std::string content = pattern(3 * 1024 * 1024 + 77);
  // Every reply holds at most 10,000 bytes, far less than each request asks for.
  FakeServer server(serve_file(content, 10'000));
  auto client = server.start_client({2s});
  auto h = run(client->open("/f", wire::kOpenRead));
  ASSERT_TRUE(h);
  std::string got;
  ChunkSink sink = [&](std::span<const std::uint8_t> d) -> core::Task<SftpResult<void>> {
    got.append(d.begin(), d.end());
    co_return SftpResult<void>{};
  };
  auto n = run(read_pipelined(*client, *h, 5, sink));
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, content.size() - 5);
  EXPECT_TRUE(got == content.substr(5));
}

// One long read goes out in requests of the server's read length; a short
// reply among them ends the chunk there.
TEST(HostileServer, LongReadIsSplitAndStopsAtAShortPart) {
  const std::string content = pattern(200'000);
  struct Case {
    std::size_t max_reply;
    std::size_t expected;
  };
  for (const Case k : {Case{40'000, 150'000}, Case{20'000, 20'000}}) {
    std::atomic<std::uint32_t> longest{0};
    auto inner = serve_file(content, k.max_reply);
    FakeServer server([&, inner](FakeServer& s, const FakeServer::Request& r) {
      if (r.type == wire::kRead) longest = std::max(longest.load(), read_args(r).length);
      inner(s, r);
    });
    auto client = server.start_client({2s});
    auto chunk = run(client->read("h", 0, 150'000));
    ASSERT_TRUE(chunk) << chunk.error().text();
    ASSERT_TRUE(chunk->has_value());
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>((*chunk)->data().data()), (*chunk)->data().size()) ==
                content.substr(0, k.expected))
        << k.max_reply;
    EXPECT_EQ(longest, client->sizes().read_length) << k.max_reply;
  }
}

TEST(HostileServer, StreamCutMidTransferFailsWithoutHanging) {
  const std::string content = pattern(4 * 1024 * 1024);
  auto inner = serve_file(content, 1 << 20);
  FakeServer server([&, inner](FakeServer& s, const FakeServer::Request& r) {
    if (r.type == wire::kRead && s.requests > 10) return s.cut();
    inner(s, r);
  });
  auto client = server.start_client({5s});
  auto h = run(client->open("/f", wire::kOpenRead));
  ASSERT_TRUE(h);
  std::size_t got = 0;
  ChunkSink sink = [&](std::span<const std::uint8_t> d) -> core::Task<SftpResult<void>> {
    got += d.size();
    co_return SftpResult<void>{};
  };
  const auto started = std::chrono::steady_clock::now();
  auto n = run(read_pipelined(*client, *h, 0, sink));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().text().starts_with("I/O: ")) << n.error().text();
  EXPECT_LT(got, content.size());
  // A broken stream fails everything at once, not after the request limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  auto later = run(client->stat("/f"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), n.error().text());
}

TEST(HostileServer, SilenceAndWrongIdsTimeOutButTheSessionGoesOn) {
  FakeServer server([](FakeServer& s, const FakeServer::Request& r) {
    wire::Reader rd(std::span(r.body).subspan(5));
    std::string path;
    rd.string(path);
    if (path == "/silent") return;
    if (path == "/wrong-id") return s.status(r.id + 1000, wire::kOk);
    FileAttributes attrs;
    attrs.size = 42;
    s.send(std::move(FakeServer::reply(wire::kAttrs, r.id).attrs(attrs)));
  });
  auto client = server.start_client({300ms});
  for (const char* path : {"/silent", "/wrong-id"}) {
    const auto started = std::chrono::steady_clock::now();
    auto r = run_within(10s, client->stat(path));
    // The request limit is kept, not merely some limit well past it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << path;
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text(), "Timeout") << path;
    EXPECT_EQ(r.error().kind(), SftpErrorKind::Timeout);
  }
  auto ok = run(client->stat("/fine"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->size, 42u);
}

// Looks sent together go in flight together, as many as the window takes:
// this server answers only once it holds a full window of them (or the last
// of them), so a narrower window leaves every request waiting for its time
// limit. The answers keep the requests' order.
TEST(PipelinedCalls, AWholeWindowOfLooksIsInFlightAtOnce) {
  constexpr std::size_t kLooks = kMaxLookupsInFlight + kMaxLookupsInFlight / 2;
  std::vector<FakeServer::Request> held;
  std::size_t seen = 0, most_held = 0;
  FakeServer server([&](FakeServer& s, const FakeServer::Request& r) {
    ++seen;
    held.push_back(r);
    most_held = std::max(most_held, held.size());
    if (held.size() < kMaxLookupsInFlight && seen < kLooks) return;
    for (const auto& h : held) {
      FileAttributes attrs;
      attrs.size = std::stoull(first_string(h).substr(1));
      s.send(std::move(FakeServer::reply(wire::kAttrs, h.id).attrs(attrs)));
    }
    held.clear();
  });
  auto client = server.start_client({1s});
  std::vector<wire::Writer> looks;
  for (std::size_t i = 0; i < kLooks; ++i) looks.push_back(SftpClient::string_request(wire::kLstat, "/" + std::to_string(i)));
  auto replies = run_within(20s, client->pipelined_calls(std::move(looks)));
  ASSERT_EQ(replies.size(), kLooks);
  for (std::size_t i = 0; i < kLooks; ++i) {
    auto attrs = SftpClient::expect_attrs(std::move(replies[i]));
    ASSERT_TRUE(attrs) << i << ": " << attrs.error().text();
    EXPECT_EQ(attrs->size, i);
  }
  EXPECT_EQ(most_held, kMaxLookupsInFlight);
}

TEST(HostileServer, MalformedOrOversizedRepliesEndTheSession) {
  struct Case {
    const char* name;
    std::function<void(FakeServer&, std::uint32_t id)> answer;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"name count beyond the packet",
       [](FakeServer& s, std::uint32_t id) { s.send(std::move(FakeServer::reply(wire::kName, id).u32(0xFFFFFFFF))); },
       "Unexpected packet"},
      {"string length beyond the packet",
       [](FakeServer& s, std::uint32_t id) {
         s.send(std::move(FakeServer::reply(wire::kStatus, id).u32(2).u32(1'000'000)));
       },
       "Unexpected packet"},
      {"request type as a reply",
       [](FakeServer& s, std::uint32_t id) { s.send(std::move(FakeServer::reply(wire::kOpen, id))); },
       "Unexpected packet"},
      {"empty packet", [](FakeServer& s, std::uint32_t) { s.send(wire::Bytes{0, 0, 0, 0}); },
       "Unexpected packet"},
      {"truncated then closed",
       [](FakeServer& s, std::uint32_t id) {
         auto bytes = std::move(FakeServer::reply(wire::kAttrs, id).u32(0)).finish();
         bytes.resize(bytes.size() - 3);
         s.send(bytes);
         s.cut();
       },
       "I/O: the stream ended"},
  };
  for (const auto& c : cases) {
    FakeServer server([&](FakeServer& s, const FakeServer::Request& r) { c.answer(s, r.id); });
    auto client = server.start_client({5s});
    auto r = run(client->stat("/x"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
    // Nothing more is sent on a broken session; the next request fails at once.
    const int seen = server.requests;
    auto again = run(client->lstat("/x"));
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().text(), c.text) << c.name;
    EXPECT_EQ(server.requests, seen) << c.name;
  }
}

TEST(HostileServer, WrongReplyTypeFailsOnlyThatRequest) {
  FakeServer server([](FakeServer& s, const FakeServer::Request& r) {
    if (r.type == wire::kStat) return s.send(std::move(FakeServer::reply(wire::kHandle, r.id).string("h")));
    if (r.type == wire::kRead) return s.send(std::move(FakeServer::reply(wire::kData, r.id).string("0123456789")));
    s.send(std::move(FakeServer::reply(wire::kAttrs, r.id).attrs({})));
  });
  auto client = server.start_client({5s});
  auto st = run(client->stat("/x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Unexpected packet");
  // More data than asked for is refused rather than taken.
  auto rd = run(client->read("h", 0, 4));
  ASSERT_FALSE(rd);
  EXPECT_EQ(rd.error().text(), "Limit exceeded: the server returned 10 bytes for a read of 4");
  EXPECT_TRUE(run(client->lstat("/x")));
}

// A reply beyond the largest packet the client takes is passed over without
// being kept: the request it answers fails, the session goes on.
TEST(HostileServer, OversizedReplyFailsOnlyItsRequest) {
  FakeServer server([](FakeServer& s, const FakeServer::Request& r) {
    if (r.type == wire::kRead) {
      const std::string huge(kMaxInboundPacket + 4096, 'x');
      return s.send(std::move(FakeServer::reply(wire::kData, r.id).string(huge)));
    }
    s.send(std::move(FakeServer::reply(wire::kAttrs, r.id).attrs({})));
  });
  auto client = server.start_client({5s});
  for (int i = 0; i < 2; ++i) {
    auto rd = run(client->read("h", 0, 1024));
    ASSERT_FALSE(rd);
    EXPECT_EQ(rd.error().text(), "Limit exceeded: a packet of " + std::to_string(kMaxInboundPacket + 4096 + 9) +
                                     " bytes exceeds the limit of " + std::to_string(kMaxInboundPacket) + " bytes");
    auto st = run(client->stat("/x"));
    EXPECT_TRUE(st) << st.error().text();
  }
}

// A listing whose names reach out of the folder: a tree delete skips them and
// sends no request for any path but the folder's own and its plain entries.
TEST(HostileServer, TreeDeleteSendsNoRequestForANameThatLeavesTheFolder) {
  constexpr std::uint32_t kFile = 0100644, kFolder = 040755;
  const std::vector<std::pair<std::string, std::uint32_t>> listing = {
      {".", kFolder},         {"..", kFolder},      {"../victim", kFile}, {"../victims", kFolder},
      {"a/../../victim", kFile}, {"..\\victim", kFile}, {"/etc/victim", kFile}, {"", kFile},
      {"kept", kFile},
  };
  std::mutex mutex;
  std::vector<std::string> sent;  // "TYPE path" of every request that names a path
  bool listed = false;
  FakeServer server([&](FakeServer& s, const FakeServer::Request& r) {
    const std::string arg = first_string(r);
    const auto ok = [&] { s.status(r.id, wire::kOk); };
    std::lock_guard lock(mutex);
    switch (r.type) {
      case wire::kRemove:
        sent.push_back("REMOVE " + arg);
        return arg == "/top" ? s.status(r.id, wire::kFailure, "is a folder") : ok();
      case wire::kRmdir:
        sent.push_back("RMDIR " + arg);
        return ok();
      case wire::kOpendir:
        sent.push_back("OPENDIR " + arg);
        return s.send(std::move(FakeServer::reply(wire::kHandle, r.id).string("d")));
      case wire::kLstat: {
        sent.push_back("LSTAT " + arg);
        FileAttributes attrs;
        attrs.permissions = arg == "/top" ? kFolder : kFile;
        return s.send(std::move(FakeServer::reply(wire::kAttrs, r.id).attrs(attrs)));
      }
      case wire::kReaddir: {
        if (std::exchange(listed, true)) return s.status(r.id, wire::kEof, "EOF");
        auto names = FakeServer::reply(wire::kName, r.id);
        names.u32(static_cast<std::uint32_t>(listing.size()));
        for (const auto& [name, mode] : listing) {
          FileAttributes attrs;
          attrs.permissions = mode;
          names.string(name).string(name).attrs(attrs);
        }
        return s.send(std::move(names));
      }
      case wire::kClose:
        return ok();
      default:
        sent.push_back("other " + arg);
        return s.status(r.id, wire::kOpUnsupported);
    }
  });
  auto client = server.start_client({5s});
  std::vector<std::string> removed;
  auto deleted = run(delete_remote_tree(*client, "/top", nullptr, [&](const std::string& p) { removed.push_back(p); }));
  ASSERT_TRUE(deleted) << core::fmt_app_error(deleted.error());
  std::lock_guard lock(mutex);
  for (const auto& request : sent)
    EXPECT_TRUE(request.ends_with(" /top") || request.ends_with(" /top/kept")) << request;
  EXPECT_NE(std::find(sent.begin(), sent.end(), "REMOVE /top/kept"), sent.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"/top/kept", "/top"}));
}

// The same listing names under the workspace file operations: a recursive
// copy, delete and chmod of the folder send no request for any path outside
// it (or outside the copy's target), and report each such name as a skipped
// PathResult.
TEST(HostileServer, WorkspaceOperationsReportNamesThatLeaveTheFolderAndNeverUseThem) {
  constexpr std::uint32_t kFile = 0100644, kFolder = 040755;
  // The last one is longer than any file system's name, and holds an escape byte.
  const std::vector<std::string> hostile = {"../x", "/abs/x", "a/b", "a\\b", std::string("n\0ul", 4),
                                            std::string(64 * 1024, 'n') + "\x1b]0;t\a"};
  const std::set<std::string> allowed = {"/top", "/top/kept", "/dst", "/dst/top", "/dst/top/kept"};
  std::mutex mutex;
  std::vector<std::string> outside;  // "TYPE path" of every request naming a path not allowed
  std::set<std::string> made;         // what the copy created
  FakeServer server([&](FakeServer& s, const FakeServer::Request& r) {
    const std::string arg = first_string(r);
    const auto ok = [&] { s.status(r.id, wire::kOk); };
    std::lock_guard lock(mutex);
    const std::set<std::uint8_t> by_path = {wire::kLstat,  wire::kStat,     wire::kOpen,   wire::kOpendir,
                                            wire::kRemove, wire::kRmdir,    wire::kMkdir,  wire::kRealpath,
                                            wire::kRename, wire::kSetstat};
    // The copy resolves the folder that holds the source, which only reads a name.
    const bool resolving_parent = r.type == wire::kRealpath && arg == "/";
    if (by_path.count(r.type) && !allowed.count(arg) && !resolving_parent)
      outside.push_back(std::to_string(r.type) + " " + arg);
    switch (r.type) {
      case wire::kRealpath:
        return s.send(std::move(FakeServer::reply(wire::kName, r.id).u32(1).string(arg).string(arg).attrs({})));
      case wire::kLstat: {
        if (arg != "/top" && arg != "/top/kept" && !made.count(arg)) return s.status(r.id, wire::kNoSuchFile, "gone");
        FileAttributes attrs;
        attrs.permissions = arg == "/top" || arg == "/dst/top" ? kFolder : kFile;
        attrs.size = 5;
        attrs.atime = attrs.mtime = 1'700'000'000;
        return s.send(std::move(FakeServer::reply(wire::kAttrs, r.id).attrs(attrs)));
      }
      case wire::kOpendir:
        return s.send(std::move(FakeServer::reply(wire::kHandle, r.id).string("d" + arg)));
      case wire::kReaddir: {
        // Each folder handle lists once, then ends; only /top holds anything.
        if (made.count(arg) || arg != "d/top") return s.status(r.id, wire::kEof, "EOF");
        made.insert(arg);
        auto names = FakeServer::reply(wire::kName, r.id);
        names.u32(static_cast<std::uint32_t>(hostile.size() + 3));
        FileAttributes attrs;
        attrs.permissions = kFile;
        for (const std::string& name : {std::string("."), std::string(".."), std::string("kept")})
          names.string(name).string(name).attrs(attrs);
        for (const auto& name : hostile) names.string(name).string(name).attrs(attrs);
        return s.send(std::move(names));
      }
      case wire::kMkdir:
        made.insert(arg);
        return ok();
      case wire::kOpen:
        if (arg == "/dst/top/kept") made.insert(arg);
        return s.send(std::move(FakeServer::reply(wire::kHandle, r.id).string(arg == "/top/kept" ? "r" : "w")));
      case wire::kRead: {
        if (arg != "r" || read_args(r).offset > 0) return s.status(r.id, wire::kEof, "EOF");
        return s.send(std::move(FakeServer::reply(wire::kData, r.id).string("hello")));
      }
      case wire::kWrite:
      case wire::kClose:
      case wire::kRemove:
      case wire::kRmdir:
      case wire::kSetstat:
        return ok();
      default:
        return s.status(r.id, wire::kOpUnsupported);
    }
  });
  auto client = server.start_client({5s});
  WorkspaceJob job;
  job.cancel = core::new_cancel_flag();
  job.client = client.get();
  job.mode = 0700;
  job.recursive = true;
  job.entry = new_transfer_entry();
  job.entry->presentation.with([](Presentation& p) { p.host_id = "hostile"; });
  // Each recorded name is shown in its printable form: the NUL is escaped.
  std::vector<PathResult> skipped;
  for (const std::string& name : hostile)
    skipped.push_back(PathResult{"/top/" + core::printable_text(name), std::nullopt, PathOutcome::Skipped,
                                 std::string("invalid entry name")});
  for (const FileAction action : {FileAction::Copy, FileAction::Chmod, FileAction::Delete}) {
    job.action = action;
    {
      std::lock_guard lock(mutex);
      made.clear();
    }
    std::vector<PathResult> records;
    const std::optional<std::string> target =
        action == FileAction::Copy ? std::optional<std::string>("/dst/top") : std::nullopt;
    auto done = run(run_file_operation(job, "/top", target, records));
    EXPECT_TRUE(done) << int(action) << " " << core::fmt_app_error(done.error());
    EXPECT_EQ(records, skipped) << int(action);
    for (const auto& record : records) EXPECT_LT(record.path.size(), 400u) << int(action);
  }
  std::lock_guard lock(mutex);
  EXPECT_TRUE(outside.empty()) << ::testing::PrintToString(outside);
  EXPECT_EQ(scheduler_load().counted_slots, 0u);
}

// The same names in a folder download's listing, given as folders (the most a
// name could do): the scan makes no folder and plans no file outside the
// chosen local folder, sends no request for such a path, and reports each name
// as a skipped result.
TEST(HostileServer, AFolderDownloadsScanNeverLeavesTheLocalFolder) {
  namespace fs = std::filesystem;
  constexpr std::uint32_t kFile = 0100644, kFolder = 040755;
  const std::vector<std::string> hostile = {"../x", "/abs/x", "a/b", "a\\b", std::string("n\0ul", 4), "bell\a",
                                            std::string(64 * 1024, 'n') + "\x1b]0;t\a"};
  std::mutex mutex;
  std::vector<std::string> asked;  // the paths of every request that names one
  bool listed = false;
  FakeServer server([&](FakeServer& s, const FakeServer::Request& r) {
    const std::string arg = first_string(r);
    std::lock_guard lock(mutex);
    switch (r.type) {
      case wire::kLstat: {
        asked.push_back(arg);
        FileAttributes attrs;
        attrs.permissions = kFolder;
        return s.send(std::move(FakeServer::reply(wire::kAttrs, r.id).attrs(attrs)));
      }
      case wire::kOpendir:
        asked.push_back(arg);
        return s.send(std::move(FakeServer::reply(wire::kHandle, r.id).string("d" + arg)));
      case wire::kReaddir: {
        // The folder lists once: the next READDIR of its handle ends the listing.
        if (arg != "d/top" || std::exchange(listed, true)) return s.status(r.id, wire::kEof, "EOF");
        auto names = FakeServer::reply(wire::kName, r.id);
        names.u32(static_cast<std::uint32_t>(hostile.size() + 3));
        FileAttributes file, folder;
        file.permissions = kFile;
        file.size = 5;
        folder.permissions = kFolder;
        for (const std::string& name : {std::string("."), std::string(".."), std::string("kept")})
          names.string(name).string(name).attrs(file);
        for (const auto& name : hostile) names.string(name).string(name).attrs(folder);
        return s.send(std::move(names));
      }
      case wire::kClose:
        return s.status(r.id, wire::kOk);
      default:
        asked.push_back(arg);
        return s.status(r.id, wire::kOpUnsupported);
    }
  });
  auto client = server.start_client({5s});
  pallex::testing::TempDir outer;
  const fs::path local = outer / "chosen" / "top";
  fs::create_directories(outer / "chosen");
  auto root = LocalTreeRoot::resolve((outer / "chosen").string());
  ASSERT_TRUE(root) << core::fmt_app_error(root.error());
  auto entry = new_transfer_entry();
  auto scanned = run(scan_folder_download(*client, entry, "transfer://hostile", "/top", *root, local.string()));
  ASSERT_TRUE(scanned) << core::fmt_app_error(scanned.error());
  ASSERT_EQ(scanned->files.size(), 1u);
  EXPECT_EQ(scanned->files[0].remote_path, "/top/kept");
  EXPECT_EQ(scanned->files[0].local_path, (local / "kept").string());
  std::vector<PathResult> skipped;
  for (const std::string& name : hostile)
    skipped.push_back(PathResult{"/top/" + core::printable_text(name), std::nullopt, PathOutcome::Skipped,
                                 std::string("invalid entry name")});
  EXPECT_EQ(entry->details.copy(), skipped);
  for (const auto& record : entry->details.copy()) EXPECT_LT(record.path.size(), 400u);
  std::vector<std::string> made;
  for (auto it = fs::recursive_directory_iterator(outer.path()); it != fs::recursive_directory_iterator(); ++it)
    made.push_back(fs::relative(it->path(), outer.path()).string());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"chosen", "chosen/top"}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(asked, (std::vector<std::string>{"/top", "/top"})) << "the root's lstat and listing alone";
}

// A listing that never ends stops at the client's caps, which name the folder,
// and its handle is closed: first a count of entries, then (names with large
// extended attributes) the bytes of what the listing would hold.
TEST(HostileServer, AListingThatNeverEndsStopsAtItsCaps) {
  struct Case {
    std::size_t extended_bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "Limit exceeded: the listing of /endless holds more than 1000000 entries"},
      {10'000, "Limit exceeded: the listing of /endless holds more than 67108864 bytes of names and attributes"},
  };
  for (const auto& c : cases) {
    EndlessFolder folder;
    folder.extended_bytes = c.extended_bytes;
    FakeServer server(folder.script());
    auto client = server.start_client({5s});
    std::size_t seen = 0;
    ListingSink count = [&seen](std::vector<DirEntry>& batch) -> SftpResult<void> {
      seen += batch.size();
      return {};
    };
    auto listed = run_within(120s, client->list_dir("/endless", count));
    ASSERT_FALSE(listed) << c.extended_bytes;
    EXPECT_EQ(listed.error().text(), c.text);
    EXPECT_LE(seen, kMaxListingEntries);
    EXPECT_EQ(folder.closes, 1) << c.extended_bytes;
  }
}

// Every walk that reads listings looks at its stop flag between the replies:
// a listing that never ends stops as soon as the flag is set (here by the
// server, as it answers the 20th READDIR), far below the caps.
TEST(HostileServer, StopFlagsAreSeenBetweenTheRepliesOfAListingThatNeverEnds) {
  pallex::testing::TempDir outer;
  auto root = LocalTreeRoot::resolve(outer.path().string());
  ASSERT_TRUE(root);
  using Walk = std::function<std::string(SftpClient&, const core::CancelFlag&)>;
  const auto scan = [&](bool pause) -> Walk {
    return [&, pause](SftpClient& client, const core::CancelFlag& flag) {
      auto entry = new_transfer_entry();
      (pause ? entry->pause : entry->cancel) = flag;
      auto scanned = run(scan_folder_download(client, entry, "transfer://endless", "/endless", *root,
                                              (outer / "endless").string()));
      return scanned ? std::string("scanned") : core::fmt_app_error(scanned.error());
    };
  };
  struct Case {
    const char* name;
    Walk walk;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"listing",
       [](SftpClient& client, const core::CancelFlag& flag) {
         ListingSink drop = [](std::vector<DirEntry>&) -> SftpResult<void> { return {}; };
         auto listed = run(client.list_dir("/endless", drop, ListingStop{flag, nullptr}));
         return listed ? std::string("listed") : listed.error().text();
       },
       "cancelled"},
      {"search",
       [](SftpClient& client, const core::CancelFlag& flag) {
         const SearchRequest request{"endless", "", "/endless", "no such name", true};
         const auto found = run(search_tree(client, request, flag));
         return std::string(found.cancelled ? "cancelled" : "not cancelled") +
                (found.errors.empty() ? "" : ": " + found.errors[0].message);
       },
       "cancelled"},
      {"tree delete",
       [](SftpClient& client, const core::CancelFlag& flag) {
         auto deleted = run(delete_remote_tree(client, "/endless", flag, [](const std::string&) {}));
         return deleted ? std::string("deleted") : core::fmt_app_error(deleted.error());
       },
       "error.fallback: cancelled"},
      {"folder download's scan, cancelled", scan(false), "error.fallback: cancelled"},
      {"folder download's scan, paused", scan(true), "error.fallback: paused"},
      {"workspace delete",
       [](SftpClient& client, const core::CancelFlag& flag) {
         WorkspaceJob job;
         job.cancel = flag;
         job.client = &client;
         job.action = FileAction::Delete;
         job.entry = new_transfer_entry();
         std::vector<PathResult> records;
         auto done = run(run_file_operation(job, "/endless", std::nullopt, records));
         return done ? std::string("done") : core::fmt_app_error(done.error());
       },
       "sftp.sync_cancelled"},
  };
  for (const auto& c : cases) {
    const auto flag = core::new_cancel_flag();
    EndlessFolder folder;
    folder.on_readdir = [&flag](int n) {
      if (n == 20) flag->store(true);
    };
    FakeServer server(folder.script());
    auto client = server.start_client({5s});
    EXPECT_EQ(c.walk(*client, flag), c.outcome) << c.name;
    EXPECT_LE(folder.readdirs, 21) << c.name;
  }
}

// A server's texts reach an error only in their printable form: a status
// message of 100 KB with escape bytes and markup is cut and escaped. A handle
// longer than the protocol allows fails its request alone, and says so.
TEST(HostileServer, ServerTextsAreCutAndEscapedAndALongHandleIsNamed) {
  const std::string hostile = "\x1b[31m<script>alert(1)</script>\a" + std::string(100'000, 'x');
  FakeServer server([&](FakeServer& s, const FakeServer::Request& r) {
    if (r.type == wire::kOpen)
      return s.send(std::move(FakeServer::reply(wire::kHandle, r.id).string(std::string(10'240, 'h'))));
    if (r.type == wire::kLstat) return s.status(r.id, wire::kFailure, hostile);
    s.status(r.id, wire::kOk);
  });
  auto client = server.start_client({5s});
  auto looked = run(client->lstat("/x"));
  ASSERT_FALSE(looked);
  const std::string& text = looked.error().text();
  EXPECT_TRUE(text.starts_with("Failure: \\x1b[31m<script>alert(1)</script>\\x07xxx")) << text.substr(0, 100);
  EXPECT_LT(text.size(), 400u);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_TRUE(looked.error().is_status(wire::kFailure));
  auto opened = run(client->open("/f", wire::kOpenRead));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "Limit exceeded: the server's handle of 10240 bytes is longer than 256 bytes");
  EXPECT_TRUE(run(client->close("h")));
}

// A request longer than the server takes fails alone and is never sent: a
// server ends the whole session on a packet above its limit.
TEST(HostileServer, ARequestAboveTheServersLimitFailsAloneUnsent) {
  FakeServer server([](FakeServer& s, const FakeServer::Request& r) {
    if (r.type != wire::kLstat) return s.status(r.id, wire::kOpUnsupported);
    FileAttributes attrs;
    attrs.permissions = 0100644;
    s.send(std::move(FakeServer::reply(wire::kAttrs, r.id).attrs(attrs)));
  });
  auto client = server.start_client({2s});
  const std::string long_path = "/" + std::string(kDefaultMaxOutboundPacket, 'x');
  auto refused = run(client->lstat(long_path));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Limit exceeded: a request of " + std::to_string(long_path.size() + 9) +
                                        " bytes exceeds the limit of " + std::to_string(kDefaultMaxOutboundPacket) +
                                        " bytes");
  EXPECT_EQ(server.requests, 0);
  auto fine = run(client->lstat("/" + std::string(kDefaultMaxOutboundPacket - 100, 'x')));
  EXPECT_TRUE(fine) << fine.error().text();
}

TEST(HostileServer, VersionExchangeFailures) {
  struct Case {
    const char* name;
    wire::Bytes version;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"silent", {}, "Timeout"},
      {"status instead of version", std::move(FakeServer::reply(wire::kStatus, 0).u32(4)).finish(),
       "Unexpected packet"},
      {"older version", version_packet(2), "the server speaks SFTP version 2, not 3"},
      {"truncated extension", std::move(wire::Writer(wire::kVersion).u32(3).u32(10)).finish(), "Unexpected packet"},
      {"a 4 GiB version", wire::Bytes{0xFF, 0xFF, 0xFF, 0xF0, wire::kVersion},
       "Limit exceeded: a packet of 4294967280 bytes exceeds the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    FakeServer server([](FakeServer&, const FakeServer::Request&) {}, c.version);
    auto started = server.try_start({200ms});
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().text(), c.text) << c.name;
  }
}

TEST(HostileServer, ExtensionsAreUsedOnlyWhenOffered) {
  FakeServer server([](FakeServer& s, const FakeServer::Request& r) { s.status(r.id, wire::kOk); });
  auto client = server.start_client({1s});
  EXPECT_FALSE(client->extensions().limits);
  EXPECT_EQ(client->sizes().read_length, kDefaultRequestLength);
  auto r = run(client->posix_rename("/a", "/b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the server does not offer posix-rename@openssh.com");
  EXPECT_EQ(server.requests, 0);
}

TEST(HostileServer, LimitsAboveTheCapAreCapped) {
  auto version = std::move(wire::Writer(wire::kVersion).u32(3).string("limits@openssh.com").string("1")).finish();
  FakeServer server(
      [](FakeServer& s, const FakeServer::Request& r) {
        s.send(std::move(FakeServer::reply(wire::kExtendedReply, r.id).u64(64 << 20).u64(16 << 20).u64(16 << 20).u64(0)));
      },
      version);
  auto client = server.start_client({1s});
  EXPECT_TRUE(client->extensions().limits);
  EXPECT_EQ(client->sizes().read_length, kMaxRequestLength);
  EXPECT_EQ(client->sizes().write_length, kMaxRequestLength);
}

}  // namespace
}  // namespace pallex::sftp
