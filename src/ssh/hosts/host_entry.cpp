/*
 * Keeps a host's wanted state, its counters and its open prompt keys. Changes of the profile or an
 * owner demand go through publish_host_entry_change, which raises both counters; other changes use
 * bump_request, which raises only the request. Both expect the entry mutex to be held and wake the
 * supervisor afterwards.
 */
#include "ssh/hosts/host_entry.hpp"

#include "ssh/host_keys/host_key_check.hpp"

namespace pallex::ssh {
namespace {

connections::Snapshot first_state(const std::string& host_id) {
  connections::Snapshot s;
  s.host_id = host_id;
  s.terminal = connections::offline_session_state();
  s.file = connections::offline_session_state();
  return s;
}

}  // namespace

bool is_quick_host_id(std::string_view host_id) { return host_id.starts_with(kQuickHostPrefix); }

// Reads profile.id because p has already been moved from; this relies on profile being declared
// before file_wanted. A host such as "quick-7" starts with only the terminal wanted.
WantedHostState::WantedHostState(HostProfile p) : profile(std::move(p)), file_wanted(!is_quick_host_id(profile.id)) {}

bool& WantedHostState::owner_wanted(OwnerKind owner) {
  return owner == OwnerKind::Terminal ? terminal_wanted : file_wanted;
}

// forward_asks is compared too, so asking again for an unchanged forward counts as a new wish.
bool same_wish(const WantedHostState& a, const WantedHostState& b) {
  return a.profile == b.profile && a.panes == b.panes && a.forwards == b.forwards &&
         a.forward_rules == b.forward_rules && a.forward_asks == b.forward_asks && a.generation == b.generation &&
         a.terminal_wanted == b.terminal_wanted && a.file_wanted == b.file_wanted && a.unlisted == b.unlisted &&
         a.removed == b.removed;
}

PublishedStatePtr make_published_state(connections::Snapshot snapshot) {
  // The text must be made before the snapshot is moved into the state.
  auto json = connections::to_json_text(snapshot);
  return std::make_shared<const PublishedState>(PublishedState{std::move(snapshot), std::move(json)});
}

// Members initialize in declaration order, so wanted is ready when the other two read its id.
HostEntry::HostEntry(HostProfile profile)
    : wanted(std::move(profile)),
      state_watch(make_published_state(first_state(wanted.profile.id))),
      id_(wanted.profile.id) {}

void HostEntry::add_prompt_key(const std::string& key) {
  std::lock_guard lock(prompt_keys_mutex_);
  prompt_keys_.insert(key);
}

void HostEntry::remove_prompt_key(const std::string& key) {
  std::lock_guard lock(prompt_keys_mutex_);
  prompt_keys_.erase(key);
}

void HostEntry::withdraw_prompt_keys() {
  // Under the lock: an attempt ending meanwhile (remove_prompt_key, then its
  // close) comes either before, and is not withdrawn, or after, and forgets it.
  std::lock_guard lock(prompt_keys_mutex_);
  for (const auto& key : prompt_keys_) withdraw_host_key_prompt(key);
  prompt_keys_.clear();
}

std::size_t HostEntry::prompt_key_count() const {
  std::lock_guard lock(prompt_keys_mutex_);
  return prompt_keys_.size();
}

void publish_host_entry_change(HostEntry& entry, WantedHostState& locked) {
  // The attempts in progress answer the old wanted state: their prompts go.
  entry.withdraw_prompt_keys();
  ++locked.generation;
  ++locked.request;
  entry.demand_watch.send(locked.generation);
  entry.wake.notify();
}

// With generation 4 and request 9 this returns {4, 10}, whereas publish_host_entry_change would
// leave 5 and 10.
WaitPoint bump_request(HostEntry& entry, WantedHostState& locked) {
  ++locked.request;
  entry.wake.notify();
  return {locked.generation, locked.request};
}

WaitPoint bump_entry_counter(HostEntry& entry) {
  // std::mutex is not recursive: a caller already holding it must use bump_request.
  std::lock_guard lock(entry.mutex);
  return bump_request(entry, entry.wanted);
}

}  // namespace pallex::ssh
