#pragma once
// libssh's words for the last error of a session, never empty: a failure that
// quotes them always says something.

#include <string>

namespace pallex::ssh {

// ssh_get_error of `session` (a libssh session), or "the SSH library gave no
// reason" when it has none.
std::string libssh_error(void* session);

}  // namespace pallex::ssh
