/*
 * Decides which proxy, if any, a connection to one host uses, and reads proxy entries from JSON
 * into a ProxySpec. choose_proxy_spec settles on a mode first, from the host's rule or the global
 * setting, and then looks at the system's proxies or the stored profiles. An empty optional means
 * a direct connection, while an error means that the chosen proxy cannot be used, so callers must
 * keep the two apart.
 */
#include "ssh/transport/proxy_choice.hpp"

namespace pallex::ssh {
namespace {

const core::Json& member(const core::Json& object, std::string_view key) {
  // One lasting null stands for whatever is absent, so lookups can be nested without checks
  // between them. Otherwise the reference points into object, which must outlive it.
  static const core::Json null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

core::AppError proxy_failure(std::string detail) {
  return core::AppError(core::AppErrorCode::SshConnectFailedOrTimeout, std::move(detail));
}

// A user name or password: a text or null. Its value is never quoted.
ReadResult<std::optional<std::string>> read_credential(const core::Json& value, std::string_view what) {
  // An absent field arrives as null too and gives no value. An empty text stays a value and so
  // counts as present in has_credentials.
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return ReadError{"invalid type for " + std::string(what) + ", expected a string"};
  return std::optional<std::string>(value.get<std::string>());
}

ProxySpec spec_of(const platform::ProxyConfig& c) {
  ProxySpec s;
  s.kind = c.kind == platform::ProxyConfig::Kind::Socks5 ? ProxySpec::Kind::Socks5 : ProxySpec::Kind::Http;
  s.host = c.host;
  s.port = c.port;
  s.username = c.username;
  s.password = c.password;
  return s;
}

}  // namespace

ReadResult<ProxySpec> read_proxy_spec(const core::Json& value) {
  if (!value.is_object()) return invalid_type(value, "a proxy");
  ProxySpec s;
  const core::Json& kind = member(value, "kind");
  if (kind == "http") s.kind = ProxySpec::Kind::Http;
  else if (kind == "socks5") s.kind = ProxySpec::Kind::Socks5;
  else if (kind.is_null()) return ReadError{"missing field `kind`"};
  else return ReadError{"unknown proxy kind " + core::dump_json(kind) + ", expected `http` or `socks5`"};

  // member turns an absent field into null, so presence is checked first to let the error name the
  // missing field.
  for (const char* key : {"host", "port"})
    if (!value.contains(key)) return ReadError{"missing field `" + std::string(key) + "`"};
  auto host = read_text(member(value, "host"));
  if (!host) return std::move(host).error();
  auto port = read_uint<std::uint16_t>(member(value, "port"));
  if (!port) return std::move(port).error();
  auto user = read_credential(member(value, "username"), "username");
  if (!user) return std::move(user).error();
  auto password = read_credential(member(value, "password"), "password");
  if (!password) return std::move(password).error();
  s.host = std::move(*host);
  s.port = *port;
  s.username = std::move(*user);
  s.password = std::move(*password);
  return s;
}

core::Result<std::optional<ProxySpec>> choose_proxy_spec(
    const core::Json& settings, std::string_view host_id,
    const std::function<platform::SystemProxySnapshot()>& system, const SecretLookup& secrets) {
  const core::Json& rule = member(member(settings, "hostProxyRules"), host_id);
  const core::Json& rule_mode = member(rule, "mode");
  const core::Json& global_mode = member(settings, "globalProxyMode");
  std::string mode = "off";
  // A rule's own mode wins, even "off", unless it is "global". A rule of "global" with a global
  // mode of "system" gives "system"; with no text in either place the mode stays "off".
  if (rule_mode.is_string() && rule_mode != "global") mode = rule_mode.get<std::string>();
  else if (global_mode.is_string()) mode = global_mode.get<std::string>();

  if (mode == "off") return std::optional<ProxySpec>();

  if (mode == "system") {
    // The system is asked only in this mode.
    const auto snap = system();
    // The order is the preference: the first entry that is set wins, and unreadable settings
    // matter only when none is.
    for (const auto* entry : {&snap.https, &snap.http, &snap.socks})
      if (*entry) return std::optional<ProxySpec>(spec_of(**entry));
    if (!snap.unusable.empty())
      return proxy_failure("the system proxy setting " + snap.unusable.front() + " does not read as a proxy");
    return std::optional<ProxySpec>();  // no system proxy set
  }

  if (mode == "profile") {
    // The id must come from the same place as the mode, or a host following the global setting
    // would pick up a leftover profileId of its own rule.
    const core::Json& id = rule_mode == "profile" ? member(rule, "profileId") : member(settings, "globalProxyProfileId");
    const core::Json& profiles = member(settings, "proxyProfiles");
    if (profiles.is_array()) {
      for (const auto& profile : profiles) {
        // The first profile with the id decides, as each path below returns; a later duplicate is
        // not reached.
        if (member(profile, "id") != id) continue;
        const std::string name = "proxy profile " + core::dump_json(id);
        auto spec = read_proxy_spec(profile);
        if (!spec) return proxy_failure(name + " is unusable: " + spec.error().message);
        auto secret_id = read_credential(member(profile, "passwordId"), "passwordId");
        if (!secret_id) return proxy_failure(name + " is unusable: " + secret_id.error().message);
        // A vault secret replaces the password read from the profile; without a passwordId that
        // one stays.
        if (*secret_id) {
          // Never a direct connection in place of the proxy the user chose.
          // (The texts avoid "password": the page reads that as the host's own.)
          auto secret = secrets(**secret_id);
          if (!secret)
            return proxy_failure(name + ": the vault could not be read: " +
                                 secret.error().detail.value_or(core::fmt_app_error(secret.error())));
          // The lookup has two layers: the check above catches a vault that failed, this one a
          // vault that answered but has no such entry.
          if (!*secret) return proxy_failure(name + ": the vault holds no secret " + core::dump_json(**secret_id));
          spec->password = std::move(**secret);
        }
        return std::optional<ProxySpec>(std::move(*spec));
      }
    }
    return proxy_failure("proxy profile " + core::dump_json(id) + " not found");
  }

  // An unknown mode is an error, so a misspelt setting does not turn into a direct connection.
  return proxy_failure("unknown proxy mode \"" + mode + "\"");
}

}  // namespace pallex::ssh
