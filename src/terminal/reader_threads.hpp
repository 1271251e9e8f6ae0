#pragma once

#include "core/thread_group.hpp"

namespace pallex::terminal {

// The threads that read local terminals and serial ports. terminal::stop
// ends their sessions and joins them.
core::ThreadGroup& reader_threads();

}  // namespace pallex::terminal
