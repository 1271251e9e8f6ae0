/*
 * Folds the different spellings of a listening address into one string, so forward code can match
 * them by plain comparison.
 */
#include "ssh/forwards/loopback_host.hpp"

#include <algorithm>

namespace pallex::ssh {

std::string normalize_loopback_host(std::string_view host) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto first = host.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // A non-blank character exists here, so the second search succeeds too: "\t LocalHost " has
  // first 2 and last 10, which keeps 10 - 2 + 1 = 9 characters.
  host = host.substr(first, host.find_last_not_of(kBlank) - first + 1);

  std::string out(host);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  if (out == "0.0.0.0" || out == "127.0.0.0" || out == "127.0.0.1" || out == "localhost") return "127.0.0.1";
  if (out == "::" || out == "::1") return "::1";
  return out;
}

}  // namespace pallex::ssh
