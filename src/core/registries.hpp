#pragma once
// The process-wide records that several subsystems share. Each is created from
// its initial value on first use (from any thread; one-time initialisation) and
// lives until the process ends. Entry types belong to the subsystems that fill
// them; here they are only named.

#include "core/async/oneshot.hpp"
#include "core/json.hpp"
#include "core/keyed_map.hpp"
#include "core/operations.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pallex::terminal {
class PtySession;
class SerialSession;
class Recorder;
}  // namespace pallex::terminal
namespace pallex::ssh {
class HostEntry;
class SshSession;
class ChannelHandle;
class ForwardEntry;
class SshHostKeyRequest;
}  // namespace pallex::ssh
namespace pallex::sftp {
class TransferEntry;
}  // namespace pallex::sftp
namespace pallex::sync {
class Record;
class RuleSnapshot;
class RemoteWatchState;
class LocalWatchState;
}  // namespace pallex::sync

namespace pallex::core {

// The ten registries of terminals, SSH sessions and channels, transfers,
// forwards, host-key decisions, progress operations, recorders and serial ports.
struct AppRegistries {
  KeyedMap<std::shared_ptr<terminal::PtySession>> pty;
  KeyedMap<std::shared_ptr<ssh::SshSession>> ssh_sessions;
  KeyedMap<std::shared_ptr<ssh::ChannelHandle>> ssh_channels;
  KeyedMap<std::shared_ptr<sftp::TransferEntry>> transfers;
  KeyedMap<std::shared_ptr<ssh::ForwardEntry>> forwards;
  // The one-shot sender of the user's accept (true) or reject (false) decision.
  KeyedMap<std::shared_ptr<async::OneshotSender<bool>>> pending_host_key_decisions;
  FsOperationRegistry& fs_operations;
  KeyedMap<std::shared_ptr<terminal::Recorder>> recorders;
  KeyedMap<std::shared_ptr<terminal::SerialSession>> serial;
  // Backend id (terminal, SSH channel, serial port) -> ids of the recorders it feeds.
  KeyedMap<std::vector<std::string>> backend_recorders;
};
AppRegistries& app_registries();

// The connection manager's record.
struct ConnectionManagerState {
  // Set once by start-up when the application is up; never cleared.
  std::atomic<bool> app_handle_set{false};
  KeyedMap<std::shared_ptr<ssh::HostEntry>> hosts;
  // The parsed config.json document; null until start-up, connections_initialize or store_write.
  std::mutex stored_config_mutex;
  Json stored_config;
  std::mutex workspace_mutex;
  Json workspace;
  KeyedMap<std::string> quick_secrets;
  std::atomic<bool> connections_initialized{false};

  Json stored_config_copy();
  void replace_stored_config(Json doc);
};
ConnectionManagerState& connection_manager_state();

// Host-key prompts shown to the user, by request key.
KeyedMap<std::shared_ptr<ssh::SshHostKeyRequest>>& pending_host_key_prompts();

// Transfer limits; a rate of 0 means no limit.
struct Limits {
  std::uint32_t global_concurrency = 8;
  std::uint32_t host_concurrency = 4;
  std::uint64_t bytes_per_second = 0;
  std::uint64_t host_bytes_per_second = 0;
};

// Transfer admission and bandwidth state. The transfer scheduler makes its
// decisions under the one mutex.
struct TransferScheduler {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::optional<Clock::time_point> global_next_send;
  std::map<std::string, std::uint32_t> active_per_host;
  std::set<std::string> active_target_keys;
  std::map<std::string, Clock::time_point> host_next_send;
  Limits limits;
  bool preview_slot_taken = false;
};
TransferScheduler& transfer_scheduler();

// The sync-rule state. The sync engine makes its decisions under the one mutex.
struct SyncRuleManager {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  // Why the rule journal failed to load at start-up; writing the journal is refused while set.
  std::optional<std::string> load_error;
  std::set<std::string> running;
  std::set<std::string> pause_requested;
  std::map<std::string, Clock::time_point> due;
  std::map<std::string, std::shared_ptr<sync::LocalWatchState>> local_watch;
  std::map<std::string, std::shared_ptr<sync::RemoteWatchState>> remote_watch;
  std::map<std::string, std::string> scan_requests;
  std::map<std::string, std::shared_ptr<sync::Record>> rules;
  std::map<std::string, std::shared_ptr<sync::RuleSnapshot>> snapshots;
  bool remote_watching_disabled = false;
};
SyncRuleManager& sync_rule_manager();

// Called by store_write after a valid document replaced StoredConfig, when the
// application is up and connections were initialised. The SSH subsystem installs
// its host and tunnel resync here at start-up.
void set_stored_config_observer(std::function<void(const Json&)> observer);
void notify_stored_config_written(const Json& doc);

}  // namespace pallex::core
