// Feeds arbitrary bytes to the request line reader the page bridge and the
// harness share, then reads the arguments of what it accepted through the
// argument reader as the handlers do, in every form they use.

#include "core/commands.hpp"
#include "core/request_line.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace core = pallex::core;

namespace {

// Each reader either returns a value or throws the reader's own failure.
template <class F>
void read_one(F&& read) {
  try {
    (void)read();
  } catch (const core::ArgError& e) {
    if (std::string_view(e.what()).empty()) std::abort();
  }
}

void read_arguments(const core::Request& request) {
  std::optional<core::Args> args;
  try {
    args.emplace(request.cmd, core::Payload(request.args));
  } catch (const core::ArgError&) {
    if (request.args.is_object() || request.args.is_null()) std::abort();  // only those are arguments
    return;
  }
  for (std::string_view key : {"path", "cwd", "cols", "seq", "env", "data", "png", "loginShell", ""}) {
    read_one([&] { return args->required<std::string>(key); });
    read_one([&] { return args->path(key); });
    read_one([&] { return args->optional_path(key); });
    read_one([&] { return args->optional<std::uint16_t>(key); });
    read_one([&] { return args->optional<std::uint64_t>(key); });
    read_one([&] { return args->optional<std::int32_t>(key); });
    read_one([&] { return args->optional<double>(key); });
    read_one([&] { return args->optional<bool>(key); });
    read_one([&] { return args->optional<std::vector<std::string>>(key); });
    read_one([&] { return args->required<core::Json>(key); });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = core::read_request_line(text);
  if (const auto* request = std::get_if<core::Request>(&read)) {
    // Whatever follows a NUL is never taken for part of a request.
    if (text.find('\0') != std::string_view::npos) std::abort();
    read_arguments(*request);
  } else if (std::get<core::RequestError>(read).message.empty()) {
    std::abort();
  }
  return 0;
}
