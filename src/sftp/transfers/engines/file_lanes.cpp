#include "sftp/transfers/engines/file_lanes.hpp"

#include "core/async/timeout.hpp"
#include "sftp/limits.hpp"
#include "sftp/transfers/records/transfer_spec.hpp"

#include <map>
#include <mutex>

namespace pallex::sftp {

struct FileLane {
  enum class State { Opening, Open, Failed };
  std::string key;
  // Under the table's lock: the lane's state, the files seated now (the one
  // opening it among them), and whether every file that left ended well. The
  // slot and session are set before the state says open and taken by the
  // last file out.
  State state = State::Opening;
  std::optional<AdmittedSession> own;
  std::size_t seats = 0;
  std::uint64_t bytes = 0;     // the sizes of the files seated
  std::size_t open_files = 0;  // the files seated that keep a local file open
  bool usable = true;
};

namespace {

struct LaneTable {
  std::mutex mutex;
  std::multimap<std::string, std::shared_ptr<FileLane>> lanes;
  std::uint64_t opened = 0;
};

LaneTable& lane_table() {
  static auto* table = new LaneTable;  // never destroyed: tasks may use it while the process exits
  return *table;
}

// A small file of a sync apply: its lane key (its SSH session and its owner)
// and what it counts against the lane.
struct LaneFile {
  std::string key;
  LaneLoad load;
};

std::optional<LaneFile> lane_file(const TransferEntry& entry, const std::string& session_id) {
  auto owner = entry.presentation.with([](const Presentation& p) { return p.task_id; });
  if (!owner) return std::nullopt;
  const std::optional<LaneLoad> load = entry.spec.with([](const std::optional<TransferSpec>& s) {
    std::optional<LaneLoad> out;
    if (!s || s->kind != TransferKind::File || !s->sync_guard) return out;
    const bool upload = s->direction == TransferDirection::Upload;
    const auto& source = upload ? s->sync_guard->local : s->sync_guard->remote;
    if (source && source->size <= kSharedLaneFileBytes)
      out = LaneLoad{source->size, !upload || source->size >= kTransferCopyChunk};
    return out;
  });
  if (!load) return std::nullopt;
  return LaneFile{session_id + '\n' + *owner, *load};
}

// Under the table's lock: a file's load counted in on its lane, or out.
void seat_file(FileLane& lane, const LaneLoad& load) {
  ++lane.seats;
  lane.bytes += load.bytes;
  lane.open_files += load.open_file;
}
void unseat_file(FileLane& lane, const LaneLoad& load) {
  --lane.seats;
  lane.bytes -= load.bytes;
  lane.open_files -= load.open_file;
}

// Under the lock: the lane leaves the table.
void drop_lane(LaneTable& table, const std::shared_ptr<FileLane>& lane) {
  for (auto [it, end] = table.lanes.equal_range(lane->key); it != end; ++it)
    if (it->second == lane) {
      table.lanes.erase(it);
      return;
    }
}

// A seat on a lane of the file's key that is open or opening with a seat and
// room for its bytes (and its open file), or a new lane in the table with
// this file seated to open it (`opens`).
std::shared_ptr<FileLane> take_seat(const LaneFile& file, bool& opens) {
  auto& table = lane_table();
  std::lock_guard lock(table.mutex);
  for (auto [it, end] = table.lanes.equal_range(file.key); it != end; ++it) {
    FileLane& lane = *it->second;
    if (lane.state == FileLane::State::Failed || !lane.usable || lane.seats >= kFilesPerSharedLane ||
        lane.bytes + file.load.bytes > kSharedLaneBytes ||
        (file.load.open_file && lane.open_files >= kOpenFilesPerSharedLane))
      continue;
    seat_file(lane, file.load);
    opens = false;
    return it->second;
  }
  auto lane = std::make_shared<FileLane>();
  lane->key = file.key;
  seat_file(*lane, file.load);
  table.lanes.emplace(file.key, lane);
  opens = true;
  return lane;
}

// The scheduler key of a new lane's slot: a key no other slot holds.
std::string next_lane_slot_key() {
  auto& table = lane_table();
  std::lock_guard lock(table.mutex);
  return "lane:" + std::to_string(++table.opened);
}

FileLane::State lane_state(const FileLane& lane) {
  auto& table = lane_table();
  std::lock_guard lock(table.mutex);
  return lane.state;
}

// The seat of a file is given up; the lane's slot and session when it was
// the last file of an open lane (the lane then out of the table).
std::optional<AdmittedSession> leave_seat(const std::shared_ptr<FileLane>& lane, const LaneLoad& load, bool good,
                                          bool& usable) {
  auto& table = lane_table();
  std::lock_guard lock(table.mutex);
  if (!good) lane->usable = false;
  usable = lane->usable;
  unseat_file(*lane, load);
  if (lane->seats > 0 || lane->state != FileLane::State::Open) return std::nullopt;
  drop_lane(table, lane);
  return std::exchange(lane->own, std::nullopt);
}

// Gives the seat up after a stop or failure before the file's run began.
core::Task<void> leave_unused_seat(const std::shared_ptr<FileLane>& lane, const LaneLoad& load,
                                   std::shared_ptr<TransferEntry> entry, const std::string& path,
                                   const std::string& session_id) {
  bool usable = true;
  if (auto last = leave_seat(lane, load, true, usable)) {
    auto closing = close_after_run(std::move(last->session), std::move(entry), usable, path, path, session_id);
    co_await std::move(closing);
  }
}

}  // namespace

SftpClient& FileRunPlace::client() { return own_ ? own_->session.client() : lane_->own->session.client(); }

core::Task<core::Result<FileRunPlace>> admit_file_run(std::shared_ptr<TransferEntry> entry, std::string path,
                                                      bool remote, std::string session_id) {
  const std::optional<LaneFile> file = lane_file(*entry, session_id);
  if (!file) {
    auto opening = admit_and_open(entry, std::move(path), remote, std::move(session_id));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::move(opened).error();
    entry->fresh_owner = false;  // the run may make partials under the token from here on
    co_return FileRunPlace(std::move(*opened));
  }
  for (;;) {
    if (auto stopped = check_stop_flags(*entry); !stopped) co_return std::move(stopped).error();
    bool opens = false;
    std::shared_ptr<FileLane> lane = take_seat(*file, opens);
    if (opens) {
      // A lane of its own, on a slot from the host's line; the files seated
      // meanwhile wait for it.
      auto opening = admit_and_open(entry, next_lane_slot_key(), remote, session_id);
      auto opened = co_await std::move(opening);
      auto& table = lane_table();
      {
        std::lock_guard lock(table.mutex);
        if (opened) {
          lane->own.emplace(std::move(*opened));
          lane->state = FileLane::State::Open;
        } else {
          lane->state = FileLane::State::Failed;  // its other files look for another
          unseat_file(*lane, file->load);
          drop_lane(table, lane);
        }
      }
      if (!opened) co_return std::move(opened).error();
    } else {
      // Seated on a lane another file opens: queued until it is open.
      FileLane::State state;
      while ((state = lane_state(*lane)) == FileLane::State::Opening && check_stop_flags(*entry)) {
        entry->queued = true;
        co_await core::async::sleep_for(transfer_timing().admission_poll);
      }
      entry->queued = false;
      if (state == FileLane::State::Failed) {
        bool usable = true;
        (void)leave_seat(lane, file->load, true, usable);
        continue;
      }
      if (auto stopped = check_stop_flags(*entry); !stopped) {
        auto leaving = leave_unused_seat(lane, file->load, entry, path, session_id);
        co_await std::move(leaving);
        co_return std::move(stopped).error();
      }
      // The lane's slot covers the file; its record is still its own.
      auto recording = owed_record_saved(entry);
      if (auto saved = co_await std::move(recording); !saved) {
        auto leaving = leave_unused_seat(lane, file->load, entry, path, session_id);
        co_await std::move(leaving);
        co_return std::move(saved).error();
      }
    }
    auto claiming = claim_transfer_target(entry, lane->own->slot, path, remote);
    auto claimed = co_await std::move(claiming);
    if (!claimed) {
      auto leaving = leave_unused_seat(lane, file->load, entry, path, session_id);
      co_await std::move(leaving);
      co_return std::move(claimed).error();
    }
    entry->fresh_owner = false;
    co_return FileRunPlace(std::move(lane), file->load, std::move(*claimed));
  }
}

core::Task<void> end_file_run(FileRunPlace place, std::shared_ptr<TransferEntry> entry, bool good, std::string path,
                              std::string target, const std::string& session_id) {
  place.claim_.reset();
  if (place.own_) {
    auto closing = close_after_run(std::move(place.own_->session), entry, good, std::move(path), std::move(target),
                                   session_id);
    co_await std::move(closing);
    co_return;  // the slot goes with the place
  }
  bool usable = true;
  std::optional<AdmittedSession> last = leave_seat(place.lane_, place.load_, good, usable);
  place.lane_.reset();
  if (!last) co_return;
  // The last file out keeps the session idle, unless a file of the lane failed.
  auto closing = close_after_run(std::move(last->session), entry, usable && good, std::move(path), std::move(target),
                                 session_id);
  co_await std::move(closing);
}

}  // namespace pallex::sftp
