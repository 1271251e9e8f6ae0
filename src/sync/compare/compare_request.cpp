/*
 * Reads a compare request from JSON and refuses it when a value does not fit. from_json_arg
 * converts the argument to record JSON and passes both forms on: the fields are read from the
 * converted one, the presentation is copied from the original. The small readers add checks for
 * NUL characters and the reserved owner prefix, and their RecordError becomes an error text at the
 * entry point.
 */
#include "sync/compare/compare_request.hpp"

#include "sync/limits.hpp"

namespace pallex::sync {
namespace {

// An enumeration's text, or an object whose one key is that text with a null value.
std::size_t read_enum_or_unit_object(const core::RecordJson& v, std::initializer_list<std::string_view> names) {
  // With the names upload and download, {"download": null} gives 1. An object with another key, or
  // with a value other than null, falls through to read_record_enum.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    std::size_t i = 0;
    for (auto name : names) {
      if (v.begin().key() == name) return i;
      ++i;
    }
  }
  return core::read_record_enum(v, names);
}

std::string read_path(const core::RecordJson& v) {
  std::string text = core::read_record_string(v);
  // C interfaces end a string at its first NUL, so such a path could name another file than its
  // text shows. The offset counts from 0: a NUL after "ab" is reported at byte 2.
  if (const auto nul = text.find('\0'); nul != std::string::npos)
    throw core::RecordError("invalid value: a path with a NUL character (at byte " + std::to_string(nul) + ")");
  return text;
}

std::string read_page_owner(const core::RecordJson& v, std::string_view what) {
  std::string text = core::read_record_string(v);
  if (text.starts_with(kRuleOwnerPrefix))
    throw core::RecordError("invalid value: " + std::string(what) + " may not begin with \"" +
                            std::string(kRuleOwnerPrefix) + "\", which only sync rules use");
  return text;
}

}  // namespace

CompareRequest deserialize_compare_request(const core::RecordJson& value, const core::Json& original) {
  // The order of the names counts: presentation comes eighth, which is why the array form is read
  // at index 7 below.
  const core::RecordFields f(value, "struct CompareRequest",
                             {"opId", "sessionId", "localPath", "remotePath", "direction", "excludes", "mirror",
                              "presentation"});
  CompareRequest r;
  r.op_id = f.required("opId", [](const core::RecordJson& v) { return read_page_owner(v, "opId"); });
  r.session_id = f.required("sessionId", core::read_record_string);
  r.local_path = f.required("localPath", read_path);
  r.remote_path = f.required("remotePath", read_path);
  r.direction = f.required("direction", [](const core::RecordJson& v) {
    return read_enum_or_unit_object(v, {"upload", "download"}) == 0 ? CompareDirection::Upload
                                                                    : CompareDirection::Download;
  });
  r.excludes = f.required("excludes", [](const core::RecordJson& v) {
    return core::read_record_list(v, core::read_record_string);
  });
  r.mirror = f.required("mirror", core::read_record_bool);
  // The explicit return type passes on a reference; a plain lambda would return a copy of the
  // whole object.
  const core::RecordJson& presentation = f.required("presentation", [](const core::RecordJson& v) -> const auto& {
    return v;
  });
  const core::RecordFields p(presentation, "struct Presentation",
                             {"priority", "options", "conflictGroup", "hostId", "hostName", "taskId", "parentId"}, 0);
  r.presentation_host_id = p.optional("hostId", core::read_record_string);
  r.presentation_task_id =
      p.optional("taskId", [](const core::RecordJson& v) { return read_page_owner(v, "taskId"); });
  // Two defaults are needed: the inner one covers options without rejectSymlinks, the outer one a
  // presentation without options.
  r.reject_symlinks = p.optional("options", [](const core::RecordJson& v) {
                         const core::RecordFields o(v, "struct Options",
                                                    {"preserveModified", "preservePermissions", "rejectSymlinks"}, 0);
                         return o.optional("rejectSymlinks", core::read_record_bool).value_or(false);
                       }).value_or(false);
  // The presentation as the page gave it, from the unconverted argument.
  if (original.is_object() && original.contains("presentation"))
    r.presentation = original["presentation"];
  else if (original.is_array() && original.size() == 8)
    r.presentation = original[7];
  return r;
}

// The error text is written only on failure. Exceptions other than RecordError pass through to the
// caller.
std::optional<CompareRequest> CompareRequest::from_json_arg(const core::Json& value, std::string& error) {
  try {
    return deserialize_compare_request(core::to_record_json(value), value);
  } catch (const core::RecordError& e) {
    error = e.what();
    return std::nullopt;
  }
}

}  // namespace pallex::sync
