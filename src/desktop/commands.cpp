#include "desktop/commands.hpp"

namespace pallex::desktop {

void register_commands(core::CommandRegistry& r) { register_fs_commands(r); }

}  // namespace pallex::desktop
