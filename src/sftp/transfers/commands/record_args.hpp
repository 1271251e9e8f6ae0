#pragma once
// A command argument that is one of the transfer records, read by the
// record's own strict reader: a malformed value fails with the argument
// reader's frame ("invalid args `<key>` for command `<name>`: <reason>").

#include "core/commands.hpp"
#include "core/json_record.hpp"

#include <optional>
#include <string_view>

namespace pallex::sftp {

// Nothing when the key is missing or null.
template <class F>
auto optional_record_arg(const core::Args& args, std::string_view key, F read)
    -> std::optional<decltype(read(core::RecordJson()))> {
  const core::Json* v = args.find(key);
  if (!v || v->is_null()) return std::nullopt;
  try {
    return read(core::to_record_json(*v));
  } catch (const core::RecordError& e) {
    args.fail(key, e.what());
  }
}

// Missing fails with the reader's missing-key message; null goes to `read` (which refuses it).
template <class F>
auto required_record_arg(const core::Args& args, std::string_view key, F read) {
  const core::Json& v = args.raw(key);
  try {
    return read(core::to_record_json(v));
  } catch (const core::RecordError& e) {
    args.fail(key, e.what());
  }
}

}  // namespace pallex::sftp
