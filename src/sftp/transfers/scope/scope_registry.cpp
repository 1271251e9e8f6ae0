/*
 * Keeps one process-wide table of claimed path pairs and decides whether a new claim may join it.
 * build_scope_claim brings paths into a form that can be compared as plain text; try_claim_scope
 * tests and stores a claim and returns a ScopeGuard that carries only the claim's number, and
 * dropping the guard removes that entry. The two acquire coroutines repeat try_claim_scope with a
 * sleep between tries, so the mutex is never held while they wait, and waiters get their claims in
 * no fixed order.
 */
#include "sftp/transfers/scope/scope_registry.hpp"

#include "core/async/timeout.hpp"
#include "core/utf8.hpp"
#include "sftp/limits.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace pallex::sftp {
namespace {

struct HeldClaim {
  ScopeClaim claim;
  bool exclusive = false;
};

struct ScopeRegistry {
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, HeldClaim> claims;
  // Must match the entries marked exclusive: at 0 a shared claim skips the conflict walk, so a
  // count too low would let it in beside an exclusive one.
  std::size_t exclusive_claims = 0;  // of those held
};

ScopeRegistry& scopes() {
  static auto* registry = new ScopeRegistry;  // never destroyed: guards may drop while the process exits
  return *registry;
}

bool conflicts(const ScopeClaim& fresh, bool fresh_exclusive, const HeldClaim& held) {
  if (!fresh_exclusive && !held.exclusive) return false;
  if (scope_paths_overlap(fresh.local_path, held.claim.local_path)) return true;
  if (!scope_paths_overlap(fresh.remote_path, held.claim.remote_path)) return false;
  // Two empty optionals compare equal, so without the check on fresh.host_id, claims that name no
  // host would conflict across sessions.
  return fresh.session_id == held.claim.session_id || (fresh.host_id && fresh.host_id == held.claim.host_id);
}

}  // namespace

// "/a/./b/../c/" keeps a, adds b, drops it at "..", adds c and gives "a/c"; "../x" gives "x".
std::string normalize_scope_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    // For the last part find returns npos; min turns it into the length, so start becomes size + 1
    // and the loop ends.
    const auto end = std::min(path.find('/', start), path.size());
    const auto part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto part : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

bool scope_paths_overlap(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a == b) return true;
  const auto nested = [](std::string_view inner, std::string_view outer) {
    // The '/' test keeps siblings apart: "a/b" overlaps "a/b/c" but not "a/bc". The size test
    // comes first so that the index is valid.
    return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
  };
  return nested(a, b) || nested(b, a);
}

ScopeClaim build_scope_claim(std::string session_id, std::optional<std::string> host_id, std::string_view local_path,
                             std::string_view remote_path) {
  std::string local(local_path);
  // Done before normalising, so that ".." between backslashes is seen as a part. The remote path
  // keeps its backslashes.
  std::replace(local.begin(), local.end(), '\\', '/');
  return {std::move(session_id), normalize_scope_path(core::utf8_to_lower(local)), normalize_scope_path(remote_path),
          std::move(host_id)};
}

ScopeGuard& ScopeGuard::operator=(ScopeGuard&& o) noexcept {
  // Without this test, assigning a guard to itself would release its claim.
  if (this != &o) {
    release();
    id_ = std::exchange(o.id_, std::nullopt);
  }
  return *this;
}

void ScopeGuard::release() {
  // Emptying id_ first makes a second call, or one on a moved-from guard, return before it takes
  // the lock.
  const auto id = std::exchange(id_, std::nullopt);
  if (!id) return;
  auto& r = scopes();
  std::lock_guard lock(r.mutex);
  const auto held = r.claims.find(*id);
  if (held == r.claims.end()) return;
  if (held->second.exclusive) --r.exclusive_claims;
  r.claims.erase(held);
}

std::optional<ScopeGuard> try_claim_scope(const ScopeClaim& claim, bool exclusive) {
  auto& r = scopes();
  std::lock_guard lock(r.mutex);
  // Shared claims never conflict with each other: thousands of transfers
  // claiming theirs do not each look at all the others'.
  if (exclusive || r.exclusive_claims > 0)
    for (const auto& [id, held] : r.claims)
      if (conflicts(claim, exclusive, held)) return std::nullopt;
  const std::uint64_t id = r.next_id++;
  r.claims.emplace(id, HeldClaim{claim, exclusive});
  if (exclusive) ++r.exclusive_claims;
  return ScopeGuard(id);
}

core::Task<core::Result<ScopeGuard>> acquire_shared_scope(ScopeClaim claim, std::shared_ptr<TransferEntry> entry) {
  for (;;) {
    if (auto stopped = check_stop_flags(*entry); !stopped) co_return std::move(stopped).error();
    if (auto guard = try_claim_scope(claim, false)) co_return std::move(*guard);
    co_await core::async::sleep_for(transfer_timing().scope_poll);
  }
}

core::Task<core::Result<ScopeGuard>> acquire_exclusive_scope(ScopeClaim claim, core::CancelFlag cancel,
                                                             std::function<void()> on_wait) {
  for (;;) {
    if (core::is_cancelled(cancel)) co_return core::AppError(core::AppErrorCode::SftpSyncCancelled);
    if (auto guard = try_claim_scope(claim, true)) co_return std::move(*guard);
    // Runs after try_claim_scope has let go of the mutex; the exchange leaves on_wait empty, so
    // later rounds skip it.
    if (on_wait) std::exchange(on_wait, {})();
    co_await core::async::sleep_for(transfer_timing().scope_poll);
  }
}

std::size_t held_scope_claims() {
  auto& r = scopes();
  std::lock_guard lock(r.mutex);
  return r.claims.size();
}

}  // namespace pallex::sftp
