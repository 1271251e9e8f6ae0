#pragma once
// What the transfer-queue tests share: an empty registry and a fresh journal
// in a private folder for each test, and registered transfers with a TransferSpec.

#include "sftp/transfers/journal/journal_load.hpp"
#include "sftp/transfers/journal/journal_save.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "sftp/transfers/scheduler/transfer_scheduler.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace pallex::sftp::testing {

inline void clear_transfer_registry() {
  transfer_registry().with_lock([](auto& map) { map.clear(); });
}

inline TransferSpec file_spec(std::string session_id, std::string local, std::string remote,
                              TransferDirection direction = TransferDirection::Download) {
  TransferSpec s;
  s.direction = direction;
  s.kind = TransferKind::File;
  s.session_id = std::move(session_id);
  s.local_path = std::move(local);
  s.remote_path = std::move(remote);
  return s;
}

// A registered transfer with a download TransferSpec.
inline std::pair<std::string, std::shared_ptr<TransferEntry>> add_transfer(const std::string& session_id = "s1",
                                                                           const std::string& name = "a.txt") {
  auto [id, entry] = register_new_transfer();
  entry->spec.set(file_spec(session_id, "/local/" + name, "/remote/" + name));
  return {id, entry};
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_transfer_registry();
    ASSERT_TRUE(apply_transfer_limits(Limits{}).ok());
    load_ = load_transfer_journal_from(dir_.path());
  }
  void TearDown() override { clear_transfer_registry(); }

  std::filesystem::path journal() const { return dir_ / "transfers.json"; }
  std::string journal_text() const { return pallex::testing::read_file(journal()); }
  // A load whose complaint on standard error stays out of the test's output.
  JournalLoad load_quietly() const {
    ::testing::internal::CaptureStderr();
    auto load = load_transfer_journal_from(dir_.path());
    ::testing::internal::GetCapturedStderr();
    return load;
  }

  pallex::testing::TempDir dir_;
  JournalLoad load_;
};

// The same through the test host, which records the events and invokes
// commands as the page does; the journal lies in its data folder.
class HostedTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_transfer_registry();
    std::filesystem::create_directories(host_.data_dir());
    ASSERT_TRUE(load_transfer_journal_from(host_.data_dir()).usable);
  }
  void TearDown() override { clear_transfer_registry(); }

  // The summaries sent for one transfer.
  std::vector<core::Json> changed_for(const std::string& id) {
    std::vector<core::Json> out;
    for (const auto& e : host_.events_named("transfers://changed"))
      if (e.payload.value("id", "") == id) out.push_back(e.payload);
    return out;
  }

  pallex::testing::TestHost host_;
};

}  // namespace pallex::sftp::testing
