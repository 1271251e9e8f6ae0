// ThreadSanitizer does not model std::atomic_thread_fence, which Boost.Asio's
// reference count of a type-erased strand executor relies on (a release
// decrement, then an acquire fence before the delete). The last owner's delete
// is then reported as racing with another owner's decrement. Only that pattern
// is suppressed.
//
// libcrypto is not built with ThreadSanitizer: its reference counts and caches
// use atomics the tool cannot see, so memory it allocates on a session's strand
// (the key exchange) and frees on another thread later (a connection freed by
// the test, or the library's own clean-up at exit) is reported as a race. The
// allocator calls made from inside libcrypto are ignored; our own code is still
// checked. Builds without ThreadSanitizer never call this.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor::~shared_target_executor\n"
         "race:boost::asio::execution::detail::shared_target_executor::impl\n"
         "called_from_lib:libcrypto.so.3\n";
}
