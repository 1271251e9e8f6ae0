#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace pallex::core {

// Whether `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);
// The same for bytes the caller gives up: well-formed ones are moved, not copied.
std::string to_utf8_lossy_owned(std::string&& bytes);

// A text a server sent (a status message, a listed name, a command's output)
// is shown in an error, a PathResult or a log line cut to this many bytes.
inline constexpr std::size_t kServerTextMaxBytes = 300;

// `text` as it may be shown: every control character (C0, DEL and C1) and
// every byte of an ill-formed sequence written as "\xHH" (C1 characters as
// "\u0080" to "\u009f"), so nothing in it can drive a terminal or end a
// line; cut after at most `max_bytes` bytes of that form (never inside a
// character or an escape), with "…" for what was left out.
std::string printable_text(std::string_view text, std::size_t max_bytes = kServerTextMaxBytes);
// A path that may hold names a server listed, escaped the same way but not
// cut: a path is what it names, and each of its names is bounded where it was
// listed.
std::string printable_path(std::string_view path);

// The incomplete UTF-8 sequence at the end of one read of a stream (at most 3
// bytes), kept for the next read of the same stream. One carry per stream.
struct UTF8Carry {
  std::string bytes;
};

// An empty carry (with room for one sequence, so reads never allocate for it).
UTF8Carry new_utf8_carry();

// Decodes one read: the carried tail followed by `bytes`. Every invalid
// sequence becomes one U+FFFD (maximal subparts, as the Unicode Standard
// recommends); an incomplete sequence at the very end goes into the carry
// instead. The text may be empty.
std::string decode_utf8_chunk(UTF8Carry& carry, std::string_view bytes);

// `text` in lower case by the Unicode rules (simple one-to-one mappings);
// ill-formed sequences become U+FFFD first.
std::string utf8_to_lower(std::string_view text);

// At the end of the stream: what the carry still holds, as U+FFFD; empty when nothing is carried.
std::string flush_utf8_carry(UTF8Carry& carry);

}  // namespace pallex::core
