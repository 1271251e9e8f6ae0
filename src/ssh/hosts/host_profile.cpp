/*
 * Reads host profiles and pool settings from JSON, as single records or as a stored list.
 * load_host_profiles_text parses the text, dropping entries with repeated keys, and hands the
 * remaining list to load_host_profiles, which keeps the items read_host_profile accepts. Single
 * reads report an error, while the list loaders skip bad entries and give an empty vector for an
 * unusable list.
 */
#include "ssh/hosts/host_profile.hpp"

#include "ssh/limits.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace pallex::ssh {
namespace {

constexpr std::array<std::string_view, 3> kPoolKeys{"channelsPerConnection", "maxConnections", "idleTimeoutSeconds"};
constexpr std::array<bool, 3> kPoolRequired{false, false, false};

// The field numbers in read_host_profile index this array, and kProfileRequired follows the same
// order.
constexpr std::array<std::string_view, 12> kProfileKeys{
    "id",      "name",           "host",      "port",          "username",         "auth",
    "agentForwarding", "jumpChain", "preConnectScript", "postConnectScript", "shellInitScript", "sshPool"};
constexpr std::array<bool, 12> kProfileRequired{true,  false, true,  true,  true,  true,
                                                false, false, false, false, false, false};

// Keeps auth as raw JSON of whatever shape, so a profile loads even when its login settings would
// not be accepted later.
ReadResult<core::Json> read_any(const core::Json& value) { return value; }

}  // namespace

ReadResult<SshPoolConfig> read_ssh_pool_config(const core::Json& value) {
  SshPoolConfig c;
  RecordReader r(value, "SshPoolConfig", kPoolKeys, kPoolRequired);
  r.field(0, c.channels_per_connection, read_uint<std::uint64_t>);
  r.field(1, c.max_connections, read_uint<std::uint64_t>);
  r.field(2, c.idle_timeout_seconds, read_uint<std::uint64_t>);
  if (r.failed()) return r.error();
  return c;
}

// Reading does not limit the values; this does. A 0 becomes 1, and a value above its maximum
// becomes that maximum.
SshPoolConfig clamp_pool_config(const SshPoolConfig& c) {
  return SshPoolConfig{std::clamp<std::uint64_t>(c.channels_per_connection, 1, kMaxChannelsPerConnection),
                       std::clamp<std::uint64_t>(c.max_connections, 1, kMaxPoolConnections),
                       std::clamp<std::uint64_t>(c.idle_timeout_seconds, 1, kMaxIdleTimeoutSeconds)};
}

ReadResult<HostProfile> read_host_profile(const core::Json& value) {
  HostProfile p;
  RecordReader r(value, "HostProfile", kProfileKeys, kProfileRequired);
  r.field(0, p.id, read_text);
  r.field(1, p.name, read_text);
  r.field(2, p.host, read_text);
  r.field(3, p.port, read_uint<std::uint16_t>);
  r.field(4, p.username, read_text);
  r.field(5, p.auth, read_any);
  r.field(6, p.agent_forwarding, read_bool);
  r.field(7, p.jump_chain, read_text_list);
  r.field(8, p.pre_connect_script, read_text);
  r.field(9, p.post_connect_script, read_text);
  r.field(10, p.shell_init_script, read_text);
  r.field(11, p.ssh_pool, read_ssh_pool_config);
  if (r.failed()) return r.error();
  return p;
}

std::vector<HostProfile> load_host_profiles(const core::Json* list) {
  std::vector<HostProfile> out;
  if (!list || !list->is_array()) return out;
  for (const auto& item : *list) {
    if (auto p = read_host_profile(item)) out.push_back(std::move(*p));
  }
  return out;
}

std::vector<HostProfile> load_host_profiles_text(std::string_view text) {
  // The DOM keeps only the last of repeated keys, so they are caught while
  // parsing: an entry of the list (depth 1) that repeats a key is dropped.
  std::vector<std::set<std::string>> open_keys;
  bool entry_repeats = false;
  auto callback = [&, limit = core::json_depth_limit<core::Json>()](int depth, core::Json::parse_event_t event,
                                                                     core::Json& parsed) {
    // The depth check runs on every event before anything else, and going too deep leaves the
    // parse by exception.
    limit(depth, event, parsed);
    using E = core::Json::parse_event_t;
    switch (event) {
      case E::object_start:
        // Each open object has its own key set, so "id" in an entry and "id" inside its auth do
        // not clash.
        open_keys.emplace_back();
        return true;
      case E::key:
        // A repeat at any level inside an entry marks the whole entry:
        // {"id":"a","auth":{"x":1,"x":2}} is dropped, not just its auth.
        if (!open_keys.back().insert(parsed.get<std::string>()).second) entry_repeats = true;
        return true;
      case E::object_end:
      case E::array_end: {
        if (event == E::object_end) open_keys.pop_back();
        // Only the end of a list entry, at depth 1, uses and resets the mark; inner objects end
        // deeper and the list itself ends at depth 0. Returning false makes the parser discard
        // that entry, and the next one starts unmarked.
        if (depth != 1) return true;
        const bool keep = !entry_repeats;
        entry_repeats = false;
        return keep;
      }
      default:
        return true;
    }
  };
  core::Json list;
  try {
    // The final false turns syntax errors into a discarded value instead of an exception;
    // exceptions thrown by the callback still come through, hence the catch.
    list = core::Json::parse(text.begin(), text.end(), callback, false);
  } catch (const core::JsonTooDeep&) {
    return {};
  }
  if (list.is_discarded()) return {};
  return load_host_profiles(&list);
}

}  // namespace pallex::ssh
