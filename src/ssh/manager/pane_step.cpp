// The pane step of a pass: panes no longer wanted are closed, and every wanted
// pane is reported, opening a channel for it on the terminal pool when it has none.
#include "ssh/hosts/pre_connect_script.hpp"
#include "ssh/limits.hpp"
#include "ssh/manager/pass_context.hpp"
#include "ssh/manager/pool_decisions.hpp"
#include "ssh/manager/session_cleanup.hpp"

#include <functional>
#include <set>

namespace pallex::ssh {
namespace {

using connections::PaneState;

PaneState offline_pane(const std::string& id, std::optional<core::AppError> error = std::nullopt) {
  PaneState p;
  p.id = id;
  p.status = "offline";
  p.error = std::move(error);
  return p;
}

// Records the failure twice, in the pass result and as an offline pane in the Snapshot.
// `state.panes` gets no entry, so the next pass finds the pane unknown and tries to open it again.
void fail_pane(PassContext& pass, const std::string& id, const core::AppError& error) {
  pass.snapshot.result.failures.push_back({"terminal", std::nullopt, error});
  pass.snapshot.panes.push_back(offline_pane(id, error));
}

// Whole seconds are shown as seconds and anything else as milliseconds: 15000 gives "15 s", 1500
// gives "1500 ms".
std::string pane_open_timeout_text() {
  const auto ms = ssh_timing().pane_open.count();
  return "the pane's channel and shell did not start within " +
         (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
}

// A pool session with room for one more pane, its slot already taken.
struct Choice {
  std::string session_id;
  ChannelPermit permit;
};

// First fit in the order the sessions were opened, so earlier sessions fill up before later ones.
// `tried` holds the sessions this pane has already been attempted on; without it a session that
// just refused the pane would be picked again.
std::optional<Choice> choose_existing(PassContext& pass, const std::set<std::string>& tried) {
  auto& state = pass.state;
  for (const auto& e : state.pool) {
    if (tried.contains(e.session_id) || !pass.layer.is_alive(e.session_id) || !state.sessions.contains(e.session_id))
      continue;
    const auto capacity = pane_capacity(e.channel_limit, e.session_id == state.terminal_session_id);
    if (pass.in_use(e.session_id) >= capacity) continue;
    // Room by count is not enough: when no permit is to be had, the search moves on to the next
    // session.
    if (auto permit = pass.layer.try_permit(state, e.session_id)) return Choice{e.session_id, std::move(*permit)};
  }
  return std::nullopt;
}

}  // namespace

// A false return can leave the Snapshot partly filled, while `state` already holds the panes
// opened so far.
core::Task<bool> reconcile_panes(PassContext& pass) {
  auto& state = pass.state;
  const auto& layer = pass.layer;
  const auto& wanted = pass.wanted;

  // A. Panes no longer wanted.
  std::vector<std::string> unwanted_channels;
  // Channel ids are gathered here and closed after the loop, so no iterator into the map is held
  // across a suspension and the panes are already forgotten when the first close is awaited.
  for (auto it = state.panes.begin(); it != state.panes.end();) {
    if (wanted.panes.contains(it->first)) {
      ++it;
      continue;
    }
    if (it->second.backend_id) unwanted_channels.push_back(*it->second.backend_id);
    state.fresh_panes.erase(it->first);
    it = state.panes.erase(it);
  }
  // Otherwise a pane that is dropped and later wanted again would be reported with an error from
  // its earlier life.
  std::erase_if(state.pane_failures, [&](const auto& kv) { return !wanted.panes.contains(kv.first); });
  for (auto& channel : unwanted_channels) co_await layer.close_channel(std::move(channel));
  if (pass.scope.superseded()) co_return false;

  // B. Every wanted pane.
  std::optional<core::AppError> pass_error;
  // `pass_error` outlives the single pane: once set, later panes that need a new channel fail with
  // it at once, while panes already in `state.panes` are still reported normally.
  for (const auto& [pane_id, spec] : wanted.panes) {
    auto known = state.panes.find(pane_id);
    if (!wanted.terminal_wanted) {
      pass.snapshot.panes.push_back(known != state.panes.end() && known->second.status == "exited" ? known->second
                                                                                                  : offline_pane(pane_id));
      continue;
    }
    if (known != state.panes.end()) {
      auto& pane = known->second;
      if (pane.backend_id && pane.status != "exited") {
        // A pane whose session died is left to the cleanup, not marked exited.
        if (auto code = layer.exit_code(*pane.backend_id); code && layer.is_alive(pane.ssh_session_id.value_or(""))) {
          pane.status = "exited";
          pane.exit_code = code;
        }
      }
      // An exited pane is listed but not counted as restored, and it is not reopened: its entry
      // stays in `state.panes` for as long as the pane is wanted.
      if (pane.status != "exited") ++pass.snapshot.result.terminal_restored;
      pass.snapshot.panes.push_back(pane);
      continue;
    }
    if (auto ended = state.pane_failures.find(pane_id); ended != state.pane_failures.end()) {
      // Its session ended right after its shell started: reported once, tried again after the back-off.
      fail_pane(pass, pane_id, ended->second);
      // Erased only after the report, because fail_pane reads the error through a reference into
      // this map entry.
      state.pane_failures.erase(ended);
      continue;
    }
    if (!state.terminal_session_id) {
      fail_pane(pass, pane_id, pass.terminal_error.value_or(connections::no_terminal_session_error()));
      continue;
    }
    if (pass_error) {
      fail_pane(pass, pane_id, *pass_error);
      continue;
    }

    std::set<std::string> tried;
    std::optional<core::AppError> pane_error;
    bool opened = false;
    // Only a capacity refusal by an existing session leads to another turn. Each turn adds its
    // session to `tried`, so the refusing sessions run out and the loop ends at the pool limit or
    // with a new connection, which either carries the pane or ends the search.
    while (!opened && !pane_error) {
      bool fresh = false;
      auto choice = choose_existing(pass, tried);
      if (!choice) {
        // With max_connections 3 and three pooled sessions that cannot take the pane, no fourth is
        // opened, and the remaining panes that need a channel fail the same way.
        if (state.pool.size() >= pass.pool.max_connections) {
          pass_error = core::AppError(core::AppErrorCode::SshPoolExhausted);
          pane_error = pass_error;
          break;
        }
        auto built = co_await connect_slot(pass, 0, true);
        // An empty result means the pass was superseded; a filled one holds either the new
        // session's id or the connection error.
        if (!built) co_return false;
        if (!*built) {
          pass_error = built->error();
          pane_error = pass_error;
          break;
        }
        auto permit = layer.try_permit(state, **built);
        if (!permit) {
          // Only this pane fails here; `pass_error` stays unset, so the next pane still makes its
          // own attempt.
          pane_error = core::AppError(core::AppErrorCode::SshPoolExhausted);
          break;
        }
        choice = Choice{**built, std::move(*permit)};
        fresh = true;
      }
      const std::string session_id = choice->session_id;
      tried.insert(session_id);

      auto job = layer.open_pane(session_id, std::move(choice->permit), spec);
      // Runs when the open finishes after the wait has ended: a channel that did open is closed,
      // as no pane would own it. close_channel is captured by copy because the pass may be gone by
      // then.
      std::function<void(core::Result<std::string>)> orphan = [close_channel = layer.close_channel](auto late) {
        if (late) core::spawn_task(close_channel(std::move(*late)), "close a late pane channel");
      };
      // Named before it is awaited: g++ 12 destroys temporaries of a co_await expression twice.
      auto waiting = pass.scope.await<core::Result<std::string>>(std::move(job), ssh_timing().pane_open, std::move(orphan));
      auto waited = co_await std::move(waiting);
      if (waited.end == WaitEnd::Superseded) co_return false;
      // A time-out is turned into an ordinary error so that it shares the failure path below;
      // `waited.value` is set only when the wait ended as Done.
      core::Result<std::string> outcome =
          waited.end == WaitEnd::TimedOut
              ? core::Result<std::string>(core::AppError(core::AppErrorCode::SshConnectFailedOrTimeout, pane_open_timeout_text()))
              : std::move(*waited.value);
      if (outcome) {
        PaneState pane;
        pane.id = pane_id;
        pane.backend_id = *outcome;
        pane.ssh_session_id = session_id;
        pane.status = "online";
        // The pane is recorded before the init script is written, so the state already knows the
        // channel while that write is awaited.
        state.panes[pane_id] = pane;
        state.fresh_panes[pane_id] = std::chrono::steady_clock::now();
        opened = true;
        if (const auto script = trim_script(wanted.profile.shell_init_script); !script.empty()) {
          // The added newline makes the shell run the last line: "cd /srv" is sent as "cd /srv"
          // plus a line feed.
          auto typed = co_await layer.write(*outcome, script + "\n");
          (void)typed;  // the shell runs anyway; a lost init script is not the pane's failure
        }
        ++pass.snapshot.result.terminal_restored;
        pass.snapshot.panes.push_back(pane);
        break;
      }
      const core::AppError error = std::move(outcome).error();
      if (fresh) {
        // A fresh session that cannot carry the pane does not stay in the pool.
        co_await cleanup_ended_session(state, session_id, layer);
      } else if (error.code == core::AppErrorCode::SshChannelCapacity) {
        // The channels in use when the server refuses show what it accepts: with 4 in use, 4 is
        // learned as the limit. With none in use the refusal says nothing about a limit, so it is
        // treated as a plain failure.
        if (const auto carried = pass.in_use(session_id); carried >= 1) {
          learn_channel_limit(state, carried, pass.pool.channels_per_connection);
          continue;  // another session, or a new one
        }
      }
      // Any other failure is taken to hold for the whole pass, so the remaining panes do not each
      // wait out the same time limit.
      pass_error = error;
      pane_error = error;
    }
    // The loop ends either with `opened` set or with `pane_error` filled, so there is a value to
    // dereference here.
    if (!opened) fail_pane(pass, pane_id, *pane_error);
  }
  co_return true;
}

}  // namespace pallex::ssh
