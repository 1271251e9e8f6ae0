#pragma once
// The glob dialect of gitignore lines, matched byte by byte (no case folding,
// no locale): '*' and '?' never match '/' when matching a path, "**" as a
// whole path part ("**/x", "x/**", "x/**/y") matches across parts, '\' makes
// the next character literal, and "[...]" is a set of bytes with ranges,
// negation by '!' or '^' and the POSIX classes ([:alpha:] and the like).

#include <optional>
#include <string_view>

namespace pallex::sync {

// Whether `text` matches all of `pattern`. With `path` set, '*', '?' and sets
// do not match '/', and "**" parts match across it.
bool glob_match(std::string_view pattern, std::string_view text, bool path);

// Why a pattern can never match anything: a '\' with nothing after it, a set
// that is never closed, or an unknown class name; nothing when it is well formed.
std::optional<std::string_view> glob_malformed(std::string_view pattern);

// The length of the literal start of a pattern: the bytes before its first
// '*', '?', '[' or '\'.
std::size_t glob_literal_prefix(std::string_view pattern);

}  // namespace pallex::sync
