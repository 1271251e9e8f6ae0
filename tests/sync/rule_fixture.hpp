#pragma once
// Rules and a rule manager on a journal in a temporary folder, for the
// manager's and the journal's tests.

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "sync/rules/manager.hpp"
#include "sync/rules/startup.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace pallex::sync::testing {

// A valid enabled rule whose roots overlap no other rule of another id.
inline Rule rule_named(const std::string& id) {
  Rule r;
  r.id = id;
  r.name = "rule " + id;
  r.host_id = "host";
  r.host_name = "web";
  r.local_path = "/data/" + id;
  r.remote_path = "/srv/" + id;
  r.mode = "both";
  r.excludes = {"*.log", "build/"};
  r.interval_seconds = 60;
  r.enabled = true;
  r.propagate_deletes = false;
  r.conflict_policy = "manual";
  return r;
}

inline BaselineMap baseline_of(int entries) {
  BaselineMap b;
  for (int i = 0; i < entries; ++i) {
    const sftp::Identity id{"file", static_cast<std::uint64_t>(i), 1700000000 + i, std::nullopt};
    b.emplace("dir/file-" + std::to_string(i), Baseline{id, id});
  }
  return b;
}

// What one start-up of the program would print to standard error.
class Stderr {
 public:
  Stderr() : file_(open_memstream(&buffer_, &size_)) {}
  ~Stderr() {
    std::fclose(file_);
    std::free(buffer_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// A data folder with a journal path; `load()` starts a manager on it as start-up does.
class JournalFolder {
 public:
  std::filesystem::path dir() const { return tmp_ / "data"; }
  std::filesystem::path journal() const { return dir() / "sync-rules.json"; }
  std::string bytes() const { return pallex::testing::read_file(journal()); }
  void write(const std::string& text) const {
    std::filesystem::create_directories(dir());
    std::ofstream(journal(), std::ios::binary) << text;
  }
  // Loads into `m`; true when the scheduler could start. `err` receives the start-up line.
  bool load(SyncRuleManager& m, Stderr& err) const { return load_sync_rule_journal(m, dir(), err.file()); }
  bool load(SyncRuleManager& m) const {
    Stderr err;
    const bool ok = load(m, err);
    EXPECT_EQ(err.text(), "");
    return ok;
  }

 private:
  pallex::testing::TempDir tmp_;
};

inline std::string listed(const SyncRuleManager& m) {
  auto list = m.list_snapshots();
  if (!list) return "error: " + core::fmt_app_error(list.error());
  std::string out;
  for (const auto& s : *list) out += rules::serialize_rule_snapshot(s) + "\n";
  return out;
}

}  // namespace pallex::sync::testing
