#include "ssh/session/exec.hpp"

#include "core/async/timeout.hpp"
#include "core/utf8.hpp"
#include "platform/freed_memory.hpp"
#include "ssh/limits.hpp"
#include "ssh/session/owned_channel.hpp"
#include "ssh/session/request_limits.hpp"
#include "ssh/session/session_registry.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <vector>

namespace pallex::ssh {
namespace asio = boost::asio;
namespace {

using Clock = std::chrono::steady_clock;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// One stream of a command's output as the pieces it arrived in: they are
// kept as they came (no copy, no buffer that grows by doubling) and joined
// once, at the end, into a text of exactly their size.
struct OutputPieces {
  std::vector<std::string> pieces;
  std::size_t size = 0;

  void add(std::string&& piece) {
    size += piece.size();
    pieces.push_back(std::move(piece));
  }
  std::string joined() && {
    if (pieces.size() == 1) return std::move(pieces.front());
    std::string out;
    out.reserve(size);
    for (auto& piece : pieces) {
      out += piece;
      std::string().swap(piece);
    }
    return out;
  }
};

// What a run holds across the race, so its channel is closed however the race ends.
struct ExecRun {
  std::optional<SshChannel> reader;
  std::optional<OwnedSshChannelWriter> writer;
};

}  // namespace

core::Task<core::Result<ExecResult>> collect_exec_output(SshChannel reader) {
  OutputPieces out, err;
  std::optional<std::int32_t> status;
  std::optional<std::string> signal;
  bool over_cap = false;
  // A piece that would take the output past the cap is dropped as it arrives:
  // the run holds at most the cap.
  const auto keep = [&](OutputPieces& into, std::string& piece) {
    if (piece.size() > kExecOutputMaxBytes - out.size - err.size)
      over_cap = true;
    else if (!piece.empty())
      into.add(std::move(piece));
  };
  for (;;) {
    auto message = co_await reader.next_message();
    if (!message) break;
    bool closed = false;
    std::visit(Overloaded{
                   [&](ChannelData& d) { keep(out, d.bytes); },
                   [&](ChannelExtendedData& d) {
                     if (d.type == 1) keep(err, d.bytes);
                   },
                   [&](ChannelExitStatus& s) { status = s.status; },
                   [&](ChannelExitSignal& s) { signal = s.name; },
                   [&](ChannelClose&) { closed = true; },
                   [&](ChannelEof&) {},
               },
               *message);
    if (over_cap)
      co_return core::fail("command output exceeds " + std::to_string(kExecOutputMaxBytes) + " bytes");
    if (closed) break;
  }
  if (status)
    co_return ExecResult{core::to_utf8_lossy_owned(std::move(out).joined()),
                         core::to_utf8_lossy_owned(std::move(err).joined()), *status};
  // A command ended by a signal has no exit status; that is not a dead transport.
  if (signal) co_return core::fail("remote command killed by signal " + *signal);
  co_return core::fail("ssh channel closed before remote exit status (transport likely died)");
}

core::Task<core::AppError> exec_start_failure(std::shared_ptr<SshSession> session, ChannelStartFailure failure) {
  if (!failure.opened) co_return core::fail("channel_open_session failed: " + core::fmt_app_error(failure.error));
  if (!session->target()->transport_open()) co_await close_ssh_session(session);
  co_return core::fail("exec failed: " + core::failure_text(failure.error));
}

namespace {

core::Task<core::Result<ExecResult>> exec_body(std::shared_ptr<SshSession> session, std::string command,
                                               std::optional<std::string> input, std::shared_ptr<ExecRun> run) {
  // A request longer than the server reads ends the whole connection on some
  // servers (sshd among them): it is never sent.
  if (auto too_long = exec_command_too_long(command.size(), session->target()->max_exec_command_bytes()))
    co_return core::fail("exec failed: " + *too_long);
  auto starting = start_owned_ssh_channel(session, [&command](SshChannel& channel) { return channel.request_exec(command); });
  auto owned = co_await std::move(starting);
  if (!owned) {
    auto failing = exec_start_failure(session, std::move(owned).error());
    co_return co_await std::move(failing);
  }
  auto [reader, writer] = owned_channel_writer(std::move(*owned));
  run->reader = reader;
  run->writer.emplace(std::move(writer));
  if (input) {
    auto& channel = run->writer->writer();
    if (!input->empty()) {
      auto write = channel.write(std::move(*input));
      if (auto written = co_await std::move(write); !written)
        co_return core::fail("exec input failed: " + core::failure_text(written.error()));
    }
    auto eof = channel.send_eof();
    if (auto sent_eof = co_await std::move(eof); !sent_eof)
      co_return core::fail("exec input failed: " + core::failure_text(sent_eof.error()));
  }
  co_return co_await collect_exec_output(std::move(reader));
}

core::Task<void> watch_cancel(core::CancelFlag cancel) {
  for (;;) {
    if (core::is_cancelled(cancel)) co_return;
    co_await core::async::sleep_for(ssh_timing().exec_cancel_poll);
  }
}

// The instant a run of `secs` seconds from now times out; the clock's last
// instant (no limit) when that lies beyond what the clock can name.
Clock::time_point exec_deadline(std::uint64_t secs) {
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (secs >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::seconds(secs);
}

core::Task<core::Result<ExecResult>> race(std::shared_ptr<SshSession> session, std::string command,
                                          std::optional<std::string> input, std::uint64_t secs,
                                          core::CancelFlag cancel) {
  using namespace asio::experimental::awaitable_operators;
  auto run = std::make_shared<ExecRun>();
  asio::steady_timer deadline(co_await asio::this_coro::executor, exec_deadline(secs));
  core::Result<ExecResult> result;
  if (cancel) {
    auto body = exec_body(session, std::move(command), std::move(input), run);
    auto r = co_await (std::move(body) || deadline.async_wait(asio::use_awaitable) || watch_cancel(cancel));
    if (r.index() == 0)
      result = std::move(std::get<0>(r));
    else if (r.index() == 1)
      result = core::fail("command timed out after " + std::to_string(secs) + "s");
    else
      result = core::fail("cancelled");
  } else {
    auto body = exec_body(session, std::move(command), std::move(input), run);
    auto r = co_await (std::move(body) || deadline.async_wait(asio::use_awaitable));
    if (r.index() == 0)
      result = std::move(std::get<0>(r));
    else
      result = core::fail("command timed out after " + std::to_string(secs) + "s");
  }
  // The channel is closed before the outcome is given, whatever it is.
  if (run->reader) co_await run->reader->close();
  run->writer.reset();
  // What earlier runs, or this one when it failed, collected and freed goes back to the system.
  platform::return_freed_memory();
  co_return result;
}

}  // namespace

core::Json ExecResult::to_json() const {
  return core::Json{{"stdout", stdout_text}, {"stderr", stderr_text}, {"exitCode", exit_code}};
}

core::Task<core::Result<ExecResult>> run_exec_channel(std::shared_ptr<SshSession> session, std::string command,
                                                      std::optional<std::uint64_t> timeout_secs,
                                                      core::CancelFlag cancel) {
  const std::uint64_t secs = timeout_secs ? std::max<std::uint64_t>(1, *timeout_secs) : kExecDefaultTimeoutSecs;
  // The race runs on a strand of its own (the branches must not finish on two threads at once).
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto job = asio::co_spawn(strand, race(std::move(session), std::move(command), std::nullopt, secs, std::move(cancel)),
                            asio::use_awaitable);
  co_return co_await std::move(job);
}

core::Task<core::Result<ExecResult>> exec_on_session_with_input(std::string session_id, std::string command,
                                                                std::string input,
                                                                std::optional<std::uint64_t> timeout_secs) {
  auto session = lookup_ssh_session(session_id);
  if (!session) co_return std::move(session).error();
  const std::uint64_t secs = timeout_secs ? std::max<std::uint64_t>(1, *timeout_secs) : kExecDefaultTimeoutSecs;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto job = asio::co_spawn(strand, race(std::move(*session), std::move(command), std::move(input), secs, {}),
                            asio::use_awaitable);
  co_return co_await std::move(job);
}

core::Task<core::Result<ExecResult>> exec_with_timeout(std::shared_ptr<SshSession> session, std::string command,
                                                       std::optional<std::uint64_t> timeout_secs) {
  auto job = run_exec_channel(std::move(session), std::move(command), timeout_secs, core::CancelFlag{});
  co_return co_await std::move(job);
}

core::Task<core::Result<ExecResult>> exec_on_session(std::string session_id, std::string command,
                                                     std::optional<std::uint64_t> timeout_secs) {
  auto session = lookup_ssh_session(session_id);
  if (!session) co_return std::move(session).error();
  auto job = exec_with_timeout(std::move(*session), std::move(command), timeout_secs);
  co_return co_await std::move(job);
}

}  // namespace pallex::ssh
