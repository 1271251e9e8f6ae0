#pragma once
// How the page shows and groups a transfer, and the options it chose for it.
// The same records are the `presentation` argument of the start and describe
// commands and of a compare request: every member is optional (a missing one
// reads as absent), an empty object is valid, unknown keys are ignored.

#include "core/json_record.hpp"
#include "core/json_writer.hpp"

#include <optional>
#include <string>

namespace pallex::sftp {

enum class TransferPriority { Normal, Preview };

struct Options {
  bool preserve_modified = false;
  bool preserve_permissions = false;
  bool reject_symlinks = false;

  friend bool operator==(const Options&, const Options&) = default;
};

struct Presentation {
  // Preview uses the scheduler's preview slot; normal and absent do not.
  std::optional<TransferPriority> priority;
  std::optional<Options> options;
  std::optional<std::string> conflict_group;
  // The scheduler's host key, and the host whose connection an interrupted transfer waits for.
  std::optional<std::string> host_id;
  std::optional<std::string> host_name;
  // The task the transfer belongs to: "sync-rule:<id>" for the transfers of a sync rule.
  std::optional<std::string> task_id;
  std::optional<std::string> parent_id;

  friend bool operator==(const Presentation&, const Presentation&) = default;
};

// Strict readers (core::RecordError); an object or an array of the fields in declaration order.
Options read_options(const core::RecordJson& v);
Presentation read_presentation(const core::RecordJson& v);

// {"preserveModified","preservePermissions","rejectSymlinks"} and
// {"priority","options","conflictGroup","hostId","hostName","taskId","parentId"}.
void write_options(core::JsonWriter& out, const Options& o);
void write_presentation(core::JsonWriter& out, const Presentation& p);

}  // namespace pallex::sftp
