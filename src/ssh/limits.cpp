/*
 * Holds the one SshTiming, built on the first call and shared by reference.
 */
#include "ssh/limits.hpp"

namespace pallex::ssh {

SshTiming& ssh_timing() {
  static SshTiming timing;
  return timing;
}

}  // namespace pallex::ssh
