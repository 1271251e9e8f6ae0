#pragma once
// The text of a known_hosts file (OpenSSH format) and what is read from it:
// host patterns, entry lines, the listed entries with their stable ids, the
// host-key lookup and the rewrites that drop patterns. Pure text work; the
// file itself is known_hosts_file.hpp's.
//
// Lookup and listing split a line into fields the same way (at runs of blanks),
// so a line that is listed is also the line that matches.

#include "core/json.hpp"
#include "ssh/host_keys/public_key.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::ssh {

// One comma-separated piece of a host field. Hashed ("|…"), negated ("!…"),
// wildcard ("*", "?") and malformed pieces have no host.
struct KnownHostPattern {
  std::string raw;
  std::optional<std::string> host;
  std::uint16_t port = 22;
};
KnownHostPattern parse_known_hosts_pattern(std::string_view piece);

// How a host and port are written: "host" for port 22, else "[host]:port".
std::string known_hosts_pattern(std::string_view host, std::uint16_t port);

// An entry line: its patterns, its key, and where its host field sits.
struct KnownHostsLine {
  std::vector<KnownHostPattern> patterns;
  PublicKey key;
  std::size_t host_begin = 0;
  std::size_t host_end = 0;
};
// Nothing for comments, marker lines ("@…"), short lines, undecodable keys and
// keys whose type field does not name them.
std::optional<KnownHostsLine> parse_known_hosts_line(std::string_view line);

struct KnownHostEntry {
  std::string id;  // "kh_" + 64 hex digits
  std::string host;
  std::uint16_t port = 22;
  std::string key_type;
  std::string fingerprint;

  core::Json to_json() const;
};

struct ListedKnownHost {
  KnownHostEntry entry;
  std::size_t line_index = 0;
  std::size_t pattern_index = 0;
};
// One entry per pattern with a host, in file order. Equal entries get distinct
// ids (the count of earlier equal ones is hashed in); ids stay the same while
// the lines before them do.
std::vector<ListedKnownHost> list_known_host_entries(std::string_view text);

enum class HostKeyStatus { Known, Unknown, Changed };
struct HostKeyLookup {
  HostKeyStatus status = HostKeyStatus::Unknown;
  // With Changed: the fingerprint of the host's first stored key.
  std::string previous_fingerprint;
};
// Looks host:port up; plain patterns match exactly (case counts), hashed ones
// ("|1|salt|hash") by HMAC-SHA1. A matching line whose key cannot be decoded,
// or text that is not UTF-8, fails with "ssh.host_key_verification_failed: …".
core::Result<HostKeyLookup> lookup_host_key(std::string_view text, std::string_view host, std::uint16_t port,
                                            const PublicKey& key);

// The text without the entry's pattern (its line dropped when nothing is left);
// nothing when the id is not listed.
std::optional<std::string> remove_known_host_entry(std::string_view text, std::string_view entry_id);
// The text with every listed pattern dropped; nothing when no line changes.
std::optional<std::string> clear_known_host_entries(std::string_view text);
// The text with the key stored for host:port: appended when the host has no
// line, else put in place of its first line (its later lines dropped).
std::string store_known_host(std::string_view text, std::string_view host, std::uint16_t port, const PublicKey& key,
                             HostKeyStatus status);

}  // namespace pallex::ssh
