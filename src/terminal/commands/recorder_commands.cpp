/*
 * Maps the recorder commands onto the recorder's functions and their results onto JSON. A start
 * builds a `RecorderStartRequest` and answers with an id, which stop, status and forget take as
 * `recorderId`. Loading a cast needs a path and no recorder.
 */
#include "terminal/commands.hpp"
#include "terminal/commands/env_arg.hpp"
#include "terminal/recorder.hpp"

namespace pallex::terminal {
namespace {

RecorderStartRequest read_start_request(const core::Args& args) {
  RecorderStartRequest r;
  r.backend_id = args.required<std::string>("backendId");
  const auto kind = args.required<std::string>("kind");
  const auto parsed_kind = parse_backend_kind(kind);
  // The names listed serve the message alone; `parse_backend_kind` decides what is accepted, so a
  // new kind must be added in both places. `args.fail` must not return, as the next line reads
  // `parsed_kind` unchecked.
  if (!parsed_kind) args.fail("kind", core::unknown_variant(kind, {"pty", "ssh", "serial"}));
  r.kind = *parsed_kind;
  const auto format = args.required<std::string>("format");
  const auto parsed_format = parse_recording_format(format);
  // The same holds here: the list must follow `parse_recording_format`, and an empty
  // `parsed_format` must not get past this line.
  if (!parsed_format) args.fail("format", core::unknown_variant(format, {"plain", "timestamped", "cast"}));
  r.format = *parsed_format;
  r.path = args.path("path");
  r.cols = args.optional<std::uint16_t>("cols");
  r.rows = args.optional<std::uint16_t>("rows");
  if (auto env = args.optional<EnvPairsArg>("env")) r.env = std::move(env->pairs);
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
      // Nothing is reported back, so null does not tell whether a recorder had this id.
      recorder_forget(args.required<std::string>("recorderId"));
      return core::Json(nullptr);
    }),

    core::sync_command("cast_load", [](const core::Args& args) -> core::CommandResult {
      auto text = cast_load(args.path("path"));
      if (!text) return std::move(text).error();
      // The text is moved into the answer, as a cast can be long and is not needed here again.
      return core::Json(std::move(*text));
    }),
  };
}

}  // namespace pallex::terminal
