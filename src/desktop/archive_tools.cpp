#include "desktop/archive_tools.hpp"

#include "platform/launcher.hpp"
#include "core/utf8.hpp"
#include "desktop/archive_members.hpp"
#include "desktop/extract_staging.hpp"
#include "desktop/limits.hpp"
#include "platform/local_fs.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

namespace pallex::desktop {
namespace {

namespace fs = std::filesystem;

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A relative operand that begins with '-' would be read as an option: "./-x" names the same file.
std::string operand(const std::string& path) { return path.starts_with('-') ? "./" + path : path; }

struct ExtractRule {
  std::vector<std::string_view> suffixes;
  std::string_view program;
  std::string_view flag;
};

const std::array<ExtractRule, 5>& extract_rules() {
  static const std::array<ExtractRule, 5> rules = {{
      {{".zip"}, "unzip", "-o"},
      {{".tar"}, "tar", "-xf"},
      {{".tar.gz", ".tgz"}, "tar", "-xzf"},
      {{".tar.bz2", ".tbz", ".tbz2"}, "tar", "-xjf"},
      {{".tar.xz", ".txz"}, "tar", "-xJf"},
  }};
  return rules;
}

std::string file_name_text(const std::string& path) {
  const auto name = fs::path(path).filename().string();
  return core::is_valid_utf8(name) ? name : std::string();
}

std::string command_failed(const std::string& program, const core::AppError& e) {
  // The launcher says "failed to spawn <program>: <reason>"; the page gets the reason.
  std::string reason = e.detail.value_or(core::fmt_app_error(e));
  const std::string prefix = "failed to spawn " + program + ": ";
  if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
  return "archive.command_failed: " + program + ": " + reason;
}

// Lists the archive `command` would extract and refuses it when a member could
// land outside the destination. An archive the lister cannot read passes (the
// tool reports it). A set cancel flag stops the listing with "cancelled".
core::Result<void> check_archive_members(const ToolCommand& command, const std::string& archive,
                                         const core::CancelFlag& cancel) {
  std::vector<ArchiveMember> members;
  if (command.program == "unzip") {
    // Opening never waits on a FIFO; what is not a regular zip file is unzip's to report.
    auto file = platform::RegularFile::open(archive);
    if (!file || !*file) return {};
    const auto& zip = **file;
    auto read = read_zip_members([&](std::uint64_t at, void* out, std::size_t n) { return zip.read_at(at, out, n); },
                                 zip.size());
    if (!read) {
      const auto why = read.error().detail.value_or("");
      if (why == kNoCentralDirectory) return {};
      return core::fail("archive.extract_failed: cannot read the member list: " + why);
    }
    members = std::move(*read);
  } else {
    // "-xzf" lists as "-vtzf".
    std::string flags = command.kind;
    std::replace(flags.begin(), flags.end(), 'x', 't');
    flags.insert(1, "v");
    ToolCommand list;
    list.program = command.program;
    list.args = {"--quoting-style=c", "--numeric-owner", flags, command.args.at(1)};
    // In the C locale every byte outside printable ASCII is written as an octal escape.
    list.env = {{"LC_ALL", "C"}};
    auto listing = run_archive_tool(list, cancel);
    if (!listing) return std::move(listing).error();
    members = parse_tar_listing(listing->stdout_text);
  }
  if (auto bad = find_unsafe_member(members))
    return core::fail("archive.extract_failed: unsafe member " + bad->name + ": " + bad->reason);
  return {};
}

}  // namespace

core::Result<ToolCommand> select_extract_command(const std::string& archive, const std::string& dest,
                                                 UnknownSuffixDetail detail) {
  const std::string name = ascii_lower(file_name_text(archive));
  for (const auto& rule : extract_rules()) {
    for (auto suffix : rule.suffixes) {
      if (!name.ends_with(suffix)) continue;
      ToolCommand c;
      c.program = rule.program;
      c.kind = rule.flag;
      if (rule.program == "unzip")
        c.args = {c.kind, operand(archive), "-d", operand(dest)};
      else  // files get the extracting user as owner and the user's umask, whatever the archive says
        c.args = {c.kind, operand(archive), "-C", operand(dest), "--no-same-owner", "--no-same-permissions"};
      return c;
    }
  }
  return core::fail("archive.unsupported_format: " + (detail == UnknownSuffixDetail::FileName ? name : archive));
}

core::Result<ToolCommand> select_compress_command(const std::string& src, const std::string& archive,
                                                  const std::string& format) {
  if (!platform::target_exists(src)) return core::fail("archive.source_path_missing: " + src);
  if (platform::names_other_than_a_file(archive))
    return core::fail("archive.command_failed: " + archive + ": the archive path is not a regular file");
  // "dir/" names the folder "dir"; "/" has no name.
  std::string trimmed = src;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const fs::path source(trimmed);
  const std::string name = source.filename().string();
  if (name.empty() || name == "/" || name == "." || name == ".." || !core::is_valid_utf8(name))
    return core::fail("archive.source_filename_unparseable");
  std::string parent = source.parent_path().string();
  if (parent.empty()) parent = ".";

  ToolCommand c;
  c.working_dir = parent;
  c.kind = format;
  const std::string member = operand(name);
  if (format == "tar.gz") {
    c.program = "tar";
    c.args = {"-czf", operand(archive), "-C", operand(parent), member};
  } else if (format == "zip") {
    c.program = "zip";
    // Links are stored as links, as tar does: never the files they lead to outside the folder.
    c.args = {"-r", "--symlinks", operand(archive), member};
  } else {
    return core::fail("archive.unsupported_format: " + format);
  }
  return c;
}

core::Result<ToolOutput> run_archive_tool(const ToolCommand& command, const core::CancelFlag& cancel) {
  auto cmd = platform::Launcher(command.program);
  cmd.args(command.args).stdout_mode(platform::Stdio::Pipe).stderr_mode(platform::Stdio::Pipe);
  if (command.working_dir) cmd.current_dir(*command.working_dir);
  for (const auto& [name, value] : command.env) cmd.env(name, value);
  auto child = cmd.spawn();
  if (!child) return core::fail(command_failed(command.program, child.error()));

  const int poll_ms = static_cast<int>(desktop_timing().archive_cancel_poll.count());
  std::string raw[2];
  pollfd fds[2] = {{child->stdout_fd(), POLLIN, 0}, {child->stderr_fd(), POLLIN, 0}};
  int open = 2;
  std::array<char, 65536> buf;
  auto stop = [&]() -> core::Result<ToolOutput> {
    child->kill();
    child->wait();
    return core::fail("cancelled");
  };
  while (open > 0) {
    if (core::is_cancelled(cancel)) return stop();
    const int ready = ::poll(fds, 2, poll_ms);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        raw[i].append(buf.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // a read error ends that stream; what came so far stays
        --open;
      }
    }
  }
  // Both outputs are closed; the tool may still be finishing.
  std::optional<int> status;
  while (!(status = child->try_wait())) {
    if (core::is_cancelled(cancel)) return stop();
    std::this_thread::sleep_for(desktop_timing().archive_cancel_poll / 4);
  }
  return ToolOutput{core::to_utf8_lossy(raw[0]), core::to_utf8_lossy(raw[1]), *status};
}

core::Json write_archive_result(const ArchiveResult& r) {
  core::Json j = core::Json::object();
  j["stdout"] = r.stdout_text;
  j["stderr"] = r.stderr_text;
  j["exitCode"] = r.exit_code;
  j["archiveKind"] = r.archive_kind;
  return j;
}

core::Result<ArchiveResult> run_extract_tool(const ToolCommand& command, const std::string& archive,
                                             const std::string& dest, const core::CancelFlag& cancel) {
  if (platform::names_other_than_a_file(archive))
    return core::fail("archive.extract_failed: " + archive + " is not a regular file");
  std::error_code ec;
  fs::create_directories(dest, ec);  // a failure shows when the tool's own folder cannot be made in it
  if (auto safe = check_archive_members(command, archive, cancel); !safe) return std::move(safe).error();
  // The tool writes only into a folder of its own; links already in the
  // destination are never written through.
  auto staging = ExtractStaging::create(dest);
  if (!staging) return std::move(staging).error();
  ToolCommand staged = command;
  for (std::size_t i = 0; i + 1 < staged.args.size(); ++i)
    if (staged.args[i] == "-d" || staged.args[i] == "-C") staged.args[i + 1] = operand(staging->path());
  auto out = run_archive_tool(staged, cancel);
  if (!out) return std::move(out).error();
  if (auto moved = staging->move_in(); !moved) return std::move(moved).error();
  return ArchiveResult{staging->as_destination(std::move(out->stdout_text)),
                       staging->as_destination(std::move(out->stderr_text)), out->exit_code, command.kind};
}

core::Result<ArchiveResult> run_compress_tool(const ToolCommand& command) {
  auto out = run_archive_tool(command);
  if (!out) return std::move(out).error();
  return ArchiveResult{std::move(out->stdout_text), std::move(out->stderr_text), out->exit_code, command.kind};
}

core::Json write_archive_tool_status(const ArchiveToolStatus& s) {
  return core::Json{{"tar", s.tar}, {"unzip", s.unzip}, {"zip", s.zip}};
}

ArchiveToolStatus probe_archive_tools() {
  auto answers = [](const char* program, const char* version_flag) {
    auto out = platform::Launcher(program).arg(version_flag).output();
    return out && out->status == 0;
  };
  ArchiveToolStatus s;
  s.tar = answers("tar", "--version");
  // Debian's unzip exits 10 on --version; -v prints its version and exits 0.
  s.unzip = answers("unzip", "-v");
  s.zip = answers("zip", "--version");
  return s;
}

}  // namespace pallex::desktop
