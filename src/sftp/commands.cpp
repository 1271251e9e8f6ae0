#include "sftp/commands.hpp"

namespace pallex::sftp {

core::Commands commands() { return browser_commands(); }

}  // namespace pallex::sftp
