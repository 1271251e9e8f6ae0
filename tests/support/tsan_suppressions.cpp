// ThreadSanitizer does not model std::atomic_thread_fence, which Boost.Asio's
// reference count of a type-erased strand executor relies on (a release
// decrement, then an acquire fence before the delete). The last owner's delete
// is then reported as racing with another owner's decrement. Only that pattern
// is suppressed; builds without ThreadSanitizer never call this.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor::~shared_target_executor\n"
         "race:boost::asio::execution::detail::shared_target_executor::impl\n";
}
