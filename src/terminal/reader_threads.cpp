#include "terminal/reader_threads.hpp"

namespace pallex::terminal {

core::ThreadGroup& reader_threads() {
  // Never destroyed: a reader may still run while the process ends.
  static auto* threads = new core::ThreadGroup();
  return *threads;
}

}  // namespace pallex::terminal
