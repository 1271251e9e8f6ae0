/*
 * Joins the three command groups into one list: rules first, then compares, then applies.
 */
#include "sync/commands.hpp"

namespace pallex::sync {

core::Commands commands() {
  core::Commands all = rule_commands();
  for (auto& command : compare_commands()) all.push_back(std::move(command));
  for (auto& command : apply_commands()) all.push_back(std::move(command));
  return all;
}

}  // namespace pallex::sync
