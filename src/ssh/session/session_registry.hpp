#pragma once
// The process-wide registry of SSH sessions by id, and the one way a session
// ends. A registry lock is held only to find, insert or remove and to clone a
// reference; nothing is awaited under it.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ssh/session/ssh_session.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pallex::ssh {

class SshConnection;

struct SessionOptions {
  // The host asks for agent forwarding: the session gets its AgentForwardState watch.
  bool agent_forwarding = false;
};

// Turns an authenticated target connection into a registered session: starts
// its actor (nothing else may drive the connection from now on), keeps the jump
// hops (hop 1 first; their actors carry the target's transport), fills the
// handler slot, inserts the session under a fresh UUID v4 id, emits
// "ssh://<id>/status" "online" and starts the session watcher, which closes the
// session within about a second of its transport ending.
std::shared_ptr<SshSession> register_ssh_session(std::shared_ptr<SshConnection> target,
                                                 std::vector<std::shared_ptr<ConnectionActor>> jump_hops,
                                                 SessionOptions options = {});

// The session under `id`, or "ssh session not found: <id>".
core::Result<std::shared_ptr<SshSession>> lookup_ssh_session(const std::string& id);

// Registered, not closing, and its transport not known to be gone.
bool is_ssh_session_alive(const std::string& id);

// Every registered session.
std::vector<std::shared_ptr<SshSession>> registered_ssh_sessions();

// Ends the session. The first caller takes it out of the registry, closes its
// channel permits and starts the close task, then waits for it to finish; any
// later or concurrent caller returns at once. The close task: shell channels
// get exit code -1 and their close command; the session's forwards stop (a
// remote one cancelled on the server); the close hooks run;
// the handler slot is emptied; the target is disconnected, then the jump hops
// from the last to the first (the hops carry the target's transport); the
// event "ssh://<id>/status" "offline" goes out once; `closed` becomes true.
// Every exchange with the server in it is bounded.
core::Task<void> close_ssh_session(std::shared_ptr<SshSession> session);

// A step of the close task run after the forwards and before the handler slot
// is emptied, in the order installed. It may talk to the server through the
// session's target actor; it is bounded by the close-step time limit.
using SessionCloseHook = std::function<core::Task<void>(std::shared_ptr<SshSession>)>;
void add_session_close_hook(SessionCloseHook hook);

}  // namespace pallex::ssh
