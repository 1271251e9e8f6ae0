#pragma once
// The command a pane's remote shell starts with: the POSIX shell-integration
// bootstrap, in a form that any login shell (sh, bash, zsh, fish, csh) runs as
// one line. Every value it carries from the page is quoted; a value the exec
// request could not carry whole (a NUL byte) is left out, and so are all
// restored values when they would make the line too long for the server.

#include "ssh/hosts/pane_spec.hpp"

#include <string>

namespace pallex::ssh {

// One line with no line break: /bin/sh is started with a fixed program that
// joins its arguments, one per line of the bootstrap script, and runs them.
std::string build_remote_shell_bootstrap(const PaneSpec& pane);

}  // namespace pallex::ssh
