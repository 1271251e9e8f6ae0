/*
 * Joins the command lists of the separate areas into one, starting from the vault's and appending
 * the others in a fixed order. Entries are moved out of each returned list, and names are not
 * checked for duplicates.
 */
#include "ssh/commands.hpp"

namespace pallex::ssh {

core::Commands commands() {
  auto all = vault_commands();
  for (auto& c : host_key_commands()) all.push_back(std::move(c));
  for (auto& c : config_import_commands()) all.push_back(std::move(c));
  for (auto& c : proxy_commands()) all.push_back(std::move(c));
  for (auto& c : agent_commands()) all.push_back(std::move(c));
  for (auto& c : exec_commands()) all.push_back(std::move(c));
  for (auto& c : channel_commands()) all.push_back(std::move(c));
  for (auto& c : exec_stream_commands()) all.push_back(std::move(c));
  for (auto& c : connection_commands()) all.push_back(std::move(c));
  for (auto& c : shell_commands()) all.push_back(std::move(c));
  for (auto& c : forward_commands()) all.push_back(std::move(c));
  return all;
}

}  // namespace pallex::ssh
