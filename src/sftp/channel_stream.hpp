#pragma once
// The byte stream of an SFTP client running on an SSH session channel. The
// stream holds the channel together with its slot of the session's channel
// capacity; the slot is given back once the stream is gone and the channel
// closed.

#include "sftp/byte_stream.hpp"
#include "ssh/session/owned_channel.hpp"

#include <cstddef>
#include <string>

namespace pallex::sftp {

class ChannelByteStream final : public ByteStream {
 public:
  // `channel` has been started on the "sftp" subsystem.
  explicit ChannelByteStream(ssh::OwnedSshChannel channel);
  ~ChannelByteStream() override;

  // The strand of the channel's connection: the client then runs on the
  // connection's own thread, where the channel's calls run in place and a
  // reply reaches its reader without a hand-off between threads.
  asio::any_io_executor executor() const override { return channel_.executor(); }
  // Channel data in order; extended data (the server's standard error) is
  // dropped; 0 once the server sent end of data or closed, or the transport ended.
  core::Task<SftpResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  core::Task<SftpResult<void>> write_all(std::span<const asio::const_buffer> bufs) override;
  // Sends close on the channel (from a task of its own): a waiting read ends
  // with 0, a write in progress fails.
  void close() override;
  // kChannelRequestLength (sftp/limits.hpp says why).
  std::uint32_t preferred_request_length() const override;
  // A read copies out of the channel's last data message.
  bool reads_from_memory() const override { return true; }

 private:
  ssh::OwnedSshChannel owned_;
  ssh::SshChannel channel_;  // a copy of the owned handle, naming the same channel
  // What the last data message held beyond the buffer of the read that took it.
  std::string leftover_;
  std::size_t leftover_at_ = 0;
  bool ended_ = false;
  bool closed_ = false;
};

}  // namespace pallex::sftp
