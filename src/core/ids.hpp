#pragma once
#include <string>
#include <string_view>

namespace pallex::core {

// A random UUID version 4 in its lower-case text form, optionally prefixed ("exec-").
std::string new_uuid_v4(std::string_view prefix = {});

}  // namespace pallex::core
