#pragma once
// The shell functions of the POSIX integration, kept apart from the code that
// assembles the bootstrap around them.

namespace pallex::terminal {

// bash and zsh (osc7.sh); "@NAME_FILTER@" stands for the case patterns of unsyncable names.
extern const char* const kPosixHookLibrary;
// fish; "@NAME_FILTER_REGEX@", "@PREFIX_REGEX@" and "@SESSION_NAMES@" stand for the name filter.
extern const char* const kFishHookLibrary;

}  // namespace pallex::terminal
