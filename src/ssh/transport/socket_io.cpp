/*
 * Each transfer yields its error and byte count as a value, and bounded_io puts a time limit on
 * that task and folds both kinds of failure into one Result.
 */
#include "ssh/transport/socket_io.hpp"

#include "core/async/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace pallex::ssh {
namespace asio = boost::asio;

core::Task<IoOutcome> read_exactly(asio::ip::tcp::socket& s, asio::mutable_buffer data) {
  // With as_tuple a failed read lands in ec instead of throwing, and n keeps the partial count.
  auto [ec, n] = co_await asio::async_read(s, data, asio::as_tuple(asio::use_awaitable));
  co_return IoOutcome{ec, n};
}

core::Task<IoOutcome> write_all(asio::ip::tcp::socket& s, asio::const_buffer data) {
  auto [ec, n] = co_await asio::async_write(s, data, asio::as_tuple(asio::use_awaitable));
  co_return IoOutcome{ec, n};
}

core::Task<core::Result<std::size_t>> bounded_io(core::Task<IoOutcome> io, std::chrono::milliseconds limit,
                                                 std::string what) {
  auto r = co_await core::async::with_timeout(std::move(io), limit);
  if (!r) co_return core::fail(what + " timed out");
  // Reading r->first needs the empty case ruled out above; the partial count is dropped here.
  if (r->first) co_return core::fail(what + " failed: " + r->first.message());
  co_return r->second;
}

}  // namespace pallex::ssh
