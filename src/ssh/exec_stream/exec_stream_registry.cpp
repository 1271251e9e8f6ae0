#include "ssh/exec_stream/exec_stream_registry.hpp"

namespace pallex::ssh {

ExecStreamRegistry& exec_stream_registry() {
  static ExecStreamRegistry registry;
  return registry;
}

}  // namespace pallex::ssh
