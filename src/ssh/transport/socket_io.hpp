#pragma once
// Whole reads and writes on a TCP socket, each under a time limit, for the
// small exchanges of proxy negotiations (ours as a client, the local SOCKS5
// server's with its clients).

#include "core/result.hpp"
#include "core/runtime.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

namespace pallex::ssh {

using IoOutcome = std::pair<boost::system::error_code, std::size_t>;

// Reads until `data` is full, or the first failure.
core::Task<IoOutcome> read_exactly(boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer data);
// Writes all of `data`, or up to the first failure.
core::Task<IoOutcome> write_all(boost::asio::ip::tcp::socket& s, boost::asio::const_buffer data);

// Runs one read or write within `limit`: the bytes moved, or "<what> timed out"
// or "<what> failed: <reason>".
core::Task<core::Result<std::size_t>> bounded_io(core::Task<IoOutcome> io, std::chrono::milliseconds limit,
                                                 std::string what);

}  // namespace pallex::ssh
