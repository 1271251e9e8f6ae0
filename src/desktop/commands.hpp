#pragma once
#include "core/commands.hpp"

namespace pallex::desktop {

// Registers every local desktop command; each area has its own file under commands/.
void register_commands(core::CommandRegistry& registry);

void register_fs_commands(core::CommandRegistry& registry);  // fs_*, fsop_cancel

}  // namespace pallex::desktop
