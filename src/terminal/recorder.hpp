#pragma once
// Recordings of a terminal backend's output (local PTY, SSH shell channel,
// serial port) into a file: plain text, text with a time and sequence mark per
// chunk, or a cast file (asciicast version 2) that the page can replay. Any
// number of recordings may feed from one backend; every reader hands each chunk
// it pushed into its output buffer to record_output_chunk.
//
// A recording whose file cannot be written stops itself and keeps the error:
// status, stop and the "recorder://stopped" event carry it, so a failed
// recording never looks like a finished one.

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "terminal/recording_file.hpp"
#include "terminal/recording_format.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pallex::terminal {

struct RecorderStartRequest {
  std::string backend_id;
  TerminalBackendKind kind = TerminalBackendKind::Pty;
  RecordingFormat format = RecordingFormat::Plain;
  std::string path;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  std::vector<std::pair<std::string, std::string>> env;
};

// What status and stop report of a recording.
struct RecorderReport {
  std::string recorder_id, backend_id;
  TerminalBackendKind kind = TerminalBackendKind::Pty;
  std::string path;
  std::uint64_t bytes_written = 0, chunks_written = 0, last_seq = 0;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> error;  // why the recording stopped itself; left out when none
};

// The reply of recorder_status: ... "lastSeq", "recording", "elapsedMs".
struct RecorderStatus : RecorderReport {
  bool recording = false;
  core::Json to_json() const;
};

// The reply of recorder_stop: ... "lastSeq", "stopped" (always true), "elapsedMs".
struct RecorderSummary : RecorderReport {
  core::Json to_json() const;
};

// The payload of "recorder://started" (first four keys) and "recorder://stopped" (all).
struct RecorderLifecycleEvent {
  std::string recorder_id, backend_id;
  TerminalBackendKind kind;
  std::string path;
  std::optional<std::uint64_t> bytes_written, chunks_written;
  std::optional<std::string> error;

  core::Json to_json() const;
};

// One recording, shared by the registry and whoever is writing to it.
class Recorder {
 public:
  Recorder(RecorderStartRequest request, std::string recorder_id, RecordingFile file);
  ~Recorder();

  const std::string recorder_id;
  const std::string backend_id;
  const std::string path;
  const std::vector<std::pair<std::string, std::string>> env;
  const std::uint64_t start_ms;
  const std::optional<std::uint16_t> cols, rows;
  const TerminalBackendKind kind;
  const RecordingFormat format;
  const RecordingFile::Identity file_identity;

  // Writes one chunk in the recording's format; on a failure the recording stops and keeps the error.
  void write_chunk(std::uint64_t seq, std::string_view text);
  // Ends the recording: the file is written out and closed (once).
  RecorderSummary stop();
  RecorderStatus status() const;
  // Writes out what is buffered (at program exit).
  void flush();

  bool recording() const { return recording_.load(); }

 private:
  void fail_locked(const std::string& error);
  std::optional<std::string> error() const;
  // The counters and identity of the recording, `elapsed_ms` as given.
  RecorderReport report(std::uint64_t elapsed_ms, std::optional<std::string> error) const;

  std::atomic<bool> recording_{true};
  std::atomic<std::uint64_t> bytes_written_{0};
  std::atomic<std::uint64_t> chunks_written_{0};
  std::atomic<std::uint64_t> last_seq_{0};

  std::mutex stats_mutex_;  // taken before writer_mutex_; serialises chunks
  std::uint64_t elapsed_ms_ = 0;

  mutable std::mutex writer_mutex_;
  std::optional<RecordingFile> writer_;
  std::string scratch_;
  std::optional<std::string> error_;
};

core::Result<std::string> recorder_start(RecorderStartRequest request);
core::Result<RecorderSummary> recorder_stop(const std::string& recorder_id);
core::Result<RecorderStatus> recorder_status(const std::string& recorder_id);
void recorder_forget(const std::string& recorder_id);

// The text of a cast file as it is (not parsed); at most 64 MiB of valid UTF-8.
core::Result<std::string> cast_load(const std::string& path);

// Writes one chunk to every active recording of the backend. Reader threads.
void record_output_chunk(const std::string& backend_id, std::uint64_t seq, std::string_view text);

// The ids of the recordings a backend feeds, in start order.
std::vector<std::string> lookup_backend_recorders(const std::string& backend_id);

void emit_recorder_lifecycle(std::string_view event_name, const RecorderLifecycleEvent& event);

// Writes out every recording's buffer (terminal::stop runs it at program exit).
void flush_all_recorders();

}  // namespace pallex::terminal
