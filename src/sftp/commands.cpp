/*
 * Joins the seven areas' command lists into one, browser entries first and the others after them
 * in call order, moving the entries out of each temporary list.
 */
#include "sftp/commands.hpp"

namespace pallex::sftp {

core::Commands commands() {
  auto all = browser_commands();
  for (auto& c : search_commands()) all.push_back(std::move(c));
  for (auto& c : tree_commands()) all.push_back(std::move(c));
  for (auto& c : transfer_commands()) all.push_back(std::move(c));
  for (auto& c : transfer_start_commands()) all.push_back(std::move(c));
  for (auto& c : transfer_control_commands()) all.push_back(std::move(c));
  for (auto& c : workspace_commands()) all.push_back(std::move(c));
  return all;
}

}  // namespace pallex::sftp
