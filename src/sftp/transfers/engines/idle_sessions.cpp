/*
 * Holds SFTP sessions between transfers in one process-wide map, from SSH session id to a deque of
 * entries, guarded by a single mutex. Keeping adds at the back and starts a timer task, taking
 * pops from the back, and the cap evicts from the front. Whoever moves an entry out under the lock
 * owns its session, so when a taker and a timer race, just one gets it. Closing starts only after
 * the lock is released.
 */
#include "sftp/transfers/engines/idle_sessions.hpp"

#include "core/async/timeout.hpp"
#include "sftp/limits.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace pallex::sftp {
namespace {

// The token names one stay on the shelf, not the session: a session taken and kept again gets a
// new one, so the timer of its first stay cannot close it.
struct Kept {
  std::uint64_t token;
  SftpSession session;
};

struct Shelf {
  std::mutex mutex;
  std::uint64_t next_token = 1;
  std::map<std::string, std::deque<Kept>, std::less<>> kept;  // by SSH session id, oldest first
};

Shelf& shelf() {
  static auto* s = new Shelf;  // never destroyed: expiry tasks may run while the process exits
  return *s;
}

void close_in_background(SftpSession session) {
  // The session is a coroutine parameter, not a capture: parameters live in the coroutine frame,
  // while the lambda object dies with this statement.
  core::spawn_task(
      [](SftpSession s) -> core::Task<void> {
        auto closing = close_sftp_session(std::move(s));
        (void)co_await std::move(closing);
      }(std::move(session)),
      "idle SFTP session close");
}

// Takes the session kept under `token`, if it is still kept.
std::optional<SftpSession> take_token(const std::string& ssh_session_id, std::uint64_t token) {
  Shelf& s = shelf();
  std::lock_guard lock(s.mutex);
  auto it = s.kept.find(ssh_session_id);
  if (it == s.kept.end()) return std::nullopt;
  for (auto k = it->second.begin(); k != it->second.end(); ++k)
    if (k->token == token) {
      SftpSession session = std::move(k->session);
      it->second.erase(k);
      if (it->second.empty()) s.kept.erase(it);
      return session;
    }
  return std::nullopt;
}

}  // namespace

std::optional<SftpSession> take_idle_sftp_session(const std::string& ssh_session_id) {
  std::vector<SftpSession> dead;
  std::optional<SftpSession> found;
  const bool open = ssh_session_open(ssh_session_id);
  {
    Shelf& s = shelf();
    std::lock_guard lock(s.mutex);
    auto it = s.kept.find(ssh_session_id);
    if (it == s.kept.end()) return std::nullopt;
    // With A, B, C kept and only C unusable, C goes to dead, B is returned and A stays unchecked.
    // When the SSH session is not open, the loop empties the whole deque into dead.
    while (!it->second.empty()) {
      SftpSession session = std::move(it->second.back().session);
      it->second.pop_back();
      if (open && session.client().usable()) {
        found.emplace(std::move(session));
        break;
      }
      dead.push_back(std::move(session));
    }
    if (it->second.empty()) s.kept.erase(it);
  }
  for (auto& session : dead) close_in_background(std::move(session));
  return found;
}

core::Task<core::Result<SftpSession>> take_or_open_sftp_session(std::string ssh_session_id, SftpTiming timing) {
  if (auto idle = take_idle_sftp_session(ssh_session_id)) co_return std::move(*idle);
  auto opening = open_sftp_session(std::move(ssh_session_id), timing);
  co_return co_await std::move(opening);
}

void keep_idle_sftp_session(const std::string& ssh_session_id, SftpSession session) {
  if (!session.client().usable()) return close_in_background(std::move(session));
  std::optional<SftpSession> evicted;
  std::uint64_t token = 0;
  {
    Shelf& s = shelf();
    std::lock_guard lock(s.mutex);
    auto& kept = s.kept[ssh_session_id];
    // Evicting before the push holds the cap: at a cap of 2 with A and B kept, adding C drops A.
    if (kept.size() >= kIdleTransferSessionsPerSsh) {
      evicted.emplace(std::move(kept.front().session));
      kept.pop_front();
    }
    token = s.next_token++;
    kept.push_back(Kept{token, std::move(session)});
  }
  if (evicted) close_in_background(std::move(*evicted));
  // Nothing cancels this timer when the session is taken earlier; it then finds its token gone and
  // does nothing. The id is copied because the caller's reference may not outlive the wait.
  core::spawn_task(
      [](std::string id, std::uint64_t token) -> core::Task<void> {
        co_await core::async::sleep_for(transfer_timing().idle_session_keep);
        if (auto expired = take_token(id, token)) {
          auto closing = close_sftp_session(std::move(*expired));
          (void)co_await std::move(closing);
        }
      }(ssh_session_id, token),
      "idle SFTP session expiry");
}

void close_idle_sftp_sessions() {
  std::vector<SftpSession> all;
  {
    Shelf& s = shelf();
    std::lock_guard lock(s.mutex);
    for (auto& [id, kept] : s.kept)
      for (auto& k : kept) all.push_back(std::move(k.session));
    s.kept.clear();
  }
  // Blocks the caller for one close after another. Timers of the cleared entries still fire later
  // and find nothing to take.
  for (auto& session : all) (void)core::block_on(close_sftp_session(std::move(session)));
}

std::size_t idle_sftp_sessions_kept() {
  Shelf& s = shelf();
  std::lock_guard lock(s.mutex);
  std::size_t n = 0;
  for (const auto& [id, kept] : s.kept) n += kept.size();
  return n;
}

}  // namespace pallex::sftp
