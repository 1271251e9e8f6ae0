#pragma once
// Loading sync-rules.json when the program starts. A missing file means no
// rules. Any other failure (unreadable file, malformed JSON, another version,
// a duplicate id, an invalid rule) stays in the manager as its load error and
// is printed to standard error as "Sync rule journal unavailable: <text>";
// the file is then never written by this process, so nothing in it is lost.

#include "core/result.hpp"
#include "sync/rules/manager.hpp"

#include <cstdio>
#include <filesystem>

namespace pallex::sync {

inline constexpr std::string_view kUnsupportedJournalVersionMessage = "unsupported sync rule journal version";
inline constexpr std::string_view kJournalUnavailableLine = "Sync rule journal unavailable: ";

// Loads <data folder>/sync-rules.json into `manager` and records its path;
// after a good load, temporary files that killed writes left beside it go.
// True when the journal is usable and the rule scheduler may start. A data
// folder that cannot be determined is printed but stored only as the reason
// every later write fails.
bool load_sync_rule_journal(SyncRuleManager& manager, const core::Result<std::filesystem::path>& data_dir,
                            std::FILE* diagnostics = stderr);

// The same for the process-wide manager and the application data folder.
bool load_sync_rules_at_startup();

}  // namespace pallex::sync
