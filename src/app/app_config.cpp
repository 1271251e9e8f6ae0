/*
 * Fills one AppConfig record with values compiled into the program and finds windows in it by
 * label. Each call to make_app_config builds a fresh record, which the context builder then
 * checks: a version or development address that does not parse stops start-up.
 */
#include "app/app_config.hpp"

#include "platform/paths.hpp"

#ifndef PALLEX_UPDATE_HOST
#define PALLEX_UPDATE_HOST "updates.pallex.invalid"
#endif
#ifndef PALLEX_UPDATE_PUBKEY
#define PALLEX_UPDATE_PUBKEY ""
#endif

namespace pallex::app {

AppConfig make_app_config() {
  AppConfig c;
  c.product_name = "Pallex";
  c.version = "0.8.1";
  c.identifier = platform::app_identifier();

  WindowConfig main;
  main.title = c.product_name;
  c.windows.push_back(main);

  c.security.csp =
      "default-src 'self'; script-src 'self' blob: 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob: asset: http://asset.localhost https://asset.localhost; "
      "frame-src 'self' asset: http://asset.localhost https://asset.localhost; "
      "media-src 'self' asset: http://asset.localhost https://asset.localhost; "
      "font-src 'self' data: asset: http://asset.localhost https://asset.localhost; "
      "connect-src 'self' https: ipc: http://ipc.localhost";
  // Browsers ignore 'unsafe-inline' once a directive lists a hash, so digests appended to
  // style-src would switch off the inline styles allowed above.
  c.security.dangerous_disable_asset_csp_modification = {"style-src"};
  // Kept as configured, but no scheme serves local files (see the window layer).
  c.security.asset_scope = {"**"};

  c.build.dev_url = "http://localhost:1420/";
  c.build.frontend_dist = "../dist";

  c.plugins = core::Json::object();
  c.plugins["updater"] = core::Json{
      {"endpoints", core::Json::array({std::string("https://") + PALLEX_UPDATE_HOST + "/updates/latest.json"})},
      {"pubkey", PALLEX_UPDATE_PUBKEY}};
  return c;
}

// The result points into config.windows, so it holds only while that vector is alive and
// unchanged; of duplicate labels the first wins.
const WindowConfig* find_window(const AppConfig& config, const std::string& label) {
  for (const auto& w : config.windows)
    if (w.label == label) return &w;
  return nullptr;
}

}  // namespace pallex::app
