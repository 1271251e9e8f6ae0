#pragma once
// Pseudo-terminals: open a pair, start a program with the slave side as its
// controlling terminal, then read, write and resize through the master side.
// The child gets its own session; its killer ends every process of that session.

#include "core/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace pallex::platform {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// The program a pseudo-terminal runs: argv[0] is `program`, the environment is complete (name=value).
struct PtyCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;
};

class PtyReader;
class PtyWriter;
class PtyChild;

// The master side of an open pair. Resizing and cloning readers go through it;
// destroying it closes this descriptor (readers and writers keep their own).
class PtyMaster {
 public:
  explicit PtyMaster(UniqueFd fd) : fd_(std::move(fd)) {}
  // Sizes are columns then rows, everywhere in the program.
  core::Result<void> resize(std::uint16_t cols, std::uint16_t rows);
  core::Result<PtyReader> clone_reader() const;
  core::Result<PtyWriter> take_writer();

 private:
  UniqueFd fd_;
  bool writer_taken_ = false;
};

struct PtyPair {
  PtyMaster master;
  UniqueFd slave;
  std::string slave_path;
};

// Opens a pair sized cols x rows (UTF-8 input mode on).
core::Result<PtyPair> open_pty(std::uint16_t cols, std::uint16_t rows);

// The device number of the character device at `path` (a terminal's slave
// side, a serial port); nothing when it is not one. Follows links.
std::optional<std::uint64_t> character_device_number(const std::string& path);

// Lets another thread make a blocked reader finish: after `drain()` the reader
// returns what is still buffered and then reports the end of the stream.
class PtyDrainSignal {
 public:
  PtyDrainSignal();
  ~PtyDrainSignal();
  PtyDrainSignal(const PtyDrainSignal&) = delete;
  void drain();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The master's output. Reads block until output, end of stream (every slave
// closed) or a drain request; 0 bytes means the end.
class PtyReader {
 public:
  explicit PtyReader(UniqueFd fd) : fd_(std::move(fd)), drain_(std::make_shared<PtyDrainSignal>()) {}
  // Fills `buffer` with what is waiting once output arrived (one read of a
  // pseudo-terminal yields only a few KiB); the count, 0 at the end.
  core::Result<std::size_t> read(std::span<char> buffer);
  std::shared_ptr<PtyDrainSignal> drain_signal() const { return drain_; }

 private:
  std::size_t read_waiting(std::span<char> buffer, std::size_t have);

  UniqueFd fd_;
  std::shared_ptr<PtyDrainSignal> drain_;
  bool draining_ = false;
  std::size_t drained_ = 0;
};

// The master's input.
class PtyWriter {
 public:
  explicit PtyWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  // Writes every byte; fails when the terminal does not take them within `limit`.
  core::Result<void> write_all(std::span<const char> bytes, std::chrono::milliseconds limit);

 private:
  UniqueFd fd_;
};

// Ends every process of the child's session (its process group, the shell's
// own job groups and any background process that stayed in the session).
// Whether the child was reaped; a killer and the reaping exclude each other,
// so a killer never signals an id that may already belong to another process.
struct PtyReapState {
  std::mutex mutex;
  bool reaped = false;
};

class PtyKiller {
 public:
  PtyKiller(pid_t session, std::shared_ptr<PtyReapState> reap) : session_(session), reap_(std::move(reap)) {}
  // Does nothing once the child was reaped.
  core::Result<void> kill() const;

 private:
  pid_t session_;
  std::shared_ptr<PtyReapState> reap_;
};

// The started program. Not copyable; `wait` reaps it.
class PtyChild {
 public:
  explicit PtyChild(pid_t pid) : pid_(pid) {}
  PtyChild(PtyChild&& o) noexcept : pid_(std::exchange(o.pid_, -1)), reap_(std::move(o.reap_)) {}
  PtyChild& operator=(PtyChild&&) = delete;
  PtyChild(const PtyChild&) = delete;
  // A child never waited for (a launch that failed after the spawn) is killed and reaped.
  ~PtyChild();
  pid_t pid() const { return pid_; }
  PtyKiller clone_killer() const { return PtyKiller(pid_, reap_); }
  // Blocks until the child ends: its exit code, or 128 + the signal that ended it.
  core::Result<std::int32_t> wait();

 private:
  pid_t pid_ = -1;
  std::shared_ptr<PtyReapState> reap_ = std::make_shared<PtyReapState>();
};

// Starts `command` in a new session with the slave as its controlling terminal
// and standard streams. A bare program name is searched on the PATH of
// `command.env`, skipping relative entries. The error text is the reason only.
core::Result<PtyChild> spawn_on_pty(const PtyPair& pair, const PtyCommand& command);

// Where `command.program` would be found: itself when it holds a "/", else the
// first executable file of that name in an absolute folder of the command's PATH.
std::optional<std::string> resolve_pty_program(const PtyCommand& command);

// The current environment of this process as name/value pairs, in its order.
std::vector<std::pair<std::string, std::string>> current_environment();

// The system temporary folder ($TMPDIR when absolute, else /tmp).
std::string temp_dir_path();

}  // namespace pallex::platform
