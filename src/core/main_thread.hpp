#pragma once
// The main thread runs the window loop and the synchronous commands. Code on
// other threads hands work to it through the poster that the shell (or the
// harness, or a test host) installs.

#include <functional>

namespace pallex::core {

using MainThreadPoster = std::function<void(std::function<void()>)>;

void set_main_thread_poster(MainThreadPoster poster);
// Queues `work` for the main thread; false (work dropped) when no loop is installed.
bool post_to_main(std::function<void()> work);

}  // namespace pallex::core
