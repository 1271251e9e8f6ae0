#pragma once
// Event loops of one thread each, for work whose I/O should not change threads:
// a socket that becomes readable wakes the one thread that then reads it and
// runs what the bytes set off. In the task runtime's pool, by contrast, the
// thread that waits for the sockets hands each completion to another thread.
//
// A loop is leased while in use; a lease that ends hands its loop on to the
// next one (work still queued there runs on). Loops, like the task runtime,
// run until the process exits.

#include <boost/asio/any_io_executor.hpp>

namespace pallex::core {

class EventLoopLease {
 public:
  // Takes a loop nobody leases, starting one when none is free.
  EventLoopLease();
  ~EventLoopLease();
  EventLoopLease(EventLoopLease&& other) noexcept;
  EventLoopLease& operator=(EventLoopLease&&) = delete;
  EventLoopLease(const EventLoopLease&) = delete;

  // The loop's executor: work run there, and I/O objects made with it, stay on its thread.
  boost::asio::any_io_executor executor() const;

  struct Loop;

 private:
  Loop* loop_;
};

// Loops started so far (leased or free).
int event_loops_started();

}  // namespace pallex::core
