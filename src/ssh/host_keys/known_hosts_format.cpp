/*
 * Turns known_hosts text into entries and lookup answers, and builds the new text for removals,
 * clears and stores. Text is cut into lines that keep their ends, lines into fields given as
 * offsets, and the host field into comma pieces; removing and clearing use the offsets to change
 * the host field alone. Listing and removal must share one parse, because an entry is found again
 * by its recomputed id and then by line and pattern index. Lookup walks the lines itself and fails
 * on a matching line with an unreadable key, where listing skips it.
 */
#include "ssh/host_keys/known_hosts_format.hpp"

#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <tuple>

namespace pallex::ssh {
namespace {

// A carriage return is a blank, so on a "\r\n" line it does not end up in the last field.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

struct Field {
  // Offsets into the line, end exclusive: " a bb" gives {1,2} and {3,5}.
  std::size_t begin;
  std::size_t end;
};

// The line's fields at runs of blanks (the one splitter of lookup and listing).
std::vector<Field> split_fields(std::string_view line) {
  std::vector<Field> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) break;
    const std::size_t b = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    out.push_back({b, i});
  }
  return out;
}

bool is_comment(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  return i < line.size() && line[i] == '#';
}

std::vector<std::string_view> split_commas(std::string_view field) {
  // Empty pieces are kept ("a,,b" gives three), so a piece's index is its place in the host field.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = field.find(',', start);
    out.push_back(field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// Lines with their line ends ("a\n", "b\r\n", a last line without one).
std::vector<std::string_view> lines_with_ends(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    const auto end = lf == std::string_view::npos ? text.size() : lf + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

std::string_view without_lf(std::string_view line) {
  return !line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
}

std::string hex_sha256(std::string_view data) { return core::sha256_hex(data); }

bool hashed_item_matches(std::string_view item, std::string_view pattern) {
  // "|1|salt|hash"
  const auto parts = [&] {
    std::vector<std::string_view> p;
    std::size_t start = 0;
    for (;;) {
      const auto bar = item.find('|', start);
      p.push_back(item.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
      if (bar == std::string_view::npos) return p;
      start = bar + 1;
    }
  }();
  // The leading bar makes an empty first part, so "|1|salt|hash" splits into four.
  if (parts.size() != 4) return false;
  const auto salt = core::base64_decode(parts[2]);
  const auto hash = core::base64_decode(parts[3]);
  // 20 bytes is the length of a SHA-1 digest; it must hold here, since the comparison below reads
  // that many bytes from the hash.
  if (!salt || !hash || hash->size() != 20) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The salt is the HMAC key and the host as the file would write it is the message, so for port
  // 2222 the text hashed is "[host]:2222".
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(pattern.data()), pattern.size(), mac, &len))
    return false;
  return len == 20 && std::equal(mac, mac + 20, reinterpret_cast<const unsigned char*>(hash->data()));
}

// The line rebuilt with only the patterns `keep` accepts; nothing when none is left.
template <class Keep>
std::optional<std::string> rebuild_line(std::string_view line_with_end, const KnownHostsLine& parsed, Keep keep) {
  // With "a,b ssh-rsa K\n", dropping index 0 gives "b ssh-rsa K\n". What stands before and after
  // the host field is copied, so indentation, key, trailing comment and a carriage return survive.
  const std::string_view line = without_lf(line_with_end);
  std::string kept;
  bool any = false;
  for (std::size_t i = 0; i < parsed.patterns.size(); ++i) {
    if (!keep(i, parsed.patterns[i])) continue;
    if (any) kept += ',';
    kept += parsed.patterns[i].raw;
    any = true;
  }
  if (!any) return std::nullopt;
  std::string out(line.substr(0, parsed.host_begin));
  out += kept;
  out += line.substr(parsed.host_end);
  if (line.size() != line_with_end.size()) out += '\n';
  return out;
}

}  // namespace

KnownHostPattern parse_known_hosts_pattern(std::string_view piece) {
  // Starts without a host, and each early return below leaves it so: the piece is not listed, yet
  // its raw text remains for rebuilding the line.
  KnownHostPattern p{std::string(piece), std::nullopt, 22};
  if (piece.empty() || piece.front() == '|' || piece.front() == '!' ||
      piece.find_first_of("*?") != std::string_view::npos)
    return p;
  if (piece.front() == '[') {
    // The last "]:" is the one that counts, as an IPv6 address has colons of its own: "[::1]:2222"
    // has it at 4, giving host "::1" and port 2222. An index below 2 means an empty host, as in
    // "[]:22".
    const auto close = piece.rfind("]:");
    if (close == std::string_view::npos || close < 2) return p;
    const auto port_text = piece.substr(close + 2);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The number must use up the whole text and be a real port, so "22x", "0" and "65536" leave
    // the piece without a host.
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 ||
        port > 65535)
      return p;
    p.host = std::string(piece.substr(1, close - 1));
    p.port = static_cast<std::uint16_t>(port);
    return p;
  }
  if (piece.back() == ']') return p;
  p.host = std::string(piece);
  return p;
}

std::string known_hosts_pattern(std::string_view host, std::uint16_t port) {
  if (port == 22) return std::string(host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::optional<KnownHostsLine> parse_known_hosts_line(std::string_view line) {
  if (is_comment(line)) return std::nullopt;
  const auto fields = split_fields(line);
  if (fields.size() < 3) return std::nullopt;
  const auto host_field = line.substr(fields[0].begin, fields[0].end - fields[0].begin);
  if (host_field.front() == '@') return std::nullopt;
  auto blob = core::base64_decode(line.substr(fields[2].begin, fields[2].end - fields[2].begin));
  if (!blob) return std::nullopt;
  auto key = decode_public_key_blob(std::move(*blob));
  if (!key || key->type != line.substr(fields[1].begin, fields[1].end - fields[1].begin)) return std::nullopt;
  KnownHostsLine out;
  for (auto piece : split_commas(host_field)) out.patterns.push_back(parse_known_hosts_pattern(piece));
  out.key = std::move(*key);
  out.host_begin = fields[0].begin;
  out.host_end = fields[0].end;
  return out;
}

core::Json KnownHostEntry::to_json() const {
  return core::Json{{"id", id}, {"host", host}, {"port", port}, {"keyType", key_type}, {"fingerprint", fingerprint}};
}

std::vector<ListedKnownHost> list_known_host_entries(std::string_view text) {
  std::vector<ListedKnownHost> out;
  std::map<std::tuple<std::string, std::uint16_t, std::string, std::string>, std::size_t> seen;
  const auto lines = lines_with_ends(text);
  for (std::size_t li = 0; li < lines.size(); ++li) {
    const auto parsed = parse_known_hosts_line(without_lf(lines[li]));
    if (!parsed) continue;
    const std::string fingerprint = parsed->key.fingerprint();
    for (std::size_t pi = 0; pi < parsed->patterns.size(); ++pi) {
      const auto& pattern = parsed->patterns[pi];
      if (!pattern.host) continue;
      auto& n = seen[{*pattern.host, pattern.port, parsed->key.type, fingerprint}];
      std::string hashed = *pattern.host;
      // NUL bytes keep the fields apart. The first of two equal entries is hashed with count 0,
      // the second with 1; once the first is removed, the other counts from 0 and takes over its
      // id.
      hashed += '\0' + std::to_string(pattern.port) + '\0' + parsed->key.type + '\0' + fingerprint + '\0' +
                std::to_string(n++);
      out.push_back({KnownHostEntry{"kh_" + hex_sha256(hashed), *pattern.host, pattern.port, parsed->key.type,
                                    fingerprint},
                     li, pi});
    }
  }
  return out;
}

core::Result<HostKeyLookup> lookup_host_key(std::string_view text, std::string_view host, std::uint16_t port,
                                            const PublicKey& key) {
  if (!core::is_valid_utf8(text))
    return core::fail("ssh.host_key_verification_failed: known_hosts is not valid UTF-8");
  const std::string pattern = known_hosts_pattern(host, port);
  std::optional<std::string> first_fingerprint;
  const auto lines = lines_with_ends(text);
  for (std::size_t li = 0; li < lines.size(); ++li) {
    const auto line = without_lf(lines[li]);
    if (is_comment(line)) continue;
    const auto fields = split_fields(line);
    if (fields.size() < 3) continue;
    const auto host_field = line.substr(fields[0].begin, fields[0].end - fields[0].begin);
    bool matches = false;
    for (auto item : split_commas(host_field)) {
      matches = item.starts_with("|1|") ? hashed_item_matches(item, pattern) : item == pattern;
      if (matches) break;
    }
    if (!matches) continue;
    auto blob = core::base64_decode(line.substr(fields[2].begin, fields[2].end - fields[2].begin), true);
    auto stored = blob ? decode_public_key_blob(std::move(*blob)) : std::nullopt;
    // This ends the lookup even when a later line holds the offered key. The index counts from 0,
    // the line in the message from 1.
    if (!stored)
      return core::fail("ssh.host_key_verification_failed: cannot decode the key on known_hosts line " +
                        std::to_string(li + 1));
    if (stored->blob == key.blob) return HostKeyLookup{HostKeyStatus::Known, {}};
    if (!first_fingerprint) first_fingerprint = stored->fingerprint();
  }
  if (first_fingerprint) return HostKeyLookup{HostKeyStatus::Changed, *first_fingerprint};
  return HostKeyLookup{HostKeyStatus::Unknown, {}};
}

std::optional<std::string> remove_known_host_entry(std::string_view text, std::string_view entry_id) {
  const auto entries = list_known_host_entries(text);
  // Ids are recomputed from this text, so an id from an older listing is found only while its
  // entry still hashes the same.
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.entry.id == entry_id; });
  if (it == entries.end()) return std::nullopt;
  const auto lines = lines_with_ends(text);
  std::string out;
  for (std::size_t li = 0; li < lines.size(); ++li) {
    if (li != it->line_index) {
      out += lines[li];
      continue;
    }
    const auto parsed = parse_known_hosts_line(without_lf(lines[li]));
    if (!parsed) return std::nullopt;
    // No rebuilt line means the entry's pattern was the only one left, and the line goes together
    // with its end.
    if (auto line = rebuild_line(lines[li], *parsed, [&](std::size_t i, const auto&) { return i != it->pattern_index; }))
      out += *line;
  }
  return out;
}

std::optional<std::string> clear_known_host_entries(std::string_view text) {
  std::string out;
  bool changed = false;
  for (auto line_with_end : lines_with_ends(text)) {
    const auto parsed = parse_known_hosts_line(without_lf(line_with_end));
    // Lines that list nothing, such as comments, unparsable lines and purely hashed ones, are
    // copied untouched; "a,*.lan" is listable and keeps "*.lan".
    const bool listable = parsed && std::any_of(parsed->patterns.begin(), parsed->patterns.end(),
                                                [](const auto& p) { return p.host.has_value(); });
    if (!listable) {
      out += line_with_end;
      continue;
    }
    changed = true;
    if (auto line = rebuild_line(line_with_end, *parsed, [](std::size_t, const auto& p) { return !p.host; }))
      out += *line;
  }
  if (!changed) return std::nullopt;
  return out;
}

std::string store_known_host(std::string_view text, std::string_view host, std::uint16_t port, const PublicKey& key,
                             HostKeyStatus status) {
  const std::string pattern = known_hosts_pattern(host, port);
  const std::string new_line = pattern + " " + key.openssh_text();
  if (status == HostKeyStatus::Changed) {
    std::string out;
    bool replaced = false;
    // Storing K4 for a in "a K1\nb K2\na K3\n" gives "a K4\nb K2\n": the first line of the host is
    // replaced in place, the later one dropped.
    for (auto line_with_end : lines_with_ends(text)) {
      const auto line = without_lf(line_with_end);
      const auto fields = split_fields(line);
      bool ours = false;
      if (!fields.empty() && !is_comment(line))
        for (auto item : split_commas(line.substr(fields[0].begin, fields[0].end - fields[0].begin)))
          ours = ours || item == pattern;
      if (!ours) {
        out += line;
        out += '\n';
      } else if (!replaced) {
        out += new_line + "\n";
        replaced = true;
      }
    }
    // Reached, for example, when the lookup matched a hashed name, which the loop above does not
    // compare. The hashed line stays, and later lookups still find the new key because they read
    // on past differing ones.
    if (!replaced) out += new_line + "\n";
    return out;
  }
  std::string out(text);
  // Without this the new entry would run on from a last line that has no line end.
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out + new_line + "\n";
}

}  // namespace pallex::ssh
