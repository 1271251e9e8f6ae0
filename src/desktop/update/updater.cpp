/*
 * Checks for a newer release and, as a background job, installs it over the configured executable
 * and restarts. Both paths take a copy of the settings, validate it in init_updater and fetch the
 * manifest in check_release; the job then goes on to download_and_install. Plain functions do the
 * blocking work and return Results, while run_update_job moves them off the task runtime and turns
 * their outcome into events. The state shared between calls is the stored settings, under a mutex,
 * and the flag that admits one install at a time.
 */
#include "desktop/update/updater.hpp"

#include "core/async/timeout.hpp"
#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/events.hpp"
#include "core/minisign.hpp"
#include "core/runtime.hpp"
#include "desktop/limits.hpp"
#include "platform/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <sstream>

namespace pallex::desktop {
namespace {

using core::fail;
namespace fs = std::filesystem;

std::mutex settings_mutex;
UpdaterSettings& stored_settings() {
  static UpdaterSettings settings;
  return settings;
}
// Returns a copy, so the lock is not held during network or disk work, and a later
// set_updater_settings does not change a check or job already under way.
UpdaterSettings current_settings() {
  std::lock_guard lock(settings_mutex);
  return stored_settings();
}

// One install at a time: a second job is refused while one runs.
std::atomic<bool> installing{false};

// The settings in parsed form: the key that signatures are checked with and the version that
// offers are compared with.
struct Prepared {
  core::MinisignPublicKey key;
  Version running;
};

// Tests every setting it needs before the first network request, so a bad configuration is
// reported as "updater init" and not as a failed check.
core::Result<Prepared> init_updater(const UpdaterSettings& s) {
  if (!is_https_url(s.endpoint)) return fail("updater init: the update endpoint must be an https address: " + s.endpoint);
  const auto key_file = core::base64_decode(s.public_key_base64, true);
  if (!key_file) return fail("updater init: the update public key is not base64");
  auto key = core::parse_minisign_public_key(*key_file);
  if (!key) return fail("updater init: invalid update public key: " + key.error().detail.value_or(""));
  auto running = parse_version(s.current_version);
  if (!running) return fail("updater init: invalid running version: " + s.current_version);
  return Prepared{*key, *running};
}

// The offered release when it is newer than the running one.
core::Result<std::optional<Release>> check_release(const UpdaterSettings& s, const Prepared& p) {
  auto text = https_get(s.endpoint, s.https, kUpdateManifestMaxBytes);
  if (!text) return fail("updater check: " + text.error().detail.value_or(""));
  auto release = parse_release_manifest(*text, s.platform_key);
  if (!release) return fail("updater check: " + release.error().detail.value_or(""));
  const auto offered = parse_version(release->version);
  if (!offered) return fail("updater check: invalid version in the manifest: " + release->version);
  // An equal or older version is no offer and no error: with 1.4.0 running, a manifest that says
  // "1.4" compares as 0 and gives an empty optional.
  if (compare_versions(*offered, p.running) <= 0) return std::optional<Release>();
  return std::optional<Release>(std::move(*release));
}

// A trusted comment may name the version it was signed for ("version:1.2.3" or
// "version=1.2.3"); a signature made for another version is not this release's.
std::optional<std::string> version_named_in(const std::string& trusted_comment) {
  // Splits at white space and takes the first word with either prefix: "timestamp:17
  // version:1.2.3" gives "1.2.3". With a space after the colon the name comes back empty, which
  // verify_release then treats as a mismatch.
  std::istringstream words(trusted_comment);
  for (std::string word; words >> word;) {
    for (const char* prefix : {"version:", "version="})
      if (word.starts_with(prefix)) return word.substr(std::string_view(prefix).size());
  }
  return std::nullopt;
}

core::Result<void> verify_release(const Release& release, const core::MinisignPublicKey& key, std::string_view bytes) {
  std::string sig_text = release.signature;
  // The manifest may hold the signature file's text or the base64 of it; the first words tell
  // which.
  if (!sig_text.starts_with("untrusted comment:")) {
    auto decoded = core::base64_decode(sig_text, true);
    if (!decoded) return fail("the signature is neither a minisign signature nor its base64");
    sig_text = std::move(*decoded);
  }
  auto signature = core::parse_minisign_signature(sig_text);
  if (!signature) return fail("malformed signature: " + signature.error().detail.value_or(""));
  if (auto ok = core::verify_minisign(key, *signature, bytes); !ok)
    return fail("signature verification failed: " + ok.error().detail.value_or(""));
  // Looked at only once the signature itself has verified. A comment that names no version passes.
  // The comparison is of text, so "v1.2.3" does not match "1.2.3" although compare_versions ranks
  // them equal.
  if (auto named = version_named_in(signature->trusted_comment); named && *named != release.version)
    return fail("the signature was made for version " + *named + ", not " + release.version);
  return {};
}

// A private folder (0700) beside the executable, so the new file can replace it by rename.
class PrivateFolder {
 public:
  static core::Result<PrivateFolder> beside(const fs::path& executable) {
    // The folder has to be on the executable's own file system, because rename cannot move a file
    // to another one. mkdtemp writes the final name over the X characters in templ, so the string
    // must be modifiable.
    std::string templ = (executable.parent_path() / ".pallex-update-XXXXXX").string();
    if (!::mkdtemp(templ.data()))
      return fail("the folder of the executable is not writable (" + executable.parent_path().string() +
                  "): " + core::errno_message(errno));
    return PrivateFolder(templ);
  }
  // Empties the source's path, so that the destructor of the moved-from object does not delete the
  // folder the new one now owns.
  PrivateFolder(PrivateFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ~PrivateFolder() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateFolder(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// The downloaded file, which can be no larger than a download may be.
core::Result<std::string> read_download(const fs::path& path) {
  auto read = platform::read_whole_file(path.string(), kUpdateDownloadMaxBytes);
  if (read) return std::move(read).value();
  return fail("failed to read " + path.string() + ": " + read.error().text());
}

// Download, verify, replace: everything up to the restart. Texts without the job's prefix.
core::Result<void> download_and_install(const UpdaterSettings& s, const Prepared& p, const Release& release,
                                        const std::string& progress_event) {
  // Declared first so that each return below removes the folder with whatever was downloaded.
  // After a successful rename the new executable has already left it.
  auto folder = PrivateFolder::beside(s.executable);
  if (!folder) return std::move(folder).error();
  const auto file = folder->path() / "download";
  // O_EXCL insists on creating the file itself, and mode 0600 keeps it from being executable until
  // it has been verified.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("failed to create " + file.string() + ": " + core::errno_message(errno));
  std::uint64_t completed = 0;
  int write_errno = 0;
  auto downloaded = https_download(release.url, s.https, kUpdateDownloadMaxBytes,
                                   [&](std::string_view piece, std::optional<std::uint64_t> total) {
                                     // write may take only part of a piece, so the loop goes on
                                     // from `done`; an interrupted call is simply repeated.
                                     for (std::size_t done = 0; done < piece.size();) {
                                       const ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
                                       if (n < 0 && errno == EINTR) continue;
                                       if (n < 0) {
                                         // Saved at once, since later calls may overwrite errno
                                         // before it is reported.
                                         write_errno = errno;
                                         return false;
                                       }
                                       done += static_cast<std::size_t>(n);
                                     }
                                     completed += piece.size();
                                     core::emit_event(progress_event,
                                                      core::Json{{"bytesCompleted", completed},
                                                                 {"bytesTotal", total ? core::Json(*total) : core::Json(nullptr)}});
                                     return true;
                                   });
  // The contents are flushed before the rename, so that after a crash the executable's name does
  // not point at data that never reached the disk.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  // Tested before `downloaded`, so that a full disk is reported as such and not as a broken
  // transfer.
  if (write_errno) return fail("failed to write " + file.string() + ": " + core::errno_message(write_errno));
  if (!downloaded) return std::move(downloaded).error();
  if (!synced) return fail("failed to write " + file.string() + ": " + core::errno_message(errno));

  // The bytes checked are the bytes on disk that will be installed; nothing runs before.
  auto bytes = read_download(file);
  if (!bytes) return std::move(bytes).error();
  if (auto verified = verify_release(release, p.key, *bytes); !verified) return verified;

  if (::chmod(file.c_str(), 0755) != 0) return fail("failed to make " + file.string() + " executable: " + core::errno_message(errno));
  std::error_code ec;
  // Rename swaps the name in one step: whoever opens the path gets the old file or the new one,
  // never a partial one. The running process keeps its old file open.
  fs::rename(file, s.executable, ec);
  if (ec) return fail("failed to replace " + s.executable.string() + ": " + core::errno_message(ec.value()));
  // Flushing the folder makes the rename itself durable. Failure here is ignored because the
  // replacement has already taken place.
  if (const int dir = ::open(s.executable.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

void emit_done(const std::string& event, const std::optional<std::string>& failure) {
  core::Json payload{{"ok", !failure}};
  if (failure) payload["error"] = core::fmt_app_error(core::fail(*failure));
  core::emit_event(event, payload);
}

// Everything before the restart, on a blocking thread; the failure text is the job's message.
core::Result<void> prepare_and_install(const UpdaterSettings& s, const std::string& progress_event) {
  // The job fetches the manifest again and does not rely on an earlier check_for_update, so the
  // release may have changed or gone since; having none is a failure here.
  auto prepared = init_updater(s);
  if (!prepared) return std::move(prepared).error();
  auto release = check_release(s, *prepared);
  if (!release) return std::move(release).error();
  if (!*release) return fail("no update available");
  if (auto installed = download_and_install(s, *prepared, **release, progress_event); !installed)
    return fail("download_and_install failed: " + installed.error().detail.value_or(""));
  return {};
}

// op_id is taken by value because the coroutine outlives the call that started it.
core::Task<void> run_update_job(std::string op_id) {
  const std::string progress_event = "update://" + op_id + "/progress";
  const std::string done_event = "update://" + op_id + "/done";
  // exchange sets the flag and reads its old value in one step, so two jobs cannot both get in.
  // The refused job leaves the flag alone, as it belongs to the other one.
  if (installing.exchange(true)) {
    emit_done(done_event, "download_and_install failed: another update is already being installed");
    co_return;
  }
  const UpdaterSettings s = current_settings();
  // Capturing by reference works because s and progress_event live in the coroutine's frame, which
  // stays in place while it waits.
  auto job = [&] { return prepare_and_install(s, progress_event); };
  auto installed = co_await core::join_blocking_result(std::move(job));
  if (!installed) {
    // Cleared before the event goes out, so a listener that retries on "done" is not refused.
    installing = false;
    emit_done(done_event, installed.error().detail.value_or(core::fmt_app_error(installed.error())));
    co_return;
  }
  // Success is announced before the restart, as this process is gone after it; the delay leaves
  // time for the event to be delivered. If the restart then fails, a second done event with ok
  // false follows.
  emit_done(done_event, std::nullopt);
  co_await core::async::sleep_for(desktop_timing().update_restart_delay);
  // A restart that works does not return; one that fails is reported, never passed off as success.
  auto restart = [&]() -> core::Result<void> {
    if (!s.restart) return fail("no restart is available");
    return s.restart(s.executable);
  };
  auto restarted = co_await core::join_blocking_result(std::move(restart));
  // Still running means the restart failed, so another job may be admitted.
  installing = false;
  emit_done(done_event, "restart failed: " + (restarted ? std::string("the restart returned")
                                                         : restarted.error().detail.value_or("")));
}

}  // namespace

void set_updater_settings(UpdaterSettings settings) {
  std::lock_guard lock(settings_mutex);
  stored_settings() = std::move(settings);
}

// Fetches the manifest on the calling thread and blocks it meanwhile. It does not look at the
// install flag, so it also works while a job runs.
core::Result<std::optional<UpdateInfo>> check_for_update() {
  const UpdaterSettings s = current_settings();
  auto prepared = init_updater(s);
  if (!prepared) return std::move(prepared).error();
  auto release = check_release(s, *prepared);
  if (!release) return std::move(release).error();
  if (!*release) return std::optional<UpdateInfo>();
  const Release& r = **release;
  return std::optional<UpdateInfo>(UpdateInfo{r.version, s.current_version, r.pub_date, r.notes});
}

// No result comes back to the caller: failures, including a refusal because another job runs,
// arrive only as a done event.
void start_update_job(const std::string& op_id) { core::spawn_task(run_update_job(op_id), "update job"); }

}  // namespace pallex::desktop
