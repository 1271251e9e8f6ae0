#include "sync/watch/watch_reply.hpp"

#include "core/json_record.hpp"

#include <array>

namespace pallex::sync {
namespace {

constexpr std::array<std::string_view, 10> kReasonTexts = {
    "kernel_overflow", "invalidated_watch",   "event_budget",     "root_changed",  "unsupported_root",
    "directory_budget", "inotify_unavailable", "filesystem_error", "invalid_input", "other"};

RemoteWatchReason reason_named(std::string_view text) {
  for (std::size_t i = 0; i + 1 < kReasonTexts.size(); ++i)
    if (kReasonTexts[i] == text) return static_cast<RemoteWatchReason>(i);
  return RemoteWatchReason::Other;
}

// A reason: null (none), a text, or an object of one key naming it whose value is null or {}.
std::optional<std::optional<RemoteWatchReason>> read_reason(const core::RecordJson* v) {
  if (!v || v->is_null()) return std::optional<RemoteWatchReason>();
  if (v->is_string()) return std::optional<RemoteWatchReason>(reason_named(v->get_ref<const std::string&>()));
  if (v->is_object() && v->size() == 1) {
    const auto& inner = v->begin().value();
    if (inner.is_null() || (inner.is_object() && inner.empty()))
      return std::optional<RemoteWatchReason>(reason_named(v->begin().key()));
  }
  return std::nullopt;
}

std::optional<std::set<std::string>> read_paths(const core::RecordJson* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::set<std::string> paths;
  for (const auto& e : *v) {
    if (!e.is_string()) return std::nullopt;
    paths.insert(e.get<std::string>());
  }
  return paths;
}

// The variant named by `state` with its field `field` (null when the line gave none).
std::optional<WatchReply> make_reply(const core::RecordJson& state, const core::RecordJson* field) {
  if (!state.is_string()) return std::nullopt;
  const auto& name = state.get_ref<const std::string&>();
  if (name == "ready") return WatchReady{};
  if (name == "changes") {
    auto paths = read_paths(field);
    if (!paths) return std::nullopt;
    return WatchChanges{std::move(*paths)};
  }
  if (name == "reset" || name == "unavailable") {
    auto reason = read_reason(field);
    if (!reason) return std::nullopt;
    if (name == "reset") return WatchReset{*reason};
    return WatchUnavailable{*reason};
  }
  return std::nullopt;
}

}  // namespace

std::string_view remote_watch_reason_text(RemoteWatchReason reason) {
  return kReasonTexts[static_cast<std::size_t>(reason)];
}

std::optional<WatchReply> deserialize_reply(std::string_view line) {
  // The JSON reader also skips line feeds; a line holds none, as it was cut at the first.
  if (line.find('\n') != std::string_view::npos) return std::nullopt;
  auto parsed = core::parse_record_json(line);
  if (!parsed) return std::nullopt;
  const core::RecordJson& v = *parsed;
  if (v.is_object()) {
    const auto state = v.find("state");
    if (state == v.end()) return std::nullopt;
    const bool changes = state->is_string() && state->get_ref<const std::string&>() == "changes";
    const auto field = v.find(changes ? "paths" : "reason");
    return make_reply(*state, field == v.end() ? nullptr : &*field);
  }
  if (v.is_array() && !v.empty()) {
    const bool ready = v[0].is_string() && v[0].get_ref<const std::string&>() == "ready";
    if (v.size() != (ready ? 1u : 2u)) return std::nullopt;
    if (ready) return WatchReady{};
    // In the array form the reason is present but may be null.
    return make_reply(v[0], &v[1]);
  }
  return std::nullopt;
}

core::Json remote_watch_error_code(const std::optional<RemoteWatchReason>& reason) {
  if (!reason) return nullptr;
  return std::string(remote_watch_reason_text(*reason));
}

}  // namespace pallex::sync
