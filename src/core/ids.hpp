#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace pallex::core {

// A random UUID version 4 in its lower-case text form, optionally prefixed ("exec-").
std::string new_uuid_v4(std::string_view prefix = {});

// How much of an id given to us an error text repeats.
inline constexpr std::size_t kEchoedIdMaxBytes = 100;

// `id` as an error text repeats it ("... not found: <id>"): whole up to
// kEchoedIdMaxBytes, else its first bytes (never half a UTF-8 sequence)
// followed by "…", so a huge id cannot make a huge reply.
std::string echoed_id(std::string_view id);

}  // namespace pallex::core
