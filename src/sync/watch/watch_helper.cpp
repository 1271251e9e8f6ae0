#include "sync/watch/watch_helper.hpp"

#include "core/utf8.hpp"
#include "sftp/file_entry.hpp"
#include "ssh/session/channel.hpp"
#include "ssh/session/session_registry.hpp"
#include "sync/watch/agent_program.hpp"
#include "sync/watch/watch_limits.hpp"

#include <array>
#include <variant>

namespace pallex::sync {
namespace {

// The shell's status for a command it cannot find.
constexpr std::int32_t kCommandNotFound = 127;

WatchExchangeFailure exit_failure(const ssh::ChannelMessage& message) {
  const auto* status = std::get_if<ssh::ChannelExitStatus>(&message);
  return status && status->status == kCommandNotFound ? WatchExchangeFailure::HelperCommandMissing
                                                      : WatchExchangeFailure::HelperExited;
}

// The length of the UTF-8 sequence that a lead byte announces (0: not a lead byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

void append_escape(std::string& out, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string_view watch_start_failure_text(WatchStartFailure failure) {
  switch (failure) {
    case WatchStartFailure::SessionMissing: return "session_missing";
    case WatchStartFailure::NoChannelCapacity: return "no_channel_capacity";
    case WatchStartFailure::ChannelOpenFailed: return "channel_open_failed";
    case WatchStartFailure::ExecFailed: return "exec_failed";
  }
  return "exec_failed";
}

std::string_view watch_exchange_failure_text(WatchExchangeFailure failure) {
  switch (failure) {
    case WatchExchangeFailure::ChannelWriteFailed: return "channel_write_failed";
    case WatchExchangeFailure::ChannelClosed: return "channel_closed";
    case WatchExchangeFailure::ReplyTooLarge: return "reply_too_large";
    case WatchExchangeFailure::HelperCommandMissing: return "helper_command_missing";
    case WatchExchangeFailure::HelperExited: return "helper_exited";
    case WatchExchangeFailure::InvalidReply: return "invalid_reply";
  }
  return "channel_closed";
}

WatchHelperSession::WatchHelperSession(ssh::OwnedSshChannel channel)
    : last_full_scan(std::chrono::steady_clock::now()), channel_(std::move(channel)) {}

core::Task<core::Result<WatchHelperSession, WatchStartFailure>> start_watch_helper(const std::string& session_id) {
  co_return co_await start_watch_helper_command(session_id, watch_agent_command_line());
}

core::Task<core::Result<WatchHelperSession, WatchStartFailure>> start_watch_helper_command(
    const std::string& session_id, std::string command_line) {
  auto session = ssh::lookup_ssh_session(session_id);
  if (!session) co_return WatchStartFailure::SessionMissing;
  // All the slots at once or none: the agent must leave room for the rule's
  // SFTP work beside it. The first is kept for the agent's channel.
  std::array<std::optional<ssh::ChannelPermit>, kAgentStartFreeChannels> permits;
  for (auto& permit : permits) {
    permit = (*session)->channel_permits().try_acquire();
    if (!*permit) co_return WatchStartFailure::NoChannelCapacity;
  }
  ssh::ChannelPermit kept = std::move(*permits.front());
  permits = {};
  auto starting = ssh::start_ssh_channel(*session, std::move(kept), [&command_line](ssh::SshChannel& channel) {
    return channel.request_exec(command_line);
  });
  auto owned = co_await std::move(starting);
  if (!owned) {
    if (!owned.error().opened) co_return WatchStartFailure::ChannelOpenFailed;
    // A refused command leaves the session as it is; a transport that is gone ends it.
    if (!(*session)->target()->transport_open()) co_await ssh::close_ssh_session(*session);
    co_return WatchStartFailure::ExecFailed;
  }
  co_return WatchHelperSession(std::move(*owned));
}

std::string watch_start_request(std::string_view root) {
  std::string out = "{\"root\":\"";
  for (std::size_t i = 0; i < root.size();) {
    const auto byte = static_cast<unsigned char>(root[i]);
    if (byte < 0x80) {
      if (byte == '"' || byte == '\\') {
        out += '\\';
        out += static_cast<char>(byte);
      } else if (byte < 0x20) {
        append_escape(out, byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    const std::size_t length = sequence_length(byte);
    if (length != 0 && i + length <= root.size() && core::is_valid_utf8(root.substr(i, length))) {
      out.append(root.substr(i, length));
      i += length;
    } else {
      append_escape(out, 0xDC00 + byte);
      ++i;
    }
  }
  out += "\"}\n";
  return out;
}

// The server may send the command's exit status before the last of its
// output (the output waits for window, the status does not), so the end is
// told only once no more output can come: at the end of data or the close.
std::optional<WatchExchangeFailure> WatchHelperSession::take_message(ssh::ChannelMessage& message) {
  if (auto* data = std::get_if<ssh::ChannelData>(&message)) {
    if (read_buffer_.size() + data->bytes.size() > kWatchReplyBufferMaxBytes) return WatchExchangeFailure::ReplyTooLarge;
    read_buffer_ += data->bytes;
  } else if (std::holds_alternative<ssh::ChannelExitStatus>(message) ||
             std::holds_alternative<ssh::ChannelExitSignal>(message)) {
    ended_ = exit_failure(message);
    if (output_ended_) return ended_;
  } else if (std::holds_alternative<ssh::ChannelEof>(message)) {
    output_ended_ = true;
    if (ended_) return ended_;
  } else if (std::holds_alternative<ssh::ChannelClose>(message)) {
    return ended_.value_or(WatchExchangeFailure::ChannelClosed);
  }
  // Standard error is no part of the exchange.
  return std::nullopt;
}

core::Task<WatchExchangeFailure> WatchHelperSession::why_write_failed() {
  // A refused write usually means the command has ended and the server closed
  // the channel: what is still queued on it says how it ended.
  auto& channel = channel_.channel();
  while (auto message = co_await channel.next_message()) {
    if (auto failure = take_message(*message)) {
      if (*failure == WatchExchangeFailure::ChannelClosed || *failure == WatchExchangeFailure::ReplyTooLarge) break;
      co_return *failure;
    }
  }
  co_return WatchExchangeFailure::ChannelWriteFailed;
}

core::Task<core::Result<std::string, WatchExchangeFailure>> read_watch_helper_line(WatchHelperSession& helper,
                                                                                   std::optional<std::string> line) {
  auto& channel = helper.channel_.channel();
  if (line) {
    auto written = co_await channel.write(std::move(*line));
    if (!written) co_return co_await helper.why_write_failed();
  }
  std::string& buffer = helper.read_buffer_;
  std::size_t searched = 0;
  for (;;) {
    if (const auto end = buffer.find('\n', searched); end != std::string::npos) {
      std::string reply = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      co_return reply;
    }
    searched = buffer.size();
    auto message = co_await channel.next_message();
    if (!message) co_return helper.ended_.value_or(WatchExchangeFailure::ChannelClosed);
    if (auto failure = helper.take_message(*message)) co_return *failure;
  }
}

std::optional<std::vector<std::string_view>> split_reported_path(std::string_view path) {
  std::vector<std::string_view> names;
  for (;;) {
    const auto slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!sftp::is_valid_entry_name(name)) return std::nullopt;
    names.push_back(name);
    if (slash == std::string_view::npos) return names;
    path.remove_prefix(slash + 1);
  }
}

ReportedPath check_reported_path(std::string_view path, std::string& unsupported_prefix) {
  unsupported_prefix.clear();
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    const std::string_view name = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (name.empty() || name == "." || name == "..") return ReportedPath::Refused;
    // Later names are still checked: a ".." anywhere refuses the path.
    if (unsupported_prefix.empty() && !sftp::is_valid_entry_name(name)) unsupported_prefix = path.substr(0, slash);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return unsupported_prefix.empty() ? ReportedPath::Valid : ReportedPath::Unsupported;
}

}  // namespace pallex::sync
