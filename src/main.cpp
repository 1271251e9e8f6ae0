#include "app/run.hpp"
#include "platform/freed_memory.hpp"

int main(int argc, char** argv) {
  // Before any thread exists: the heap cap binds only the heaps made after it.
  pallex::platform::set_up_heaps();
  return pallex::app::run(argc, argv);
}
