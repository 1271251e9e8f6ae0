/*
 * Assembles the application context from the built-in configuration, the frontend assets, the icon
 * and the permission data, refusing a bad development address or version by throwing. The builder
 * can be run on a thread with a larger stack: the job record carries the assets in and either the
 * context or an error text out. The starting thread joins before it reads that record, so no lock
 * is needed. A failed build ends the process there instead of reaching the caller.
 */
#include "app/app_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#ifndef PALLEX_AUTHORS
#define PALLEX_AUTHORS "Pallex developers"
#endif

namespace pallex::app {
namespace {

// Accepts plain decimal digits without a leading zero: "0" and "10" pass, "" and "01" do not. On
// failure `out` may hold a partial value.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Checked before multiplying, with room for the largest digit, so out * 10 + 9 cannot wrap.
    if (out > (UINT64_MAX - 9) / 10) return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Splits on dots and refuses empty parts, so "rc.1" gives two identifiers and "rc..1" fails. Parts
// found before a failure stay in `out`.
bool parse_identifiers(std::string_view s, std::vector<std::string>& out) {
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The development-server address must be an absolute http(s) URL with a host.
bool is_valid_dev_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://"))
    rest = url.substr(7);
  else if (url.starts_with("https://"))
    rest = url.substr(8);
  else
    return false;
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return false;
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    std::uint64_t port = 0;
    if (!parse_number(authority.substr(colon + 1), port) || port > 65535 || colon == 0) return false;
  }
  return true;
}

struct ThreadJob {
  FrontendAssets assets;
  std::function<AppContext(FrontendAssets)> build;
  std::optional<AppContext> result;
  std::string error;
};

// An exception leaving a thread's start function would terminate the process, so each one is
// turned into text for the starting thread to report.
void* run_job(void* p) {
  auto* job = static_cast<ThreadJob*>(p);
  try {
    job->result = job->build(std::move(job->assets));
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Build identifiers are cut off first because they may contain dashes: in "1.0.0+a-b" the dash
  // must not start a pre-release.
  const size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    if (!parse_identifiers(core.substr(plus + 1), v.build)) return std::nullopt;
    core = core.substr(0, plus);
  }
  const size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    if (!parse_identifiers(core.substr(dash + 1), v.pre)) return std::nullopt;
    core = core.substr(0, dash);
  }
  const size_t d1 = core.find('.');
  const size_t d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(core.substr(0, d1), v.major) || !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch))
    return std::nullopt;
  return v;
}

bool operator<(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  if (a.patch != b.patch) return a.patch < b.patch;
  if (a.pre.empty() != b.pre.empty()) return !a.pre.empty();  // a pre-release comes first
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    std::uint64_t x = 0, y = 0;
    const bool nx = parse_number(a.pre[i], x), ny = parse_number(b.pre[i], y);
    if (nx && ny && x != y) return x < y;
    if (nx != ny) return nx;  // numeric identifiers sort first
    if (!nx && a.pre[i] != b.pre[i]) return a.pre[i] < b.pre[i];
  }
  // All shared identifiers are equal here, so the shorter list comes first: 1.0.0-alpha before
  // 1.0.0-alpha.1. Equal versions give false, as a strict ordering requires.
  return a.pre.size() < b.pre.size();
}

AppContext build_app_context(FrontendAssets assets) {
  AppContext ctx;
  ctx.config = make_app_config();
  if (!is_valid_dev_url(ctx.config.build.dev_url))
    throw std::runtime_error("development server address is not a URL: " + ctx.config.build.dev_url);
  ctx.asset_source = std::make_unique<FrontendAssets>(assets);
  ctx.default_window_icon = load_default_window_icon();

  auto version = SemVer::parse(ctx.config.version);
  if (!version) throw std::runtime_error("package version is not a semantic version: " + ctx.config.version);
  ctx.package_info = PackageInfo{ctx.config.product_name, *version, PALLEX_AUTHORS,
                                 "Multi-terminal manager: local + SSH", "pallex"};

  ctx.permission_manifests = build_permission_manifests();
  // Derived from the manifests, so they have to be built first.
  ctx.command_authority = build_command_authority(ctx.permission_manifests);
  return ctx;
}

AppContext build_context_on_thread(FrontendAssets assets, std::function<AppContext(FrontendAssets)> build) {
  ThreadJob job{std::move(assets), std::move(build), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  // The thread gets a pointer to a local, which stays valid because this function does not return
  // before the join.
  const int rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::abort();
  }
  pthread_join(thread, nullptr);
  // No result means that `build` threw and run_job stored the reason.
  if (!job.result) {
    std::fprintf(stderr, "pallex: the generated application context failed during creation: %s\n",
                 job.error.c_str());
    // _Exit runs no destructors or exit handlers and need not flush streams, so the message is
    // flushed first.
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.result);
}

}  // namespace pallex::app
