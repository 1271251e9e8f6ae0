#pragma once
// Local terminal sessions: a program in a pseudo-terminal, its output kept in a
// TerminalOutputBuffer and carried to the page by an output pump as
// "pty://<id>/chunk", its end announced as "pty://<id>/exit" with the exit
// code. A session stays registered after its program ended, so that attaching
// still answers, until it is killed.
//
// Threads per session: the exit waiter (waits for the program, then closes
// the master and tells the reader to drain) and the reader (output into the
// buffer and pump, then the exit code and the exit event) and the writer of
// its input (pty_input.hpp).

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/pty.hpp"
#include "terminal/output_buffer.hpp"
#include "terminal/output_reader.hpp"
#include "terminal/pty_input.hpp"
#include "terminal/shell_launch.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pallex::terminal {

class PtySession {
 public:
  PtySession(std::string id, std::unique_ptr<TerminalOutputBuffer> output, platform::PtyWriter writer,
             platform::PtyMaster master, platform::PtyKiller killer)
      : id_(std::move(id)),
        output_(std::move(output)),
        input_(std::move(writer)),
        master_(std::move(master)),
        killer_(killer) {}

  const std::string& id() const { return id_; }

  // Runs `f(buffer)` under the buffer lock.
  template <class F>
  decltype(auto) with_output(F&& f) {
    std::lock_guard lock(buffer_mutex_);
    return std::forward<F>(f)(*output_);
  }

  // The output path of the session's reader thread (buffer and lock from this record).
  OutputReaderPath reader_path(OutputPump& pump, UTF8Carry& carry) { return {id_, buffer_mutex_, *output_, pump, carry}; }

  // Queues input for the session's writer; returns at once (pty_input.hpp).
  core::Result<void> write(std::string_view bytes);
  // Resizes while the terminal is open; nothing once the program ended.
  core::Result<void> resize(std::uint16_t cols, std::uint16_t rows);
  void kill();
  // Takes the master out (the exit waiter closes it when the program ended).
  std::optional<platform::PtyMaster> take_master();
  // Closes the input once the session ended (joins its writer).
  void close_input();

  // The device number of the terminal's slave side; set once, before the session is registered.
  void set_slave_device(std::optional<std::uint64_t> device) { slave_device_ = device; }
  std::optional<std::uint64_t> slave_device() const { return slave_device_; }

 private:
  const std::string id_;
  std::mutex buffer_mutex_;
  std::unique_ptr<TerminalOutputBuffer> output_;
  PtyInput input_;
  std::mutex master_mutex_;
  std::optional<platform::PtyMaster> master_;
  std::mutex killer_mutex_;
  platform::PtyKiller killer_;
  std::optional<std::uint64_t> slave_device_;
};

// Starts the program of a request in a new pseudo-terminal and registers its
// session; the new id. Blocking: never on the task runtime's threads.
core::Result<std::string> create_local_pty(const LocalPtyRequest& request);
// A task that runs create_local_pty on the blocking pool, for the runtime.
core::Task<core::Result<std::string>> create_local_pty_on_pool(const LocalPtyRequest& request);

// "pty not found: <id>" for an id that is not registered.
core::Result<void> write_pty(const std::string& pty_id, std::string_view bytes);
core::Result<void> resize_pty(const std::string& pty_id, std::uint16_t cols, std::uint16_t rows);
core::Result<AttachSnapshot> attach_pty(const std::string& pty_id, std::optional<std::uint64_t> after_seq);
// Removes the session and kills its program if it still runs; an unknown id is no error.
void kill_pty(const std::string& pty_id);
// kill_pty for every local terminal (program exit).
void kill_all_ptys();

// Whether the character device at `path` is the terminal of one of our sessions.
bool is_own_terminal_device(const std::string& path);

// Makes the output commands find local terminals (terminal::start does it).
void register_pty_output_source();

}  // namespace pallex::terminal
