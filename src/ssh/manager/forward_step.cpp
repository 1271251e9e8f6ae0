#include "ssh/manager/forward_step.hpp"

namespace pallex::ssh {

core::Task<bool> reconcile_forwards(ForwardStep& step) {
  (void)step;
  co_return true;
}

}  // namespace pallex::ssh
