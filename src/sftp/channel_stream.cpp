#include "sftp/channel_stream.hpp"

#include "sftp/limits.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <variant>
#include <vector>

namespace pallex::sftp {

ChannelByteStream::ChannelByteStream(ssh::OwnedSshChannel channel)
    : owned_(std::move(channel)), channel_(owned_.channel()) {}

// Dropping the owned channel closes it (if close() did not) and then frees its slot.
ChannelByteStream::~ChannelByteStream() = default;

core::Task<SftpResult<std::size_t>> ChannelByteStream::read_some(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  while (leftover_at_ >= leftover_.size()) {
    if (ended_ || closed_) co_return std::size_t{0};
    auto message = co_await channel_.next_message();
    if (!message) {
      ended_ = true;
      continue;
    }
    if (auto* data = std::get_if<ssh::ChannelData>(&*message)) {
      leftover_ = std::move(data->bytes);
      leftover_at_ = 0;
    } else if (std::holds_alternative<ssh::ChannelEof>(*message) || std::holds_alternative<ssh::ChannelClose>(*message)) {
      ended_ = true;
    }
    // Extended data, exit status and signal carry nothing of the protocol.
  }
  const std::size_t n = std::min(buf.size(), leftover_.size() - leftover_at_);
  std::memcpy(buf.data(), leftover_.data() + leftover_at_, n);
  leftover_at_ += n;
  co_return n;
}

core::Task<SftpResult<void>> ChannelByteStream::write_all(std::span<const asio::const_buffer> bufs) {
  if (closed_) co_return SftpError::io("ssh channel closed");
  // The buffers stay alive and unchanged until this returns, so they go to the
  // channel as they are.
  std::vector<std::string_view> parts;
  parts.reserve(bufs.size());
  for (const auto& b : bufs) parts.emplace_back(static_cast<const char*>(b.data()), b.size());
  auto writing = channel_.write_parts(std::move(parts));
  auto written = co_await std::move(writing);
  if (!written) co_return SftpError::io(core::failure_text(written.error()));
  co_return SftpResult<void>{};
}

std::uint32_t ChannelByteStream::preferred_request_length() const { return kChannelRequestLength; }

void ChannelByteStream::close() {
  if (closed_) return;
  closed_ = true;
  core::spawn_task([](ssh::SshChannel channel) -> core::Task<void> { co_await channel.close(); }(channel_),
                   "sftp channel close");
}

}  // namespace pallex::sftp
