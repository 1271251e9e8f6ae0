#pragma once
// Archives through the system's tar, zip and unzip: which tool and command
// line a request takes, running a tool with both outputs captured (stoppable
// by a cancel flag, which kills its whole process group), and the records the
// page receives. Operands are passed so that no tool can read them as options.

#include "core/json.hpp"
#include "core/operations.hpp"
#include "core/result.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pallex::desktop {

// One run of a tool: the program (found on PATH), its arguments, its working folder.
struct ToolCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> working_dir;
  std::vector<std::pair<std::string, std::string>> env;  // set for the tool only
  // The reply's archiveKind: the rule's first argument, or the compression format.
  std::string kind;
};

// How an unknown suffix is reported: the lower-cased file name, or the whole path.
enum class UnknownSuffixDetail { FileName, FullPath };

// The tool for extracting `archive` into `dest`, chosen by the file name's
// suffix (ASCII case ignored): .zip -> unzip -o; .tar -> tar -xf; .tar.gz/.tgz
// -> -xzf; .tar.bz2/.tbz/.tbz2 -> -xjf; .tar.xz/.txz -> -xJf. tar never takes
// owners or permission bits from the archive.
// No match: "archive.unsupported_format: <detail>".
core::Result<ToolCommand> select_extract_command(const std::string& archive, const std::string& dest,
                                                 UnknownSuffixDetail detail = UnknownSuffixDetail::FileName);

// The tool for packing `src` (a file or a folder, under its own name) into
// `archive` in `format` ("tar.gz" or "zip"), run in the source's parent folder.
// Fails with archive.source_path_missing, archive.source_filename_unparseable
// or archive.unsupported_format.
core::Result<ToolCommand> select_compress_command(const std::string& src, const std::string& archive,
                                                  const std::string& format);

// What a tool run gave: both outputs as UTF-8 (invalid bytes as U+FFFD) and its exit status.
struct ToolOutput {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;
};

// Runs the tool to its end with stdin empty and both outputs read as they
// come. A set cancel flag kills the tool's process group and fails with
// "cancelled"; a tool that cannot be started fails with
// "archive.command_failed: <program>: <reason>". Blocking.
core::Result<ToolOutput> run_archive_tool(const ToolCommand& command, const core::CancelFlag& cancel = nullptr);

// The reply of local_extract and local_compress.
struct ArchiveResult {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;
  std::string archive_kind;
};
core::Json write_archive_result(const ArchiveResult& r);

// Extraction as local_extract does it: creates `dest`, refuses unsafe
// members, runs the tool into a fresh folder inside `dest` and moves what it
// made in (extract_staging.hpp), so that nothing is written through a link
// already there. Blocking.
core::Result<ArchiveResult> run_extract_tool(const ToolCommand& command, const std::string& archive,
                                             const std::string& dest, const core::CancelFlag& cancel = nullptr);
// Compression as local_compress does it. Blocking.
core::Result<ArchiveResult> run_compress_tool(const ToolCommand& command);

// Which tools answer their version query with status 0.
struct ArchiveToolStatus {
  bool tar = false;
  bool unzip = false;
  bool zip = false;
};
core::Json write_archive_tool_status(const ArchiveToolStatus& s);
ArchiveToolStatus probe_archive_tools();

}  // namespace pallex::desktop
