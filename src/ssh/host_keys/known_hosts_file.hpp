#pragma once
// The application's own known_hosts file in its data folder: read, looked up,
// rewritten whole (temporary file, fsync, rename; 0600 in a 0700 folder), and
// the list/remove/clear operations of the page. Every read-modify-write holds
// one process-wide lock; lookups read without it (a rename never shows a half file).

#include "ssh/host_keys/known_hosts_format.hpp"
#include "ssh/limits.hpp"

#include <filesystem>
#include <mutex>

namespace pallex::ssh {

// <application data>/known_hosts; "ssh.host_key_verification_failed: …" when the folder is unknown.
core::Result<std::filesystem::path> known_hosts_path();

// The whole file; a missing file reads as empty; "ssh.known_hosts_read_failed: …" otherwise
// (also for a file larger than `max_bytes`).
core::Result<std::string> read_known_hosts_file(const std::filesystem::path& path,
                                                std::uint64_t max_bytes = kSshTextFileMaxBytes);

// Replaces the file with `text`; "ssh.host_key_save_failed: …" (the old file stays).
core::Result<void> write_known_hosts_file(const std::filesystem::path& path, std::string_view text);

// The file's answer for host:port and the server's key. A file that cannot be
// opened answers Unknown.
core::Result<HostKeyLookup> lookup_known_host(const std::filesystem::path& path, std::string_view host,
                                              std::uint16_t port, const PublicKey& key);

// Stores an accepted key (looked up again under the lock: a key another
// connection stored meanwhile is not written twice).
core::Result<void> append_known_host(const std::filesystem::path& path, std::string_view host, std::uint16_t port,
                                     const PublicKey& key);

std::vector<KnownHostEntry> known_host_entries_of(std::string_view text);
// The page's three operations read a file of at most kKnownHostsPageMaxBytes.
core::Result<std::vector<KnownHostEntry>> list_known_hosts(const std::filesystem::path& path);
// "ssh.known_hosts_entry_not_found" when the id is not listed.
core::Result<void> remove_known_host(const std::filesystem::path& path, std::string_view entry_id);
// Writes only when a line changes.
core::Result<void> clear_known_hosts(const std::filesystem::path& path);

// The lock of every read-modify-write of the file.
std::mutex& known_hosts_file_lock();

}  // namespace pallex::ssh
