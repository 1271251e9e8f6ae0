#pragma once
// The frame every command shares: how its arguments are read, how it replies,
// and the form of a command's declaration. A subsystem declares each command
// once, as an entry beside its handler in its commands file:
//
//   core::sync_command("pty_write", [](const core::Args& args) -> core::CommandResult { ... }),
//
// and offers its entries through one function (`terminal::commands()`); the
// application gathers those lists and dispatches by name.

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pallex::core {

enum class CommandMode { Sync, Async };

// What the page sent: normally a JSON object of camelCase arguments, or raw bytes.
using Payload = std::variant<Json, std::vector<std::uint8_t>>;

// A result a command already wrote as compact JSON text (a plan of 100,000
// paths, written member by member with JsonWriter): the page bridge and the
// harness send it on as it is, so it is never built as a tree on the way.
struct JsonText {
  std::string text;
};

// What a command gives back when it succeeds: a JSON value, or JsonText.
struct CommandValue {
  CommandValue(Json v) : value(std::move(v)) {}
  CommandValue(JsonText t) : text(std::move(t.text)) {}

  Json value;                       // null when `text` is set
  std::optional<std::string> text;  // the value written as compact JSON text
};

// The three reply forms: a result, an AppError object, or the argument reader's message.
struct Reply {
  enum class Kind { Ok, Error, ArgError };
  Kind kind = Kind::Ok;
  Json value;
  // A result its command wrote as text (JsonText); `value` is then null.
  std::optional<std::string> text;

  static Reply ok(CommandValue v) { return {Kind::Ok, std::move(v.value), std::move(v.text)}; }
  static Reply error(const AppError& e) { return {Kind::Error, app_error_to_value(e), std::nullopt}; }
  static Reply arg_error(std::string message) { return {Kind::ArgError, Json(std::move(message)), std::nullopt}; }

  // Appends the value as compact JSON text: `text` as it is, else `value` written by dump_json.
  void append_value_text(std::string& out) const;
  // For a reader of the value: a reply written as text becomes a tree here.
  void read_text_into_value();
};

// The reply channel of one invocation; called exactly once, from any thread.
using ReplyFn = std::function<void(Reply)>;

struct Invocation {
  std::string name;
  Payload payload;
  ReplyFn reply;
  // The label of the web view that invoked the command (the page's own is "main").
  std::string caller_label = "main";
};

// Thrown by Args when an argument cannot be read; the dispatcher frame turns it
// into the argument-failure reply and the body never runs.
class ArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a command's arguments by camelCase key with the reader's exact messages:
// "invalid args `key` for command `name`: <reason>". Arguments that are not an
// object (null reads as no arguments) are refused as a whole when read.
class Args {
 public:
  Args(std::string command, Payload payload);

  const std::string& command() const { return command_; }
  // The label of the web view that invoked the command.
  const std::string& caller_label() const { return caller_label_; }
  void set_caller_label(std::string label) { caller_label_ = std::move(label); }

  // The value under `key` converted to T; absent, null (unless T accepts null) or mistyped fails.
  template <class T>
  T required(std::string_view key) const;
  // Absent or null gives nothing; a present value of the wrong type fails.
  template <class T>
  std::optional<T> optional(std::string_view key) const;
  // A path given as a string; a path holding a NUL character fails.
  std::string path(std::string_view key) const;
  // The same for an optional path: absent or null gives nothing.
  std::optional<std::string> optional_path(std::string_view key) const;
  // A list of paths; one holding a NUL character fails the whole list.
  std::vector<std::string> paths(std::string_view key) const;
  // The raw JSON under `key`; absent fails.
  const Json& raw(std::string_view key) const;
  const Json* find(std::string_view key) const;

  // The raw byte payload, when the page sent one.
  const std::vector<std::uint8_t>* bytes() const { return std::get_if<std::vector<std::uint8_t>>(&payload_); }

  [[noreturn]] void fail(std::string_view key, std::string_view reason) const;

 private:
  template <class T>
  T convert(std::string_view key, const Json& v) const;
  void check_path(std::string_view key, std::string_view text) const;

  std::string command_;
  Payload payload_;
  std::string caller_label_ = "main";
};

using CommandResult = Result<CommandValue>;

// The reply of an operation that gives nothing back: null, or its failure.
inline CommandResult null_or_error(Result<void> r) {
  if (!r) return std::move(r).error();
  return Json(nullptr);
}
// The reply of an operation that gives a text back: the text, or its failure.
inline CommandResult text_or_error(Result<std::string> r) {
  if (!r) return std::move(r).error();
  return Json(std::move(*r));
}

using SyncHandler = std::function<CommandResult(const Args&)>;
using AsyncHandler = std::function<Task<CommandResult>(Args)>;

// The rest of a synchronous command's work that may take long (a journal
// save), handed off its main thread: `finish` runs on the blocking pool and
// its result is the reply. The main thread does not wait for it.
struct DeferredReply {
  std::function<CommandResult()> finish;
};
// What a synchronous command that may defer gives back: its reply, or the rest to finish.
using SyncOutcome = std::variant<CommandResult, DeferredReply>;
using DeferringHandler = std::function<SyncOutcome(const Args&)>;

// One command's declaration: its name, its mode and its handler (the one of
// `sync`, `deferring` and `async` that it was made with). Made by
// sync_command, deferring_sync_command and async_command.
struct Command {
  std::string_view name;  // a string literal
  CommandMode mode;
  SyncHandler sync;
  AsyncHandler async;
  DeferringHandler deferring;
};

// A command that runs on the main thread.
inline Command sync_command(std::string_view name, SyncHandler handler) {
  return {name, CommandMode::Sync, std::move(handler), {}, {}};
}
// A command whose body runs on the main thread and may hand the rest of its
// work, and with it its reply, to the blocking pool (DeferredReply).
inline Command deferring_sync_command(std::string_view name, DeferringHandler handler) {
  return {name, CommandMode::Sync, {}, {}, std::move(handler)};
}
// A command that runs as a task on the runtime.
inline Command async_command(std::string_view name, AsyncHandler handler) {
  return {name, CommandMode::Async, {}, std::move(handler), {}};
}

using Commands = std::vector<Command>;

// Runs one invocation through its command and replies exactly once: the
// arguments are read inside the frame, so an argument failure replies with the
// reader's message and the body never runs. Synchronous handlers run right
// here on the calling (main) thread (a deferred rest then on the blocking
// pool, which replies); asynchronous ones as a task on the runtime.
void run_command(const Command& command, Invocation invocation);

// ---- argument conversion ----


template <class T>
T Args::convert(std::string_view key, const Json& v) const {
  auto wrong = [&](const char* expected) {
    fail(key, "invalid type: " + describe_json_value(v) + ", expected " + expected);
  };
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) wrong("a string");
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) wrong("a boolean");
    return v.get<bool>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) wrong("a number");
    return v.get<T>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.is_number_integer()) wrong(std::is_signed_v<T> ? "a signed integer" : "an unsigned integer");
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        fail(key, "invalid value: integer `" + std::to_string(u) + "`, expected " +
                      (std::is_signed_v<T> ? "a signed integer" : "an unsigned integer") + " in range");
      return static_cast<T>(u);
    }
    const auto s = v.get<std::int64_t>();
    if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (s > 0 && static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
      fail(key, "invalid value: integer `" + std::to_string(s) + "`, expected " +
                    (std::is_signed_v<T> ? "a signed integer" : "an unsigned integer") + " in range");
    return static_cast<T>(s);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!v.is_array()) wrong("a sequence");
    std::vector<std::string> out;
    for (const auto& e : v) {
      if (!e.is_string()) fail(key, "invalid type: " + describe_json_value(e) + ", expected a string");
      out.push_back(e.get<std::string>());
    }
    return out;
  } else {
    // Records provide `static T from_json_arg(const Json&, std::string& error)`.
    std::string error;
    auto out = T::from_json_arg(v, error);
    if (!out) fail(key, error);
    return std::move(*out);
  }
}

template <class T>
T Args::required(std::string_view key) const {
  const Json* v = find(key);
  if (!v) fail(key, "command " + command_ + " missing required key " + std::string(key));
  return convert<T>(key, *v);
}

template <class T>
std::optional<T> Args::optional(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return convert<T>(key, *v);
}

}  // namespace pallex::core
