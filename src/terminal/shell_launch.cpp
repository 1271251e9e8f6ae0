/*
 * Turns the text and settings of a terminal request into checked values for starting a shell.
 * Trimming of Unicode white space is shared by the command splitter, the folder lookup and the
 * test for a blank script. A script goes through normalize_startup_script first and then, for
 * typing, through startup_input. The functions keep no state between calls, and bad input comes
 * back as a failed Result or an optional.
 */
#include "terminal/shell_launch.hpp"

#include "core/json.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <filesystem>

namespace pallex::terminal {
namespace {

namespace fs = std::filesystem;

// Length of the Unicode white-space character starting at `pos`, or 0.
std::size_t space_length(const std::string& s, std::size_t pos) {
  // Reads past the end give 0, so a sequence cut off at the end of the text matches no pattern
  // below.
  const auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  const unsigned char c = b(pos);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(pos + 1) == 0x85 || b(pos + 1) == 0xA0)) return 2;
  if (c == 0xE1 && b(pos + 1) == 0x9A && b(pos + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(pos + 1) == 0x80) {
    // The range ends at 0x8A, so the zero-width space U+200B (E2 80 8B) is not trimmed.
    const unsigned char d = b(pos + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && b(pos + 1) == 0x81 && b(pos + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(pos + 1) == 0x80 && b(pos + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends at `end` (exclusive), or 0.
std::size_t space_length_before(const std::string& s, std::size_t end) {
  // Tries longer endings until one is exactly a white-space character. For U+3000 (E3 80 80)
  // lengths 1 and 2 start on a continuation byte and give 0, and length 3 matches.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (space_length(s, end - len) == len) return len;
  return 0;
}

// Narrower than the trimming above: a no-break space inside the text stays part of its word.
bool is_word_break(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string invalid_command(const std::string& why) { return "invalid shell command: " + why; }

}  // namespace

std::string trim_unicode_space(const std::string& text) {
  std::size_t start = 0, end = text.size();
  while (start < end) {
    const auto n = space_length(text, start);
    if (n == 0) break;
    start += n;
  }
  while (end > start) {
    const auto n = space_length_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(start, end - start);
}

core::Result<std::vector<std::string>> split_shell_command(const std::string& shell) {
  const std::string text = trim_unicode_space(shell);
  std::error_code ec;
  // Tested before splitting, so that an existing path with spaces stays one program. NUL is ruled
  // out first because the system call would see the path end there. With `ec` a failed lookup
  // counts as no file instead of throwing.
  if (!text.empty() && text.find('\0') == std::string::npos && fs::is_regular_file(text, ec)) return std::vector{text};
  if (text.empty() || text.find('\0') != std::string::npos) return core::fail(invalid_command("invalid shell command"));

  std::vector<std::string> words;
  std::string word;
  // Kept apart from `word` so that quotes with nothing between them still make a word: sh -c ''
  // gives three words, the last one empty.
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_word_break(c)) {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      const auto close = text.find('\'', i + 1);
      if (close == std::string::npos) return core::fail(invalid_command("unterminated single quote"));
      word.append(text, i + 1, close - i - 1);
      i = close;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        // Within double quotes a backslash disappears only before these four characters, so "a\"b"
        // gives a"b while "a\b" keeps its backslash.
        if (text[j] == '\\' && j + 1 < text.size() &&
            (text[j + 1] == '"' || text[j + 1] == '\\' || text[j + 1] == '$' || text[j + 1] == '`'))
          ++j;
        word += text[j];
      }
      if (j >= text.size()) return core::fail(invalid_command("unterminated double quote"));
      // Stops on the closing quote, which the loop's ++i then skips. The word stays open, so a"b
      // c"d becomes the single word ab cd.
      i = j;
    } else if (c == '\\' && i + 1 < text.size()) {
      word += text[++i];
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  if (words.empty() || words.front().empty()) return core::fail("shell command is empty");
  return words;
}

core::Result<std::optional<std::string>> resolve_working_directory(const std::optional<std::string>& cwd) {
  if (!cwd) return std::optional<std::string>{};
  const std::string text = trim_unicode_space(*cwd);
  if (text.empty()) return std::optional<std::string>{};
  fs::path path;
  if (text == "~" || text.starts_with("~/") || text.starts_with("~\\")) {
    auto home = platform::home_dir();
    if (!home) return core::fail("home directory not found");
    std::string rest = text.substr(1);
    // All leading separators go, because joining an absolute path would discard the home folder:
    // "~//src" leaves "src". For "~/" nothing but separators is found, npos erases everything and
    // the home folder itself is used.
    rest.erase(0, rest.find_first_not_of("/\\"));
    path = rest.empty() ? *home : *home / rest;
  } else {
    path = text;
  }
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return core::fail("working directory does not exist: " + path.string());
  return std::optional<std::string>{path.string()};
}

std::optional<std::string> normalize_startup_script(const std::string& script) {
  std::string out;
  out.reserve(script.size());
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\r') {
      out += '\n';
      if (i + 1 < script.size() && script[i + 1] == '\n') ++i;
    } else {
      out += script[i];
    }
  }
  // Trimming only decides whether the script is blank; the returned text keeps its outer white
  // space.
  if (trim_unicode_space(out).empty()) return std::nullopt;
  return out;
}

std::string startup_input(const std::string& normalized_script) {
  std::string out = normalized_script;
  // Expects normalized text, since a CR LF pair would turn into two CRs. For example, "ls\npwd"
  // becomes "ls\rpwd\r".
  std::replace(out.begin(), out.end(), '\n', '\r');
  if (out.empty() || out.back() != '\r') out += '\r';
  return out;
}

bool is_plain_powershell_args(const std::vector<std::string>& args) {
  return std::all_of(args.begin(), args.end(), [](const std::string& a) { return a == "-NoProfile" || a == "-NoLogo"; });
}

ShellKind classify_shell(const std::string& program, const std::vector<std::string>& args) {
  // Both separators count, so "C:\bin\PWSH.EXE" gives "pwsh.exe" after lowering.
  std::string name = program.substr(program.find_last_of("/\\") == std::string::npos ? 0 : program.find_last_of("/\\") + 1);
  std::transform(name.begin(), name.end(), name.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  if ((name == "powershell" || name == "powershell.exe" || name == "pwsh" || name == "pwsh.exe") &&
      is_plain_powershell_args(args))
    return ShellKind::PowerShell;
  if ((name == "bash" || name == "zsh" || name == "fish") && args.empty()) return ShellKind::Posix;
  return ShellKind::Other;
}

std::optional<std::string> environment_entry_error(const std::string& name, const std::string& value) {
  // The name is quoted as JSON in the message, which keeps a NUL or an empty name visible.
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
    return "invalid environment variable name: " + core::dump_json(name);
  if (value.find('\0') != std::string::npos) return "invalid environment variable value: " + name + " contains NUL";
  return std::nullopt;
}

core::Result<EnvPairs> build_child_environment(EnvPairs base, const EnvPairs& requested) {
  auto set = [&](const std::string& name, const std::string& value) {
    // A name already in `base` keeps its position and gets the new value, so setting a variable
    // adds no second entry for it.
    auto it = std::find_if(base.begin(), base.end(), [&](const auto& kv) { return kv.first == name; });
    if (it != base.end())
      it->second = value;
    else
      base.emplace_back(name, value);
  };
  for (const auto& [name, value] : requested) {
    if (auto error = environment_entry_error(name, value)) return core::fail(std::move(*error));
    set(name, value);
  }
  auto requested_has = [&](const char* name) {
    return std::any_of(requested.begin(), requested.end(), [&](const auto& kv) { return kv.first == name; });
  };
  // Looks at the request rather than at `base`, so an inherited TERM is overwritten, while a
  // requested one stays even when empty.
  if (!requested_has("TERM")) set("TERM", "xterm-256color");
  if (!requested_has("COLORTERM")) set("COLORTERM", "truecolor");
  return base;
}

std::optional<std::string> env_value(const EnvPairs& env, const std::string& name) {
  for (const auto& [n, v] : env)
    if (n == name) return v;
  return std::nullopt;
}

}  // namespace pallex::terminal
