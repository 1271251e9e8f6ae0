#pragma once
// The script the window runs to hand one bridge message to the page:
//   __pallexDeliver("<kind>", "<the message's JSON text as a string literal>");
// JSON string quoting is valid JavaScript, so the text is quoted the same way.

#include <string>
#include <string_view>

namespace pallex::platform {

// Written into one buffer of its final size: a large reply (a plan of 100,000
// paths) is held once as its text and once as its script, never more.
std::string page_delivery_script(std::string_view kind, std::string_view json);

}  // namespace pallex::platform
