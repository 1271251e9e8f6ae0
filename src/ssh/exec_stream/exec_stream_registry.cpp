#include "ssh/exec_stream/exec_stream_registry.hpp"

namespace pallex::ssh {

ExecStreamRegistry& exec_stream_registry() {
  // Never destroyed: a task may still let go of an entry while the process exits.
  static auto* registry = new ExecStreamRegistry();
  return *registry;
}

}  // namespace pallex::ssh
