#include "terminal/commands.hpp"
#include "terminal/recorder.hpp"

namespace pallex::terminal {
namespace {

std::string expected_one_of(std::string_view value, std::initializer_list<std::string_view> names) {
  std::string out = "unknown variant `" + std::string(value) + "`, expected one of ";
  bool first = true;
  for (auto n : names) {
    if (!first) out += ", ";
    first = false;
    out += "`" + std::string(n) + "`";
  }
  return out;
}

// "env": absent or null, or a list of [name, value] pairs of strings.
std::vector<std::pair<std::string, std::string>> read_env(const core::Args& args) {
  std::vector<std::pair<std::string, std::string>> env;
  const core::Json* v = args.find("env");
  if (!v || v->is_null()) return env;
  if (!v->is_array()) args.fail("env", "invalid type: " + core::describe_json_value(*v) + ", expected a sequence");
  for (const auto& pair : *v) {
    if (!pair.is_array() || pair.size() != 2)
      args.fail("env", "invalid type: " + core::describe_json_value(pair) + ", expected a tuple of size 2");
    for (const auto& s : pair)
      if (!s.is_string()) args.fail("env", "invalid type: " + core::describe_json_value(s) + ", expected a string");
    env.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return env;
}

RecorderStartRequest read_start_request(const core::Args& args) {
  RecorderStartRequest r;
  r.backend_id = args.required<std::string>("backendId");
  const auto kind = args.required<std::string>("kind");
  const auto parsed_kind = parse_backend_kind(kind);
  if (!parsed_kind) args.fail("kind", expected_one_of(kind, {"pty", "ssh", "serial"}));
  r.kind = *parsed_kind;
  const auto format = args.required<std::string>("format");
  const auto parsed_format = parse_recording_format(format);
  if (!parsed_format) args.fail("format", expected_one_of(format, {"plain", "timestamped", "cast"}));
  r.format = *parsed_format;
  r.path = args.path("path");
  r.cols = args.optional<std::uint16_t>("cols");
  r.rows = args.optional<std::uint16_t>("rows");
  r.env = read_env(args);
  return r;
}

}  // namespace

// recorder_start / _stop / _status / _forget and cast_load.
core::Commands recorder_commands() {
  return {
    core::sync_command("recorder_start", [](const core::Args& args) -> core::CommandResult {
      auto id = recorder_start(read_start_request(args));
      if (!id) return std::move(id).error();
      return core::Json(*id);
    }),

    core::sync_command("recorder_stop", [](const core::Args& args) -> core::CommandResult {
      auto summary = recorder_stop(args.required<std::string>("recorderId"));
      if (!summary) return std::move(summary).error();
      return summary->to_json();
    }),

    core::sync_command("recorder_status", [](const core::Args& args) -> core::CommandResult {
      auto status = recorder_status(args.required<std::string>("recorderId"));
      if (!status) return std::move(status).error();
      return status->to_json();
    }),

    core::sync_command("recorder_forget", [](const core::Args& args) -> core::CommandResult {
      recorder_forget(args.required<std::string>("recorderId"));
      return core::Json(nullptr);
    }),

    core::sync_command("cast_load", [](const core::Args& args) -> core::CommandResult {
      auto text = cast_load(args.path("path"));
      if (!text) return std::move(text).error();
      return core::Json(std::move(*text));
    }),
  };
}

}  // namespace pallex::terminal
