/*
 * Checks a server's host key against the known-hosts file and, when it is unknown or changed,
 * waits for a person to decide. The waiting check parks a one-shot sender under its request key
 * and emits the prompt; decide_host_key takes that sender out and sends the answer, while
 * withdrawing or closing the prompt drops it, which ends the wait. Senders and shown prompts live
 * in two process-wide maps, each with its own mutex, and neither lock is held while an event is
 * emitted or a decision is awaited. An accepted key is written to the file before the check
 * succeeds.
 */
#include "ssh/host_keys/host_key_check.hpp"

#include "core/async/oneshot.hpp"
#include "core/async/timeout.hpp"
#include "core/events.hpp"
#include "ssh/host_keys/known_hosts_file.hpp"
#include "ssh/limits.hpp"

#include <map>
#include <mutex>
#include <set>

namespace pallex::ssh {
namespace {

bool is_managed(const std::string& key) { return key.starts_with("managed-"); }

// A key is in `senders` only while its check can still be answered, and whoever takes the sender
// out is the one that settles it. Both containers are guarded by the mutex.
struct PendingDecisions {
  std::mutex mutex;
  std::map<std::string, core::async::OneshotSender<bool>, std::less<>> senders;
  // Attempts withdrawn before they asked: they show no prompt. A key leaves
  // this set when its attempt ends (close_host_key_prompt).
  std::set<std::string, std::less<>> withdrawn;
};
PendingDecisions& pending_decisions() {
  // Never destroyed: a task may still use it while the process exits.
  static auto* p = new PendingDecisions();
  return *p;
}

// Holds the payloads of managed prompts now on show, by request key, so that they can be listed
// again later; other keys are not stored here.
struct PendingPrompts {
  std::mutex mutex;
  std::map<std::string, core::Json, std::less<>> payloads;
};
PendingPrompts& pending_prompts() {
  // Never destroyed: a task may still use it while the process exits.
  static auto* p = new PendingPrompts();
  return *p;
}

// What happens to the key's withdrawn mark when its sender is dropped: Keep leaves it as it is,
// Mark sets it, Forget clears it.
enum class Withdrawal { Keep, Mark, Forget };

// Removes the key's sender; dropping it outside the lock ends a waiting receive.
void drop_decision(const std::string& key, Withdrawal withdrawal = Withdrawal::Keep) {
  std::optional<core::async::OneshotSender<bool>> sender;
  {
    auto& p = pending_decisions();
    std::lock_guard lock(p.mutex);
    if (withdrawal == Withdrawal::Mark) p.withdrawn.insert(key);
    if (withdrawal == Withdrawal::Forget) p.withdrawn.erase(key);
    if (auto it = p.senders.find(key); it != p.senders.end()) {
      sender.emplace(std::move(it->second));
      p.senders.erase(it);
    }
  }
}

// True only for the call that really removed the prompt. Callers use this to report a close once,
// even when two of them race for the same key.
bool drop_prompt(const std::string& key) {
  auto& p = pending_prompts();
  std::lock_guard lock(p.mutex);
  return p.payloads.erase(key) > 0;
}

// The check's own clean-up once its wait is over. The page hears of each
// prompt's end once: a shown prompt that the manager withdrew
// (`close_host_key_prompt`) has already been reported closed there.
void expire_host_key_prompt(const std::string& key) {
  drop_decision(key);
  const bool was_shown = drop_prompt(key);
  // A key that is not managed never has a stored prompt, so its close is reported without that
  // test.
  if (was_shown || !is_managed(key)) core::emit_event("connections://host-key-closed", core::Json(key));
}

}  // namespace

core::Json SshHostKeyRequest::to_json() const {
  core::Json j{{"host", host}, {"port", port}, {"keyType", key_type}, {"fingerprint", fingerprint}, {"status", status}};
  if (previous_fingerprint) j["previousFingerprint"] = *previous_fingerprint;
  return j;
}

core::Task<core::Result<void>> check_server_key(HostKeyCheck check, PublicKey key) {
  auto looked = co_await core::join_blocking_job(
      [&] { return lookup_known_host(check.known_hosts_path, check.host, check.port, key); });
  // The result has layers: the blocking job can fail as a whole, the lookup inside it can fail,
  // and only then is there a status to read.
  if (!looked.ok()) co_return core::fail("ssh.host_key_verification_failed: " + looked.failure);
  if (!*looked.value) co_return std::move(*looked.value).error();
  const HostKeyLookup found = **looked.value;
  if (found.status == HostKeyStatus::Known) co_return core::Result<void>{};

  SshHostKeyRequest request{check.host, check.port, key.type, key.fingerprint(),
                            found.status == HostKeyStatus::Changed ? "changed" : "unknown", std::nullopt};
  if (found.status == HostKeyStatus::Changed) request.previous_fingerprint = found.previous_fingerprint;
  // Without a request key there is nobody to ask, so an unknown or changed key fails the check
  // instead of passing.
  if (!check.request_key) co_return core::fail("ssh.host_key_confirmation_unavailable: missing progressKey");
  const std::string& rk = *check.request_key;

  auto [sender, receiver] = core::async::make_oneshot<bool>();
  {
    auto& p = pending_decisions();
    std::lock_guard lock(p.mutex);
    // Both tests and the insert happen under one lock, so a withdrawal either left its mark before
    // this point or finds the sender afterwards. The sender is stored before any event goes out,
    // so even an immediate answer finds it.
    if (p.senders.contains(rk)) co_return core::fail("ssh.host_key_confirmation_unavailable: duplicate progressKey");
    if (p.withdrawn.contains(rk))
      co_return core::fail("ssh.host_key_confirmation_unavailable: the attempt was withdrawn");
    p.senders.emplace(rk, std::move(sender));
  }
  const core::Json bare = request.to_json();
  if (is_managed(rk)) {
    core::Json payload{{"requestKey", rk}, {"request", bare}};
    {
      auto& p = pending_prompts();
      std::lock_guard lock(p.mutex);
      // Stored before the event is emitted, so a listener that reacts by calling
      // open_host_key_prompts already sees this prompt.
      p.payloads[rk] = payload;
    }
    core::emit_event("connections://host-key", payload);
  }
  const std::string event = "ssh-host-key://" + rk;
  // If the prompt cannot be delivered no answer would come, so the check cleans up at once, which
  // also frees the key, and does not wait out the time limit.
  if (!core::is_valid_event_name(event) || !core::emit_event(event, bare)) {
    expire_host_key_prompt(rk);
    co_return core::fail("ssh.host_key_confirmation_unavailable: " +
                         std::string(core::is_valid_event_name(event) ? "the prompt could not be sent"
                                                                      : "progressKey cannot name an event"));
  }

  auto decided = co_await core::async::with_timeout(receiver.receive_status(), ssh_timing().host_key_decision);
  // A decision that arrived as the time ran out still counts.
  if (!decided) {
    if (auto late = receiver.try_receive()) decided.emplace(core::async::OneshotStatus::Received, late);
  }
  // Runs before the outcome is looked at, so timeout, rejection, withdrawal and acceptance all
  // leave no sender or prompt behind.
  expire_host_key_prompt(rk);
  if (!decided) co_return core::fail("ssh.host_key_confirmation_timeout");
  // This is also how a withdrawn or closed prompt ends: its sender was destroyed without sending,
  // so no decision was received.
  if (decided->first != core::async::OneshotStatus::Received || !decided->second)
    co_return core::fail("ssh.host_key_confirmation_unavailable: decision channel closed");
  if (!*decided->second) co_return core::fail("ssh.host_key_rejected");

  auto saved = co_await core::join_blocking_job(
      [&] { return append_known_host(check.known_hosts_path, check.host, check.port, key); });
  if (!saved.ok()) co_return core::fail("ssh.host_key_save_failed: " + saved.failure);
  // Accepting is not enough by itself: when the key cannot be saved, the check fails with that
  // error.
  co_return std::move(*saved.value);
}

// Taking the sender out under the lock lets only the first decision count; a second one for the
// same key gets the expired error. The stored prompt is left for the waiting check to remove.
core::Result<void> decide_host_key(const std::string& request_key, bool accepted) {
  std::optional<core::async::OneshotSender<bool>> sender;
  {
    auto& p = pending_decisions();
    std::lock_guard lock(p.mutex);
    auto it = p.senders.find(request_key);
    if (it == p.senders.end()) return core::AppError(core::AppErrorCode::SshHostKeyRequestExpired);
    sender.emplace(std::move(it->second));
    p.senders.erase(it);
  }
  if (!sender->send(accepted)) return core::AppError(core::AppErrorCode::SshHostKeyRequestExpired);
  return {};
}

// The mark stays after this call, so an attempt that has not asked yet is turned away when it
// does. Only close_host_key_prompt clears it.
void withdraw_host_key_prompt(const std::string& request_key) {
  drop_decision(request_key, Withdrawal::Mark);
  if (drop_prompt(request_key)) core::emit_event("connections://host-key-closed", core::Json(request_key));
}

// Called at the end of an attempt: it clears the withdrawn mark too, so the same key can ask again
// afterwards.
void close_host_key_prompt(const std::string& request_key) {
  drop_decision(request_key, Withdrawal::Forget);
  if (drop_prompt(request_key)) core::emit_event("connections://host-key-closed", core::Json(request_key));
}

// Returns copies in request key order, taken under the lock, so the caller can use them while
// prompts come and go.
std::vector<core::Json> open_host_key_prompts() {
  auto& p = pending_prompts();
  std::lock_guard lock(p.mutex);
  std::vector<core::Json> out;
  for (const auto& [key, payload] : p.payloads) out.push_back(payload);
  return out;
}

}  // namespace pallex::ssh
