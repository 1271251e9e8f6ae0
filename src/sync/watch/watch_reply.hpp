#pragma once
// The answers of the remote watch agent, one JSON object a line, tagged by
// "state": "ready", "changes" (with "paths"), "reset" and "unavailable" (each
// with an optional "reason"). A line is a reply only when it holds exactly
// one such value; anything else is no reply at all, never part of one.

#include "core/json.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace pallex::sync {

// Why the agent reset or cannot watch. A reason text the table does not know is `Other`.
enum class RemoteWatchReason {
  KernelOverflow,
  InvalidatedWatch,
  EventBudget,
  RootChanged,
  UnsupportedRoot,
  DirectoryBudget,
  InotifyUnavailable,
  FilesystemError,
  InvalidInput,
  Other,
};

// "kernel_overflow" ... "invalid_input", "other".
std::string_view remote_watch_reason_text(RemoteWatchReason reason);

struct WatchReady {
  friend bool operator==(const WatchReady&, const WatchReady&) = default;
};
struct WatchChanges {
  // Relative paths that may have changed, each once, in byte order.
  std::set<std::string> paths;
  friend bool operator==(const WatchChanges&, const WatchChanges&) = default;
};
struct WatchReset {
  std::optional<RemoteWatchReason> reason;
  friend bool operator==(const WatchReset&, const WatchReset&) = default;
};
struct WatchUnavailable {
  std::optional<RemoteWatchReason> reason;
  friend bool operator==(const WatchUnavailable&, const WatchUnavailable&) = default;
};

using WatchReply = std::variant<WatchReady, WatchChanges, WatchReset, WatchUnavailable>;

// The reply a line holds (the bytes before its "\n"), or nothing. Blanks,
// tabs and carriage returns may surround the value; a key given twice, an
// unpaired surrogate escape or any other broken rule makes it no reply.
std::optional<WatchReply> deserialize_reply(std::string_view line);

// The reason as the diagnostics log shows it: its text, or null for none.
core::Json remote_watch_error_code(const std::optional<RemoteWatchReason>& reason);

}  // namespace pallex::sync
