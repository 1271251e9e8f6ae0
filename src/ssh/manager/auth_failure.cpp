#include "ssh/manager/supervisor.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

namespace pallex::ssh {
namespace {

// Texts that make a failure transient; they are looked for before the login
// markers, so a rejected login that also mentions a time-out is retried.
constexpr std::array<std::string_view, 8> kTransientMarkers{
    "channel send", "transport closed", "timed out", "timeout", "disconnect", "eof", "broken pipe", "reset by peer"};
constexpr std::array<std::string_view, 5> kLoginMarkers{
    "authentication failed", "authentication rejected", "no authentication", "private key", "failed to read key"};

bool contains_any(std::string_view text, const auto& markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

}  // namespace

bool is_auth_failure(const core::AppError& error) {
  using core::AppErrorCode;
  if (error.code == AppErrorCode::SshHostKeyRejected || error.code == AppErrorCode::SshPasswordMissingInVault ||
      error.code == AppErrorCode::SshInvalidJumpChain)
    return true;
  std::string text = core::fmt_app_error(error);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (contains_any(text, kTransientMarkers)) return false;
  return contains_any(text, kLoginMarkers);
}

}  // namespace pallex::ssh
