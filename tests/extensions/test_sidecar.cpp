// A small JSON-RPC 2.0 sidecar for the tests: one request a line on standard
// input, one reply a line on standard output. Its methods act out what a real
// sidecar may do, good and bad.

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

void send(const json& reply) {
  std::cout << reply.dump() << "\n" << std::flush;
}

void sleep_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  // "--exit-at-start N": ends at once with that code (a sidecar that fails to come up).
  if (argc == 3 && std::string(argv[1]) == "--exit-at-start") return std::stoi(argv[2]);
  std::vector<json> deferred;
  std::string line;
  while (std::getline(std::cin, line)) {
    const json request = json::parse(line);
    const json id = request["id"];
    const std::string method = request["method"];
    const json params = request["params"];
    if (method == "echo") {
      send({{"jsonrpc", "2.0"}, {"id", id}, {"result", params}});
    } else if (method == "id") {
      send({{"id", id}, {"result", id}});
    } else if (method == "pid") {
      send({{"id", id}, {"result", ::getpid()}});
    } else if (method == "argv") {
      send({{"id", id}, {"result", std::vector<std::string>(argv + 1, argv + argc)}});
    } else if (method == "defer") {
      // Answered only after the next "flush" has been answered.
      deferred.push_back({{"id", id}, {"result", params}});
    } else if (method == "flush") {
      send({{"id", id}, {"result", "flushed"}});
      for (const auto& r : deferred) send(r);
      deferred.clear();
    } else if (method == "error") {
      send({{"id", id}, {"error", params}});
    } else if (method == "error_null") {
      send({{"id", id}, {"error", nullptr}, {"result", 1}});
    } else if (method == "no_result") {
      send({{"id", id}, {"other", true}});
    } else if (method == "noise") {
      // A notification, an invalid UTF-8 line, a line that is not JSON, a
      // blank line and a reply with a text id, then the real reply in "\r\n".
      send({{"jsonrpc", "2.0"}, {"method", "progress"}, {"params", {{"done", 1}}}});
      std::cout << "{\"id\":" << id << ",\"result\":\"\xff\xfe\"}\n";
      std::cout << "not json at all\n\n   \n";
      send({{"id", std::to_string(id.get<long long>())}, {"result", "text id"}});
      std::cout << json{{"id", id}, {"result", "after noise"}}.dump() << "\r\n" << std::flush;
    } else if (method == "notify") {
      // Many notifications at once (a progress-reporting sidecar), then the reply.
      for (int i = 0; i < params.value("count", 0); ++i)
        std::cout << json{{"jsonrpc", "2.0"}, {"method", "progress"}, {"params", {{"n", i}}}}.dump() << "\n";
      send({{"id", id}, {"result", "notified"}});
    } else if (method == "stderr") {
      std::cerr << "warning from the sidecar\n" << std::flush;
      send({{"id", id}, {"result", nullptr}});
    } else if (method == "exit") {
      std::exit(params.value("code", 0));
    } else if (method == "stall") {
      // Stops reading its input and answers nothing.
      sleep_forever();
    } else if (method == "close_outputs") {
      // Closes both outputs but runs on.
      send({{"id", id}, {"result", "closing"}});
      ::close(1);
      ::close(2);
      sleep_forever();
    } else {
      send({{"id", id}, {"error", {{"code", -32601}, {"message", "method not found"}}}});
    }
  }
  return 0;
}
