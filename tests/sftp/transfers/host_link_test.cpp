// Transfers on a host's file session as the program keeps it: the host's real
// supervisor reaches sshd through a relay that can black-hole its streams, the
// end of a session holds its transfers, and the journal flusher's passes
// restart them and run the removals they owe. A cancel or a forget removes
// the transfer's partial files through the host's current file session, or
// owes them to its next one, across a restart too. A copy whose link went dark
// under it waits for its connection as one whose session ended does.
#include "core/base64.hpp"
#include "fixtures/tcp_relay.hpp"
#include "queue_fixture.hpp"
#include "sftp/transfers/control/session_interrupt.hpp"
#include "sftp/transfers/control/transfer_start.hpp"
#include "sftp/transfers/engines/partial_files.hpp"
#include "sftp/transfers/flusher/journal_flusher.hpp"
#include "sftp/transfers/registry/partial_cleanups.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "ssh/host_keys/known_hosts_file.hpp"
#include "ssh/host_keys/public_key.hpp"
#include "ssh/hosts/host_registry.hpp"
#include "ssh/limits.hpp"
#include "ssh/manager/session_layer.hpp"
#include "ssh/manager/supervisor.hpp"
#include "support/files.hpp"

namespace pallex::sftp::testing {
namespace {

using namespace std::chrono_literals;
using pallex::testing::read_file;

class HostLinkTransfers : public TransferQueueOverSsh {
 protected:
  // How long the SSH side waits on a silent server before it replaces the session.
  virtual std::chrono::milliseconds dead_peer_silence() const { return 6s; }
  // Brings the host up through the relay and answers with its file session.
  std::shared_ptr<ssh::SshSession> connect() override {
    // Not put back at the end: tasks of closed sessions may still read it,
    // and each test sets it before any work.
    transfer_timing().request_limit = TransferTiming{}.request_limit;
    auto& t = ssh::ssh_timing();
    t.supervisor_tick = 100ms;
    t.pass_interval = 100ms;
    t.retry_base = 200ms;
    t.retry_cap = 1s;
    t.handshake = 1500ms;  // a connect the dark link holds gives up soon
    t.keepalive_interval = 300ms;
    t.dead_peer_silence = dead_peer_silence();
    t.transport_watch = 200ms;
    ssh::reset_host_registry_for_tests();
    ssh::set_host_task_starter([](const std::shared_ptr<ssh::HostEntry>& e) { ssh::start_host_supervisor(e); });
    ssh::set_session_transfer_interrupter(interrupt_session_transfers);
    set_transfer_restarter(restart_transfers);
    const auto key = pallex::testing::make_key_pair(keys_.path(), "id_ed25519");
    sshd_.authorize(pallex::testing::first_line(key.string() + ".pub"));
    const auto text = sshd_.host_public_key();
    auto blob = ssh::decode_public_key_blob(*core::base64_decode(text.substr(text.find(' ') + 1)));
    EXPECT_TRUE(ssh::append_known_host(host_.data_dir() / "known_hosts", relay_.address(), relay_.port(), *blob));
    ssh::replace_stored_config({{"hosts", {{"hosts", Json::array()}}}, {"settings", Json::object()}});
    ssh::HostProfile p;
    p.id = "link-host";
    p.name = "Link host";
    p.host = relay_.address();
    p.port = relay_.port();
    p.username = SshdFixture::user();
    p.auth = {{"type", "key"}, {"keyPath", key.string()}};
    auto entry = ssh::ensure_host_entry(p);
    EXPECT_TRUE(entry) << core::fmt_app_error(entry.error());
    host_entry_ = *entry;
    until([&] { return file_session().has_value(); }, 30s);
    return *ssh::lookup_ssh_session(file_session().value());
  }

  void TearDown() override {
    // The supervisor ends, closing its sessions, before the server goes.
    {
      std::lock_guard lock(host_entry_->mutex);
      host_entry_->wanted.removed = true;
      ssh::publish_host_entry_change(*host_entry_, host_entry_->wanted);
    }
    ssh::reset_host_registry_for_tests();
    const auto until_gone = std::chrono::steady_clock::now() + 20s;
    while ((!ssh::registered_ssh_sessions().empty() || host_entry_.use_count() > 1) &&
           std::chrono::steady_clock::now() < until_gone)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ssh::registered_ssh_sessions().empty()) << "the removed host's supervisor closed its sessions";
    std::this_thread::sleep_for(2 * ssh::ssh_timing().transport_watch);
    TransferQueueOverSsh::TearDown();
    set_transfer_restarter({});
    ssh::set_session_transfer_interrupter({});
    ssh::replace_stored_config(nullptr);
    replace_owed_cleanups({});
  }

  // The host's file session while its published state says it is online.
  std::optional<std::string> file_session() const {
    const auto s = host_entry_->published()->snapshot;
    if (s.file.status != "online") return std::nullopt;
    return s.file.session_id;
  }

  // Runs flusher passes (and the main queue) until `done` holds; whether it came to that.
  template <class Done>
  bool until(Done done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      core::block_on(run_flusher_pass(memory_));
      host_.run_main_for(10ms);
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::string start_on(const std::string& session, bool downloading, const std::string& source,
                       const std::string& target) {
    if (downloading)
      return host_.ok("sftp_download", {{"sessionId", session}, {"remotePath", source}, {"localPath", target}})
          .get<std::string>();
    return host_.ok("sftp_upload", {{"sessionId", session}, {"localPath", source}, {"remotePath", target}})
        .get<std::string>();
  }

  // A paused copy of `bytes` with part of it in its partial; the partial's path.
  std::pair<std::string, std::string> paused_copy(bool downloading, const std::string& name, const std::string& bytes) {
    const std::string source = downloading ? remote(name) : local(name);
    const std::string target = downloading ? local(name + ".copy") : remote(name + ".copy");
    if (downloading) put_remote(name, bytes);
    else write_file(source, bytes);
    limit_rate(4'000'000);
    const std::string id = start_on(file_session().value(), downloading, source, target);
    pause_after(id, 512 * 1024);
    limit_rate(0);
    const std::string partial = partial_path(*lookup_transfer(id), target);
    EXPECT_TRUE(fs::exists(partial)) << partial;
    return {id, partial};
  }

  // The partial files left in the server's folder and in the local one.
  std::vector<std::string> partials_left() const {
    std::vector<std::string> left;
    for (const auto& folder : {fs::path(remote("")), fs::path(local(""))})
      for (const auto& f : fs::directory_iterator(folder))
        if (f.path().string().ends_with(".pallex-part")) left.push_back(f.path().string());
    return left;
  }

  // Waits until the host has a file session other than `old`.
  std::string new_file_session(const std::string& old) {
    EXPECT_TRUE(until([&] { return file_session() && *file_session() != old; })) << "the host came back";
    return file_session().value_or("");
  }

  pallex::testing::TempDir keys_;
  pallex::testing::TcpRelay relay_{sshd_.address(), sshd_.port()};
  std::shared_ptr<ssh::HostEntry> host_entry_;
  FlusherMemory memory_;
};

TEST_F(HostLinkTransfers, ACancelOrAForgetRemovesThePartialThroughTheHostsCurrentFileSession) {
  struct Case {
    const char* what;
    bool downloading;
    bool session_replaced;  // the session the transfer ran on is gone; the host has a new one
    const char* command;
  };
  const Case cases[] = {
      {"a paused upload cancelled", false, false, "transfer_cancel"},
      {"a paused download cancelled", true, false, "transfer_cancel"},
      {"a paused upload cancelled once its session was replaced", false, true, "transfer_cancel"},
      {"a paused upload forgotten once its session was replaced", false, true, "transfer_forget"},
      {"a cancelled upload forgotten once its session was replaced", false, true, "cancel, then forget"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [id, partial] = paused_copy(c.downloading, "p" + std::to_string(n++) + ".bin", random_bytes(3 * 1024 * 1024, 60));
    const std::string ran_on = lookup_transfer(id)->spec.copy()->session_id;
    if (c.session_replaced) {
      relay_.reset_connections();
      (void)new_file_session(ran_on);
      ASSERT_FALSE(ssh::lookup_ssh_session(ran_on).ok());
    }
    if (std::string(c.command) == "cancel, then forget") {
      ASSERT_TRUE(fs::exists(partial));
      host_.ok("transfer_cancel", {{"transferId", id}});
      EXPECT_FALSE(fs::exists(partial)) << "gone when the cancel answers";
      host_.ok("transfer_forget", {{"transferId", id}});
    } else {
      host_.ok(c.command, {{"transferId", id}});
    }
    EXPECT_FALSE(fs::exists(partial)) << "gone when the command answers: " << partial;
    EXPECT_EQ(partials_left(), std::vector<std::string>{});
    EXPECT_TRUE(owed_cleanups().empty());
  }
}

TEST_F(HostLinkTransfers, ARemovalNoSessionCanMakeNowIsOwedToTheHostsNextFileSessionAcrossARestart) {
  // An upload that waits for its connection while its host is offline is cancelled, or forgotten.
  for (const std::string command : {"transfer_cancel", "transfer_forget"}) {
    SCOPED_TRACE(command);
    const std::string source = local(command + ".bin");
    const std::string target = remote(command + ".bin.copy");
    write_file(source, random_bytes(12 * 1024 * 1024, 61));
    const std::string ran_on = file_session().value();
    limit_rate(4'000'000);
    const std::string id = start_on(ran_on, false, source, target);
    moved_past(id, 512 * 1024);
    auto entry = lookup_transfer(id);
    const std::string partial = partial_path(*entry, target);
    relay_.blackhole();
    ASSERT_TRUE(until([&] { return !file_session() && !entry->running.load(); })) << "the host is offline";
    ASSERT_TRUE(entry->waiting_for_connection.load());
    ASSERT_TRUE(fs::exists(partial));
    limit_rate(0);
    host_.ok(command, {{"transferId", id}});
    EXPECT_TRUE(fs::exists(partial)) << "no session reaches the server now";
    ASSERT_EQ(owed_cleanups().size(), 1u);
    EXPECT_EQ(owed_cleanups()[0].second, (PartialCleanup{"link-host", ran_on, {partial}}));
    const auto journal = durable::parse_journal(read_file(host_.data_dir() / "transfers.json"));
    ASSERT_TRUE(journal.ok());
    ASSERT_EQ(journal->cleanups, std::vector<PartialCleanup>{owed_cleanups()[0].second})
        << "the journal keeps what is owed once the command answers";

    // The program starts again on the same journal: it still owes the removal.
    clear_transfer_registry();
    ASSERT_TRUE(load_transfer_journal_from(host_.data_dir()).usable);
    ASSERT_EQ(owed_cleanups().size(), 1u);
    relay_.lift_blackhole();
    ASSERT_TRUE(until([&] { return !fs::exists(partial) && owed_cleanups().empty(); }, 60s))
        << "removed through the host's next file session";
    core::block_on(run_flusher_pass(memory_));
    const auto after = durable::parse_journal(read_file(host_.data_dir() / "transfers.json"));
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(after->cleanups.empty());
    EXPECT_EQ(partials_left(), std::vector<std::string>{});
  }
}

// The copy's requests give up long before the SSH side takes the silent
// session for gone (the SSH side's wait set before the host connects: its
// sessions read it from their own threads).
class DarkLinkTransfers : public HostLinkTransfers {
 protected:
  // A copy restarted once the link is back gets the relay's held bytes
  // first: under a sanitizer on a loaded machine one second is too short for
  // them, and the SSH side's wait grows with the copy's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr std::chrono::milliseconds kRequestLimit = 3s, kDeadPeerSilence = 30s;
#else
  static constexpr std::chrono::milliseconds kRequestLimit = 1s, kDeadPeerSilence = 12s;
#endif
  std::chrono::milliseconds dead_peer_silence() const override { return kDeadPeerSilence; }
  std::shared_ptr<ssh::SshSession> connect() override {
    auto session = HostLinkTransfers::connect();
    transfer_timing().request_limit = kRequestLimit;  // read by the copies, which start later
    return session;
  }
};

TEST_F(DarkLinkTransfers, ACopyWhoseLinkWentDarkWaitsForItsConnectionAndGoesOnWhenTheHostIsBack) {
  struct Case {
    const char* what;
    bool downloading;
    bool link_returns;  // the dark link comes back under its session; else only new connections go through
  };
  const Case cases[] = {
      {"a download, the link back", true, true},
      {"an upload, the link back", false, true},
      {"a download, the session replaced", true, false},
      {"an upload, the session replaced", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "dark" + std::to_string(n++) + ".bin";
    const std::string bytes = random_bytes(12 * 1024 * 1024, 62 + n);
    const std::string source = c.downloading ? remote(name) : local(name);
    const std::string target = c.downloading ? local(name + ".copy") : remote(name + ".copy");
    if (c.downloading) put_remote(name, bytes);
    else write_file(source, bytes);
    const std::string ran_on = file_session().value();
    limit_rate(4'000'000);
    const std::string id = start_on(ran_on, c.downloading, source, target);
    moved_past(id, 512 * 1024);
    auto entry = lookup_transfer(id);
    relay_.blackhole();
    ASSERT_TRUE(until([&] { return !entry->running.load(); }, 20s)) << "the copy gave up on the dark link";
    ASSERT_TRUE(ssh::lookup_ssh_session(ran_on).ok()) << "while its session still stood";
    Json shown;
    for (const Json& summary : host_.ok("transfers_snapshot"))
      if (summary.value("id", "") == id) shown = summary;
    EXPECT_TRUE(shown.value("waitingForConnection", false)) << shown.dump();
    EXPECT_FALSE(entry->done.load()) << "waiting, not failed: " << entry->error.copy().value_or("");

    limit_rate(0);
    if (c.link_returns) relay_.thaw();
    else relay_.lift_blackhole();  // the dark connection stays dark
    ASSERT_TRUE(until([&] { return entry->done.load(); }, 60s)) << "the copy went on by itself";
    EXPECT_EQ(entry->error.copy(), std::nullopt);
    if (c.link_returns) EXPECT_EQ(entry->spec.copy()->session_id, ran_on) << "on the session that came back";
    else EXPECT_NE(entry->spec.copy()->session_id, ran_on) << "on the host's next file session";
    EXPECT_TRUE(read_file(target) == bytes) << "the copy equals its source";
    const auto details = entry->details.copy();
    EXPECT_EQ(std::count_if(details.begin(), details.end(),
                            [](const PathResult& r) { return r.outcome == PathOutcome::Failed; }),
              1)
        << "not restarted on the link while it was dark";
    EXPECT_EQ(partials_left(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace pallex::sftp::testing
