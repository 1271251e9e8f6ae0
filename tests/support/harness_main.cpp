// The command interface over standard input and output, for black-box tests
// and benchmarks. Each input line: {"id": N, "cmd": NAME, "args": {...}}.
// Each reply: {"id": N, "ok": VALUE} or {"id": N, "err": VALUE}; each event:
// {"event": NAME, "payload": VALUE}. Synchronous commands run on the main loop
// as in the program. At end of input it waits for owed replies: 2 s, then it
// ends every SSH session (work still waiting on a server, such as a listing a
// slow server keeps feeding, then fails at once and replies), then up to 30 s
// more; then, as on SIGTERM, SIGINT and SIGHUP (at once), it runs the
// program's exit steps (sidecars and plugin processes end) and exits, after a
// signal with 128 plus its number.

#include "app/dispatcher.hpp"
#include "app/lifecycle_steps.hpp"
#include "app/store.hpp"
#include "app/subsystems.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "core/main_thread.hpp"
#include "core/request_line.hpp"
#include "core/runtime.hpp"
#include "platform/freed_memory.hpp"
#include "ssh/session/session_registry.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

using pallex::core::Json;

constexpr auto kEndOfInputGrace = std::chrono::seconds(2);
constexpr auto kDrainLimit = std::chrono::seconds(30);

std::mutex out_mutex;

void write_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class StdoutSink : public pallex::core::EventSink {
 public:
  bool emit(std::string_view name, std::string payload_json) override {
    std::string line = "{\"event\":" + pallex::core::dump_json(Json(std::string(name))) + ",\"payload\":" + payload_json + "}";
    write_line(line);
    return true;
  }
};

}  // namespace

int main() {
  // Before any thread exists, as in the program: the heap cap binds only the heaps made after it.
  pallex::platform::set_up_heaps();
  namespace asio = boost::asio;
  asio::io_context main_loop;
  auto work = asio::make_work_guard(main_loop);
  std::atomic<long> owed{0};
  std::atomic<bool> input_done{false};

  pallex::core::set_event_sink(std::make_shared<StdoutSink>());
  pallex::core::set_main_thread_poster([&](std::function<void()> f) { asio::post(main_loop, std::move(f)); });
  pallex::app::start_subsystems();
  pallex::app::load_stored_config();
  pallex::app::mark_application_up();
  // As the program does before its window: the journals are loaded.
  pallex::app::run_setup_steps();

  std::atomic<int> quit_signal{0};
  asio::signal_set quit_signals(main_loop, SIGTERM, SIGINT, SIGHUP);
  quit_signals.async_wait([&](const boost::system::error_code& ec, int signo) {
    if (!ec) quit_signal = signo;
  });

  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      // The page bridge's reader: one request per line, every refusal answered.
      auto read = pallex::core::read_request_line(line);
      if (auto* refused = std::get_if<pallex::core::RequestError>(&read)) {
        Json out = Json::object();
        out["id"] = std::move(refused->id);
        // An argument's refusal reads as the command's own argument error.
        out["err"] = refused->of_argument ? refused->message : "harness: " + refused->message;
        write_line(pallex::core::dump_json(out));
        continue;
      }
      auto& request = std::get<pallex::core::Request>(read);
      Json id = std::move(request.id);
      std::string cmd = std::move(request.cmd);
      Json args = std::move(request.args);
      ++owed;
      asio::post(main_loop, [&, id, cmd, args]() mutable {
        auto reply = [id, &owed](pallex::core::Reply r) {
          // {"id", "ok" or "err"} as dump_json writes it; a result written as text goes in as it is.
          std::string line = "{\"id\":" + pallex::core::dump_json(id) +
                             (r.kind == pallex::core::Reply::Kind::Ok ? ",\"ok\":" : ",\"err\":");
          r.append_value_text(line);
          line += '}';
          write_line(line);
          --owed;
        };
        if (!pallex::app::dispatch_command({cmd, std::move(args), reply})) {
          // The dispatcher does not answer unknown names; the harness says so itself.
          Json out = Json::object();
          out["id"] = id;
          out["err"] = "harness: no command named " + cmd;
          write_line(pallex::core::dump_json(out));
          --owed;
        }
      });
    }
    input_done = true;
  });

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> grace_end, deadline;
  for (;;) {
    main_loop.run_for(std::chrono::milliseconds(5));
    if (const int signo = quit_signal.load()) {
      // The reader may wait for input forever: it ends with the process.
      pallex::app::run_exit_steps();
      pallex::core::set_event_sink({});
      std::fflush(stdout);
      std::_Exit(128 + signo);
    }
    if (input_done && !grace_end) grace_end = Clock::now() + kEndOfInputGrace;
    if (grace_end && !deadline && Clock::now() > *grace_end && owed.load() > 0) {
      for (auto& session : pallex::ssh::registered_ssh_sessions())
        pallex::core::spawn_task(pallex::ssh::close_ssh_session(std::move(session)), "harness end of input");
      deadline = Clock::now() + kDrainLimit;
    }
    if (input_done && owed.load() == 0) {
      main_loop.poll();
      if (owed.load() == 0) break;
    }
    if (deadline && Clock::now() > *deadline) {
      std::fprintf(stderr, "harness: %ld replies still owed 30 s after the SSH sessions ended\n", owed.load());
      break;
    }
  }
  reader.join();
  pallex::app::run_exit_steps();
  pallex::core::set_event_sink({});
  std::fflush(stdout);
  std::_Exit(0);  // tasks may still run on the runtime; nothing more is owed
}
