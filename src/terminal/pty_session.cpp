#include "terminal/pty_session.hpp"

#include "core/events.hpp"
#include "core/ids.hpp"
#include "core/keyed_map.hpp"
#include "terminal/integration_folder.hpp"
#include "terminal/output_pump.hpp"
#include "terminal/powershell_integration.hpp"
#include "terminal/limits.hpp"
#include "terminal/reader_threads.hpp"
#include "terminal/shell_integration.hpp"

#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

namespace pallex::terminal {
namespace {

// The local terminals by id.
core::KeyedMap<std::shared_ptr<PtySession>>& registry() {
  static auto* sessions = new core::KeyedMap<std::shared_ptr<PtySession>>();
  return *sessions;
}

// The text of a platform error, after a fixed prefix.
std::string error_text(const core::AppError& error) { return error.detail ? *error.detail : core::fmt_app_error(error); }

core::AppError not_found(const std::string& pty_id) { return core::fail("pty not found: " + core::echoed_id(pty_id)); }

// The exit waiter's result, read by the reader after joining it.
struct ExitSlot {
  std::optional<std::int32_t> code;
};

// What the reader thread owns for the life of the session.
struct ReaderJob {
  std::shared_ptr<PtySession> session;
  platform::PtyReader reader;
  OutputPump pump;
  std::thread waiter;
  std::shared_ptr<ExitSlot> exit;
  IntegrationFolder folder;
};

void wait_pty_child(platform::PtyChild child, std::shared_ptr<PtySession> session, std::shared_ptr<ExitSlot> exit,
                    std::shared_ptr<platform::PtyDrainSignal> drain) {
  auto code = child.wait();
  exit->code = code ? std::optional<std::int32_t>(*code) : std::nullopt;
  // Closing the master ends the terminal; a background process that still
  // holds the slave must not keep the session alive, so the reader is told to
  // take what is buffered and stop.
  auto master = session->take_master();
  master.reset();
  drain->drain();
}

void run_pty_reader(const std::shared_ptr<ReaderJob>& job) {
  PtySession& session = *job->session;
  auto carry = new_utf8_carry();
  const OutputReaderPath path = session.reader_path(job->pump, carry);
  std::vector<char> buffer(kPtyReadBytes);
  for (;;) {
    auto n = job->reader.read(buffer);
    if (!n || *n == 0) break;
    if (!forward_output_bytes_blocking(path, std::string_view(buffer.data(), *n))) break;
  }
  job->waiter.join();
  // The undecoded tail, the exit code, then the drained pump: the page has every chunk before the exit event.
  finish_output_blocking(path, job->exit->code.value_or(-1));
  core::emit_event("pty://" + session.id() + "/exit", core::Json(job->exit->code.value_or(-1)));
  session.close_input();
}

// Writes the shell's integration file and changes the command to load it.
core::Result<IntegrationFolder> prepare_integration(ShellKind kind, platform::PtyCommand& command,
                                                    const LocalPtyRequest& request,
                                                    const std::optional<std::string>& script) {
  auto failed = [](const core::AppError& e) { return core::fail("shell integration startup failed: " + error_text(e)); };
  auto folder = IntegrationFolder::create();
  if (!folder) return failed(folder.error());
  if (kind == ShellKind::PowerShell) {
    auto file = folder->write_file("integration.ps1", build_powershell_integration(request.environment, script));
    if (!file) return failed(file.error());
    auto& args = command.args;
    if (std::find(args.begin(), args.end(), "-NoLogo") == args.end()) args.push_back("-NoLogo");
    args.insert(args.end(), {"-NoExit", "-ExecutionPolicy", "Bypass", "-Command", ". " + powershell_single_quote(*file)});
    return std::move(*folder);
  }
  // bash, zsh, fish: /bin/sh runs the bootstrap from the private file, so
  // nothing of it stands on a command line.
  PosixIntegrationRequest posix{command.program, request.environment, false, script};
  auto file = folder->write_file("bootstrap.sh", posix_bootstrap_file(posix));
  if (!file) return failed(file.error());
  command.program = "/bin/sh";
  command.args = {*file};
  return std::move(*folder);
}

}  // namespace

PtyTiming& pty_timing() {
  static PtyTiming timing;
  return timing;
}

core::Result<void> PtySession::write(std::string_view bytes) { return input_.write(bytes); }

core::Result<void> PtySession::resize(std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lock(master_mutex_);
  if (!master_) return {};
  if (auto r = master_->resize(cols, rows); !r) return core::fail("pty resize failed: " + error_text(r.error()));
  return {};
}

void PtySession::kill() {
  std::lock_guard lock(killer_mutex_);
  (void)killer_.kill();
}

std::optional<platform::PtyMaster> PtySession::take_master() {
  std::lock_guard lock(master_mutex_);
  return std::exchange(master_, std::nullopt);
}

void PtySession::close_input() { input_.close(); }

core::Result<std::string> create_local_pty(const LocalPtyRequest& request) {
  auto argv = split_shell_command(request.shell);
  if (!argv) return std::move(argv).error();
  auto cwd = resolve_working_directory(request.cwd);
  if (!cwd) return std::move(cwd).error();
  const auto script = normalize_startup_script(request.startup_script);

  auto pair = platform::open_pty(request.cols, request.rows);
  if (!pair) return core::fail("failed to open pty: " + error_text(pair.error()));

  auto env = build_child_environment(platform::current_environment(), request.env);
  if (!env) return std::move(env).error();
  platform::PtyCommand command{argv->front(), {argv->begin() + 1, argv->end()}, *cwd, std::move(*env)};
  if (!command.cwd) {
    // Without a folder the program starts in the home folder, if there is one.
    std::error_code ec;
    if (auto home = env_value(command.env, "HOME"); home && std::filesystem::is_directory(*home, ec))
      command.cwd = home;
  }

  ShellKind kind = classify_shell(command.program, command.args);
  if (kind == ShellKind::Posix) {
    // The bootstrap starts the shell by its full path; one that cannot be found fails to spawn as it is.
    if (auto resolved = platform::resolve_pty_program(command))
      command.program = *resolved;
    else
      kind = ShellKind::Other;
  }
  IntegrationFolder folder;
  if (kind != ShellKind::Other) {
    auto prepared = prepare_integration(kind, command, request, script);
    if (!prepared) return std::move(prepared).error();
    folder = std::move(*prepared);
  }

  auto child = platform::spawn_on_pty(*pair, command);
  if (!child) return core::fail("failed to spawn " + request.shell + ": " + error_text(child.error()));
  const auto killer = child->clone_killer();
  pair->slave.reset();
  auto reader = pair->master.clone_reader();
  if (!reader) return core::fail("failed to clone pty reader: " + error_text(reader.error()));
  auto writer = pair->master.take_writer();
  if (!writer) return core::fail("failed to take pty writer: " + error_text(writer.error()));

  const std::string id = core::new_uuid_v4();
  auto session = std::make_shared<PtySession>(id, new_output_buffer(id), std::move(*writer), std::move(pair->master),
                                              killer);
  session->set_slave_device(platform::character_device_number(pair->slave_path));
  OutputPump pump =
      session->with_output([&](TerminalOutputBuffer& b) { return spawn_output_pump("pty://" + id + "/chunk", b.consumer()); });
  auto drain = reader->drain_signal();
  auto job = std::make_shared<ReaderJob>(
      ReaderJob{session, std::move(*reader), std::move(pump), {}, std::make_shared<ExitSlot>(), std::move(folder)});

  // From here a failure takes back everything: the entry, the child, the pump.
  auto roll_back = [&](const std::string& why) {
    registry().remove_if(id, [&](const auto& entry) { return entry == session; });
    session->kill();
    if (job->waiter.joinable()) job->waiter.join();
    finish_output_pump_blocking(std::move(job->pump.sender), std::move(job->pump.handle));
    return core::fail("failed to start the pty threads: " + why);
  };
  if (!registry().try_insert(id, session)) return roll_back("the id is taken");
  try {
    job->waiter = std::thread(wait_pty_child, std::move(*child), session, job->exit, drain);
  } catch (const std::exception& e) {
    return roll_back(e.what());
  }
  try {
    reader_threads().start([job] { run_pty_reader(job); });
  } catch (const std::exception& e) {
    return roll_back(e.what());
  }
  // Queued like any input: the session's writer types it once the program reads.
  if (kind == ShellKind::Other && script)
    if (auto r = session->write(startup_input(*script)); !r)
      std::fprintf(stderr, "local startup input failed for %s: %s\n", id.c_str(), core::fmt_app_error(r.error()).c_str());
  return id;
}

core::Task<core::Result<std::string>> create_local_pty_on_pool(const LocalPtyRequest& request) {
  // Not a coroutine itself: the request is copied here, before the caller's co_await.
  return core::join_blocking_result(
      [request = std::make_shared<const LocalPtyRequest>(request)] { return create_local_pty(*request); });
}

core::Result<void> write_pty(const std::string& pty_id, std::string_view bytes) {
  auto session = registry().get(pty_id);
  if (!session) return not_found(pty_id);
  return (*session)->write(bytes);
}

core::Result<void> resize_pty(const std::string& pty_id, std::uint16_t cols, std::uint16_t rows) {
  auto session = registry().get(pty_id);
  if (!session) return not_found(pty_id);
  return (*session)->resize(cols, rows);
}

core::Result<AttachSnapshot> attach_pty(const std::string& pty_id, std::optional<std::uint64_t> after_seq) {
  auto session = registry().get(pty_id);
  if (!session) return not_found(pty_id);
  return (*session)->with_output([&](TerminalOutputBuffer& b) { return snapshot_output_after(b, after_seq); });
}

void kill_pty(const std::string& pty_id) {
  auto session = registry().remove(pty_id);
  if (!session) return;
  const bool running = (*session)->with_output([](TerminalOutputBuffer& b) {
    clear_output_consumer(*b.consumer());
    return output_is_running(b);
  });
  if (running) (*session)->kill();
}

bool is_own_terminal_device(const std::string& path) {
  const auto device = platform::character_device_number(path);
  if (!device) return false;
  bool own = false;
  registry().with_lock([&](auto& map) {
    for (const auto& [id, session] : map) own = own || session->slave_device() == device;
  });
  return own;
}

void kill_all_ptys() {
  for (const auto& [id, session] : registry().entries()) kill_pty(id);
}

void register_pty_output_source() {
  register_output_consumer_source("pty", kOutputSourcePty, [](const std::string& id) -> std::shared_ptr<OutputConsumerState> {
    auto session = registry().get(id);
    if (!session) return nullptr;
    return (*session)->with_output([](TerminalOutputBuffer& b) { return b.consumer(); });
  });
}

}  // namespace pallex::terminal
