/*
 * Turns a request path into an asset key, looks it up among the embedded files and builds the
 * answer. Lookup falls back step by step to the main page, so an unknown path still gets a 200
 * answer as long as that page exists. Content type and policy follow the file actually found, not
 * the path asked for.
 */
#include "app/asset_server.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <map>

namespace pallex::app {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so "%2541" becomes "%41" and not "A". An incomplete or non-hex escape is
// copied as it stands: "100%" is unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  // UTF-8 is repaired only after all escapes are decoded, since one character may span several, as
  // in "%C3%A9".
  return core::to_utf8_lossy(out);
}

std::string content_type_for(std::string_view key) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".html", "text/html"},       {".js", "text/javascript"},     {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"},  {".png", "image/png"},
      {".svg", "image/svg+xml"},    {".ico", "image/x-icon"},       {".woff2", "font/woff2"},
      {".woff", "font/woff"},       {".ttf", "font/ttf"},           {".txt", "text/plain"},
      {".md", "text/markdown"},     {".wasm", "application/wasm"},  {".map", "application/json"}};
  const size_t slash = key.rfind('/');
  const size_t dot = key.rfind('.');
  // The dot has to follow the last slash, or a directory name would supply the extension:
  // "/v1.2/readme" has none. Matching is case-sensitive.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
    if (auto it = types.find(key.substr(dot)); it != types.end()) return it->second;
  return "application/octet-stream";
}

}  // namespace

std::string asset_key_for_path(std::string_view request_path) {
  std::string_view p = request_path;
  // Done before decoding, so an encoded slash at the end is not dropped: "a%2F" becomes the key
  // "/a/".
  if (p.ends_with('/')) p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (path.empty())
    path = "index.html";
  else if (path[0] == '/')
    path.erase(0, 1);
  std::string key;
  size_t start = 0;
  // The bound includes path.size() so that a trailing separator still yields its empty last
  // segment. "a\b" becomes "/a/b"; ".." gets no special treatment and stays in the key as text.
  while (start <= path.size()) {
    const size_t sep = path.find_first_of("/\\", start);
    const size_t end = sep == std::string::npos ? path.size() : sep;
    key += '/';
    key.append(path, start, end - start);
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  return key;
}

// Splits the policy into directives, widens the script and style ones, and joins them again in
// their original order. A directive missing from the configuration is not added, even when there
// are digests for it.
std::string page_security_policy(const SecurityConfig& security, const std::vector<CspDigest>& digests) {
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  size_t start = 0;
  const std::string& csp = security.csp;
  while (start < csp.size()) {
    size_t end = csp.find(';', start);
    if (end == std::string::npos) end = csp.size();
    std::vector<std::string> words;
    size_t w = start;
    while (w < end) {
      while (w < end && csp[w] == ' ') ++w;
      size_t e = w;
      while (e < end && csp[e] != ' ') ++e;
      if (e > w) words.emplace_back(csp, w, e - w);
      w = e;
    }
    // The first word is the directive's name and the rest are its sources; empty pieces, as from
    // ";;", are dropped.
    if (!words.empty()) directives.emplace_back(words[0], std::vector<std::string>(words.begin() + 1, words.end()));
    start = end + 1;
  }

  const auto& frozen = security.dangerous_disable_asset_csp_modification;
  for (auto& [name, sources] : directives) {
    const bool script = name == "script-src", style = name == "style-src";
    if (!script && !style) continue;
    if (std::find(frozen.begin(), frozen.end(), name) != frozen.end()) continue;
    std::vector<std::string> add;
    // For script-src this picks the script digests, for style-src all the others.
    for (const auto& d : digests)
      if ((d.kind == CspDigest::Kind::Script) == script) add.emplace_back(d.source);
    if (add.empty()) continue;
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.insert(sources.begin(), "'self'");
    sources.insert(sources.end(), add.begin(), add.end());
  }

  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

AssetResponse serve_asset(const FrontendAssets& assets, const SecurityConfig& security, std::string_view request_path) {
  const std::string key = asset_key_for_path(request_path);
  // "/about" tries "/about", "/about.html", "/about/index.html" and then the main page, which lets
  // the page handle routes that name no file.
  const std::string tries[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : tries) {
    auto bytes = assets.get(candidate);
    if (!bytes) continue;
    AssetResponse r;
    r.content_type = content_type_for(candidate);
    r.body = std::move(*bytes);
    if (candidate.ends_with(".html") && !security.csp.empty())
      r.content_security_policy = page_security_policy(security, assets.csp_digests(candidate));
    return r;
  }
  // Reached only when "/index.html" is missing too, hence a server error and not a 404.
  AssetResponse missing;
  missing.status = 500;
  missing.content_type = "text/plain";
  const std::string text = "asset not found: " + std::string(request_path);
  missing.body.assign(text.begin(), text.end());
  return missing;
}

}  // namespace pallex::app
