// The argument reader of every command (core/commands.hpp), kept apart from
// the frame that runs handlers so that a fuzzer can build it alone.

#include "core/commands.hpp"

namespace pallex::core {

Args::Args(std::string command, Payload payload) : command_(std::move(command)), payload_(std::move(payload)) {
  auto* value = std::get_if<Json>(&payload_);
  if (!value) return;
  if (value->is_null()) *value = Json::object();  // no arguments at all
  if (!value->is_object())
    throw ArgError("invalid args for command `" + command_ + "`: the arguments must be an object, not " +
                   describe_json_value(*value));
}

std::string Args::path(std::string_view key) const {
  auto text = required<std::string>(key);
  check_path(key, text);
  return text;
}

std::optional<std::string> Args::optional_path(std::string_view key) const {
  auto text = optional<std::string>(key);
  if (text) check_path(key, *text);
  return text;
}

std::vector<std::string> Args::paths(std::string_view key) const {
  auto list = required<std::vector<std::string>>(key);
  for (const auto& text : list) check_path(key, text);
  return list;
}

void Args::check_path(std::string_view key, std::string_view text) const {
  // The system's calls take a path up to its first NUL: another file than the one named.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    fail(key, "invalid value: a path with a NUL character (at byte " + std::to_string(nul) + ")");
}

void Args::fail(std::string_view key, std::string_view reason) const {
  std::string msg = "invalid args `";
  msg += key;
  msg += "` for command `";
  msg += command_;
  msg += "`: ";
  msg += reason;
  throw ArgError(msg);
}

const Json* Args::find(std::string_view key) const {
  if (const auto* obj = std::get_if<Json>(&payload_)) {
    auto it = obj->find(key);
    return it == obj->end() ? nullptr : &*it;
  }
  fail(key, "command " + command_ + " expected a value for key " + std::string(key) +
                " but the IPC call used a bytes payload");
}

const Json& Args::raw(std::string_view key) const {
  const Json* v = find(key);
  if (!v) fail(key, "command " + command_ + " missing required key " + std::string(key));
  return *v;
}

}  // namespace pallex::core
