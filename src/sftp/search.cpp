/*
 * Searches a remote tree for names containing a text, taking one folder at a time from a stack.
 * sftp_search checks the query, registers the operation and opens a session; search_tree then
 * walks, with a sink that handles entries as list_dir delivers them. The sink cannot end the walk
 * itself: it sets a flag in the result and returns an error to stop the listing, and the loop
 * reads the flag. A folder that cannot be read is noted and the search goes on.
 */
#include "sftp/search.hpp"

#include "core/events.hpp"
#include "core/operations.hpp"
#include "core/utf8.hpp"
#include "sftp/file_entry.hpp"
#include "sftp/limits.hpp"
#include "sftp/session.hpp"

#include <chrono>

namespace pallex::sftp {

namespace {

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// Trailing slashes are dropped first, so "/srv//" and "a" give "/srv/a", and "/" gives "/a" rather
// than "//a".
std::string join(std::string_view dir, std::string_view name) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir) + "/" + std::string(name);
}

bool is_folder(const FileAttributes& attrs) { return attrs.permissions && (*attrs.permissions & 0170000) == 0040000; }

}  // namespace

core::Task<SearchResult> search_tree(SftpClient& client, const SearchRequest& request, const core::CancelFlag& cancel) {
  SearchResult result;
  const std::string needle = core::utf8_to_lower(request.query);
  std::vector<std::string> folders{request.root};
  auto last_event = std::chrono::steady_clock::now();
  // Past the cap the walk goes on only to learn whether another match exists.
  bool full = false;
  while (!folders.empty()) {
    if (core::is_cancelled(cancel)) {
      result.cancelled = true;
      break;
    }
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    // Subfolders found in this folder, pushed once it is read (the last one is searched first).
    std::vector<std::string> below;
    ListingSink look = [&](std::vector<DirEntry>& batch) -> SftpResult<void> {
      for (const auto& e : batch) {
        if (core::is_cancelled(cancel)) {
          result.cancelled = true;
          return SftpError::cancelled();
        }
        const std::string& name = e.filename;
        // A filtered entry is neither counted nor descended into, so a hidden folder hides its
        // whole subtree unless hidden names were asked for.
        if (!is_valid_entry_name(name) || (!request.show_hidden && name.starts_with('.')) ||
            name.ends_with(kPartialFileSuffix))
          continue;
        ++result.scanned;
        std::string path = join(folder, name);
        if (core::utf8_to_lower(name).find(needle) != std::string::npos) {
          // Reaching the cap alone is no truncation: with exactly kSearchResultCap matches the
          // walk runs on and `truncated` stays false. One further match sets it and is not stored.
          if (full) {
            result.truncated = true;
            return SftpError::cancelled();
          }
          result.entries.push_back(build_file_entry(name, path, e.attrs));
          full = result.entries.size() >= kSearchResultCap;
        }
        if (is_folder(e.attrs)) below.push_back(std::move(path));
        const auto now = std::chrono::steady_clock::now();
        if (now - last_event >= kSearchProgressInterval) {
          last_event = now;
          core::emit_event("file-search://" + request.op_id,
                           core::Json{{"scanned", result.scanned}, {"found", result.entries.size()}, {"currentPath", folder}});
        }
      }
      return {};
    };
    auto reading = client.list_dir(folder, std::move(look), ListingStop{cancel, nullptr});
    auto listed = co_await std::move(reading);
    // The flags are tested before `listed`, because the sink's stop for a surplus match also uses
    // a cancelled error; the other way round, a truncated search would be called cancelled.
    if (result.truncated || result.cancelled) co_return result;
    if (!listed) {
      if (listed.error().kind() == SftpErrorKind::Cancelled) {
        result.cancelled = true;
        co_return result;
      }
      // Matches from replies before the failure stay in the result, but subfolders from them are
      // not searched, as `below` is not pushed.
      result.errors.push_back({core::printable_text(folder, SIZE_MAX), listed.error().text()});
      continue;
    }
    for (auto& path : below) folders.push_back(std::move(path));
  }
  co_return result;
}

core::Json write_search_result(const SearchResult& r) {
  core::Json entries = core::Json::array(), errors = core::Json::array();
  for (const auto& e : r.entries) entries.push_back(write_file_entry(e));
  for (const auto& f : r.errors)
    errors.push_back(core::Json{{"path", f.path}, {"target", nullptr}, {"outcome", "failed"}, {"message", f.message}});
  return core::Json{{"entries", std::move(entries)},
                    {"errors", std::move(errors)},
                    {"scanned", r.scanned},
                    {"truncated", r.truncated},
                    {"cancelled", r.cancelled}};
}

core::Task<core::Result<SearchResult>> sftp_search(SearchRequest request) {
  if (is_blank(request.query)) co_return core::fail("search query is empty");
  auto registered = core::register_operation(request.op_id);
  if (!registered) co_return std::move(registered).error();
  // The registration goes when this returns, after the session is closed.
  std::unique_ptr<core::OperationGuard> guard = std::move(*registered);
  // Both captures live in this frame until the job has been awaited. The session id below is
  // copied, not moved, since `request` is still in use.
  SftpWork<SearchResult> work = [&request, &guard](SftpClient& client) -> core::Task<core::Result<SearchResult>> {
    auto job = search_tree(client, request, guard->flag());
    co_return co_await std::move(job);
  };
  auto job = with_sftp_session(request.session_id, std::move(work));
  co_return co_await std::move(job);
}

}  // namespace pallex::sftp
