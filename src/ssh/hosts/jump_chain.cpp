/*
 * Turns a target's list of jump host ids into login material for each hop, with the target last.
 * Each id is looked up first among the registered hosts and then in the stored settings, checked,
 * and resolved before the next one is touched, so an error ends the walk at once.
 */
#include "ssh/hosts/jump_chain.hpp"

#include "ssh/hosts/host_registry.hpp"
#include "ssh/limits.hpp"

#include <set>
#include <string>

namespace pallex::ssh {
namespace {

core::AppError invalid_chain(const char* detail) {
  return core::AppError(core::AppErrorCode::SshInvalidJumpChain, std::string(detail));
}

core::Result<AuthMaterial> material_of(const HostProfile& p) {
  return resolve_auth_material(p.host, p.username, p.port, HostAuth::from_json(p.auth));
}

}  // namespace

std::optional<HostProfile> find_jump_host_profile(std::string_view host_id) {
  if (auto entry = lookup_host_entry(host_id)) {
    // A revival can replace the profile at the same time, so it is copied under the entry mutex.
    std::lock_guard lock((*entry)->mutex);
    return (*entry)->wanted.profile;
  }
  const core::Json hosts = stored_config_at("/hosts/hosts");
  if (!hosts.is_array()) return std::nullopt;
  for (const auto& item : hosts) {
    if (!item.is_object()) continue;
    const auto id = item.find("id");
    // The type is checked before get_ref, which throws on a value that is not a string.
    if (id == item.end() || !id->is_string() || id->get_ref<const std::string&>() != host_id) continue;
    // The first entry with the id decides, whether it reads or not.
    auto profile = read_host_profile(item);
    if (!profile) return std::nullopt;
    return std::move(*profile);
  }
  return std::nullopt;
}

core::Result<std::vector<AuthMaterial>> resolve_hop_chain(const HostProfile& target) {
  // Refuses an overlong chain before any lookup or vault read.
  if (target.jump_chain.size() > kMaxJumpHosts) return invalid_chain("too_long");
  std::vector<AuthMaterial> hops;
  // Seeded with the target, so target "a" with chain ["a"] fails at its first hop, and ["b", "c",
  // "b"] fails at its third.
  std::set<std::string, std::less<>> seen{target.id};
  for (const auto& id : target.jump_chain) {
    if (!seen.insert(id).second) return invalid_chain("duplicate_in_chain");
    auto hop = find_jump_host_profile(id);
    if (!hop) return invalid_chain("missing_host");
    if (!hop->jump_chain.empty()) return invalid_chain("nested_chain");
    auto material = material_of(*hop);
    if (!material) return std::move(material).error();
    hops.push_back(std::move(*material));
  }
  auto material = material_of(target);
  if (!material) return std::move(material).error();
  hops.push_back(std::move(*material));
  return hops;
}

}  // namespace pallex::ssh
