/*
 * Splits a command line in one pass over its characters. `word` collects the current word and
 * `in_word` tells whether one has begun; quoted and bare parts that touch join, so a"b c"'d' is
 * the one word "ab cd".
 */
#include "desktop/editor/shell_words.hpp"

namespace pallex::desktop {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
// The characters a backslash escapes inside double quotes (besides the newline).
bool escapable_in_double_quotes(char c) { return c == '"' || c == '$' || c == '`' || c == '\\'; }

}  // namespace

core::Result<std::vector<std::string>> split_shell_words(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // an empty quoted string makes a word too
  const auto missing_quote = [] { return core::fail("missing closing quote"); };

  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (is_blank(c)) {
      // The exchange hands the word over and leaves `word` empty for the next one.
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
      ++i;
    } else if (c == '#' && !in_word) {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '\\') {
      if (i + 1 == s.size()) {  // a backslash at the very end stays
        word += '\\';
        in_word = true;
        ++i;
      } else if (s[i + 1] == '\n') {  // joins the lines
        // Leaves `in_word` alone: the escaped newline neither ends a word nor starts one.
        i += 2;
      } else {
        word += s[i + 1];
        in_word = true;
        i += 2;
      }
    } else if (c == '\'') {
      const auto close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return missing_quote();
      // Between single quotes a backslash is an ordinary character.
      word.append(s.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= s.size()) return missing_quote();
        const char d = s[i];
        if (d == '"') {
          ++i;
          break;
        }
        // Before other characters the backslash stays: "\x" in double quotes keeps both.
        if (d == '\\' && i + 1 < s.size()) {
          const char next = s[i + 1];
          if (escapable_in_double_quotes(next)) {
            word += next;
            i += 2;
            continue;
          }
          if (next == '\n') {
            i += 2;
            continue;
          }
        }
        word += d;
        ++i;
      }
      in_word = true;
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  // The last word has no blank behind it to push it.
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace pallex::desktop
