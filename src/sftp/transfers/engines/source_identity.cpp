/*
 * Reduces remote attributes and local file status to one comparable identity of size and
 * modification time, then judges a source by it. For a resume, record_source_identity compares the
 * stored identity with the current one and stores the current one. The check after a download
 * works on the raw attributes instead, so a time missing on one side counts as a change there but
 * not in source_identity_eq.
 */
#include "sftp/transfers/engines/source_identity.hpp"

#include <limits>

namespace pallex::sftp {
namespace {

bool remote_type_is(const FileAttributes& a, std::uint32_t type) {
  return a.permissions && (*a.permissions & kRemoteTypeMask) == type;
}

}  // namespace

bool remote_is_regular(const FileAttributes& a) { return remote_type_is(a, kRemoteRegular); }
bool remote_is_directory(const FileAttributes& a) { return remote_type_is(a, kRemoteDirectory); }
bool remote_is_symlink(const FileAttributes& a) { return remote_type_is(a, kRemoteSymlink); }

bool source_identity_eq(const SourceIdentity& a, const SourceIdentity& b) {
  if (a.size != b.size) return false;
  if (a.mtime_nanos && b.mtime_nanos) return *a.mtime_nanos == *b.mtime_nanos;
  // A recorded time of 5 s without nanoseconds equals one of 5.3 s, because seconds are all that
  // both sides have.
  if (a.mtime && b.mtime) return *a.mtime == *b.mtime;
  return true;
}

SourceIdentity download_identity(const FileAttributes& a) {
  SourceIdentity id;
  id.size = a.size.value_or(0);
  if (a.mtime) id.mtime = *a.mtime;
  return id;
}

SourceIdentity local_identity(const platform::FileStatus& s) {
  SourceIdentity id;
  id.size = s.size;
  // Zero and negative times stay unset, which also keeps a negative value from becoming a huge
  // number in the unsigned cast.
  if (s.mtime_sec > 0 || (s.mtime_sec == 0 && s.mtime_nsec > 0)) {
    const auto sec = static_cast<std::uint64_t>(s.mtime_sec);
    id.mtime = sec;
    constexpr std::uint64_t kNanos = 1'000'000'000;
    // The bound is divided rather than the product tested, since the product itself could wrap.
    // Above roughly 18.4 billion seconds just the seconds are kept.
    if (sec <= (std::numeric_limits<std::uint64_t>::max() - s.mtime_nsec) / kNanos) id.mtime_nanos = sec * kNanos + s.mtime_nsec;
  }
  return id;
}

core::AppError download_source_changed(const std::string& remote_path) {
  return core::fail("download source changed while transferring: " + remote_path);
}

core::AppError upload_source_changed() {
  return core::fail("upload source changed while transferring; partial kept, target untouched");
}

core::Task<core::Result<void>> check_download_source(SftpClient& client, const std::string& remote_path,
                                                     const FileAttributes& start) {
  auto now = co_await client.lstat(remote_path);
  co_return judge_download_source(remote_path, start, now);
}

core::Result<void> judge_download_source(const std::string& remote_path, const FileAttributes& start,
                                         const SftpResult<FileAttributes>& now) {
  if (!now) return core::fail(now.error().text());
  const bool changed = remote_is_symlink(*now) || !remote_is_regular(*now) || now->size != start.size ||
                       now->mtime != start.mtime;
  if (changed) return download_source_changed(remote_path);
  return {};
}

SourceVerdict judge_source(const std::optional<SourceIdentity>& recorded, const SourceIdentity& now) {
  if (!recorded) return SourceVerdict::Unrecorded;
  return source_identity_eq(*recorded, now) ? SourceVerdict::Same : SourceVerdict::Changed;
}

SourceVerdict record_source_identity(TransferEntry& entry, const SourceIdentity& now) {
  return entry.spec.with([&](std::optional<TransferSpec>& spec) {
    if (!spec) return SourceVerdict::Unrecorded;
    // The verdict must be taken before the assignment below, or the identity would be compared
    // with itself. A second call with an unchanged source answers Same, so a Changed verdict is
    // seen once and the caller must act on it then.
    const SourceVerdict verdict = judge_source(spec->source, now);
    spec->source = now;
    return verdict;
  });
}

}  // namespace pallex::sftp
