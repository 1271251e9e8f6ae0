#pragma once
// The one spelling of a host name that forward code compares: a server may
// report the address a forward listens on differently from how it was asked
// for ("localhost", "0.0.0.0", "127.0.0.1").

#include <string>
#include <string_view>

namespace pallex::ssh {

// Trimmed and ASCII-lowered; "0.0.0.0", "127.0.0.0", "127.0.0.1" and
// "localhost" become "127.0.0.1", "::" and "::1" become "::1".
std::string normalize_loopback_host(std::string_view host);

}  // namespace pallex::ssh
