/*
 * Copies libssh's error text into a string, with a fixed sentence for a null session or empty
 * text.
 */
#include "ssh/libssh_error.hpp"

#include <libssh/libssh.h>

namespace pallex::ssh {

std::string libssh_error(void* session) {
  const char* text = session ? ssh_get_error(session) : nullptr;
  if (!text || !*text) return "the SSH library gave no reason";
  return text;
}

}  // namespace pallex::ssh
