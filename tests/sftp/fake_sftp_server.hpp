#pragma once
// A scripted SFTP server on one end of a socket pair, run by a thread of its
// own, for tests of what the client does with replies no real server sends.
// After the version exchange every request goes to the script, which answers
// with whatever bytes it likes.

#include "sftp/client.hpp"
#include "sftp/sftp_fixture.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace pallex::sftp::testing {

inline wire::Bytes version_packet(std::uint32_t version = 3) {
  return std::move(wire::Writer(wire::kVersion).u32(version)).finish();
}

// A scripted server on one end of a socket pair, run by a thread of its own.
// After the version exchange every request goes to the script, which answers
// with whatever bytes it likes.
class FakeServer {
 public:
  struct Request {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    wire::Bytes body;  // from the type byte on
  };
  using Script = std::function<void(FakeServer&, const Request&)>;

  explicit FakeServer(Script script, wire::Bytes version = version_packet())
      : script_(std::move(script)), version_(std::move(version)) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    client_fd_ = fds[0];
    fd_ = fds[1];
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::unique_ptr<SftpClient> start_client(SftpTiming timing = {std::chrono::milliseconds(200)}) {
    auto started = run(SftpClient::start(std::make_shared<FdByteStream>(client_fd_, client_fd_), timing));
    if (!started) throw std::runtime_error(started.error().text());
    return std::move(started).value();
  }
  SftpResult<std::unique_ptr<SftpClient>> try_start(SftpTiming timing) {
    return run(SftpClient::start(std::make_shared<FdByteStream>(client_fd_, client_fd_), timing));
  }

  void send(const wire::Bytes& bytes) { (void)!::write(fd_, bytes.data(), bytes.size()); }
  void send(wire::Writer w) { send(std::move(w).finish()); }
  // Ends the stream in both directions.
  void cut() { ::shutdown(fd_, SHUT_RDWR); }

  static wire::Writer reply(std::uint8_t type, std::uint32_t id) {
    wire::Writer w(type);
    w.u32(id);
    return w;
  }
  void status(std::uint32_t id, std::uint32_t code, std::string_view msg = "") {
    send(std::move(reply(wire::kStatus, id).u32(code).string(msg).string("")));
  }

  std::atomic<int> requests{0};

 private:
  bool read_exact(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const auto got = ::read(fd_, p, n);
      if (got <= 0) return false;
      p += got;
      n -= std::size_t(got);
    }
    return true;
  }

  void serve() {
    bool versioned = false;
    for (;;) {
      std::uint8_t len[4];
      if (!read_exact(len, 4)) return;
      wire::Bytes body(wire::frame_length(std::span<const std::uint8_t, 4>(len, 4)));
      if (!read_exact(body.data(), body.size())) return;
      if (!versioned) {
        versioned = true;
        if (!version_.empty()) send(version_);
        continue;
      }
      Request r;
      wire::Reader reader(body);
      reader.u8(r.type);
      reader.u32(r.id);
      r.body = std::move(body);
      ++requests;
      script_(*this, r);
    }
  }

  Script script_;
  wire::Bytes version_;
  int fd_ = -1;
  int client_fd_ = -1;
  std::thread thread_;
};

// The offset and length a READ asks for.
struct ReadArgs {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};
inline ReadArgs read_args(const FakeServer::Request& r) {
  wire::Reader rd(std::span(r.body).subspan(5));
  std::string handle;
  ReadArgs a;
  rd.string(handle);
  rd.u64(a.offset);
  rd.u32(a.length);
  return a;
}

// The first string of a request: its path or handle.
inline std::string first_string(const FakeServer::Request& r) {
  wire::Reader rd(std::span(r.body).subspan(5));
  std::string out;
  rd.string(out);
  return out;
}

// A folder, /endless, whose listing never ends: every READDIR gets the same
// kNamesPerReply file names again, each with `extended_bytes` bytes of an
// extended attribute. `on_readdir` runs (on the server's thread) with the
// number of READDIRs so far, before each is answered. Nothing can be removed.
struct EndlessFolder {
  static constexpr int kNamesPerReply = 100;
  std::size_t extended_bytes = 0;
  std::function<void(int)> on_readdir;
  std::atomic<int> readdirs{0};
  std::atomic<int> closes{0};

  FakeServer::Script script() {
    return [this](FakeServer& s, const FakeServer::Request& r) {
      const std::string arg = first_string(r);
      FileAttributes folder, file;
      folder.permissions = 040755;
      file.permissions = 0100644;
      file.size = 1;
      file.atime = file.mtime = folder.atime = folder.mtime = 1'700'000'000;
      switch (r.type) {
        case wire::kLstat:
        case wire::kStat:
          if (arg == "/" || arg == "/endless") return s.send(std::move(FakeServer::reply(wire::kAttrs, r.id).attrs(folder)));
          if (arg.starts_with("/endless/")) return s.send(std::move(FakeServer::reply(wire::kAttrs, r.id).attrs(file)));
          return s.status(r.id, wire::kNoSuchFile, "No such file");
        case wire::kOpendir:
          if (arg != "/endless") return s.status(r.id, wire::kNoSuchFile, "No such file");
          return s.send(std::move(FakeServer::reply(wire::kHandle, r.id).string("endless")));
        case wire::kReaddir: {
          if (on_readdir) on_readdir(++readdirs);
          else ++readdirs;
          if (names_.empty()) {
            if (extended_bytes > 0) file.extended.emplace_back("x@fake", std::string(extended_bytes, 'x'));
            auto names = FakeServer::reply(wire::kName, 0);
            names.u32(kNamesPerReply);
            for (int i = 0; i < kNamesPerReply; ++i) {
              const std::string name = "entry-" + std::to_string(i);
              names.string(name).string(name).attrs(file);
            }
            names_ = std::move(names).finish();
          }
          // The one reply, with this request's id.
          for (int i = 0; i < 4; ++i) names_[wire::kLengthFieldSize + 1 + i] = std::uint8_t(r.id >> (24 - 8 * i));
          return s.send(names_);
        }
        case wire::kClose:
          ++closes;
          return s.status(r.id, wire::kOk);
        case wire::kRealpath:
          return s.send(std::move(FakeServer::reply(wire::kName, r.id).u32(1).string(arg).string(arg).attrs({})));
        case wire::kRemove:
        case wire::kRmdir:
          return s.status(r.id, wire::kFailure, "refused");
        default:
          return s.status(r.id, wire::kOpUnsupported);
      }
    };
  }

 private:
  wire::Bytes names_;  // used on the server's thread only
};

}  // namespace pallex::sftp::testing
