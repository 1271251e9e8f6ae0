#include "core/file_entry.hpp"

namespace pallex::core {

Json write_file_entry(const FileEntry& entry) {
  Json j = Json::object();
  j["name"] = entry.name;
  j["path"] = entry.path;
  j["kind"] = entry.kind;
  j["size"] = entry.size;
  if (entry.modified) j["modified"] = *entry.modified;
  if (entry.permissions) j["permissions"] = *entry.permissions;
  if (entry.owner) j["owner"] = *entry.owner;
  if (entry.group) j["group"] = *entry.group;
  return j;
}

}  // namespace pallex::core
