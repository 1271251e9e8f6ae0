// The desktop's proxy settings through GSettings (org.gnome.system.proxy).
#include "platform/system_proxy.hpp"

#include <gio/gio.h>

#include <memory>

namespace pallex::platform {
namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

// Deleter that drops one reference, so a Settings owns exactly the reference that g_settings_new
// or g_settings_get_child handed out.
struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using Settings = std::unique_ptr<GSettings, Unref>;

std::string string_of(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out = v ? v : "";
  g_free(v);
  return out;
}

// Must be asked before g_settings_new, which aborts the whole process when the schema is not
// installed.
bool schema_installed() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
  if (!schema) return false;
  g_settings_schema_unref(schema);
  return true;
}

// One protocol's child ("http", "https", "socks"): nothing when its host is empty.
void read_entry(GSettings* root, const char* child, ProxyConfig::Kind kind, std::optional<ProxyConfig>& entry,
                SystemProxySnapshot& snap) {
  Settings s(g_settings_get_child(root, child));
  const std::string host = string_of(s.get(), "host");
  // An empty host means the protocol is not configured: the entry stays empty and nothing is
  // reported as unusable.
  if (host.empty()) return;
  const int port = g_settings_get_int(s.get(), "port");
  // Checked as an int, before the narrowing to 16 bits. A host with port 0 is recorded as, say,
  // "org.gnome.system.proxy.https".
  if (port <= 0 || port > 65535) {
    snap.unusable.push_back(std::string(kSchema) + "." + child);
    return;
  }
  ProxyConfig c{kind, host, static_cast<std::uint16_t>(port), {}, {}};
  // The child name is tested first because only the http child has the authentication keys, and
  // GSettings aborts on a key its schema lacks.
  if (std::string_view(child) == "http" && g_settings_get_boolean(s.get(), "use-authentication")) {
    c.username = string_of(s.get(), "authentication-user");
    c.password = string_of(s.get(), "authentication-password");
  }
  entry = std::move(c);
}

}  // namespace

std::optional<SystemProxySnapshot> system_proxy_from_desktop() {
  if (!schema_installed()) return std::nullopt;
  Settings root(g_settings_new(kSchema));
  const std::string mode = string_of(root.get(), "mode");
  SystemProxySnapshot snap;
  if (mode == "auto") {
    snap.unusable.push_back(std::string(kSchema) + " automatic configuration");
    // Returned with enabled false rather than as nullopt, so system_proxy_snapshot does not turn
    // to the environment.
    return snap;
  }
  if (mode != "manual") return std::nullopt;
  read_entry(root.get(), "http", ProxyConfig::Kind::Http, snap.http, snap);
  read_entry(root.get(), "https", ProxyConfig::Kind::Http, snap.https, snap);
  read_entry(root.get(), "socks", ProxyConfig::Kind::Socks5, snap.socks, snap);
  // "Use the same proxy for all protocols": the HTTP proxy serves HTTPS too.
  if (g_settings_get_boolean(root.get(), "use-same-proxy") && snap.http && !snap.https) snap.https = snap.http;
  snap.enabled = snap.http || snap.https || snap.socks;
  // Manual mode with every host empty counts as no settings, but a single bad port is enough to
  // keep the snapshot.
  if (!snap.enabled && snap.unusable.empty()) return std::nullopt;
  return snap;
}

}  // namespace pallex::platform
