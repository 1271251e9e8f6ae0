#pragma once
// The user's system proxy settings. On Linux they come from the environment
// (http_proxy, https_proxy, all_proxy, each also in upper case).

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

  bool operator==(const ProxyConfig&) const = default;
};

struct SystemProxySnapshot {
  std::optional<ProxyConfig> http, https, socks;
  bool enabled = false;  // at least one entry present
  // Settings that are set but do not read as a proxy, by name; a connection
  // that should use the system proxy fails on them rather than going direct.
  std::vector<std::string> unusable;
};

// One proxy address, "[scheme://][user[:password]@]host:port[/...]", for the
// slot "http", "https" or "socks5" (which fixes the kind). Nothing when it
// does not read, is empty or is "direct://".
std::optional<ProxyConfig> parse_proxy_server_item(std::string_view slot, std::string_view value);

// The snapshot from a variable lookup (getenv in production). all_proxy fills
// the socks entry for a socks scheme, else http and https where they are unset.
SystemProxySnapshot system_proxy_from_lookup(const std::function<const char*(const char*)>& lookup);

SystemProxySnapshot system_proxy_from_environment();

}  // namespace pallex::platform
