#include "ssh/hosts/settings_resync.hpp"

#include "ssh/hosts/host_registry.hpp"
#include "ssh/hosts/wanted_state.hpp"

#include <set>

namespace pallex::ssh {
namespace {

// The value at `pointer` when it is an array, else none.
const core::Json* array_at(const core::Json& doc, const char* pointer) {
  const auto ptr = core::Json::json_pointer(pointer);
  if (!doc.contains(ptr)) return nullptr;
  const auto& v = doc.at(ptr);
  return v.is_array() ? &v : nullptr;
}

// A rule binding stays valid while some stored tunnel of that id still reads
// as the same forward; a tunnel that does not read never keeps one.
bool binding_is_stale(const core::Json* tunnels, const std::string& forward_key, const std::string& rule_id) {
  if (!tunnels) return true;
  for (const auto& tunnel : *tunnels) {
    if (!tunnel.is_object()) continue;
    auto id = tunnel.find("id");
    if (id == tunnel.end() || !id->is_string() || id->get_ref<const std::string&>() != rule_id) continue;
    auto spec = read_forward_spec(tunnel);
    if (spec && serialize_forward_spec(*spec) == forward_key) return false;
  }
  return true;
}

}  // namespace

void resync_hosts_with_settings(const core::Json& doc) {
  if (!connections_initialized()) return;

  const auto profiles = load_host_profiles(array_at(doc, "/hosts/hosts"));
  std::set<std::string> listed;
  for (const auto& p : profiles) listed.insert(p.id);

  // Hosts gone from the list, every time (also when already unlisted);
  // quick-connect hosts are never listed and never touched.
  visit_host_entries([&](const std::shared_ptr<HostEntry>& e) {
    if (!listed.contains(e->id())) mark_host_unlisted(*e);
  });

  const core::Json* tunnels = array_at(doc, "/settings/pluginSettings/pallex-tunnels/tunnels");
  visit_host_entries([&](const std::shared_ptr<HostEntry>& e) {
    remove_rule_forwards(*e, [&](const std::string& key, const std::string& rule_id) {
      return binding_is_stale(tunnels, key, rule_id);
    });
  });

  // Listed hosts one by one: a new one is registered, an unlisted one revived
  // with its new profile (both by ensure_host_entry), a listed one takes the
  // new profile.
  for (const auto& profile : profiles) {
    auto entry = ensure_host_entry(profile);
    if (!entry) continue;
    replace_host_profile(**entry, profile);
  }
}

}  // namespace pallex::ssh
