/*
 * Converts the journal between text and records and replaces its file. parse_journal turns the
 * reader's exceptions into an error string, while serialize_journal builds the whole document in
 * memory, so that write_journal_file gets finished bytes and needs no record.
 */
#include "sync/rules/journal.hpp"

#include "core/atomic_file.hpp"
#include "sync/limits.hpp"

namespace pallex::sync::rules {

core::Result<Journal, std::string> parse_journal(std::string_view text) {
  auto parsed = core::parse_record_json(text);
  if (!parsed) return std::move(parsed).error();
  try {
    const core::RecordFields f(*parsed, "struct Journal", {"version", "records", "remote_watch_disabled"}, 2);
    Journal journal;
    journal.version = f.required("version", core::read_record_u32);
    journal.records = f.required("records", deserialize_records);
    journal.remote_watch_disabled = f.defaulted("remote_watch_disabled", core::read_record_bool, false);
    return journal;
  } catch (const core::RecordError& e) {
    return std::string(e.what());
  }
}

std::string serialize_journal(const std::vector<std::shared_ptr<const Record>>& records, bool remote_watch_disabled) {
  core::JsonWriter out;
  std::size_t entries = 0;
  // Every record must carry a non-null baseline, even an empty one, as it is dereferenced here.
  // Two records with 10 entries in total reserve 128 + 2048 + 2560 = 4736 bytes.
  for (const auto& record : records) entries += record->baseline->size();
  // About what one baseline entry with both sides takes, so the text grows once or twice.
  out.reserve(128 + records.size() * 1024 + entries * 256);
  out.begin_object();
  out.member("version", std::uint64_t{kRuleJournalVersion});
  out.key("records");
  out.begin_array();
  for (const auto& record : records) write_record(out, *record);
  out.end_array();
  out.member("remote_watch_disabled", remote_watch_disabled);
  out.end_object();
  return out.take();
}

core::Result<void> write_journal_file(const std::filesystem::path& path, std::string_view bytes) {
  // A bare file name has no parent and a root is its own; both are refused before any folder is
  // made.
  if (!path.has_parent_path() || path.parent_path() == path) return core::fail("sync journal has no parent");
  if (auto made = core::create_private_dirs(path.parent_path()); !made) return made;
  return core::write_file_atomic(path, bytes);
}

}  // namespace pallex::sync::rules
