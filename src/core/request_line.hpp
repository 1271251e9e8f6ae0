#pragma once
// One request as the page bridge and the harness receive it: a JSON object
// {"id": ..., "cmd": NAME, "args": {...}} that is the whole text. Long byte
// lists arrive as binary values (core/json_byte_lists.hpp); nesting is bounded
// (kJsonMaxDepth); anything after the request, a NUL byte included, is refused,
// so a second request hidden behind the first never goes unanswered.

#include "core/json.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace pallex::core {

struct Request {
  Json id;                     // as sent; null when absent
  std::string cmd;
  Json args = Json::object();  // absent arguments read as an empty object
};

// Why a text is not a request, with its id when that much could be read
// (null otherwise), so that the refusal can still be answered.
struct RequestError {
  Json id;
  std::string message;
  // The refusal is the argument reader's, of one argument ("invalid args `<key>`
  // for command `<cmd>`: ..."): answered as that command's own argument error.
  bool of_argument = false;
};

// A text that holds a lone surrogate (a "\uD800" escape without its other
// half, which JSON allows and no text can hold) is refused with its id: the
// argument that holds it, in the argument reader's words, or else the JSON
// reader's refusal.
std::variant<Request, RequestError> read_request_line(std::string_view text);

}  // namespace pallex::core
