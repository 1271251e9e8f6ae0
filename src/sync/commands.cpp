#include "sync/commands.hpp"

namespace pallex::sync {

core::Commands commands() { return rule_commands(); }

}  // namespace pallex::sync
