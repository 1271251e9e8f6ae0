#pragma once
// What remote watching tests read back: the lines of sftp-sync.jsonl that one
// operation wrote (one log file for the whole test program), and the SFTP
// sessions an sshd started (its VERBOSE log names each one).

#include "fixtures/sshd.hpp"

#include "core/json_record.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "sync/diagnostics/sync_diagnostics.hpp"

#include <cstddef>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace pallex::sync::testing {

inline const std::filesystem::path& diagnostics_path() {
  static pallex::testing::TempDir dir;
  static const std::filesystem::path path = [] {
    std::filesystem::path p = dir / "logs" / std::string(kDiagnosticsFileName);
    set_sync_diagnostics_path(p);
    return p;
  }();
  return path;
}

// The lines of one operation, each read once: operation, time and durations left out.
class DiagnosticsLines {
 public:
  std::vector<core::RecordJson> take_new(const std::string& operation) {
    std::vector<core::RecordJson> out;
    const auto& path = diagnostics_path();
    std::istringstream in(std::filesystem::exists(path) ? pallex::testing::read_file(path) : "");
    std::size_t index = 0;
    for (std::string line; std::getline(in, line);) {
      auto parsed = core::parse_record_json(line);
      if (!parsed || (*parsed)["operation"] != operation) continue;
      if (index++ < seen_) continue;
      parsed->erase("operation");
      parsed->erase("timeMs");
      if (parsed->at("details").contains("durationMs")) parsed->at("details").erase("durationMs");
      out.push_back(std::move(*parsed));
    }
    seen_ = index;
    return out;
  }

 private:
  std::size_t seen_ = 0;
};

// SFTP sessions `sshd` (started with log_level "VERBOSE") has started so far.
inline std::size_t sftp_sessions_started(const pallex::testing::SshdFixture& sshd) {
  const std::string log = pallex::testing::read_file(sshd.dir() / "sshd.log");
  std::size_t count = 0;
  const std::string line = "Starting session: subsystem 'sftp'";
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  return count;
}

}  // namespace pallex::sync::testing
