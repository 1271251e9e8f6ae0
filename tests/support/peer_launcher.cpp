/*
 * Puts setpriv in front of the program; "--" ends its options, so arguments added later reach the
 * program.
 */
#include "support/peer_launcher.hpp"

namespace pallex::testing {

platform::Launcher peer_launcher(const std::string& program, bool no_new_privs) {
  platform::Launcher launcher("setpriv");
  launcher.args({"--pdeathsig", "KILL"});
  if (no_new_privs) launcher.arg("--no-new-privs");
  launcher.args({"--", program});
  return launcher;
}

}  // namespace pallex::testing
