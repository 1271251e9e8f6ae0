#pragma once
// The script the window runs to hand one bridge message to the page:
//   __pallexDeliver("<kind>", "<the message's JSON text as a string literal>");
// JSON string quoting is valid JavaScript, so the text is quoted the same way.

#include <string>
#include <string_view>

namespace pallex::platform {

// The message is quoted first and then joined into the script.
std::string page_delivery_script(std::string_view kind, std::string_view json);

}  // namespace pallex::platform
