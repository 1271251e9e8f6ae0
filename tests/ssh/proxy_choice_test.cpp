// Choosing the proxy of a connection from the page's settings, and reading
// the system proxy from environment variables.
#include "platform/system_proxy.hpp"
#include "ssh/transport/proxy_choice.hpp"

#include <gtest/gtest.h>

#include <map>

namespace pallex::ssh {
namespace {

using core::Json;
using platform::ProxyConfig;
using platform::SystemProxySnapshot;

// "direct", "http host:port", "socks5 host:port", or "error: <detail>".
std::string outcome(const core::Result<std::optional<ProxySpec>>& r) {
  if (!r) return "error: " + r.error().detail.value_or("");
  if (!*r) return "direct";
  const auto& s = **r;
  return std::string(s.kind == ProxySpec::Kind::Http ? "http " : "socks5 ") + s.host + ":" + std::to_string(s.port);
}

// A lookup that must not be asked: profiles without "passwordId".
core::Result<std::optional<std::string>> no_secrets(const std::string& id) {
  ADD_FAILURE() << "the vault was asked for " << id;
  return std::optional<std::string>();
}

TEST(ProxyChoice, RulesModesAndProfiles) {
  const Json profiles = Json::parse(R"([
      {"id":"p1","kind":"socks5","host":"127.0.0.1","port":1080,"username":"u","password":"secret-pw"},
      {"id":2,"kind":"http","host":"127.0.0.2","port":3128},
      {"kind":"http","host":"127.0.0.3","port":8080},
      {"id":"noport","kind":"http","host":"127.0.0.4"},
      {"id":"badkind","kind":"ftp","host":"h","port":1},
      {"id":"badpw","kind":"http","host":"h","port":1,"password":12345}])");
  SystemProxySnapshot system;
  system.http = ProxyConfig{ProxyConfig::Kind::Http, "127.0.0.9", 3129, {}, {}};
  system.socks = ProxyConfig{ProxyConfig::Kind::Socks5, "127.0.0.10", 1081, {}, {}};
  system.enabled = true;
  SystemProxySnapshot unusable;
  unusable.unusable = {"https_proxy"};

  const struct {
    const char* settings;
    SystemProxySnapshot snapshot;
    const char* expected;
  } cases[] = {
      {R"({})", {}, "direct"},
      {R"({"globalProxyMode":"off"})", system, "direct"},
      {R"({"globalProxyMode":"system"})", system, "http 127.0.0.9:3129"},
      {R"({"globalProxyMode":"system"})", {}, "direct"},  // no system proxy set
      {R"({"globalProxyMode":"system"})", unusable,
       "error: the system proxy setting https_proxy does not read as a proxy"},
      {R"({"globalProxyMode":"profile","globalProxyProfileId":"p1"})", {}, "socks5 127.0.0.1:1080"},
      {R"({"globalProxyMode":"profile","globalProxyProfileId":2})", {}, "http 127.0.0.2:3128"},
      {R"({"globalProxyMode":"profile","globalProxyProfileId":"2"})", {}, "error: proxy profile \"2\" not found"},
      {R"({"globalProxyMode":"profile","globalProxyProfileId":"noport"})", {},
       "error: proxy profile \"noport\" is unusable: missing field `port`"},
      {R"({"globalProxyMode":"profile","globalProxyProfileId":"badkind"})", {},
       "error: proxy profile \"badkind\" is unusable: unknown proxy kind \"ftp\", expected `http` or `socks5`"},
      {R"({"globalProxyMode":"profile","globalProxyProfileId":"badpw"})", {},
       "error: proxy profile \"badpw\" is unusable: invalid type for password, expected a string"},
      {R"({"globalProxyMode":"profile","globalProxyProfileId":"p1","proxyProfiles":{}})", {},
       "error: proxy profile \"p1\" not found"},
      {R"({"globalProxyMode":"teleport"})", {}, "error: unknown proxy mode \"teleport\""},
      // A host's rule comes first; "global" defers to the global mode.
      {R"({"globalProxyMode":"system","hostProxyRules":{"h":{"mode":"off"}}})", system, "direct"},
      {R"({"globalProxyMode":"off","hostProxyRules":{"h":{"mode":"system"}}})", system, "http 127.0.0.9:3129"},
      {R"({"hostProxyRules":{"h":{"mode":"global"}}})", system, "direct"},
      {R"({"globalProxyMode":"system","hostProxyRules":{"h":{"mode":"global"}}})", system, "http 127.0.0.9:3129"},
      {R"({"globalProxyMode":"system","hostProxyRules":{"other":{"mode":"off"}}})", system, "http 127.0.0.9:3129"},
      {R"({"globalProxyProfileId":"p1","hostProxyRules":{"h":{"mode":"profile","profileId":2}}})", {},
       "http 127.0.0.2:3128"},
      // A rule without a profile id names the profile that has no id.
      {R"({"hostProxyRules":{"h":{"mode":"profile"}}})", {}, "http 127.0.0.3:8080"},
  };
  for (const auto& c : cases) {
    Json settings = Json::parse(c.settings);
    if (!settings.contains("proxyProfiles")) settings["proxyProfiles"] = profiles;
    const auto chosen = choose_proxy_spec(settings, "h", [&] { return c.snapshot; }, no_secrets);
    EXPECT_EQ(outcome(chosen), c.expected) << c.settings;
    EXPECT_EQ(outcome(chosen).find("secret-pw"), std::string::npos);
  }

}

// A profile's password named by "passwordId" comes from the vault when the
// connection is built; a vault that cannot give it fails the connection with
// the profile's name, never a direct connection or the clear field instead.
TEST(ProxyChoice, ProfilePasswordsComeFromTheVault) {
  const Json profiles = Json::parse(R"([
      {"id":"vaulted","kind":"http","host":"127.0.0.1","port":3128,"username":"u","passwordId":"proxy-secret-a"},
      {"id":"both","kind":"socks5","host":"127.0.0.1","port":1080,"username":"u","password":"clear-pw",
       "passwordId":"proxy-secret-a"},
      {"id":"clear","kind":"socks5","host":"127.0.0.1","port":1080,"username":"u","password":"clear-pw"},
      {"id":"empty","kind":"http","host":"127.0.0.1","port":3128,"username":"u","passwordId":"proxy-secret-empty"},
      {"id":"absent","kind":"http","host":"127.0.0.1","port":3128,"username":"u","password":"clear-pw",
       "passwordId":"proxy-secret-gone"},
      {"id":"locked","kind":"http","host":"127.0.0.1","port":3128,"username":"u","passwordId":"proxy-secret-locked"},
      {"id":"badid","kind":"http","host":"127.0.0.1","port":3128,"passwordId":7},
      {"id":"nullid","kind":"http","host":"127.0.0.1","port":3128,"username":"u","passwordId":null}])");
  std::vector<std::string> asked;
  const SecretLookup vault = [&](const std::string& id) -> core::Result<std::optional<std::string>> {
    asked.push_back(id);
    if (id == "proxy-secret-a") return std::optional<std::string>("vault-pw");
    if (id == "proxy-secret-empty") return std::optional<std::string>("");
    if (id == "proxy-secret-locked") return core::fail("keyring get failed: the keyring is locked");
    return std::optional<std::string>();
  };
  const struct {
    const char* profile;
    const char* expected;  // the password used, "(none)", or the error's detail
  } cases[] = {
      {"vaulted", "vault-pw"},
      {"both", "vault-pw"},
      {"clear", "clear-pw"},
      {"empty", ""},
      {"nullid", "(none)"},
      {"absent", "error: proxy profile \"absent\": the vault holds no secret \"proxy-secret-gone\""},
      {"locked",
       "error: proxy profile \"locked\": the vault could not be read: keyring get failed: the keyring is locked"},
      {"badid", "error: proxy profile \"badid\" is unusable: invalid type for passwordId, expected a string"},
  };
  for (const auto& c : cases) {
    Json settings = {{"globalProxyMode", "profile"}, {"globalProxyProfileId", c.profile}, {"proxyProfiles", profiles}};
    const auto chosen = choose_proxy_spec(settings, "h", [] { return SystemProxySnapshot{}; }, vault);
    std::string got;
    if (!chosen) {
      EXPECT_EQ(chosen.error().code, core::AppErrorCode::SshConnectFailedOrTimeout) << c.profile;
      got = "error: " + chosen.error().detail.value_or("");
    } else {
      ASSERT_TRUE(*chosen) << c.profile << ": a proxy, not a direct connection";
      got = (*chosen)->password.value_or("(none)");
    }
    EXPECT_EQ(got, c.expected) << c.profile;
    if (!chosen) EXPECT_EQ(got.find("clear-pw"), std::string::npos);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"proxy-secret-a", "proxy-secret-a", "proxy-secret-empty",
                                             "proxy-secret-gone", "proxy-secret-locked"}));
}

TEST(SystemProxy, ServerItems) {
  using P = ProxyConfig;
  const struct {
    const char* slot;
    const char* value;
    std::optional<P> expected;
  } cases[] = {
      {"http", "127.0.0.1:3128", P{P::Kind::Http, "127.0.0.1", 3128, {}, {}}},
      {"https", "http://user:pa:ss@proxy.local:8080/path", P{P::Kind::Http, "proxy.local", 8080, "user", "pa:ss"}},
      {"socks5", "socks5h://only-user@h:1080", P{P::Kind::Socks5, "h", 1080, "only-user", {}}},
      {"http", "[::1]:3128", P{P::Kind::Http, "::1", 3128, {}, {}}},
      {"http", "[::1]", std::nullopt},
      {"http", "h:", std::nullopt},
      {"http", "h:65536", std::nullopt},
      {"http", "h:+80", std::nullopt},
      {"http", ":80", std::nullopt},
      {"http", "h", std::nullopt},
      {"http", "DIRECT://", std::nullopt},
      {"http", "  ", std::nullopt},
      {"ftp", "h:21", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::parse_proxy_server_item(c.slot, c.value), c.expected) << c.value;
}

TEST(SystemProxy, FromEnvironmentVariables) {
  auto snapshot = [](std::map<std::string, std::string> vars) {
    return platform::system_proxy_from_lookup([&](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    });
  };
  const auto none = snapshot({});
  EXPECT_FALSE(none.enabled);
  EXPECT_TRUE(none.unusable.empty());

  const auto both = snapshot({{"http_proxy", "http://127.0.0.1:3128/"}, {"HTTP_PROXY", "http://ignored:1/"},
                              {"ALL_PROXY", "socks5://127.0.0.1:1080"}});
  EXPECT_TRUE(both.enabled);
  EXPECT_EQ(both.http->host, "127.0.0.1");
  EXPECT_FALSE(both.https);
  EXPECT_EQ(both.socks->kind, ProxyConfig::Kind::Socks5);

  const auto all_http = snapshot({{"all_proxy", "http://127.0.0.1:8080"}});
  EXPECT_EQ(all_http.http, all_http.https);
  EXPECT_EQ(all_http.https->port, 8080);

  const auto broken = snapshot({{"https_proxy", "not a proxy"}, {"http_proxy", "127.0.0.1:3128"}});
  EXPECT_EQ(broken.unusable, std::vector<std::string>{"https_proxy"});
  EXPECT_TRUE(broken.enabled);
}

}  // namespace
}  // namespace pallex::ssh
