/*
 * Turns the text of the user's SSH configuration into one import entry per Host block. The text is
 * cut into lines, comments are stripped, continued lines are joined, and each directive is split
 * into keyword and value and applied to the block held open in SshConfigState. A block becomes an
 * entry only when the next Host or Match line or the end of the text closes it, which is also when
 * its fallbacks are filled in. Reading the file is kept apart from parsing, so the parser works on
 * any text.
 */
#include "ssh/config_import/ssh_config_import.hpp"

#include "core/text.hpp"
#include "platform/paths.hpp"
#include "ssh/text_file.hpp"

#include <charconv>

namespace pallex::ssh {
namespace {

// Spelled out because std::isspace depends on the locale and is undefined for negative char
// values, which UTF-8 bytes can be.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, so "HostName" matches "hostname" under any locale and other bytes
    // must be equal.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Patterns separated by white space; a quoted part keeps its white space and
// ends the pattern at its closing quote.
std::vector<std::string> host_patterns(std::string_view value) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  auto end_pattern = [&] {
    // Empty patterns are dropped, so runs of spaces and a bare "" add nothing. The clear that
    // follows gives the moved-from string a known state.
    if (!current.empty()) out.push_back(std::move(current));
    current.clear();
  };
  // For example, web "my box" db* gives the three patterns web, my box and db*. An opening quote
  // does not end a pattern, so a"b c" gives the single pattern ab c.
  for (char c : value) {
    if (c == '"') {
      if (quoted) end_pattern();
      quoted = !quoted;
    } else if (is_space(c) && !quoted) {
      end_pattern();
    } else {
      current += c;
    }
  }
  // Adds the last pattern, which has no white space after it. With an unclosed quote, that is all
  // the text from the quote on, spaces included.
  end_pattern();
  return out;
}

std::optional<std::uint16_t> read_port(std::string_view text) {
  std::uint16_t port = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, port);
  // The whole text must be a number that fits 16 bits: "2222" gives 2222, while "", "22x", "-1"
  // and "70000" give nothing.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return port;
}

// Sets a block value unless the block already has one: the first wins.
void set_first(std::optional<std::string>& field, std::string_view value) {
  if (!field) field = strip_config_quotes(value);
}

}  // namespace

core::Json SshConfigImportEntry::to_json() const {
  core::Json j = core::Json::object();
  j["alias"] = alias;
  j["aliases"] = aliases;
  j["host"] = host;
  if (port) j["port"] = *port;
  if (username) j["username"] = *username;
  if (identity_file) j["identityFile"] = *identity_file;
  if (proxy_jump) j["proxyJump"] = *proxy_jump;
  j["lineStart"] = line_start;
  j["lineEnd"] = line_end;
  return j;
}

std::optional<std::pair<std::string, std::string>> split_ssh_config_line(std::string_view line) {
  line = core::trim_ws(line);
  if (line.empty()) return std::nullopt;
  // The keyword ends at white space or "="; one "=" may stand between it and
  // the value, with white space around it.
  std::size_t end = 0;
  while (end < line.size() && !is_space(line[end]) && line[end] != '=') ++end;
  // "Port 2222", "Port=2222" and "Port = 2222" all give Port and 2222. Only one "=" is removed, so
  // a second one belongs to the value; a keyword alone gets an empty value.
  std::string_view rest = core::trim_ws(line.substr(end));
  if (!rest.empty() && rest.front() == '=') rest = core::trim_ws(rest.substr(1));
  return std::pair{std::string(line.substr(0, end)), std::string(rest)};
}

std::string strip_config_quotes(std::string_view value) {
  value = core::trim_ws(value);
  // The size test keeps a lone quote from counting as both the opening and the closing one. White
  // space inside the quotes stays.
  if (value.size() > 1 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

SshConfigImportEntry to_ssh_config_import_entry(const SshConfigBlock& block) {
  SshConfigImportEntry e;
  e.aliases = block.aliases;
  e.alias = block.aliases.empty() ? "unnamed" : block.aliases.front();
  // Uses the alias set just above, so the order matters: without a HostName the block's first
  // pattern is the address.
  e.host = block.hostname.value_or(e.alias);
  // A port that does not read is left out, and the rest of the entry is kept.
  if (block.port_text) e.port = read_port(*block.port_text);
  e.username = block.user;
  e.identity_file = block.identity_file;
  e.proxy_jump = block.proxy_jump;
  e.line_start = block.line_start;
  e.line_end = block.line_end == 0 ? block.line_start : block.line_end;
  return e;
}

void finish_ssh_config_block(SshConfigState& state, std::vector<SshConfigImportEntry>& out) {
  if (state.block) out.push_back(to_ssh_config_import_entry(*state.block));
  // The reset makes a second call do nothing, so a block closed by Match is not appended again at
  // the end of the text.
  state.block.reset();
}

void parse_ssh_config_line(SshConfigState& state, std::string_view keyword, std::string_view value,
                           SshConfigLines lines, std::vector<SshConfigImportEntry>& out) {
  if (equals_ignoring_case(keyword, "host")) {
    // The open block has to be appended before emplace replaces it.
    finish_ssh_config_block(state, out);
    SshConfigBlock& b = state.block.emplace();
    b.aliases = host_patterns(value);
    b.line_start = lines.first;
    b.line_end = lines.last == lines.first ? 0 : lines.last;
    state.in_match = false;
    return;
  }
  if (equals_ignoring_case(keyword, "match")) {
    finish_ssh_config_block(state, out);
    state.in_match = true;
    return;
  }
  // Settings ahead of the first Host have no block to go to, so they are dropped and not spread
  // over later entries.
  if (!state.block || state.in_match) return;
  SshConfigBlock& b = *state.block;
  if (equals_ignoring_case(keyword, "hostname")) set_first(b.hostname, value);
  else if (equals_ignoring_case(keyword, "port")) set_first(b.port_text, value);
  else if (equals_ignoring_case(keyword, "user")) set_first(b.user, value);
  else if (equals_ignoring_case(keyword, "identityfile")) set_first(b.identity_file, value);
  else if (equals_ignoring_case(keyword, "proxyjump")) set_first(b.proxy_jump, value);
  // Runs for keywords that are not stored too, so the span covers every directive of the block.
  // Blank and comment lines are never passed here and do not extend it.
  b.line_end = lines.last;
}

std::vector<SshConfigImportEntry> parse_ssh_config_text(std::string_view text) {
  std::vector<SshConfigImportEntry> out;
  SshConfigState state;
  std::optional<std::string> pending;  // a directive continued with a final "\"
  std::uint64_t pending_first = 0;
  auto handle = [&](std::string_view directive, SshConfigLines lines) {
    if (auto split = split_ssh_config_line(directive))
      parse_ssh_config_line(state, split->first, split->second, lines, out);
  };

  std::uint64_t number = 0;
  std::size_t pos = 0;
  // With <=, the empty piece after a final newline is handled as a line too. It adds no directive,
  // but it ends a continuation that is still open.
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    ++number;
    // Everything from a "#" on is a comment, wherever it stands.
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (pending) {
      const auto backslash = line.find('\\');
      const std::string_view part = core::trim_ws(line.substr(0, backslash));
      *pending += ' ';
      *pending += part;
      if (backslash == std::string_view::npos) {
        handle(core::trim_ws(*pending), {pending_first, number});
        pending.reset();
      }
    } else if (!core::trim_ws(line).empty() && line.back() == '\\') {
      // The carriage return is already gone here, so a final backslash is also seen in files with
      // Windows line endings.
      pending = std::string(core::trim_ws(line.substr(0, line.size() - 1)));
      pending_first = number;
    } else {
      handle(line, {number, number});
    }

    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // A continuation that runs off the end of the file still counts.
  if (pending) handle(core::trim_ws(*pending), {pending_first, number});
  // No Host or Match line follows the last block, so without this call it would be lost.
  finish_ssh_config_block(state, out);
  return out;
}

core::Result<std::vector<SshConfigImportEntry>> ssh_config_parse() {
  auto home = platform::home_dir();
  if (!home) return core::fail("ssh_config.home_unavailable: cannot locate user home directory");
  auto read = read_text_file(*home / ".ssh" / "config");
  // Parsing has no failure of its own, so a missing home directory and a failed read are the two
  // errors returned here.
  if (!read.error.empty()) return core::fail("ssh_config.read_failed: " + read.error);
  return parse_ssh_config_text(read.text);
}

}  // namespace pallex::ssh
