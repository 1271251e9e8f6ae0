#pragma once
// The duplex byte stream an SFTP client runs over: a pair of pipes to a local
// child process in tests and benchmarks, an SSH channel in the product.

#include "core/event_loops.hpp"
#include "core/runtime.hpp"
#include "sftp/error.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <memory>
#include <span>

namespace pallex::sftp {

namespace asio = boost::asio;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // The executor every call below is made on. It serialises them, so a stream
  // needs no lock of its own; one read and one write may be outstanding at once.
  virtual asio::any_io_executor executor() const = 0;
  // Reads at least one byte into `buf`; 0 when the peer ended the stream.
  virtual core::Task<SftpResult<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
  // Writes every byte of every buffer, in order.
  virtual core::Task<SftpResult<void>> write_all(std::span<const asio::const_buffer> bufs) = 0;
  // Ends both directions; an outstanding read or write then fails.
  virtual void close() = 0;
  // The longest READ or WRITE worth asking for over this stream, below the
  // server's own limit; 0 when that limit is best.
  virtual std::uint32_t preferred_request_length() const { return 0; }
  // True when a read copies bytes the stream already holds in memory and costs
  // no system call: the reader then takes each packet straight into the
  // packet's own buffer, instead of reading ahead into its input buffer and
  // copying from there.
  virtual bool reads_from_memory() const { return false; }
};

// A stream over two file descriptors (the same one for a socket), owned from
// here on. Everything runs on an event loop the stream leases, on one thread:
// a reply then reaches the request waiting for it, and a transfer sends its
// next requests, without handing work between the task runtime's threads,
// which costs several thread switches per packet.
class FdByteStream final : public ByteStream {
 public:
  FdByteStream(int read_fd, int write_fd);
  ~FdByteStream() override;

  asio::any_io_executor executor() const override;
  core::Task<SftpResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  core::Task<SftpResult<void>> write_all(std::span<const asio::const_buffer> bufs) override;
  void close() override;

 private:
  // The writing end, shared with a blocking write in progress, which closes it
  // when the stream was closed meanwhile.
  struct WriteEnd;

  int sigpipe_ignored_;
  core::EventLoopLease loop_;
  asio::posix::stream_descriptor in_;
  std::shared_ptr<WriteEnd> out_;
};

// Enlarges the pipe behind `fd` (kPipeSize); a descriptor that is no pipe, or a
// refusal, leaves it as it is.
void enlarge_pipe(int fd);

}  // namespace pallex::sftp
