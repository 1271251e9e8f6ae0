#pragma once
// sync-rules.json, the rules' journal: {"version":1,"records":[...],
// "remote_watch_disabled":false}, compact, records in rule-id order. It is
// read once at start-up and written whole after every change, through a new
// temporary file in its folder (created exclusively, flushed) that is renamed
// over it, the folder flushed after; a kill at any moment leaves the old
// document or the new one.

#include "core/result.hpp"
#include "sync/rules/record.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::sync::rules {

struct Journal {
  std::uint32_t version = 0;
  std::vector<Record> records;
  bool remote_watch_disabled = false;
};

// Parses the document: an object (version and records required,
// remote_watch_disabled false when absent, other keys skipped) or an array of
// the three in order, the third optional. Any key given twice, anywhere,
// fails. A failure is the JSON reader's message. The version is not judged here.
core::Result<Journal, std::string> parse_journal(std::string_view text);

// The document's bytes for these records (already in rule-id order).
std::string serialize_journal(const std::vector<std::shared_ptr<const Record>>& records, bool remote_watch_disabled);

// Replaces the journal at `path` with `bytes`: the folder is created (0700)
// when missing; fails with "sync journal has no parent" for a path without a
// folder, else with the system's text; the old file stays on any failure.
core::Result<void> write_journal_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace pallex::sync::rules
