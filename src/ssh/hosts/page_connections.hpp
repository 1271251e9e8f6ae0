#pragma once
// What the page does with the connection manager without waiting for any
// connection: hand over the settings document and redraw from everything the
// manager knows, declare every wanted SSH pane, and look at what one host uses.

#include "core/json.hpp"
#include "core/result.hpp"
#include "ssh/hosts/host_profile.hpp"
#include "ssh/hosts/pane_spec.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::ssh {

// Whether a host has file work waiting for its connection (a transfer waiting
// for it, an enabled sync rule). The file subsystems install it when the
// program starts; without one no host asks for its file transport here.
using FileDemandProbe = std::function<bool(std::string_view host_id)>;
void set_file_demand_probe(FileDemandProbe probe);

// The last monitor report of every monitored host, in the form sent on
// "monitor://changed". Installed by the program with the monitor's store;
// without one the list is empty.
using MonitorReportSource = std::function<core::Json()>;
void set_monitor_report_source(MonitorReportSource source);

// connections_initialize: `config` becomes the stored settings document; every
// host of its "/hosts/hosts" list that reads gets an entry (a host with file
// work waiting also asks for its file transport); nothing is removed. The
// reply {connections, hostKeys, monitor, workspace}: every host's published
// state, the host-key prompts still shown, the monitor reports and the
// workspace document. Fails with the first registration failure.
core::Result<core::Json> initialize_connections(core::Json config);

// connection_panes: the complete set of wanted panes of all hosts. Every host
// a pane names must have an entry or a profile in `hosts`; that is checked
// before anything changes ("ssh.host_config_missing" otherwise). Then the
// workspace document is replaced (when given), entries are made for hosts
// that have none, and every entry's panes are replaced within one hold of the
// registry (a host no pane names loses its panes).
core::Result<void> set_page_panes(const std::vector<PaneSpec>& panes, const std::vector<HostProfile>& hosts,
                                  std::optional<core::Json> workspace);

// connection_resources: what the host uses now ({activeTunnels, fileSessionId,
// fileTransportActive, hasActive, paneIds, terminalPool, terminalSessionId,
// terminalTransportActive}); "ssh.host_config_missing" for an unknown host.
core::Result<core::Json> connection_resources(std::string_view host_id);

// connection_quick_secret: keeps the password of a quick-connect host in
// memory. Only ids that begin with "quick-" are taken, so a quick secret can
// never stand for a saved host's vault secret.
core::Result<void> store_quick_secret(const std::string& id, std::string secret);

// forward_emit_change: tells the page's listeners to refresh a host's forwards
// ("forward://changed" {hostId, sessionId}); a failed send is ignored.
void emit_forward_change(const std::string& host_id, const std::string& session_id);

}  // namespace pallex::ssh
