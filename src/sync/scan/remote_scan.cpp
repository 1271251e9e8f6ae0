// The remote walk. The loop pops entries from a stack and keeps up to
// kMaxRemoteScanItemsPerScan of them in progress as tasks on the SFTP
// session's strand, each holding a permit of the process-wide scan slots from its
// first request until its folder's listing is read. A regular file that its
// folder's listing described with size and time needs no request and is
// recorded at once. An entry's LSTAT goes out together with its OPENDIR when
// it is (or may be) a folder, its listing sends kReaddirRequestsInFlight
// READDIRs at a time, and the folder's handle is closed without waiting.
//
// When the walk ends early (a failure or a cancel) it marks its shared state
// stopped and returns at once; an entry still waiting for a reply then ends
// at its next step without touching the client, the matcher or the loop.
#include "sync/scan/scan_walks.hpp"

#include "core/async/timeout.hpp"
#include "core/async/wake_signal.hpp"
#include "core/utf8.hpp"
#include "sftp/file_entry.hpp"
#include "sftp/wire.hpp"
#include "sync/limits.hpp"
#include "sync/scan/scan_errors.hpp"
#include "sync/scan/scan_recorder.hpp"
#include "sync/scan/scan_slots.hpp"
#include "sync/scan/sync_entry.hpp"

#include <boost/asio/co_spawn.hpp>

#include <deque>

namespace pallex::sync::detail {
namespace {

namespace asio = core::asio;
using sftp::SftpClient;
using sftp::SftpResult;

struct RemoteItem {
  std::string path;
  // What its folder's listing said of it.
  std::optional<sftp::FileAttributes> listed;
  bool start = false;
};

struct RemoteOutcome {
  enum class Kind { Vanished, Excluded, Entry, Failed };
  Kind kind = Kind::Failed;
  std::string path;
  sftp::Identity identity;
  std::vector<RemoteItem> children;
  std::vector<std::string> unsupported_names;
  core::AppError error;
};

// Shared by the loop and its entries, which all run on one strand.
struct RemoteWalk {
  std::string root;
  core::CancelFlag cancel;
  std::deque<RemoteOutcome> finished;
  core::async::WakeSignal wake;
  // The loop has returned: entries still running touch nothing else.
  bool stopped = false;

  bool going_on() const { return !stopped && !core::is_cancelled(cancel); }
};

bool described_by_listing(const RemoteItem& item) {
  return item.listed && is_regular_file(*item.listed) && item.listed->size && item.listed->mtime;
}

RemoteOutcome failed(std::string path, core::AppError error) {
  RemoteOutcome out;
  out.path = std::move(path);
  out.error = std::move(error);
  return out;
}

RemoteOutcome of_kind(RemoteOutcome::Kind kind, std::string path) {
  RemoteOutcome out;
  out.kind = kind;
  out.path = std::move(path);
  return out;
}

core::Task<SftpResult<sftp::PendingRequest>> submit(SftpClient& client, std::uint8_t type, std::string_view text) {
  auto submitting = client.submit(SftpClient::string_request(type, text));
  co_return co_await std::move(submitting);
}

// Closes a folder handle without waiting for the answer: the server handles
// requests in order, so the handle is gone before anything sent after it.
core::Task<void> close_soon(SftpClient& client, const sftp::Handle& handle) {
  auto sent = co_await submit(client, sftp::wire::kClose, handle);
  (void)sent;  // dropping it forgets the reply
}

// Reads the open folder to its end. A name that is not UTF-8 or has '\' is
// reported; "", ".", ".." and names with '/' (which no server should send)
// are left out.
core::Task<core::Result<RemoteOutcome>> read_folder(RemoteWalk& walk, SftpClient& client, const sftp::Handle& handle,
                                                    const std::string& full, RemoteOutcome out) {
  // READDIRs go out kReaddirRequestsInFlight at a time; the next round only
  // when the whole round came back with names, so a folder that fits in one
  // reply costs one round trip and no request is wasted past its end. A
  // listing past the client's caps, or one folder holding more entries than
  // a whole scan may, fails the scan there, before it is held whole.
  sftp::ListingBudget budget(full);
  for (bool more = true; more;) {
    std::deque<sftp::PendingRequest> round;
    for (std::size_t i = 0; i < kReaddirRequestsInFlight; ++i) {
      auto sent = co_await submit(client, sftp::wire::kReaddir, handle);
      if (!walk.going_on()) co_return sync_cancelled_error();
      if (!sent) co_return map_sftp_sync_path_error(full, sent.error());
      round.push_back(std::move(*sent));
    }
    while (!round.empty()) {
      auto reply = co_await round.front().reply();
      round.pop_front();
      if (!walk.going_on()) co_return sync_cancelled_error();
      auto names = SftpClient::expect_names(std::move(reply));
      if (!names) co_return map_sftp_sync_path_error(full, names.error());
      if (names->empty()) {
        more = false;
        continue;  // the rest of the round answers the end again
      }
      if (auto counted = budget.count(*names); !counted) co_return map_sftp_sync_path_error(full, counted.error());
      for (auto& e : *names) {
        if (e.filename == "." || e.filename == "..") continue;
        if (!core::is_valid_utf8(e.filename) || !sftp::is_valid_entry_name(e.filename)) {
          if (e.filename.find('/') == std::string::npos && !e.filename.empty())
            out.unsupported_names.push_back(relative_child_path(out.path, core::printable_path(e.filename)));
          continue;
        }
        out.children.push_back(RemoteItem{relative_child_path(out.path, e.filename), std::move(e.attrs), false});
      }
      if (out.children.size() + out.unsupported_names.size() > kMaxInventoryEntries)
        co_return core::fail(std::string(kTooManyEntriesMessage));
    }
  }
  co_return std::move(out);
}

core::Task<RemoteOutcome> examine(std::shared_ptr<RemoteWalk> walk, SftpClient& client, const ExclusionMatcher& matcher,
                                  RemoteItem item) {
  using Kind = RemoteOutcome::Kind;
  if (!walk->going_on()) co_return failed(item.path, sync_cancelled_error());
  const bool named = !item.path.empty();
  if (named) {
    const bool excluded = item.listed && item.listed->permissions
                              ? is_excluded_path(matcher, item.path, is_directory(*item.listed))
                              : is_excluded_path(matcher, item.path, false) && is_excluded_path(matcher, item.path, true);
    if (excluded) co_return of_kind(Kind::Excluded, item.path);
  }
  auto permit = co_await scan_slots().acquire();
  if (!walk->going_on() || !permit) co_return failed(item.path, sync_cancelled_error());
  const std::string full = sync_entry_path(walk->root, item.path);

  // The LSTAT, and with it the OPENDIR of what is probably a folder.
  auto stat_sent = co_await submit(client, sftp::wire::kLstat, full);
  if (!walk->going_on()) co_return failed(item.path, sync_cancelled_error());
  if (!stat_sent) co_return failed(item.path, map_sftp_sync_path_error(full, stat_sent.error()));
  std::optional<sftp::PendingRequest> open_sent;
  if (!named || item.start || (item.listed && is_directory(*item.listed))) {
    auto sent = co_await submit(client, sftp::wire::kOpendir, full);
    if (!walk->going_on()) co_return failed(item.path, sync_cancelled_error());
    if (!sent) co_return failed(item.path, map_sftp_sync_path_error(full, sent.error()));
    open_sent.emplace(std::move(*sent));
  }
  auto attrs = SftpClient::expect_attrs(co_await stat_sent->reply());
  std::optional<SftpResult<sftp::Handle>> opened;
  if (open_sent) opened.emplace(SftpClient::expect_handle(co_await open_sent->reply()));
  if (!walk->going_on()) co_return failed(item.path, sync_cancelled_error());

  RemoteOutcome out = of_kind(Kind::Entry, item.path);
  if (attrs) out.identity = remote_identity(*attrs);
  const bool folder = attrs && out.identity.kind == "dir";
  // A handle opened on anything but what LSTAT calls a folder (a link to one) is not read.
  if (opened && *opened && !folder) co_await close_soon(client, **opened);
  if (!walk->going_on()) co_return failed(item.path, sync_cancelled_error());
  if (!attrs) {
    if (item.start && named && attrs.error().is_status(sftp::wire::kNoSuchFile)) co_return of_kind(Kind::Vanished, item.path);
    co_return failed(item.path, map_sftp_sync_path_error(full, attrs.error()));
  }
  if (named && is_excluded_path(matcher, item.path, folder)) {
    if (opened && *opened) co_await close_soon(client, **opened);
    co_return of_kind(Kind::Excluded, item.path);
  }
  if (!folder) co_return out;

  if (!opened) {
    auto sent = co_await submit(client, sftp::wire::kOpendir, full);
    if (!walk->going_on()) co_return failed(item.path, sync_cancelled_error());
    if (!sent) co_return failed(item.path, map_sftp_sync_path_error(full, sent.error()));
    opened.emplace(SftpClient::expect_handle(co_await sent->reply()));
    if (!walk->going_on()) co_return failed(item.path, sync_cancelled_error());
  }
  if (!*opened) co_return failed(item.path, map_sftp_sync_path_error(full, opened->error()));
  const sftp::Handle handle = std::move(**opened);
  auto reading = read_folder(*walk, client, handle, full, std::move(out));
  auto read = co_await std::move(reading);
  if (walk->going_on()) co_await close_soon(client, handle);
  if (!read) co_return failed(item.path, std::move(read).error());
  co_return std::move(*read);
}

core::Task<void> run_item(std::shared_ptr<RemoteWalk> walk, SftpClient& client, const ExclusionMatcher& matcher,
                          RemoteItem item) {
  auto examining = examine(walk, client, matcher, std::move(item));
  RemoteOutcome out = co_await std::move(examining);
  if (walk->stopped) co_return;
  walk->finished.push_back(std::move(out));
  walk->wake.notify();
}

// Records one finished entry; a failure when the walk must stop with it.
core::Result<void> record(ScanRecorder& recorder, RemoteOutcome& out, std::vector<RemoteItem>& stack) {
  using Kind = RemoteOutcome::Kind;
  switch (out.kind) {
    case Kind::Vanished:
      return {};
    case Kind::Failed:
      return recorder.failed(out.path, std::move(out.error));
    case Kind::Excluded:
      recorder.finished(out.path);
      recorder.excluded(std::move(out.path));
      return {};
    case Kind::Entry:
      break;
  }
  recorder.finished(out.path);
  if (auto recorded = recorder.entry(std::move(out.path), std::move(out.identity)); !recorded) return recorded;
  for (auto& name : out.unsupported_names) recorder.unsupported_name(std::move(name));
  for (auto& child : out.children) stack.push_back(std::move(child));
  return {};
}

core::Task<core::Result<TreeScan>> walk_on_strand(const ScanRequest& request, const ExclusionMatcher& matcher) {
  const auto strand = co_await asio::this_coro::executor;
  auto walk = std::make_shared<RemoteWalk>();
  walk->root = sync_root_path(request.root);
  walk->cancel = request.cancel;
  ScanRecorder recorder("remote", request.progress);
  std::vector<RemoteItem> stack{RemoteItem{request.start, std::nullopt, true}};
  std::size_t in_progress = 0;
  recorder.started(request.start);
  const auto stop = [&](core::AppError error) {
    walk->stopped = true;
    return core::Result<TreeScan>(std::move(error));
  };
  for (;;) {
    if (core::is_cancelled(request.cancel)) co_return stop(sync_cancelled_error());
    while (in_progress < kMaxRemoteScanItemsPerScan && !stack.empty()) {
      if (core::is_cancelled(request.cancel)) co_return stop(sync_cancelled_error());
      RemoteItem item = std::move(stack.back());
      stack.pop_back();
      if (described_by_listing(item)) {
        const auto kind =
            is_excluded_path(matcher, item.path, false) ? RemoteOutcome::Kind::Excluded : RemoteOutcome::Kind::Entry;
        RemoteOutcome out = of_kind(kind, std::move(item.path));
        out.identity = remote_identity(*item.listed);
        if (auto recorded = record(recorder, out, stack); !recorded) co_return stop(std::move(recorded).error());
        continue;
      }
      ++in_progress;
      asio::co_spawn(strand, run_item(walk, *request.client, matcher, std::move(item)), [](std::exception_ptr) {});
    }
    if (in_progress == 0 && stack.empty()) break;
    // An entry finishing, or the tick that lets a cancel be seen.
    if (walk->finished.empty()) {
      auto waiting = core::async::with_timeout(walk->wake.wait(), kScanProgressInterval);
      (void)co_await std::move(waiting);
    }
    while (!walk->finished.empty()) {
      RemoteOutcome out = std::move(walk->finished.front());
      walk->finished.pop_front();
      --in_progress;
      if (auto recorded = record(recorder, out, stack); !recorded) co_return stop(std::move(recorded).error());
    }
  }
  walk->stopped = true;
  co_return recorder.done(true);
}

}  // namespace

core::Task<core::Result<TreeScan>> walk_remote_tree(const ScanRequest& request, const ExclusionMatcher& matcher) {
  // The loop and its entries run on the session's strand: they share their
  // state without a lock, and a reply reaches its entry without a thread wake-up.
  auto session = request.client->executor();
  auto walk = core::run_on(std::move(session), walk_on_strand(request, matcher));
  co_return co_await std::move(walk);
}

}  // namespace pallex::sync::detail
