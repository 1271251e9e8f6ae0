#pragma once
// Which proxy the first hop of a connection goes through, from the page's
// settings: a per-host rule, else the global mode; "off", "system" (the
// user's system proxy) or "profile" (one of the saved proxy profiles).
//
// A configured proxy that cannot be resolved fails the connection with a
// clear error; only "off", or "system" with no proxy set, connects directly.
//
// A profile's password lives in the vault: "passwordId" names it and is read
// when the connection is built. An older clear "password" still works; a
// profile with both uses the vault's.

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/system_proxy.hpp"
#include "ssh/hosts/record_reader.hpp"
#include "ssh/transport/proxy.hpp"

#include <functional>
#include <optional>
#include <string_view>

namespace pallex::ssh {

// {"kind": "http"|"socks5", "host", "port", "username"?, "password"?}; other keys are ignored.
ReadResult<ProxySpec> read_proxy_spec(const core::Json& value);

// A secret by id: nullopt when there is none (the vault, in the program).
using SecretLookup = std::function<core::Result<std::optional<std::string>>(const std::string& id)>;

// The proxy for a connection to `host_id`, or nothing for a direct one.
// `settings` is the "settings" object of the stored configuration; `system`
// gives the system proxy snapshot (asked only in mode "system"); `secrets`
// gives a profile's password named by "passwordId" (asked only then).
core::Result<std::optional<ProxySpec>> choose_proxy_spec(
    const core::Json& settings, std::string_view host_id,
    const std::function<platform::SystemProxySnapshot()>& system, const SecretLookup& secrets);

}  // namespace pallex::ssh
