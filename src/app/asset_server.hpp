#pragma once
// Answers the window's requests of the page's own scheme from the embedded
// files: a path that names no file gets the page, and every HTML answer
// carries the content security policy widened by the page's script digests.

#include "app/app_config.hpp"
#include "app/frontend_assets.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::app {

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::uint8_t> body;
  std::optional<std::string> content_security_policy;
};

// The asset key a request path names: one trailing "/" dropped, percent
// escapes decoded (invalid UTF-8 replaced), "/" and "\" both separating.
std::string asset_key_for_path(std::string_view request_path);

// The policy header for the page `key`: the configured directives with the
// key's script digests appended to "script-src"; protected directives as configured.
std::string page_security_policy(const SecurityConfig& security, const std::vector<CspDigest>& digests);

AssetResponse serve_asset(const FrontendAssets& assets, const SecurityConfig& security, std::string_view request_path);

}  // namespace pallex::app
