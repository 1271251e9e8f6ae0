#include "ssh/exec_stream/exec_stream.hpp"

#include "core/async/timeout.hpp"
#include "core/events.hpp"
#include "core/ids.hpp"
#include "core/utf8.hpp"
#include "ssh/exec_stream/exec_stream_registry.hpp"
#include "ssh/limits.hpp"
#include "ssh/session/channel.hpp"
#include "ssh/session/exec.hpp"
#include "ssh/session/owned_channel.hpp"
#include "ssh/session/session_registry.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace pallex::ssh {
namespace {

constexpr std::string_view kClosedBeforeExit = "ssh channel closed before remote exit status (transport likely died)";

// What the reader learns from the channel.
struct StreamOutput {
  std::string id;
  core::UTF8Carry out = core::new_utf8_carry();
  core::UTF8Carry err = core::new_utf8_carry();
  std::uint64_t seq = 0;
  std::optional<std::int32_t> exit_status;
  std::optional<std::string> exit_signal;

  void emit(std::string text, const char* stream) {
    if (text.empty()) return;  // an empty text uses no sequence number
    core::emit_event("sshch://" + id + "/chunk", ExecStreamChunk{seq++, std::move(text), stream}.to_json());
  }
};

// Output and the exit status until the channel closes or its session ends;
// then the queue is closed, so that the writer side ends too.
core::Task<void> read_channel(SshChannel& channel, StreamOutput& output, ExecStreamQueue& queue) {
  for (;;) {
    auto message = co_await channel.next_message();
    if (!message || std::holds_alternative<ChannelClose>(*message)) break;
    if (auto* data = std::get_if<ChannelData>(&*message)) {
      output.emit(core::decode_utf8_chunk(output.out, data->bytes), "stdout");
    } else if (auto* ext = std::get_if<ChannelExtendedData>(&*message)) {
      if (ext->type == 1) output.emit(core::decode_utf8_chunk(output.err, ext->bytes), "stderr");
    } else if (auto* status = std::get_if<ChannelExitStatus>(&*message)) {
      output.exit_status = status->status;
    } else if (auto* signal = std::get_if<ChannelExitSignal>(&*message)) {
      output.exit_signal = signal->name;
    }
  }
  queue.close();
}

// Carries out the writes one at a time, in queue order, each answered on its reply.
core::Task<void> serve_writes(SshChannel& channel, ExecStreamQueue& queue) {
  while (auto write = co_await queue.receive()) {
    core::Result<void> outcome;
    if (!write->data.empty()) {
      auto written = co_await channel.write(write->data);
      if (!written) outcome = core::fail("ssh exec stream write failed: " + core::failure_text(written.error()));
    }
    write->reply.send(std::move(outcome));
  }
}

// The stream's one task: owns the channel (the writer keeps its slot of the
// session's capacity), emits output and the exit, carries out the writes.
core::Task<void> run_exec_stream_reader(SshChannel channel, OwnedSshChannelWriter writer,
                                        std::shared_ptr<SshSession> session, ExecStreamHandlePtr handle,
                                        std::shared_ptr<ExecStreamQueue> queue, std::string id) {
  using namespace boost::asio::experimental::awaitable_operators;
  StreamOutput output;
  output.id = id;
  // A kill ends the stream at once, even while a write waits for a remote
  // side that does not read.
  auto run = (read_channel(channel, output, *queue) && serve_writes(writer.writer(), *queue)) || handle->wait_killed();
  co_await std::move(run);
  co_await writer.writer().close();

  ExecStreamExit exit;
  if (handle->killed()) {
    exit.error = "killed";
  } else {
    output.emit(core::flush_utf8_carry(output.out), "stdout");
    output.emit(core::flush_utf8_carry(output.err), "stderr");
    if (output.exit_status) {
      exit.code = output.exit_status;
    } else if (output.exit_signal) {
      // The command died, the session did not: reported as such, the session stays.
      exit.error = "remote command killed by signal " + *output.exit_signal;
    } else {
      co_await close_ssh_session(session);
      exit.error = std::string(kClosedBeforeExit);
    }
  }
  core::emit_event("sshch://" + id + "/exit", exit.to_json());
  handle->end();
  exec_stream_registry().remove_if(id, [&](const ExecStreamHandlePtr& h) { return h == handle; });
}

}  // namespace

core::Json ExecStreamChunk::to_json() const {
  core::Json j = core::Json::object();
  j["seq"] = seq;
  j["data"] = data;
  j["stream"] = stream;
  return j;
}

core::Json ExecStreamExit::to_json() const {
  core::Json j = core::Json::object();
  j["code"] = code ? core::Json(*code) : core::Json(nullptr);
  j["error"] = error ? core::Json(*error) : core::Json(nullptr);
  return j;
}

core::Task<core::Result<std::string>> start_exec_stream(const std::string& session_id, const std::string& command) {
  auto session = lookup_ssh_session(session_id);
  if (!session) co_return std::move(session).error();
  auto starting = start_owned_ssh_channel(*session, [&command](SshChannel& channel) { return channel.request_exec(command); });
  auto owned = co_await std::move(starting);
  if (!owned) {
    // A refused command leaves the session as it is; a transport that is gone ends it.
    auto failing = exec_start_failure(*session, std::move(owned).error());
    co_return co_await std::move(failing);
  }
  auto [channel, writer] = owned_channel_writer(std::move(*owned));

  std::string id = core::new_uuid_v4("exec-");
  auto queue = std::make_shared<ExecStreamQueue>(kExecStreamQueueCapacity);
  auto handle = std::make_shared<ExecStreamHandle>(queue);
  // Registered before the reply: a write sent right after it finds the stream.
  exec_stream_registry().insert_or_replace(id, handle);
  core::spawn_task(run_exec_stream_reader(std::move(channel), std::move(writer), std::move(*session), std::move(handle),
                                          std::move(queue), id),
                   "exec stream reader");
  co_return id;
}

core::Task<core::Result<void>> write_exec_stream(const std::string& stream_id, std::string data) {
  auto handle = exec_stream_registry().get(stream_id);
  if (!handle) co_return core::fail("ssh exec stream not found: " + core::echoed_id(stream_id));
  auto queue = (*handle)->sender();
  if (!queue) co_return core::fail("ssh exec stream closed: " + stream_id);

  auto [reply_tx, reply_rx] = core::async::make_oneshot<core::Result<void>>();
  // Room in the queue is waited for, but never without bound: a remote side
  // that stops reading its input must not hold the caller forever.
  auto send = queue->send(ExecStreamWrite{std::move(data), std::move(reply_tx)});
  auto sent = co_await core::async::with_timeout(std::move(send), ssh_timing().exec_stream_queue_room);
  if (!sent) co_return core::fail("ssh exec stream write timed out");
  if (!*sent) co_return core::fail("ssh exec stream closed: channel closed");

  auto receive = reply_rx.receive_status();
  auto reply = co_await core::async::with_timeout(std::move(receive), ssh_timing().exec_stream_write_reply);
  if (!reply) co_return core::fail("ssh exec stream write timed out");
  auto& [status, value] = *reply;
  if (status != core::async::OneshotStatus::Received || !value) co_return core::fail("ssh exec stream write reply dropped");
  co_return std::move(*value);
}

void kill_exec_stream(const std::string& stream_id) {
  // Gone from the registry first: a write after the kill finds no stream.
  if (auto handle = exec_stream_registry().remove(stream_id)) (*handle)->kill();
}

}  // namespace pallex::ssh
