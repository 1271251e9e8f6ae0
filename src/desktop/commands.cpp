#include "desktop/commands.hpp"

namespace pallex::desktop {

core::Commands commands() { return fs_commands(); }

}  // namespace pallex::desktop
