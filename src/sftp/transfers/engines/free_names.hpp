#pragma once
// Free names for a "rename" decision: beside the wanted path, the stem, a
// blank and a number in parentheses, then the extension, for n = 1, 2, 3 … the
// first that nothing holds ("report.txt" -> "report (1).txt",
// "archive.tar.gz" -> "archive.tar (1).gz", ".bashrc" -> ".bashrc (1)",
// "Makefile" -> "Makefile (1)"). Names chosen earlier in the same pass are
// never chosen again.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/client.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace pallex::sftp {

// A file name split at its last '.': a name without one, or with nothing
// before it (".bashrc"), is all stem and has no extension.
struct NameParts {
  std::string stem;
  std::optional<std::string> extension;  // without its dot
};
NameParts split_file_name(std::string_view name);

// "<stem> (<n>).<extension>", or "<stem> (<n>)" without one.
std::string numbered_name(const NameParts& parts, std::uint64_t n);

// The path split at its last '/': the folder ("" for a bare name, "/" at the
// root) and the name. Nothing when there is no name.
struct PathParts {
  std::string folder;
  std::string name;
};
std::optional<PathParts> split_path(std::string_view path);
std::string join_folder(const std::string& folder, const std::string& name);

// The first free local name beside `path` that `taken` does not hold, added to
// `taken`. "rename target has no parent"; "stat <candidate>: <error>" when a
// candidate cannot be examined. Blocking (local metadata reads).
core::Result<std::string> settle_local_free_name(const std::string& path, std::set<std::string>& taken);

// The same on the host, through `client` (its lstat): a failure other than a
// missing path ends the search with "stat <candidate>: <error>".
core::Task<core::Result<std::string>> pick_free_remote_name(SftpClient& client, const std::string& remote_path,
                                                            std::set<std::string>& chosen);

}  // namespace pallex::sftp
