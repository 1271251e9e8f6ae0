#pragma once
// The remote watch agent: a python3 program sent with its exec request and
// never installed on the host. It watches one remote root through inotify and
// speaks one JSON object a line on its standard input and output:
//   driver: {"root": "<canonical root>"}   agent: {"state":"ready"} or {"state":"unavailable","reason":...}
//   driver: poll                           agent: {"state":"changes","paths":[...]}, {"state":"reset","reason":...}
//                                                 or {"state":"unavailable","reason":...}
// After a reset or unavailable reply the agent ends; a line other than "poll",
// the end of its input, or no poll answered with changes for
// `watch_timing().agent_idle` end it without a reply.

#include <string>

namespace pallex::sync {

// The program text: its budgets (watch_limits.hpp) followed by its body.
std::string watch_agent_program();

// The exec command line that starts the agent with the host's python3 in
// isolated mode, without bytecode files and unbuffered. Made only of
// characters that every login shell takes literally inside single quotes.
std::string watch_agent_command_line();

}  // namespace pallex::sync
