#include "app/subsystems.hpp"

#include "app/commands.hpp"
#include "app/app_config.hpp"
#include "app/lifecycle_steps.hpp"
#include "app/restart.hpp"
#include "app/store.hpp"
#include "platform/freed_memory.hpp"
#include "desktop/commands.hpp"
#include "desktop/update/updater.hpp"
#include "extensions/commands.hpp"
#include "extensions/plugin_install.hpp"
#include "extensions/plugin_process.hpp"
#include "extensions/sidecar.hpp"
#include "remote_tools/commands.hpp"
#include "remote_tools/monitor/host_entry_monitor.hpp"
#include "remote_tools/monitor/report_store.hpp"
#include "sftp/commands.hpp"
#include "sftp/transfers/control/session_interrupt.hpp"
#include "sftp/transfers/control/transfer_control.hpp"
#include "sftp/transfers/guard/sync_guard.hpp"
#include "sftp/transfers/scope/scope_registry.hpp"
#include "sftp/transfers/transfer_queue.hpp"
#include "ssh/commands.hpp"
#include "ssh/hosts/host_registry.hpp"
#include "ssh/hosts/page_connections.hpp"
#include "ssh/hosts/settings_resync.hpp"
#include "ssh/incoming_channels.hpp"
#include "ssh/manager/session_layer.hpp"
#include "ssh/manager/supervisor.hpp"
#include "ssh/shell/shell_channel.hpp"
#include "sync/apply/guard_paths.hpp"
#include "sync/commands.hpp"
#include "sync/diagnostics/sync_diagnostics.hpp"
#include "sync/rules/owner.hpp"
#include "sync/rules/rule_hooks.hpp"
#include "sync/rules/startup.hpp"
#include "sync/run/rule_run.hpp"
#include "sync/run/rule_scheduler.hpp"
#include "terminal/commands.hpp"
#include "terminal/start.hpp"

#include <mutex>

namespace pallex::app {

core::Commands all_commands() {
  core::Commands all;
  for (auto list : {shell_commands, desktop_commands, terminal::commands, ssh::commands, sftp::commands,
                    sync::commands, remote_tools::commands, desktop::commands, extensions::commands})
    for (auto& command : list()) all.push_back(std::move(command));
  return all;
}

void start_subsystems() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Big buffers go back to the system as soon as they are freed, and the
    // threads share a few heaps (the program's main has set this up before
    // any thread; again here for the test programs that start here).
    platform::set_up_heaps();
    terminal::start();
    ssh::install_incoming_channel_hooks();
    // A settings write brings the SSH hosts and tunnels up to date; a freshly
    // loaded page gets the monitor's last reports with the connections.
    set_stored_config_observer(ssh::resync_hosts_with_settings);
    ssh::set_monitor_report_source(remote_tools::monitor_reports_json);
    // Every new host gets its connection supervisor and its metrics monitor.
    ssh::set_host_task_starter([](const std::shared_ptr<ssh::HostEntry>& entry) {
      ssh::start_host_supervisor(entry);
      remote_tools::start_host_monitor(entry);
    });
    ssh::register_shell_channel_output_source();
    // An ended SSH session puts its transfers on hold; start-up loads the
    // transfer journal (and starts its flusher) before the first window event.
    ssh::set_session_transfer_interrupter(sftp::interrupt_session_transfers);
    add_setup_step("transfer journal", [] { (void)sftp::start_transfer_queue(); });
    // The transfer queue and the sync rules ask each other: whether a rule's
    // transfers may go on, and whether a sync transfer's paths still look as
    // its compare saw them; a changed rule's transfers cancelled; a rule
    // run's exclusive claim on its roots.
    sftp::set_sync_owner_check([](const std::string& owner) { return sync::is_sync_owner_active(owner); });
    sftp::set_sync_guard_check(sync::verify_transfer_guard);
    sync::set_rule_transfer_canceller(
        [](const std::string& owner) { return sftp::cancel_transfers_of_task(owner); });
    sync::set_rule_scope_claimer([](const std::string& host_id, const std::string& session_id,
                                    const std::string& local_path, const std::string& remote_path) -> sync::ScopeClaimHold {
      auto host = host_id.empty() ? std::nullopt : std::optional<std::string>(host_id);
      auto guard = sftp::try_claim_scope(sftp::build_scope_claim(session_id, std::move(host), local_path, remote_path), true);
      if (!guard) return nullptr;
      return std::make_shared<sftp::ScopeGuard>(std::move(*guard));
    });
    // Updates and plugin packages are checked against the key the build names.
    const AppConfig config = make_app_config();
    const core::Json& updater = config.plugins["updater"];
    const std::string public_key = updater.value("pubkey", std::string());
    extensions::set_plugin_signing_key(public_key);
    desktop::UpdaterSettings update;
    update.endpoint = updater["endpoints"].empty() ? std::string() : updater["endpoints"][0].get<std::string>();
    update.public_key_base64 = public_key;
    update.current_version = config.version;
    std::error_code ec;
    update.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    update.restart = restart_application;
    desktop::set_updater_settings(std::move(update));
    // Start-up: the sync diagnostics log (remote watching records its
    // decisions there from start-up on), then the sync rules and their
    // baselines; the rule scheduler may start only after a good load.
    add_setup_step("sync rules", [] {
      sync::open_sync_diagnostics_log();
      if (!sync::load_sync_rules_at_startup()) return;
      sync::set_rule_run_starter(sync::start_sync_rule_run);
      sync::start_sync_rule_scheduler();
    });
    // At exit the terminals end and their recordings are written out; then
    // every sidecar ends, then every plugin process.
    add_exit_step("terminals", terminal::stop);
    add_exit_step("sidecars", extensions::kill_all_sidecars);
    add_exit_step("plugin processes", extensions::kill_all_local_processes);
    add_exit_step("transfer journal", sftp::stop_transfer_queue);
  });
}

}  // namespace pallex::app
