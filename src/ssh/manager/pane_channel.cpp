#include "ssh/manager/pane_channel.hpp"

#include "core/ids.hpp"
#include "ssh/auth/agent_client.hpp"
#include "ssh/hosts/pre_connect_script.hpp"
#include "ssh/limits.hpp"
#include "ssh/manager/pass_scope.hpp"
#include "ssh/session/owned_channel.hpp"
#include "ssh/session/session_registry.hpp"
#include "ssh/shell/bootstrap_upload.hpp"
#include "ssh/shell/shell_channel.hpp"

#include <algorithm>

namespace pallex::ssh {
namespace {

constexpr std::string_view kDefaultTerm = "xterm-256color";
constexpr std::uint32_t kMinPtySide = 2;

core::Task<core::Result<void>> ask_auth_agent(SshChannel channel) {
  co_return co_await channel.request_auth_agent();
}

// The server's consent to agent forwarding on the channel, within its time limit.
core::Task<core::Result<void>> request_agent_forwarding(SshChannel channel) {
  auto agent = co_await connect_ssh_agent();
  if (!agent) co_return core::fail(agent.error());
  // The local agent only has to be reachable; the bridge connects again per use.
  { auto drop = std::move(*agent); }

  // A wait that belongs to no pass: it ends only by the answer or the limit.
  const PassScope unbound(nullptr, 0);
  auto job = ask_auth_agent(std::move(channel));
  // Named before it is awaited: g++ 12 destroys temporaries of a co_await expression twice.
  auto waiting = unbound.await<core::Result<void>>(std::move(job), ssh_timing().agent_forward_reply, nullptr);
  auto answer = co_await std::move(waiting);
  if (answer.end != WaitEnd::Done) co_return core::fail("SSH agent forwarding request timed out");
  if (!*answer.value) co_return core::fail("The SSH server rejected agent forwarding");
  co_return core::Result<void>{};
}

// What starts a pane's channel, in order: agent forwarding when the host
// forwards its agent, the pty, then the shell. The shell runs before the pane
// counts as open: a server that refuses it, or drops the connection over it,
// fails the pane.
struct PaneStart {
  AgentForwardWatchPtr agent_watch;
  PtyRequest pty;
  std::string start_command;
  AgentForwardLease lease;

  core::Task<core::Result<void>> operator()(SshChannel& channel) {
    if (agent_watch) {
      auto asking = request_agent_forwarding(channel);
      auto granted = co_await std::move(asking);
      if (!granted) co_return std::move(granted).error();
      lease = grant_agent_forward(agent_watch);
    }
    auto requesting = channel.request_pty(pty.term, pty.cols, pty.rows);
    auto pty_done = co_await std::move(requesting);
    if (!pty_done) co_return core::fail("request_pty failed: " + core::fmt_app_error(pty_done.error()));
    auto starting = start_pane_shell(channel, start_command);
    co_return co_await std::move(starting);
  }
};

}  // namespace

PtyRequest pane_pty_request(const PaneSpec& pane) {
  PtyRequest out;
  out.term = pane.term_type ? trim_script(*pane.term_type) : std::string();
  if (out.term.empty()) out.term = kDefaultTerm;
  out.cols = std::max<std::uint32_t>(pane.cols, kMinPtySide);
  out.rows = std::max<std::uint32_t>(pane.rows, kMinPtySide);
  return out;
}

core::Task<core::Result<std::string>> open_pane_channel(std::string session_id, ChannelPermit permit, PaneSpec pane) {
  auto session = lookup_ssh_session(session_id);
  if (!session) co_return std::move(session).error();
  // The shell integration goes to the server first, on the slot the pane's channel takes next.
  auto staging = stage_remote_bootstrap(*session, std::move(permit), pane);
  auto staged = co_await std::move(staging);
  if (!staged) co_return std::move(staged).error();
  const std::string stored = staged->path;
  // Whatever fails from here on leaves no stored bootstrap behind.
  struct Discard {
    std::shared_ptr<SshSession> session;
    std::string path;
    ~Discard() { discard_remote_bootstrap(std::move(session), path); }
  } discard{*session, stored};

  auto steps = std::make_shared<PaneStart>(PaneStart{(*session)->agent_forward(), pane_pty_request(pane),
                                                     std::move(staged->start_command), {}});
  auto opening = start_ssh_channel(*session, std::move(staged->permit), [steps](SshChannel& channel) { return (*steps)(channel); });
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error().error;
  OwnedSshChannel owned = std::move(*opened);
  AgentForwardLease lease = std::move(steps->lease);
  discard.path.clear();  // the bootstrap removes itself now

  std::string channel_id = core::new_uuid_v4();
  auto entry = new_shell_channel_entry(channel_id, **session);
  ssh_channel_registry().insert_or_replace(channel_id, entry);

  auto [reader, writer] = owned_channel_writer(std::move(owned));
  ShellChannelStart start{entry, std::move(reader), entry->commands, std::move(writer), "", std::move(lease), true};
  core::spawn_task(run_shell_channel_task(std::move(start)), "shell channel");
  co_return channel_id;
}

}  // namespace pallex::ssh
