/*
 * Brings the stored sync rules into a manager and tells whether they can be used.
 * load_sync_rule_journal finds the file, has load_records read and check it, gives its path to the
 * manager and then clears leftovers. The first step that fails prints one line and ends the load
 * with false. The path is handed over only after a good load.
 */
#include "sync/rules/startup.hpp"

#include "platform/paths.hpp"
#include "platform/whole_file.hpp"
#include "sync/limits.hpp"

#include <cerrno>

namespace pallex::sync {
namespace {

void print_unavailable(std::FILE* out, const std::string& text) {
  // A string_view need not end in NUL, so its length is passed along, as the int that "%.*s"
  // takes.
  std::fprintf(out, "%.*s%s\n", static_cast<int>(kJournalUnavailableLine.size()), kJournalUnavailableLine.data(),
               text.c_str());
  std::fflush(out);
}

// Reads, parses and takes in the journal; the failure's text when it fails.
core::Result<void> load_records(SyncRuleManager& manager, const std::filesystem::path& path) {
  auto text = platform::read_whole_file(path.string(), platform::kWholeFileNoLimit);
  if (!text) {
    const auto& e = text.error();
    // Only a file that is not there counts as an empty journal. Treating another failure, such as
    // denied access, the same way would make existing rules look absent.
    if (e.kind == platform::WholeFileError::Kind::Open && e.code == ENOENT) return {};
    return core::app_error_from_string(e.text());
  }
  auto journal = rules::parse_journal(*text);
  // The raw text is released before the manager loads the rules, so the parsed journal must not
  // hold views into it.
  text = std::string();
  if (!journal) return core::app_error_from_string(std::move(journal).error());
  // The version is compared before the manager is given anything.
  if (journal->version != kRuleJournalVersion) return core::app_error_from_message(kUnsupportedJournalVersionMessage);
  return manager.load_journal(std::move(*journal));
}

}  // namespace

// Temporary files of writes that a kill interrupted: never the journal, only litter.
void remove_stale_temporaries(const std::filesystem::path& journal) {
  // The prefix is longer than the journal's own name, so the journal can never match it.
  const std::string prefix = journal.filename().string() + ".tmp-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(journal.parent_path(), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix) && it->is_regular_file(ec)) {
      // An error in `ec` ends the loop, so removal gets its own code and one stubborn file does
      // not keep the others.
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
}

bool load_sync_rule_journal(SyncRuleManager& manager, const core::Result<std::filesystem::path>& data_dir,
                            std::FILE* diagnostics) {
  if (!data_dir) {
    const std::string text = core::fmt_app_error(data_dir.error());
    manager.set_journal_unavailable(text);
    print_unavailable(diagnostics, text);
    return false;
  }
  const auto path = *data_dir / kRuleJournalFileName;
  if (auto loaded = load_records(manager, path); !loaded) {
    const std::string text = core::fmt_app_error(loaded.error());
    manager.set_load_error(text);
    print_unavailable(diagnostics, text);
    return false;
  }
  if (auto recorded = manager.set_journal_path(path); !recorded) {
    print_unavailable(diagnostics, core::fmt_app_error(recorded.error()));
    return false;
  }
  // Only once the journal is in use: a folder whose journal failed keeps everything.
  remove_stale_temporaries(path);
  return true;
}

bool load_sync_rules_at_startup() { return load_sync_rule_journal(sync_rule_manager(), platform::resolve_app_data_dir()); }

}  // namespace pallex::sync
