/*
 * Opens, places, closes and hands over web panes on behalf of the main view. Each request first
 * passes the caller check, and the bounds check where it carries bounds; then it works on the
 * child view host inside with_child_views, finding the pane by the label made from its id.
 * Addresses go through parse_url, which uses libcurl's URL parser to validate and normalise them.
 * No pane state is held here, so each call asks the host whether the pane still exists.
 */
#include "desktop/web_pane.hpp"

#include "platform/child_views.hpp"
#include "platform/opener.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace pallex::desktop {
namespace {

using core::fail;

struct ParsedUrl {
  std::string url;
  std::string scheme;
};

// Returns the URL as libcurl writes it back, not the given text: a host "Example.COM" becomes
// "example.com", while the case of the path is kept.
core::Result<ParsedUrl> parse_url(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return fail("out of memory");
  // Any scheme parses; which ones are acceptable is decided after.
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  char* url = nullptr;
  char* scheme = nullptr;
  char* host = nullptr;
  // Host names are case-insensitive: written in lower case, as browsers write them.
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    curl_url_set(handle.get(), CURLUPART_HOST, lower.c_str(), 0);
    curl_free(host);
  }
  curl_url_get(handle.get(), CURLUPART_URL, &url, 0);
  curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0);
  // Copies both strings before they are released. They were allocated by libcurl and must go back
  // through curl_free, which accepts null.
  ParsedUrl out{url ? url : "", scheme ? scheme : ""};
  curl_free(url);
  curl_free(scheme);
  return out;
}

platform::ViewRect view_rect(const Bounds& b) {
  // A pane is never smaller than 1 by 1 logical pixel.
  return {b.x, b.y, std::max(b.width, 1.0), std::max(b.height, 1.0)};
}

core::Result<void> require_main(const std::string& caller) {
  if (caller != "main") return fail("workspace access required");
  return {};
}

}  // namespace

std::optional<Bounds> Bounds::from_json_arg(const core::Json& value, std::string& error) {
  if (!value.is_object()) {
    error = "invalid type: " + core::describe_json_value(value) + ", expected struct Bounds";
    return std::nullopt;
  }
  Bounds b;
  // Stops at the first problem in this order, so {"x": 0, "y": 0} reports `width` as missing.
  // Integers are accepted and converted; negative sizes pass here and are refused by
  // check_web_pane_request.
  for (auto [key, field] : {std::pair{"x", &b.x}, {"y", &b.y}, {"width", &b.width}, {"height", &b.height}}) {
    auto it = value.find(key);
    if (it == value.end()) {
      error = std::string("missing field `") + key + "`";
      return std::nullopt;
    }
    if (!it->is_number()) {
      error = "invalid type: " + core::describe_json_value(*it) + ", expected f64";
      return std::nullopt;
    }
    *field = it->get<double>();
  }
  return b;
}

// The caller is tested first, so another view learns nothing about its bounds. Finiteness needs
// its own test because NaN < 0 is false. A zero size is valid and view_rect raises it to 1; x and
// y may be negative.
core::Result<void> check_web_pane_request(const std::string& caller_label, const Bounds& b) {
  if (auto main = require_main(caller_label); !main) return main;
  const bool finite = std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.width) && std::isfinite(b.height);
  if (!finite || b.width < 0 || b.height < 0) return fail("invalid web pane bounds");
  return {};
}

std::string web_pane_label(const std::string& id) { return "web-pane-" + id; }

core::Result<std::string> parse_web_url(const std::string& text) {
  auto parsed = parse_url(text);
  if (!parsed) return std::move(parsed).error();
  return parsed->url;
}

// An address that does not parse counts as not web. web_pane_create also hands this function to
// the view host as a callback.
bool is_web_url_scheme(const std::string& address) {
  auto parsed = parse_url(address);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

core::Result<void> web_pane_create(const std::string& caller, const std::string& id, const std::string& url,
                                   const Bounds& bounds) {
  if (auto ok = check_web_pane_request(caller, bounds); !ok) return ok;
  auto parsed = parse_url(url);
  if (!parsed) return std::move(parsed).error();
  if (parsed->scheme != "http" && parsed->scheme != "https") return fail("unsupported URL");
  return platform::with_child_views([&](platform::ChildViewHost& host) {
    // The view gets the normalised URL, the same one whose scheme was just tested.
    return host.create(web_pane_label(id), parsed->url, view_rect(bounds), is_web_url_scheme);
  });
}

core::Result<void> web_pane_sync(const std::string& caller, const std::string& id, const Bounds& bounds, bool visible) {
  if (auto ok = check_web_pane_request(caller, bounds); !ok) return ok;
  return platform::with_child_views([&](platform::ChildViewHost& host) -> core::Result<void> {
    const auto label = web_pane_label(id);
    // A sync for a pane that is already closed succeeds and does nothing.
    if (!host.exists(label)) return {};
    // When hiding, the bounds are validated but not applied. When showing, the pane is placed
    // first, so that it does not appear at its old position.
    if (!visible) return host.set_visible(label, false);
    // A hidden pane keeps its place until it is shown again with the new one.
    if (auto placed = host.set_rect(label, view_rect(bounds)); !placed) return placed;
    return host.set_visible(label, true);
  });
}

core::Result<void> web_pane_close(const std::string& caller, const std::string& id) {
  if (auto ok = require_main(caller); !ok) return ok;
  return platform::with_child_views([&](platform::ChildViewHost& host) -> core::Result<void> {
    const auto label = web_pane_label(id);
    // Closing a pane that is not there succeeds, so a repeated close does no harm.
    if (!host.exists(label)) return {};
    return host.close(label);
  });
}

core::Result<void> web_pane_open_external(const std::string& caller, const std::string& id) {
  if (auto ok = require_main(caller); !ok) return ok;
  // Filled inside the lambda and read after it, so this depends on with_child_views having run the
  // lambda by the time it returns.
  std::string address;
  auto read = platform::with_child_views([&](platform::ChildViewHost& host) -> core::Result<void> {
    const auto label = web_pane_label(id);
    // Unlike sync and close, a missing pane is an error here, because there is no address to open.
    if (!host.exists(label)) return fail("web pane closed");
    // Asks the view for its current address, which may differ from the one the pane was created
    // with once the user has followed links.
    auto uri = host.current_uri(label);
    if (!uri) return std::move(uri).error();
    address = *uri;
    return {};
  });
  if (!read) return read;
  auto parsed = parse_url(address);
  if (!parsed) return fail("invalid URL: " + address);
  return platform::open_external_url(address);
}

}  // namespace pallex::desktop
