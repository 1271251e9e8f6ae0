/*
 * Builds the proxy snapshot from environment variables and chooses between it and the desktop's
 * settings. system_proxy_from_environment passes getenv to system_proxy_from_lookup, which hands
 * the values it finds to parse_proxy_server_item; a value that does not parse leaves its
 * variable's name in the unusable list. system_proxy_snapshot asks the desktop first and reads the
 * environment only when that gives nothing.
 */
#include "platform/system_proxy.hpp"

#include "core/text.hpp"

#include <cstdlib>

namespace pallex::platform {
namespace {

// Folds ASCII capitals in s only, so the prefix itself must be given in lower case.
bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::optional<std::uint16_t> read_port(std::string_view text) {
  const auto port = core::parse_u64(text);
  // Without this bound the cast would wrap, turning 65536 into port 0.
  if (!port || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

}  // namespace

SystemProxySnapshot system_proxy_from_lookup(const std::function<const char*(const char*)>& lookup) {
  SystemProxySnapshot snap;
  // The lower-case name wins, as curl and most tools read it.
  auto variable = [&](const char* lower, const char* upper) -> std::optional<std::pair<std::string, std::string>> {
    for (const char* name : {lower, upper}) {
      const char* v = lookup(name);
      // A value of nothing but white space counts as unset, so the upper-case name still gets its
      // turn.
      const auto value = core::trim_ws(v ? v : "");
      if (!value.empty()) return std::pair{std::string(name), std::string(value)};
    }
    return std::nullopt;
  };
  auto take = [&](std::optional<ProxyConfig>& entry, std::string_view slot, const std::pair<std::string, std::string>& nv) {
    entry = parse_proxy_server_item(slot, nv.second);
    if (!entry) snap.unusable.push_back(nv.first);
  };
  if (auto v = variable("http_proxy", "HTTP_PROXY")) take(snap.http, "http", *v);
  if (auto v = variable("https_proxy", "HTTPS_PROXY")) take(snap.https, "https", *v);
  if (auto v = variable("all_proxy", "ALL_PROXY")) {
    if (starts_with_ignoring_case(v->second, "socks")) {
      take(snap.socks, "socks5", *v);
    } else if (auto any = parse_proxy_server_item("http", v->second)) {
      // Read last and only into empty slots, so a usable http_proxy or https_proxy outranks
      // all_proxy.
      if (!snap.http) snap.http = any;
      if (!snap.https) snap.https = any;
    } else {
      snap.unusable.push_back(v->first);
    }
  }
  snap.enabled = snap.http || snap.https || snap.socks;
  return snap;
}

std::optional<ProxyConfig> parse_proxy_server_item(std::string_view slot, std::string_view value) {
  value = core::trim_ws(value);
  if (value.empty()) return std::nullopt;
  if (value.size() == 9 && starts_with_ignoring_case(value, "direct://")) return std::nullopt;
  ProxyConfig c;
  if (slot == "http" || slot == "https") c.kind = ProxyConfig::Kind::Http;
  else if (slot == "socks5") c.kind = ProxyConfig::Kind::Socks5;
  else return std::nullopt;

  if (auto scheme = value.find("://"); scheme != std::string_view::npos) value = value.substr(scheme + 3);
  // Has to follow the removal of the scheme, whose own slashes would otherwise end the address at
  // "http:".
  if (auto slash = value.find('/'); slash != std::string_view::npos) value = value.substr(0, slash);
  // The last @ ends the credentials, so a password may contain one: "me:p@ss@host:80" gives user
  // "me", password "p@ss" and leaves "host:80".
  if (auto at = value.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = value.substr(0, at);
    const auto colon = user.find(':');
    c.username = std::string(user.substr(0, colon));
    if (colon != std::string_view::npos) c.password = std::string(user.substr(colon + 1));
    value = value.substr(at + 1);
  }
  std::optional<std::uint16_t> port;
  // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:3128" gives host
  // "::1", without brackets, and port 3128.
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    c.host = std::string(value.substr(1, close - 1));
    const std::string_view after = value.substr(close + 1);
    if (!after.starts_with(':')) return std::nullopt;
    port = read_port(after.substr(1));
  } else {
    const auto colon = value.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    c.host = std::string(value.substr(0, colon));
    port = read_port(value.substr(colon + 1));
  }
  // Catches a port that did not read and an empty bracketed host, as in "[]:80".
  if (!port || c.host.empty()) return std::nullopt;
  c.port = *port;
  return c;
}

core::Json ProxyConfig::to_json() const {
  core::Json j = core::Json::object();
  j["kind"] = kind == Kind::Socks5 ? "socks5" : "http";
  j["host"] = host;
  j["port"] = port;
  if (username) j["username"] = *username;
  return j;
}

core::Json SystemProxySnapshot::to_json() const {
  auto entry = [](const std::optional<ProxyConfig>& c) { return c ? c->to_json() : core::Json(nullptr); };
  core::Json j = core::Json::object();
  j["http"] = entry(http);
  j["https"] = entry(https);
  j["socks"] = entry(socks);
  j["enabled"] = enabled;
  return j;
}

SystemProxySnapshot system_proxy_snapshot() {
  // Any desktop snapshot wins, even one that holds only unusable settings.
  if (auto desktop = system_proxy_from_desktop()) return std::move(*desktop);
  return system_proxy_from_environment();
}

SystemProxySnapshot system_proxy_from_environment() {
  return system_proxy_from_lookup([](const char* name) { return static_cast<const char*>(std::getenv(name)); });
}

}  // namespace pallex::platform
