#pragma once
// Host blocks of the user's OpenSSH client configuration (~/.ssh/config), read
// for the page's import: each block's name, address, port, user, key file and
// jump host, with the lines it spans. Nothing is written.
//
// Only Host blocks and those five keywords are read; Match sections are skipped
// and every other keyword (Include among them) is ignored. Within a block the
// first value of a keyword wins, keywords may be separated from their value by
// "=", and values may be quoted, as the OpenSSH client reads them, so that an
// imported host is the one `ssh <alias>` reaches.

#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pallex::ssh {

// One imported Host block.
struct SshConfigImportEntry {
  std::string alias;                 // the first host pattern, "unnamed" when the Host line had none
  std::vector<std::string> aliases;  // every pattern of the Host line, in order
  std::string host;                  // HostName, else the alias
  std::optional<std::uint16_t> port;
  std::optional<std::string> username;
  std::optional<std::string> identity_file;
  std::optional<std::string> proxy_jump;
  std::uint64_t line_start = 0;      // the Host line, from 1
  std::uint64_t line_end = 0;        // the block's last directive line; line_start when none

  // {alias, aliases, host, port?, username?, identityFile?, proxyJump?, lineStart, lineEnd}.
  core::Json to_json() const;
  bool operator==(const SshConfigImportEntry&) const = default;
};

// A Host block while it is being read.
struct SshConfigBlock {
  std::vector<std::string> aliases;
  std::optional<std::string> hostname, port_text, user, identity_file, proxy_jump;
  std::uint64_t line_start = 0;
  std::uint64_t line_end = 0;  // 0 until a directive follows the Host line
};

// The reader's state between lines.
struct SshConfigState {
  std::optional<SshConfigBlock> block;
  bool in_match = false;  // directives are ignored until the next Host
};

// The lines one directive occupies (more than one when continued with "\").
struct SshConfigLines {
  std::uint64_t first = 0, last = 0;
};

// Keyword and value of one directive; nothing for a blank line.
std::optional<std::pair<std::string, std::string>> split_ssh_config_line(std::string_view line);

// Applies one directive.
void parse_ssh_config_line(SshConfigState& state, std::string_view keyword, std::string_view value,
                           SshConfigLines lines, std::vector<SshConfigImportEntry>& out);

// Closes the open block, if any, appending its entry.
void finish_ssh_config_block(SshConfigState& state, std::vector<SshConfigImportEntry>& out);

// Trimmed, with one pair of surrounding double quotes removed.
std::string strip_config_quotes(std::string_view value);

SshConfigImportEntry to_ssh_config_import_entry(const SshConfigBlock& block);

// Every Host block of a configuration text, in file order. Never fails: lines
// that do not read are ignored.
std::vector<SshConfigImportEntry> parse_ssh_config_text(std::string_view text);

// The Host blocks of <home>/.ssh/config; a missing file has none.
core::Result<std::vector<SshConfigImportEntry>> ssh_config_parse();

}  // namespace pallex::ssh
