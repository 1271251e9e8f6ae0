#pragma once
// The user's system proxy settings. On Linux they come from the desktop's
// proxy settings (GSettings org.gnome.system.proxy) and, when the desktop has
// none, from the environment (http_proxy, https_proxy, all_proxy, each also in
// upper case).

#include "core/json.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::platform {

struct ProxyConfig {
  enum class Kind { Http, Socks5 };
  Kind kind = Kind::Http;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;

  // {"kind": "http"|"socks5", "host", "port", "username"?}. The password is
  // never written: the snapshot goes to the page, which only shows it.
  core::Json to_json() const;
  bool operator==(const ProxyConfig&) const = default;
};

struct SystemProxySnapshot {
  std::optional<ProxyConfig> http, https, socks;
  bool enabled = false;  // at least one entry present
  // Settings that are set but do not read as a proxy, by name; a connection
  // that should use the system proxy fails on them rather than going direct.
  std::vector<std::string> unusable;

  // {"http", "https", "socks", "enabled"}; an absent entry is null.
  core::Json to_json() const;
};

// One proxy address, "[scheme://][user[:password]@]host:port[/...]", for the
// slot "http", "https" or "socks5" (which fixes the kind). Nothing when it
// does not read, is empty or is "direct://".
std::optional<ProxyConfig> parse_proxy_server_item(std::string_view slot, std::string_view value);

// The snapshot from a variable lookup (getenv in production). all_proxy fills
// the socks entry for a socks scheme, else http and https where they are unset.
SystemProxySnapshot system_proxy_from_lookup(const std::function<const char*(const char*)>& lookup);

SystemProxySnapshot system_proxy_from_environment();

// The desktop's settings; nothing when it has none (no schema, mode "none",
// or a manual mode naming no proxy). Automatic configuration (a PAC file) is
// not supported and counts as an unusable setting.
std::optional<SystemProxySnapshot> system_proxy_from_desktop();

// The desktop's settings, else the environment's.
SystemProxySnapshot system_proxy_snapshot();

}  // namespace pallex::platform
