#include "core/request_line.hpp"

#include "core/json_byte_lists.hpp"

namespace pallex::core {

std::variant<Request, RequestError> read_request_line(std::string_view text) {
  // The JSON reader stops at a NUL byte as if the text ended there; no JSON
  // text holds one, so whatever follows it is extra input.
  const auto nul = text.find('\0');
  std::string error;
  Json msg = parse_json_with_byte_lists(text.substr(0, nul), &error);
  if (msg.is_discarded()) return RequestError{nullptr, "request is not valid JSON: " + error};
  if (!msg.is_object()) return RequestError{nullptr, "request must be a JSON object, not " + describe_json_value(msg)};

  Request request;
  if (auto it = msg.find("id"); it != msg.end()) request.id = std::move(*it);
  if (nul != std::string_view::npos)
    return RequestError{std::move(request.id), "extra input after the request at byte " + std::to_string(nul) +
                                                   ": one request per line"};
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string())
    return RequestError{std::move(request.id), "invalid invocation: no command name"};
  request.cmd = cmd->get<std::string>();
  if (auto it = msg.find("args"); it != msg.end()) request.args = std::move(*it);
  return request;
}

}  // namespace pallex::core
