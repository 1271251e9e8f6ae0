#pragma once
// Running port forwards: every forward started on an SSH session has one
// shared ForwardEntry, kept in the process-wide ForwardRegistry (by forward id)
// and in its session's RemoteForwards (by the address it really listens on).
// A session's close stops them all through `stop_session_forwards`.

#include "core/app_error.hpp"
#include "core/async/wake_signal.hpp"
#include "core/keyed_map.hpp"
#include "core/runtime.hpp"
#include "ssh/hosts/forward_spec.hpp"

#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::ssh {

struct ForwardEntry {
  std::string id;
  std::string session_id;
  ForwardSpec spec;
  // Set once to stop the forward; its bridges read it before every read.
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  // Wakes the forward's listener (a wake given before it waits is kept).
  std::shared_ptr<core::async::WakeSignal> stop_signal = std::make_shared<core::async::WakeSignal>();
  // Set by the listener once it has stopped.
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  // The port really bound (the server's answer for a remote forward asked on port 0).
  std::uint16_t actual_port = 0;
  // Set for a forward that could not start: it has no listener and is in no
  // session's table, and is listed with this error until it is stopped.
  std::optional<core::AppError> error;
  // For such a forward: whether trying again cannot help until it is asked for
  // again (the server refused it, its address cannot be bound here), and the
  // ask it failed under.
  bool permanent = false;
  std::uint64_t ask = 0;
};
using ForwardEntryPtr = std::shared_ptr<ForwardEntry>;

// Where a forward listens: the normalised bind host and the port really bound.
struct ForwardKey {
  std::string host;
  std::uint16_t port = 0;
  auto operator<=>(const ForwardKey&) const = default;
};
ForwardKey forward_key(std::string_view bind_host, std::uint16_t port);
// The key of a running forward: the bind host it was asked for, normalised,
// and the port really bound.
ForwardKey forward_key(const ForwardEntry& entry);

// Every running forward by id. Process-wide; the lock is held only to copy
// references out or to insert and remove.
using ForwardRegistry = core::KeyedMap<ForwardEntryPtr>;
ForwardRegistry& forward_registry();
// The running forwards of one session, in no particular order.
std::vector<ForwardEntryPtr> forwards_of_session(const std::string& session_id);

// One session's forwards by where they listen, whatever their kind. Connections
// the server opens back to us are matched here, and only to remote forwards.
class RemoteForwards {
 public:
  // Registers the entry under forward_key(entry), replacing an earlier one there.
  void insert(ForwardEntryPtr entry);
  void remove(const std::vector<ForwardKey>& keys);
  bool empty() const;

  // The remote forward a "forwarded-tcpip" open reported at (connected address,
  // port) belongs to: the entry under exactly that key, else the only remote
  // forward bound on that port. Nothing when there is none or more than one:
  // the server never picks a local target of its own.
  ForwardEntryPtr match_forwarded_tcpip(std::string_view connected_address, std::uint32_t connected_port) const;

 private:
  mutable std::mutex mutex_;
  std::map<ForwardKey, ForwardEntryPtr> by_key_;
};

// Asks the server to stop listening for a remote forward: "cancel-tcpip-forward"
// with the bind host as it was sent in the forward request (not normalised, so
// the server finds its listener) and the port the server really bound.
// Best effort and bounded by the session; its answer is not looked at.
using CancelRemoteForward = std::function<core::Task<void>(std::string bind_host, std::uint16_t port)>;

// The forwards step of a session's close: every forward of the session is
// stopped (flag set, listener woken, a remote one cancelled on the server one
// at a time; one that never started is only dropped), then dropped from
// `session_forwards` and from the registry.
core::Task<void> stop_session_forwards(const std::string& session_id, RemoteForwards& session_forwards,
                                       CancelRemoteForward cancel_remote);

}  // namespace pallex::ssh
