/*
 * Builds and recognises the names of a transfer's side files by appending to and checking plain
 * strings, without touching a disk or server; is_partial_of undoes what partial_path_for appends.
 */
#include "sftp/transfers/engines/partial_files.hpp"

#include "sftp/limits.hpp"

namespace pallex::sftp {

std::string owner_token(const TransferEntry& entry) { return entry.owner.copy(); }

std::string partial_path_for(std::string_view target, std::string_view owner) {
  std::string out(target);
  out += '.';
  out += owner;
  out += kPartialFileSuffix;
  return out;
}

std::string partial_path(const TransferEntry& entry, std::string_view target) {
  return partial_path_for(target, owner_token(entry));
}

std::string parked_path_for(std::string_view target, std::string_view owner) {
  std::string out(target);
  out += '.';
  out += owner;
  out += kParkedFileSuffix;
  return out;
}

bool is_partial_name(std::string_view name) { return name.ends_with(kPartialFileSuffix); }

bool is_partial_of(std::string_view name, std::string_view owner) {
  if (owner.empty() || !is_partial_name(name)) return false;
  name.remove_suffix(kPartialFileSuffix.size());
  // The size test comes first so the index cannot wrap and some text precedes the dot: for owner
  // "ab", "x.ab" passes (4 > 3) and ".ab" does not.
  return name.size() > owner.size() + 1 && name.ends_with(owner) && name[name.size() - owner.size() - 1] == '.';
}

}  // namespace pallex::sftp
