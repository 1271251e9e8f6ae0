#pragma once
// Whole-file replacement that never leaves a half-written file: the bytes go to
// a temporary file in the same folder, are flushed, renamed over the target,
// and the folder is flushed. On failure the old file is untouched and the
// temporary file removed.

#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pallex::core {

struct AtomicWriteOptions {
  // The temporary file; default: "<target>.tmp-<random>" beside the target,
  // created exclusively (O_EXCL).
  std::optional<std::filesystem::path> temp_path;
  // Permission bits of the new file (0600 for anything that may hold secrets or private paths).
  unsigned mode = 0600;
  // A `temp_path` of the caller's must not exist yet either: it too is created
  // exclusively, never truncated or reached through a link someone left there.
  bool exclusive = false;
};

// A complete copy of a file's new content, flushed to the disk in a temporary
// file beside its target. Moving it into place is one rename; dropped before
// that, the temporary file is removed.
class StagedFile {
 public:
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();

  // Renames the temporary file over the target. The folder is not flushed
  // here (flush_folder_of), so callers may rename under a lock and flush after.
  // Failure: "failed to rename <temp> -> <target>: <reason>" (the temporary file is removed).
  Result<void> move_into_place();

  const std::filesystem::path& temp() const { return temp_; }
  const std::filesystem::path& target() const { return target_; }

 private:
  friend Result<StagedFile> stage_file(const std::filesystem::path&, std::span<const std::string_view>,
                                       const AtomicWriteOptions&);
  StagedFile(std::filesystem::path target, std::filesystem::path temp) : target_(std::move(target)), temp_(std::move(temp)) {}
  std::filesystem::path target_;
  std::filesystem::path temp_;  // empty once moved into place or moved from
};

// Writes `bytes` to the temporary file and flushes them. Failure: "failed to
// write <temp>: <reason>" (nothing is left behind).
Result<StagedFile> stage_file(const std::filesystem::path& target, std::string_view bytes,
                              const AtomicWriteOptions& options = {});
// The same for content made of pieces, written one after the other as if
// joined: a large document is never copied whole to be written.
Result<StagedFile> stage_file(const std::filesystem::path& target, std::span<const std::string_view> pieces,
                              const AtomicWriteOptions& options = {});

// Appends the pieces, in order, to the end of the existing file `target`
// (never created here, never followed through a link) and flushes them to the
// disk before it returns. Failure: "failed to append to <target>: <reason>";
// the file may then end with part of the pieces.
Result<void> append_file_durably(const std::filesystem::path& target, std::span<const std::string_view> pieces);

// Flushes the folder that holds `path`, which makes a rename in it durable.
void flush_folder_of(const std::filesystem::path& path);

// Failure texts: "failed to write <temp>: <reason>", "failed to rename <temp> -> <target>: <reason>".
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               const AtomicWriteOptions& options = {});

// Creates a folder and its parents with mode 0700 for the ones it creates.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// Renames `from` to `to` only when nothing is at `to` yet, so nothing is ever
// replaced. Failure: "failed to rename <from> -> <to>: <reason>" (EEXIST when `to` exists).
Result<void> rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace pallex::core
