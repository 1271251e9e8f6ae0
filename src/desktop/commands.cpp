#include "desktop/commands.hpp"

namespace pallex::desktop {

core::Commands commands() {
  auto all = fs_commands();
  for (auto& c : archive_commands()) all.push_back(std::move(c));
  for (auto& c : update_commands()) all.push_back(std::move(c));
  return all;
}

}  // namespace pallex::desktop
