#pragma once
// Searching a remote folder tree for entry names that hold a text, over one
// SFTP session, with progress on "file-search://" + opId and cancel through
// `file_operation_cancel`.

#include "core/json.hpp"
#include "core/operations.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/client.hpp"
#include "sftp/file_entry.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace pallex::sftp {

// A folder the walk could not read (its path printable), with the SFTP error text.
struct SearchFailure {
  std::string path;
  std::string message;
};

struct SearchResult {
  std::vector<FileEntry> entries;  // in the order found
  std::vector<SearchFailure> errors;
  std::uint64_t scanned = 0;  // entries that passed the name filters
  bool truncated = false;     // a match beyond the cap exists
  bool cancelled = false;
};

// {entries, errors: [{path, target: null, outcome: "failed", message}], scanned, truncated, cancelled}
core::Json write_search_result(const SearchResult& r);

struct SearchRequest {
  std::string op_id;
  std::string session_id;
  std::string root;
  std::string query;  // matched case-insensitively, surrounding blanks kept
  bool show_hidden = false;
};

// Walks depth first from the root, one folder at a time; links are never
// entered; names that cannot be joined safely, hidden names (unless asked
// for) and partial transfer files are skipped. Failures: "search query is
// empty", "operation already running", the session's open and close failures.
core::Task<core::Result<SearchResult>> sftp_search(SearchRequest request);

// The walk itself on an open session. Each folder's entries are looked at
// reply by reply, as they arrive; the cancel flag is looked at between the
// replies and before each entry.
core::Task<SearchResult> search_tree(SftpClient& client, const SearchRequest& request, const core::CancelFlag& cancel);

}  // namespace pallex::sftp
