/*
 * Holds the one timing object of the process; callers get a reference, so changes are seen by all.
 */
#include "remote_tools/limits.hpp"

namespace pallex::remote_tools {

RemoteToolsTiming& remote_tools_timing() {
  static RemoteToolsTiming timing;
  return timing;
}

}  // namespace pallex::remote_tools
