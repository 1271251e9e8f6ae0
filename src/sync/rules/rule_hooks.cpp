/*
 * Keeps three process-wide hooks in slots made on first use; a setter replaces the hook and a
 * getter returns its own copy. Only the session finder starts with a default, so users of the
 * other two must allow for none being installed.
 */
#include "sync/rules/rule_hooks.hpp"

#include "core/hook_slot.hpp"
#include "ssh/hosts/publish_state.hpp"

namespace pallex::sync {
namespace {

// Never destroyed: task threads may read them while the process exits.
core::HookSlot<RuleTransferCanceller>& canceller_slot() {
  static auto* slot = new core::HookSlot<RuleTransferCanceller>();
  return *slot;
}

core::HookSlot<RuleScopeClaimer>& claimer_slot() {
  static auto* slot = new core::HookSlot<RuleScopeClaimer>();
  return *slot;
}

core::HookSlot<RuleSessionFinder>& finder_slot() {
  // The default is set inside the static's initialiser, which runs once even with several threads,
  // so it cannot overwrite a hook installed through the setter.
  static auto* slot = [] {
    auto* s = new core::HookSlot<RuleSessionFinder>();
    s->set([](std::string_view host_id) { return ssh::find_online_session(host_id); });
    return s;
  }();
  return *slot;
}

}  // namespace

void set_rule_transfer_canceller(RuleTransferCanceller canceller) { canceller_slot().set(std::move(canceller)); }
RuleTransferCanceller rule_transfer_canceller() { return canceller_slot().get(); }

void set_rule_scope_claimer(RuleScopeClaimer claimer) { claimer_slot().set(std::move(claimer)); }
RuleScopeClaimer rule_scope_claimer() { return claimer_slot().get(); }

void set_rule_session_finder(RuleSessionFinder finder) { finder_slot().set(std::move(finder)); }
RuleSessionFinder rule_session_finder() { return finder_slot().get(); }

}  // namespace pallex::sync
