/*
 * Turns a JSON list of pairs into `EnvPairs`, in the order given. The first element of a wrong
 * shape ends the reading with its message in `error`, and nothing of the pairs read before it is
 * returned.
 */
#pragma once
// The "env" argument of pty_create and recorder_start: a list of [name, value]
// pairs of texts.

#include "core/commands.hpp"
#include "terminal/environment_sync.hpp"

#include <optional>
#include <string>

namespace pallex::terminal {

struct EnvPairsArg {
  EnvPairs pairs;

  static std::optional<EnvPairsArg> from_json_arg(const core::Json& v, std::string& error) {
    const auto wrong = [&](const core::Json& value, const char* expected) {
      error = "invalid type: " + core::describe_json_value(value) + ", expected " + expected;
      return std::nullopt;
    };
    if (!v.is_array()) return wrong(v, "a sequence");
    EnvPairsArg out;
    for (const auto& pair : v) {
      // The size is checked before `pair[0]` and `pair[1]` are read: ["A"] is refused here, ["A",
      // 1] by the loop below.
      if (!pair.is_array() || pair.size() != 2) return wrong(pair, "a tuple of size 2");
      for (const auto& text : pair)
        if (!text.is_string()) return wrong(text, "a string");
      out.pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return out;
  }
};

}  // namespace pallex::terminal
