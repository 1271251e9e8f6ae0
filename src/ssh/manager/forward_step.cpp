/*
 * Hands the host's kept forward state to apply_wanted_forwards, then builds the Snapshot's forward
 * list from what runs afterwards.
 */
#include "ssh/manager/forward_step.hpp"

#include "ssh/forwards/forward_step.hpp"

namespace pallex::ssh {

core::Task<bool> reconcile_forwards(ForwardStep& step) {
  auto& state = step.state;
  auto superseded = [&scope = step.scope] { return scope.superseded(); };
  auto job = apply_wanted_forwards(step.wanted.forwards, state.running_forwards, state.remembered_ports,
                                   state.terminal_session_id, step.terminal_error, step.failures, superseded,
                                   step.wanted.forward_asks);
  co_await std::move(job);
  // The generation may have moved on during the await; the pass then ends with `forwards` left as
  // it was.
  if (step.scope.superseded()) co_return false;
  step.forwards = wanted_forward_infos(step.wanted.forwards, state.running_forwards, state.terminal_session_id);
  co_return true;
}

}  // namespace pallex::ssh
