#pragma once
// Writes JSON text straight into a string for the hot output paths (chunk
// batches, cast lines), without building a JSON value first.

#include <string>
#include <string_view>

namespace pallex::terminal {

// Appends `text` (valid UTF-8) as a JSON string: quotation mark and backslash
// escaped, \b \t \n \f \r for those controls, \u00xx (lower-case hex) for the
// other characters below U+0020, everything else as UTF-8.
void append_json_string(std::string& out, std::string_view text);

// Appends a number in its shortest form that reads back exactly, always with a
// fraction or an exponent (2.0, 0.125, 1e+16).
void append_json_double(std::string& out, double value);

}  // namespace pallex::terminal
