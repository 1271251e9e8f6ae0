/*
 * Writes a FileEntry as JSON in two ways, as a tree and straight into a JsonWriter; both must keep
 * the same keys in the same order to give the same object.
 */
#include "core/file_entry.hpp"

namespace pallex::core {

Json write_file_entry(const FileEntry& entry) {
  Json j = Json::object();
  j["name"] = entry.name;
  j["path"] = entry.path;
  j["kind"] = entry.kind;
  j["size"] = entry.size;
  // An absent optional gives no key at all, not null, while size is written even when 0.
  if (entry.modified) j["modified"] = *entry.modified;
  if (entry.permissions) j["permissions"] = *entry.permissions;
  if (entry.owner) j["owner"] = *entry.owner;
  if (entry.group) j["group"] = *entry.group;
  return j;
}

void write_file_entry(JsonWriter& out, const FileEntry& entry) {
  out.begin_object();
  out.member("name", entry.name);
  out.member("path", entry.path);
  out.member("kind", entry.kind);
  out.member("size", entry.size);
  if (entry.modified) out.member("modified", *entry.modified);
  if (entry.permissions) out.member("permissions", *entry.permissions);
  if (entry.owner) out.member("owner", *entry.owner);
  if (entry.group) out.member("group", *entry.group);
  out.end_object();
}

}  // namespace pallex::core
