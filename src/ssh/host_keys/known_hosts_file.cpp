/*
 * Reads and rewrites the known_hosts file on disk; what its text means is left to the format
 * functions. A change runs as one pass: take the lock, read the whole text, let a pure function
 * build the new text, replace the file. The mutex is not recursive, and the helpers that read,
 * look up and write do not take it, so the locked operations can call them.
 */
#include "ssh/host_keys/known_hosts_file.hpp"

#include "core/atomic_file.hpp"
#include "platform/paths.hpp"
#include "ssh/failure_text.hpp"
#include "ssh/text_file.hpp"

namespace pallex::ssh {
namespace fs = std::filesystem;

std::mutex& known_hosts_file_lock() {
  static std::mutex lock;
  return lock;
}

core::Result<fs::path> known_hosts_path() {
  auto dir = platform::resolve_app_data_dir();
  if (!dir) return core::fail("ssh.host_key_verification_failed: " + failure_text(dir.error()));
  return *dir / "known_hosts";
}

core::Result<std::string> read_known_hosts_file(const fs::path& path, std::uint64_t max_bytes) {
  auto read = read_text_file(path, max_bytes);
  if (!read.error.empty()) return core::fail("ssh.known_hosts_read_failed: " + read.error);
  return std::move(read.text);
}

core::Result<void> write_known_hosts_file(const fs::path& path, std::string_view text) {
  if (!path.has_parent_path() || path.parent_path().empty())
    return core::AppError(core::AppErrorCode::SshHostKeySaveFailed, "invalid known_hosts path: " + path.string());
  // The folder has to exist before the temporary file can be created in it.
  if (auto made = core::create_private_dirs(path.parent_path()); !made)
    return core::fail("ssh.host_key_save_failed: " + failure_text(made.error()));
  const std::string name = path.has_filename() ? path.filename().string() : "known_hosts";
  core::AtomicWriteOptions options;
  // The temporary file sits beside the target, so the rename stays within one file system:
  // /d/known_hosts is written through /d/.known_hosts.tmp. The name is fixed, so two writers at
  // once would share it; the callers here hold the lock.
  options.temp_path = path.parent_path() / ("." + name + ".tmp");
  options.mode = 0600;
  if (auto written = core::write_file_atomic(path, text, options); !written)
    return core::fail("ssh.host_key_save_failed: " + failure_text(written.error()));
  return {};
}

core::Result<HostKeyLookup> lookup_known_host(const fs::path& path, std::string_view host, std::uint16_t port,
                                              const PublicKey& key) {
  auto read = read_text_file(path);
  if (read.missing || !read.error.empty()) return HostKeyLookup{};
  return lookup_host_key(read.text, host, port, key);
}

core::Result<void> append_known_host(const fs::path& path, std::string_view host, std::uint16_t port,
                                     const PublicKey& key) {
  std::lock_guard lock(known_hosts_file_lock());
  auto found = lookup_known_host(path, host, port, key);
  if (!found) return std::move(found).error();
  if (found->status == HostKeyStatus::Known) return {};
  auto read = read_text_file(path);
  // The lookup above answers Unknown for an unreadable file, so this read has to report the error
  // itself; going on would replace the file with the new line alone.
  if (!read.error.empty()) return core::fail("ssh.host_key_save_failed: " + read.error);
  return write_known_hosts_file(path, store_known_host(read.text, host, port, key, found->status));
}

std::vector<KnownHostEntry> known_host_entries_of(std::string_view text) {
  std::vector<KnownHostEntry> out;
  // The listing is a temporary that the loop keeps alive, so its entries can be moved out.
  for (auto& listed : list_known_host_entries(text)) out.push_back(std::move(listed.entry));
  return out;
}

core::Result<std::vector<KnownHostEntry>> list_known_hosts(const fs::path& path) {
  std::lock_guard lock(known_hosts_file_lock());
  auto text = read_known_hosts_file(path, kKnownHostsPageMaxBytes);
  if (!text) return std::move(text).error();
  return known_host_entries_of(*text);
}

core::Result<void> remove_known_host(const fs::path& path, std::string_view entry_id) {
  std::lock_guard lock(known_hosts_file_lock());
  auto text = read_known_hosts_file(path, kKnownHostsPageMaxBytes);
  if (!text) return std::move(text).error();
  auto rewritten = remove_known_host_entry(*text, entry_id);
  if (!rewritten) return core::AppError(core::AppErrorCode::SshKnownHostsEntryNotFound);
  return write_known_hosts_file(path, *rewritten);
}

core::Result<void> clear_known_hosts(const fs::path& path) {
  std::lock_guard lock(known_hosts_file_lock());
  auto text = read_known_hosts_file(path, kKnownHostsPageMaxBytes);
  if (!text) return std::move(text).error();
  auto rewritten = clear_known_host_entries(*text);
  // Nothing to rewrite counts as success here, while a removal that finds no entry is an error.
  if (!rewritten) return {};
  return write_known_hosts_file(path, *rewritten);
}

}  // namespace pallex::ssh
