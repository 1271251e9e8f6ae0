#pragma once
// The journal's process-wide state, shared by its save and its load (not a
// public header: everyone else goes through journal_save.hpp and journal_load.hpp).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace pallex::sftp::detail {

struct JournalState {
  // Where transfers.json goes, what the load reported, and the failure of the
  // last write while it lasts.
  std::mutex mutex;
  std::optional<std::filesystem::path> path;  // none: saves write nothing (or fail, when blocked)
  std::optional<std::string> load_error;      // display text, reported for the whole run
  bool blocked = false;                       // a journal that failed to load is still in place
  std::optional<std::string> write_error;

  // Every save takes a number before it reads anything, so a document with a
  // higher number saw every change whose save began earlier.
  std::atomic<std::uint64_t> next_generation{1};

  // Held only to compare with the last document written and to rename.
  std::mutex write_mutex;
  std::string last_written;
  std::uint64_t written_generation = 0;
};

JournalState& journal_state();

}  // namespace pallex::sftp::detail
