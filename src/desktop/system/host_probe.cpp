/*
 * Measures how long it takes to reach a TCP port and names the outcome in one word. probe_host
 * prepares the input and runs attempt under a single time limit; attempt resolves the host, then
 * connects to the addresses one after another until one accepts. An empty word means success, and
 * a missing one means the time ran out. For a host that is not blank, that word alone decides both
 * ok and error.
 */
#include "desktop/system/host_probe.hpp"

#include "core/async/oneshot.hpp"
#include "core/async/timeout.hpp"
#include "core/text.hpp"
#include "desktop/limits.hpp"

#include <boost/asio/redirect_error.hpp>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <chrono>

namespace pallex::desktop {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;

// Errors without a word of their own, such as no route to the host, fall through to "unreachable".
std::string error_word(const boost::system::error_code& ec) {
  namespace err = asio::error;
  if (ec == err::connection_refused) return "refused";
  if (ec == err::address_in_use) return "addr-in-use";
  if (ec == err::invalid_argument) return "invalid-target";
  if (ec == err::timed_out) return "timeout";
  return "unreachable";
}

// The word of one attempt: resolution, then each address in turn.
core::Task<std::string> attempt(std::string host, std::uint16_t port, HostResolver resolver) {
  Endpoints endpoints;
  boost::system::error_code literal_error;
  const auto address = asio::ip::make_address(host, literal_error);
  if (!literal_error) {
    endpoints.emplace_back(address, port);
  } else {
    // The system's resolver blocks: it runs on a blocking thread, and a probe
    // whose time runs out leaves it to finish there unobserved.
    auto [sender, receiver] = core::async::make_oneshot<core::Result<Endpoints>>();
    // The captures are copies, since the job may outlive this coroutine's frame.
    core::run_blocking([sender = std::make_shared<decltype(sender)>(std::move(sender)), host, port, resolver] {
      sender->send(resolver(host, port));
    });
    auto resolved = co_await receiver.receive();
    // The first test catches a channel that closed without an answer, the second a resolver that
    // failed.
    if (!resolved || !*resolved) co_return "unreachable";
    endpoints = std::move(**resolved);
    if (endpoints.empty()) co_return "invalid-target";
  }

  boost::system::error_code last;
  for (const auto& endpoint : endpoints) {
    // A fresh socket for each address; leaving the scope closes it, on success too.
    tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return "";
    // The last failure gives the word: refused by the first address and timed out on the second
    // reads "timeout".
    last = ec;
  }
  co_return error_word(last);
}

}  // namespace

core::Json HostProbeResult::to_json() const {
  core::Json j = core::Json::object();
  j["host"] = host;
  j["port"] = port;
  j["ok"] = ok;
  j["latencyMs"] = latency_ms;
  j["error"] = error;
  return j;
}

HostResolver system_host_resolver() {
  return [](const std::string& host, std::uint16_t port) -> core::Result<Endpoints> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) return core::fail(std::string("failed to look up address information: ") + ::gai_strerror(rc));
    Endpoints out;
    for (addrinfo* a = list; a; a = a->ai_next) {
      tcp::endpoint e;
      if (a->ai_addrlen > e.capacity()) continue;
      std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
      e.resize(a->ai_addrlen);
      out.push_back(e);
    }
    ::freeaddrinfo(list);
    return out;
  };
}

core::Task<HostProbeResult> probe_host(std::string host, std::uint16_t port, std::uint64_t timeout_ms,
                                       HostResolver resolver) {
  HostProbeResult r;
  r.port = port == 0 ? 1 : port;
  const std::string trimmed = core::trimmed(host);
  if (trimmed.empty()) {
    r.host = std::move(host);
    r.error = "empty host";
    co_return r;
  }
  r.host = trimmed;
  // The minimum is taken while the value is still unsigned, as a huge one could turn negative in
  // the signed milliseconds and clamp to the lower bound. 50 becomes 100 ms, 60000 becomes 30 s.
  const auto limit = std::clamp(std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, kProbeMaxTimeout.count())),
                                kProbeMinTimeout, kProbeMaxTimeout);

  const auto start = std::chrono::steady_clock::now();
  auto attempt_task = attempt(trimmed, r.port, std::move(resolver));
  auto word = co_await core::async::with_timeout(std::move(attempt_task), limit);
  r.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  r.error = word ? *word : "timeout";
  r.ok = r.error.empty();
  co_return r;
}

}  // namespace pallex::desktop
