#include "sync/patterns/glob.hpp"

#include <cstring>

namespace pallex::sync {
namespace {

// The outcome of matching from one position. Besides a plain miss, a step may
// end every attempt (nothing later can match), or end the attempts up to the
// nearest enclosing "**" (a single '*' met a '/').
enum class Wild { Match, NoMatch, AbortAll, AbortToStarStar };

// Past the end reads as a NUL, which neither a path nor a pattern holds.
unsigned char at(std::string_view s, std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; }

bool is_glob_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool in_class(std::string_view name, unsigned char c) {
  const bool upper = c >= 'A' && c <= 'Z';
  const bool lower = c >= 'a' && c <= 'z';
  const bool digit = c >= '0' && c <= '9';
  const bool print = c >= 0x20 && c <= 0x7E;
  const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  if (name == "alnum") return upper || lower || digit;
  if (name == "alpha") return upper || lower;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7F;
  if (name == "digit") return digit;
  if (name == "graph") return print && c != ' ';
  if (name == "lower") return lower;
  if (name == "print") return print;
  if (name == "punct") return print && c != ' ' && !upper && !lower && !digit;
  if (name == "space") return space;
  if (name == "upper") return upper;
  if (name == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return false;
}

bool known_class(std::string_view name) {
  for (auto known : {"alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower", "print", "punct", "space", "upper",
                     "xdigit"})
    if (name == known) return true;
  return false;
}

struct SetMatch {
  bool matched = false;
  std::size_t end = 0;  // the set's closing ']'
};

// The set that opens at pattern[open] == '[' against the byte c; nothing when
// the set is malformed. The first byte of a set (after '!' or '^') is taken
// as a member even when it is ']'.
std::optional<SetMatch> match_set(std::string_view pattern, std::size_t open, unsigned char c) {
  std::size_t p = open + 1;
  unsigned char p_ch = at(pattern, p);
  if (p_ch == '^') p_ch = '!';
  const bool negated = p_ch == '!';
  if (negated) p_ch = at(pattern, ++p);
  unsigned char prev_ch = 0;
  bool matched = false;
  do {
    if (p_ch == 0) return std::nullopt;
    if (p_ch == '\\') {
      p_ch = at(pattern, ++p);
      if (p_ch == 0) return std::nullopt;
      if (c == p_ch) matched = true;
    } else if (p_ch == '-' && prev_ch && at(pattern, p + 1) != 0 && at(pattern, p + 1) != ']') {
      p_ch = at(pattern, ++p);
      if (p_ch == '\\') {
        p_ch = at(pattern, ++p);
        if (p_ch == 0) return std::nullopt;
      }
      if (c <= p_ch && c >= prev_ch) matched = true;
      p_ch = 0;  // a range ends the run: no range may start at its last byte
    } else if (p_ch == '[' && at(pattern, p + 1) == ':') {
      const std::size_t name_start = p + 2;
      std::size_t q = name_start;
      while (at(pattern, q) != 0 && at(pattern, q) != ']') ++q;
      if (at(pattern, q) == 0) return std::nullopt;
      if (q < name_start + 1 || at(pattern, q - 1) != ':') {
        // No ":]": the '[' is an ordinary member.
        if (c == '[') matched = true;
        continue;
      }
      const auto name = pattern.substr(name_start, q - 1 - name_start);
      if (!known_class(name)) return std::nullopt;
      if (in_class(name, c)) matched = true;
      p = q;
      p_ch = 0;
    } else if (c == p_ch) {
      matched = true;
    }
  } while (prev_ch = p_ch, (p_ch = at(pattern, ++p)) != ']');
  return SetMatch{matched != negated, p};
}

Wild match_from(std::string_view pat, std::size_t p, std::string_view text, std::size_t t, bool path) {
  for (; at(pat, p) != 0; ++t, ++p) {
    unsigned char p_ch = at(pat, p);
    unsigned char t_ch = at(text, t);
    if (t_ch == 0 && p_ch != '*') return Wild::AbortAll;
    if (p_ch == '?') {
      if (path && t_ch == '/') return Wild::NoMatch;
      continue;
    }
    if (p_ch == '[') {
      const auto set = match_set(pat, p, t_ch);
      if (!set) return Wild::AbortAll;
      if (!set->matched || (path && t_ch == '/')) return Wild::NoMatch;
      p = set->end;
      continue;
    }
    if (p_ch != '*') {
      if (p_ch == '\\') p_ch = at(pat, ++p);
      if (t_ch != p_ch) return Wild::NoMatch;
      continue;
    }
    // A run of '*'.
    bool match_slash;
    if (at(pat, ++p) == '*') {
      // "**" counts as such only as a whole part: at the start or after '/',
      // and at the end or before '/'.
      const bool part_start = p < 2 || pat[p - 2] == '/';
      while (at(pat, ++p) == '*') {
      }
      const unsigned char next = at(pat, p);
      if (part_start && (next == 0 || next == '/' || (next == '\\' && at(pat, p + 1) == '/'))) {
        // "x/**/y" also matches "x/y": first try "**/" as matching nothing.
        if (next == '/' && match_from(pat, p + 1, text, t, path) == Wild::Match) return Wild::Match;
        match_slash = true;
      } else {
        match_slash = false;
      }
    } else {
      match_slash = !path;
    }
    if (at(pat, p) == 0) {
      // A trailing "**" matches the rest; a trailing '*' only when no '/' follows.
      if (!match_slash && text.find('/', t) != std::string_view::npos) return Wild::NoMatch;
      return Wild::Match;
    }
    if (!match_slash && at(pat, p) == '/') {
      // "*/": the '*' takes the rest of this part.
      const auto slash = text.find('/', t);
      if (slash == std::string_view::npos) return Wild::NoMatch;
      t = slash;
      continue;  // the loop steps over the '/' on both sides
    }
    while (true) {
      if (t_ch == 0) break;
      // A literal after the star: skip ahead to its next occurrence (not past
      // a '/' unless the star may cross one).
      if (!is_glob_special(at(pat, p))) {
        p_ch = at(pat, p);
        while ((t_ch = at(text, t)) != 0 && (match_slash || t_ch != '/')) {
          if (t_ch == p_ch) break;
          ++t;
        }
        if (t_ch != p_ch) {
          // Not in this part: an enclosing "**" may still place it in a later one.
          return t_ch == '/' ? Wild::AbortToStarStar : Wild::AbortAll;
        }
      }
      const Wild rest = match_from(pat, p, text, t, path);
      if (rest != Wild::NoMatch) {
        if (!match_slash || rest != Wild::AbortToStarStar) return rest;
      } else if (!match_slash && t_ch == '/') {
        return Wild::AbortToStarStar;
      }
      t_ch = at(text, ++t);
    }
    return Wild::AbortAll;
  }
  return t < text.size() ? Wild::NoMatch : Wild::Match;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text, bool path) {
  return match_from(pattern, 0, text, 0, path) == Wild::Match;
}

std::optional<std::string_view> glob_malformed(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (i + 1 == pattern.size()) return "a backslash ends the pattern";
      ++i;
    } else if (pattern[i] == '[') {
      const auto set = match_set(pattern, i, 'a');
      if (!set) return "a character set is not closed or names an unknown class";
      i = set->end;
    }
  }
  return std::nullopt;
}

std::size_t glob_literal_prefix(std::string_view pattern) {
  std::size_t i = 0;
  while (i < pattern.size() && !is_glob_special(static_cast<unsigned char>(pattern[i]))) ++i;
  return i;
}

}  // namespace pallex::sync
