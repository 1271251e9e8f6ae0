/*
 * Records terminal output into files and loads cast files back as text. Starting a recording
 * checks the request, opens the file and enters the recorder in two maps: one by recorder id, one
 * from backend id to the recorder ids it feeds. An output chunk follows the second map and then
 * the first, and is formatted and written by the recorders found there. Stopping writes out and
 * closes the file and drops the index entry, but the recorder stays registered, so status still
 * answers until it is forgotten.
 */
#include "terminal/recorder.hpp"

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/ids.hpp"
#include "core/keyed_map.hpp"
#include "core/utf8.hpp"
#include "platform/whole_file.hpp"
#include "terminal/limits.hpp"
#include "terminal/output_buffer.hpp"
#include "terminal/output_pump.hpp"
#include "terminal/shell_launch.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace pallex::terminal {

// ---- JSON forms ----

namespace {
// The report's keys in order, with the flag that status and stop each add before "elapsedMs".
core::Json report_json(const RecorderReport& r, const char* flag_key, bool flag) {
  core::Json j = core::Json::object();
  j["recorderId"] = r.recorder_id;
  j["backendId"] = r.backend_id;
  j["kind"] = backend_kind_text(r.kind);
  j["path"] = r.path;
  j["bytesWritten"] = r.bytes_written;
  j["chunksWritten"] = r.chunks_written;
  j["lastSeq"] = r.last_seq;
  j[flag_key] = flag;
  j["elapsedMs"] = r.elapsed_ms;
  if (r.error) j["error"] = *r.error;
  return j;
}
}  // namespace

core::Json RecorderStatus::to_json() const { return report_json(*this, "recording", recording); }

core::Json RecorderSummary::to_json() const { return report_json(*this, "stopped", true); }

// The keys are in snake case here, unlike those of the status and stop replies. An empty optional
// leaves its key out, which is how the started event carries no counters.
core::Json RecorderLifecycleEvent::to_json() const {
  core::Json j = core::Json::object();
  j["recorder_id"] = recorder_id;
  j["backend_id"] = backend_id;
  j["kind"] = backend_kind_text(kind);
  j["path"] = path;
  if (bytes_written) j["bytes_written"] = *bytes_written;
  if (chunks_written) j["chunks_written"] = *chunks_written;
  if (error) j["error"] = *error;
  return j;
}

void emit_recorder_lifecycle(std::string_view event_name, const RecorderLifecycleEvent& event) {
  core::emit_event(event_name, event.to_json());
}

// ---- one recording ----

namespace {
// The system time may be set back during a recording; the result is then 0 instead of an unsigned
// wrap to a huge number. With a start of 5000, a time of 5200 gives 200 and a time of 4900 gives
// 0.
std::uint64_t ms_since(std::uint64_t start_ms) {
  const auto now = core::unix_time_ms();
  return now > start_ms ? now - start_ms : 0;
}
}  // namespace

Recorder::Recorder(RecorderStartRequest r, std::string id, RecordingFile file)
    : recorder_id(std::move(id)),
      backend_id(std::move(r.backend_id)),
      path(std::move(r.path)),
      env(std::move(r.env)),
      start_ms(core::unix_time_ms()),
      cols(r.cols),
      rows(r.rows),
      kind(r.kind),
      format(r.format),
      file_identity(file.identity()) {
  // The identity was copied in the initialiser list, before the file moves into the writer here.
  writer_.emplace(std::move(file));
}

Recorder::~Recorder() = default;  // the file writes out its buffer and closes

// The caller holds writer_mutex_, which guards the writer and the error. The first error is kept,
// since later ones tend to follow from it.
void Recorder::fail_locked(const std::string& error) {
  std::fprintf(stderr, "recorder %s write failed: %s\n", recorder_id.c_str(), error.c_str());
  recording_ = false;
  if (writer_) (void)writer_->flush();
  if (!error_) error_ = error;
}

// Holding stats_mutex_ to the end lets one chunk at a time through, so elapsed times and file
// records keep the same order. The first check is only a quick way out without a lock.
void Recorder::write_chunk(std::uint64_t seq, std::string_view text) {
  if (!recording_) return;
  std::lock_guard stats(stats_mutex_);
  const std::uint64_t now = core::unix_time_ms();
  elapsed_ms_ = now > start_ms ? now - start_ms : 0;
  std::lock_guard lock(writer_mutex_);
  // Checked again under the lock, because stop() may have taken the writer since the first check.
  if (!writer_ || !recording_) return;

  std::string_view bytes = text;
  if (format != RecordingFormat::Plain) {
    scratch_.clear();
    if (format == RecordingFormat::Timestamped) {
      append_timestamped_chunk(scratch_, now, seq, text);
    } else {
      // The header travels in the same write as the first event. The count leaves 0 only after a
      // successful write, and a failed one ends the recording, so no second header follows.
      if (chunks_written_ == 0) append_cast_header(scratch_, env, cols, rows, now / 1000);
      append_cast_event(scratch_, elapsed_ms_, text);
    }
    bytes = scratch_;
  }
  if (auto error = writer_->write(bytes)) return fail_locked(*error);
  // Counts the terminal's text, not the marks around it: "abc" as a timestamped chunk with
  // sequence number 1 adds 3 here, while the record is 27 bytes long. The bytes may still sit in
  // the file's buffer at this point.
  bytes_written_ += text.size();
  chunks_written_ += 1;
  last_seq_ = seq;
}

RecorderReport Recorder::report(std::uint64_t elapsed_ms, std::optional<std::string> error) const {
  RecorderReport r;
  r.recorder_id = recorder_id;
  r.backend_id = backend_id;
  r.kind = kind;
  r.path = path;
  r.bytes_written = bytes_written_;
  r.chunks_written = chunks_written_;
  r.last_seq = last_seq_;
  r.elapsed_ms = elapsed_ms;
  r.error = std::move(error);
  return r;
}

// Clearing the flag before taking the lock turns new chunks away, while a chunk already being
// written finishes first. A second call finds no writer, touches no file and reports the same
// counters.
RecorderSummary Recorder::stop() {
  const std::uint64_t elapsed = ms_since(start_ms);
  recording_ = false;
  std::optional<RecordingFile> file;  // closed after the lock is released
  std::optional<std::string> error;
  {
    std::lock_guard lock(writer_mutex_);
    if (writer_) {
      // A cast stopped before any output still gets its header, so the file stays a valid cast.
      if (format == RecordingFormat::Cast && chunks_written_ == 0 && !error_) {
        scratch_.clear();
        append_cast_header(scratch_, env, cols, rows, core::unix_time_ms() / 1000);
        if (auto e = writer_->write(scratch_)) error_ = *e;
      }
      // The file's destructor would flush too, but would lose the outcome; flushing here brings a
      // late write error into the summary.
      if (auto e = writer_->flush()) {
        std::fprintf(stderr, "recorder %s write failed: %s\n", recorder_id.c_str(), e->c_str());
        if (!error_) error_ = *e;
      }
      // Moving out of the optional does not empty it, so the reset must follow. The moved-from
      // file has descriptor -1, and destroying it closes nothing.
      file.emplace(std::move(*writer_));
      writer_.reset();
    }
    error = error_;
  }
  file.reset();
  return RecorderSummary{report(elapsed, std::move(error))};
}

std::optional<std::string> Recorder::error() const {
  std::lock_guard lock(writer_mutex_);
  return error_;
}

RecorderStatus Recorder::status() const {
  RecorderStatus s{report(ms_since(start_ms), error())};
  s.recording = recording_;
  return s;
}

// A failed flush drops the buffered bytes, so the recording ends here rather than going on with a
// gap. The file itself stays open until stop() or the recorder's end.
void Recorder::flush() {
  std::lock_guard lock(writer_mutex_);
  if (!writer_) return;
  if (auto e = writer_->flush()) {
    std::fprintf(stderr, "recorder %s write failed: %s\n", recorder_id.c_str(), e->c_str());
    recording_ = false;
    if (!error_) error_ = *e;
  }
}

// ---- registry and index ----

namespace {

// The recorders by id.
core::KeyedMap<std::shared_ptr<Recorder>>& recorders() {
  // Never freed, so a thread still running at process end can use the map. Recorders left in it
  // are therefore not destroyed at exit, and their buffers reach the disk only through a flush.
  static auto* map = new core::KeyedMap<std::shared_ptr<Recorder>>();
  return *map;
}
// Backend id (terminal, SSH channel, serial port) -> ids of the recorders it feeds.
core::KeyedMap<std::vector<std::string>>& backend_index() {
  static auto* map = new core::KeyedMap<std::vector<std::string>>();
  return *map;
}

void index_add(const std::string& backend_id, const std::string& recorder_id) {
  backend_index().with_lock([&](auto& map) { map[backend_id].push_back(recorder_id); });
}

// An emptied list is erased with its key, so a backend without recordings costs
// record_output_chunk just one lookup. An unknown backend or recorder id changes nothing.
void index_remove(const std::string& backend_id, const std::string& recorder_id) {
  backend_index().with_lock([&](auto& map) {
    auto it = map.find(backend_id);
    if (it == map.end()) return;
    std::erase(it->second, recorder_id);
    if (it->second.empty()) map.erase(it);
  });
}

}  // namespace

std::vector<std::string> lookup_backend_recorders(const std::string& backend_id) {
  return backend_index().get(backend_id).value_or(std::vector<std::string>{});
}

void flush_all_recorders() {
  for (auto& [id, recorder] : recorders().entries()) recorder->flush();
}

namespace {

// What a recording needs before anything is opened: a terminal that exists, a
// size that is not empty, an environment the cast header can hold.
core::Result<void> check_start_request(const RecorderStartRequest& request) {
  if (request.path.empty()) return core::fail("recorder path is empty");
  if (!find_output_consumer(request.backend_id)) return core::fail("terminal not found: " + core::echoed_id(request.backend_id));
  // A missing size is accepted, as the cast header then uses its default; only an explicit 0 is
  // refused.
  if ((request.cols && *request.cols == 0) || (request.rows && *request.rows == 0))
    return core::fail("recorder size must be at least one column and one row");
  for (const auto& [name, value] : request.env)
    if (auto error = environment_entry_error(name, value)) return core::fail(std::move(*error));
  return {};
}

// Compares device and inode instead of paths, so a link to the same file is recognised. Stopped
// recorders that are still registered do not count.
bool file_being_recorded(const RecordingFile::Identity& file) {
  bool busy = false;
  recorders().with_lock([&](auto& map) {
    for (const auto& [id, recorder] : map) busy = busy || (recorder->recording() && recorder->file_identity == file);
  });
  return busy;
}

}  // namespace

// The order matters: the file must be open before its identity can be compared, and the comparison
// must come before the truncation, which would otherwise wipe a running recording. A refused
// request leaves the content of an existing file as it was.
core::Result<std::string> recorder_start(RecorderStartRequest request) {
  if (auto checked = check_start_request(request); !checked) return std::move(checked).error();
  const std::filesystem::path path(request.path);
  // Recordings may hold anything shown on a terminal: folders made for them are private.
  if (const auto parent = path.parent_path(); !parent.empty())
    if (auto made = core::create_private_dirs(parent); !made)
      return core::fail("create_dir_all(" + parent.string() + ") failed: " + made.error().detail.value_or(""));
  auto file = RecordingFile::open_append(path, kRecorderWriteBufferBytes);
  if (!file) return std::move(file).error();
  // Two writers would interleave their records in one file.
  if (file_being_recorded(file->identity())) return core::fail("another recording is writing " + request.path);
  // A cast holds exactly one header, so a cast recording starts its file afresh.
  if (request.format == RecordingFormat::Cast)
    if (auto error = file->truncate()) return core::fail("truncate(" + request.path + ") failed: " + *error);

  auto recorder = std::make_shared<Recorder>(std::move(request), core::new_uuid_v4(), std::move(*file));
  // The registry comes before the index, so a chunk that finds the new id in the index can also
  // find its recorder.
  recorders().insert_or_replace(recorder->recorder_id, recorder);
  index_add(recorder->backend_id, recorder->recorder_id);
  emit_recorder_lifecycle("recorder://started",
                          {recorder->recorder_id, recorder->backend_id, recorder->kind, recorder->path, {}, {}, {}});
  return recorder->recorder_id;
}

// Only an unknown id is a failure here. A recording that broke off earlier still gives a summary,
// with its error inside, and the stopped event carries the same error.
core::Result<RecorderSummary> recorder_stop(const std::string& recorder_id) {
  auto recorder = recorders().get(recorder_id);
  if (!recorder) return core::fail("recorder not found: " + core::echoed_id(recorder_id));
  auto summary = (*recorder)->stop();
  index_remove(summary.backend_id, recorder_id);
  emit_recorder_lifecycle("recorder://stopped", {summary.recorder_id, summary.backend_id, summary.kind, summary.path,
                                                 summary.bytes_written, summary.chunks_written, summary.error});
  return summary;
}

core::Result<RecorderStatus> recorder_status(const std::string& recorder_id) {
  auto recorder = recorders().get(recorder_id);
  if (!recorder) return core::fail("recorder not found: " + core::echoed_id(recorder_id));
  return (*recorder)->status();
}

// Emits no event and ignores an unknown id. A chunk that still finds the id in the index after the
// removal meets no recorder and skips it.
void recorder_forget(const std::string& recorder_id) {
  auto removed = recorders().remove(recorder_id);
  if (removed) index_remove((*removed)->backend_id, recorder_id);
  // A recording still in use by a writer closes its file when that writer lets go.
}

void record_output_chunk(const std::string& backend_id, std::uint64_t seq, std::string_view text) {
  auto ids = backend_index().get(backend_id);
  if (!ids) return;
  // The shared pointers are gathered under the registry lock and written to after it is released,
  // so a slow disk does not hold up other users of the registry. They also keep a recorder alive
  // if it is forgotten meanwhile.
  std::vector<std::shared_ptr<Recorder>> active;
  recorders().with_lock([&](auto& map) {
    for (const auto& id : *ids)
      if (auto it = map.find(id); it != map.end()) active.push_back(it->second);
  });
  for (const auto& recorder : active)
    if (recorder->recording()) recorder->write_chunk(seq, text);
}

// ---- cast files ----

namespace {

// Whether the text opens with an asciicast version 2 header line.
bool starts_with_cast_header(std::string_view text) {
  // Without a line break, find gives npos and substr takes the whole text, so a file holding just
  // a header passes.
  const auto header = core::parse_json_or_discarded(text.substr(0, text.find('\n')));
  if (!header.is_object()) return false;
  const auto version = header.find("version");
  return version != header.end() && version->is_number_integer() && *version == 2;
}

}  // namespace

core::Result<std::string> cast_load(const std::string& path) {
  auto failed = [&](const std::string& why) { return core::fail("read " + path + " failed: " + why); };
  // The path is judged before it is opened: a FIFO or a device never is.
  auto read = platform::read_whole_file(path, kCastLoadMaxBytes, platform::WholeFileCheck::PathFirst);
  if (!read) {
    const auto& e = read.error();
    switch (e.kind) {
      case platform::WholeFileError::Kind::Stat:
        return core::fail("stat " + path + " failed: " + core::errno_message(e.code));
      case platform::WholeFileError::Kind::Open:
      case platform::WholeFileError::Kind::Read:
        return failed(core::errno_message(e.code));
      case platform::WholeFileError::Kind::NotRegular:
        return failed("not a regular file");
      case platform::WholeFileError::Kind::NulInPath:
        return failed(e.text());
      case platform::WholeFileError::Kind::TooLarge:
        return core::fail("cast file too large: " + std::to_string(e.size) + " bytes (max " +
                          std::to_string(kCastLoadMaxBytes) + ")");
    }
  }
  std::string text = std::move(read).value();
  if (!core::is_valid_utf8(text)) return failed("stream did not contain valid UTF-8");
  // Only the first line is parsed; damaged event lines further down are returned as they are.
  if (!starts_with_cast_header(text)) return failed("not a cast file (no asciicast version 2 header)");
  return text;
}

}  // namespace pallex::terminal
