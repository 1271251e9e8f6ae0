#pragma once
// One SSH host of the connection manager: what the page and the commands want
// of it (WantedHostState, under the entry mutex) and the state its supervisor
// last published. Commands never talk to the supervisor: they change the
// wanted state, raise its counters and wake it; waiters then watch the
// published state until it has caught up with their change.
//
// Lock order: the host registry, then one entry mutex, then that entry's
// prompt-key lock, then the host-key registries. No lock is held across a wait.

#include "core/async/wake_signal.hpp"
#include "core/async/watch.hpp"
#include "ssh/hosts/connection_state.hpp"
#include "ssh/hosts/forward_spec.hpp"
#include "ssh/hosts/host_profile.hpp"
#include "ssh/hosts/owner_kind.hpp"
#include "ssh/hosts/pane_spec.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::ssh {

// Ids beginning with this are quick-connect hosts: their password lives only in
// memory, they never become unlisted, and disconnecting removes them.
inline constexpr std::string_view kQuickHostPrefix = "quick-";
bool is_quick_host_id(std::string_view host_id);

// Running forwards remembered per wanted forward, newest last.
inline constexpr std::size_t kForwardIdHistory = 3;

struct WantedHostState {
  HostProfile profile;
  std::map<std::string, PaneSpec> panes;                          // pane id -> its PaneSpec
  std::map<std::string, ForwardSpec> forwards;                    // forward key -> its ForwardSpec
  std::map<std::string, std::string> forward_rules;               // forward key -> tunnel rule id
  std::map<std::string, std::vector<std::string>> forward_ids;    // forward key -> ids, oldest first
  // forward key -> the request counter of the last command that asked for it
  // (a forward that failed for good is tried again once asked for again).
  std::map<std::string, std::uint64_t> forward_asks;
  std::uint64_t generation = 0;  // +1 on every change of the profile or an owner demand
  std::uint64_t request = 1;     // +1 on every change; never decreases
  bool terminal_wanted = true;
  bool file_wanted = true;
  bool unlisted = false;  // gone from the stored host list
  bool removed = false;   // taken out of the registry; the supervisor ends

  explicit WantedHostState(HostProfile p);
  bool& owner_wanted(OwnerKind owner);
};

// Whether two copies of a wanted state ask for the same things: they may
// differ only in the request counter and the forward ids the supervisor keeps.
bool same_wish(const WantedHostState& a, const WantedHostState& b);

// The published state of a host with its JSON text, made once when published
// and shared by every reader.
struct PublishedState {
  connections::Snapshot snapshot;
  std::string json;
};
using PublishedStatePtr = std::shared_ptr<const PublishedState>;
PublishedStatePtr make_published_state(connections::Snapshot snapshot);

// The counters a change produced: a waiter waits for the published state that
// has this generation and at least this request.
struct WaitPoint {
  std::uint64_t generation = 0;
  std::uint64_t request = 0;
  bool operator==(const WaitPoint&) const = default;
};

class HostEntry {
 public:
  // A new entry: wanted state at its initial values, the first published state
  // with both slots offline.
  explicit HostEntry(HostProfile profile);
  HostEntry(const HostEntry&) = delete;
  HostEntry& operator=(const HostEntry&) = delete;

  // The profile id the entry was created under (the registry key).
  const std::string& id() const { return id_; }

  // The entry mutex and what it guards.
  std::mutex mutex;
  WantedHostState wanted;

  // The entry's generation, as publish_host_entry_change last set it.
  core::async::WatchSender<std::uint64_t> demand_watch{0};
  // The published state; written only by publish_connection_state.
  core::async::WatchSender<PublishedStatePtr> state_watch;
  // Wakes the supervisor; a wake given while nobody waits is kept (one at most).
  core::async::WakeSignal wake;

  // A copy of the published state (no lock needed).
  PublishedStatePtr published() const { return state_watch.borrow(); }

  // Request keys of this host's connection attempts in progress; their host-key
  // prompts are withdrawn when the profile or an owner demand changes.
  void add_prompt_key(const std::string& key);
  void remove_prompt_key(const std::string& key);
  // Withdraws every key's prompt, shown or still to come, and empties the set.
  void withdraw_prompt_keys();
  std::size_t prompt_key_count() const;

 private:
  std::string id_;
  mutable std::mutex prompt_keys_mutex_;
  std::set<std::string> prompt_keys_;
};

// After the caller (holding the entry mutex) changed the profile or an owner
// demand: withdraws the host's open host-key prompts, raises generation and
// request, announces the generation on demand_watch and wakes the supervisor.
void publish_host_entry_change(HostEntry& entry, WantedHostState& locked);

// Under the entry mutex: request + 1 and a wake. Returns the counters to wait for.
WaitPoint bump_request(HostEntry& entry, WantedHostState& locked);

// bump_request taking the entry mutex itself.
WaitPoint bump_entry_counter(HostEntry& entry);

}  // namespace pallex::ssh
