#include "ssh/hosts/build_connection.hpp"

#include "core/ids.hpp"
#include "platform/system_proxy.hpp"
#include "ssh/auth/vault.hpp"
#include "ssh/host_keys/host_key_check.hpp"
#include "ssh/host_keys/known_hosts_file.hpp"
#include "ssh/hosts/host_registry.hpp"
#include "ssh/hosts/jump_chain.hpp"
#include "ssh/hosts/pre_connect_script.hpp"
#include "ssh/limits.hpp"
#include "ssh/session/exec.hpp"
#include "ssh/session/session_registry.hpp"
#include "ssh/transport/hop_chain.hpp"
#include "ssh/transport/hop_stream.hpp"
#include "ssh/transport/proxy_choice.hpp"

#include <chrono>

namespace pallex::ssh {

std::string new_request_key(std::string_view host_id, std::uint8_t slot, std::uint64_t generation) {
  return "managed-" + std::string(host_id) + "-" + std::to_string(slot) + "-" + std::to_string(generation) + "-" +
         core::new_uuid_v4();
}

RequestKeyGuard::RequestKeyGuard(std::shared_ptr<HostEntry> entry, std::string key)
    : entry_(std::move(entry)), key_(std::move(key)) {
  entry_->add_prompt_key(key_);
}

RequestKeyGuard::~RequestKeyGuard() {
  entry_->remove_prompt_key(key_);
  close_host_key_prompt(key_);
}

core::Task<core::Result<std::shared_ptr<SshSession>>> build_ssh_connection(BuildRequest request, RecordSession record) {
  const HostProfile& target = request.profile;
  RequestKeyGuard key(request.entry, new_request_key(target.id, request.slot, request.generation));

  // Chain checks and login material (the vault may be asked), off the runtime.
  auto hops = co_await core::join_blocking_result([&] { return resolve_hop_chain(target); });
  if (!hops) co_return std::move(hops).error();

  // The proxy of the first hop; reading the system's settings or the vault may block.
  const core::Json settings = stored_config_at("/settings");
  auto proxy = co_await core::join_blocking_result([&] {
    return choose_proxy_spec(settings, target.id, [] { return platform::system_proxy_snapshot(); }, vault_get_secret);
  });
  if (!proxy) co_return std::move(proxy).error();

  if (!request.extra_pool_connection) co_await run_pre_connect_script(target.pre_connect_script);

  auto known_hosts = known_hosts_path();
  if (!known_hosts) co_return std::move(known_hosts).error();
  HopChainRequest chain_request{key.key(), std::move(*hops), std::move(*proxy), std::move(*known_hosts)};
  auto chain = co_await connect_hop_chain(std::move(chain_request), open_hop_stream);
  if (!chain) co_return std::move(chain).error();

  // The jump hops stay alive through the pumps that carry the target; they
  // end, the last first, once the target's connection is gone.
  SessionOptions options;
  options.agent_forwarding = target.agent_forwarding;
  auto session = register_ssh_session(std::move(chain->target.connection), {}, options);
  const auto limit = clamp_pool_config(target.ssh_pool).channels_per_connection;
  session->set_channel_capacity(limit);
  // A session that already ended is not handed on as the slot's.
  if (!is_ssh_session_alive(session->id())) co_return core::fail("ssh transport closed");
  if (record) record(session, limit);

  if (!request.extra_pool_connection && !trim_script(target.post_connect_script).empty()) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ssh_timing().post_connect_script).count();
    auto ran = co_await exec_on_session(session->id(), target.post_connect_script,
                                        static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 1)));
    (void)ran;  // its output, status and failure are the script's own business
  }
  co_return session;
}

}  // namespace pallex::ssh
