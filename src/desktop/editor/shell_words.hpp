#pragma once
// Splits a command line into words by the quoting rules of the POSIX shell,
// without any expansion: blanks separate words, '#' at a word's start begins a
// comment, backslash and single and double quotes work as in the shell.

#include "core/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace pallex::desktop {

// Fails with "missing closing quote" for an unclosed single or double quote.
core::Result<std::vector<std::string>> split_shell_words(std::string_view line);

}  // namespace pallex::desktop
