/*
 * Picks the stored environment values that may be restored. A value passes when
 * `is_syncable_env_name` accepts its name and `fits` accepts its size; `settings.blacklist()`
 * decides whether every stored value is a candidate or just those with tracked names.
 */
#include "terminal/environment_sync.hpp"

#include <algorithm>
#include <array>

namespace pallex::terminal {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A value may be restored when it fits alone and within what is left of the total.
bool fits(const std::string& value, std::size_t& total) {
  if (value.size() > kEnvValueMaxBytes || value.find('\0') != std::string::npos) return false;
  // `total` grows by accepted values alone, so a smaller one may still fit after a refusal: with a
  // limit of 100 and 90 used, 20 is refused and a later 10 passes.
  if (total + value.size() > kEnvTotalMaxBytes) return false;
  total += value.size();
  return true;
}

}  // namespace

bool is_syncable_env_name(std::string_view name) {
  if (name.empty() || name.size() > kEnvNameMaxBytes) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A digit may not come first: A1 passes, 1A does not.
    if (!(is_ascii_letter(c) || c == '_' || (i > 0 && is_ascii_digit(c)))) return false;
  }
  // Names are compared in upper case, so the entries of the three tables must be upper case to
  // match.
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
  for (auto word : kSecretNameWords)
    if (upper.find(word) != std::string::npos) return false;
  for (auto prefix : kShellNamePrefixes)
    if (upper.starts_with(prefix)) return false;
  for (auto own : kSessionNames)
    if (upper == own) return false;
  return true;
}

std::vector<std::string> tracked_env_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    // Refused names take no place under the limit, as `out` holds accepted ones alone.
    if (out.size() == kEnvTrackedNamesMax) break;
    if (is_syncable_env_name(name)) out.push_back(name);
  }
  return out;
}

EnvPairs select_restore_environment(const EnvironmentSettings& settings) {
  EnvPairs out;
  std::size_t total = 0;
  if (settings.blacklist()) {
    for (const auto& [name, value] : settings.restore) {
      if (out.size() == kEnvBlacklistRestoreMax) break;
      if (is_syncable_env_name(name) && fits(value, total)) out.emplace_back(name, value);
    }
    return out;
  }
  for (const auto& name : tracked_env_names(settings.names)) {
    auto it = settings.restore.find(name);
    // A tracked name without a stored value is passed over.
    if (it != settings.restore.end() && fits(it->second, total)) out.emplace_back(name, it->second);
  }
  return out;
}

}  // namespace pallex::terminal
