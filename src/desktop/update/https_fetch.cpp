/*
 * Fetches a URL over HTTPS with libcurl, either piece by piece into a sink or whole into a string.
 * https_get is https_download with a sink that appends. During the transfer libcurl calls
 * on_write, which keeps the byte count and the stop reasons in a Transfer on https_download's
 * stack; once the transfer ends, those flags are read first to choose the failure text.
 */
#include "desktop/update/https_fetch.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace pallex::desktop {
namespace {

using core::fail;

// The global set-up runs once per process, even when several threads make their first request
// together.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const DataSink* sink = nullptr;
  CURL* curl = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  bool stopped = false;
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.received += n;
  // Checked before the sink sees the piece, so the sink is never handed more than max_bytes in
  // total; a body of exactly max_bytes passes.
  if (t.received > t.max_bytes) {
    t.too_large = true;
    // Returning fewer bytes than were offered makes libcurl abort the transfer.
    return 0;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  const std::optional<std::uint64_t> total =
      length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt;
  if (!(*t.sink)(std::string_view(data, n), total)) {
    t.stopped = true;
    return 0;
  }
  return n;
}

}  // namespace

bool is_https_url(const std::string& url) {
  ensure_curl();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  // With no flags set, an address without a scheme fails here instead of having one guessed.
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  const bool https = std::string(scheme) == "https";
  curl_free(scheme);
  return https;
}

core::Result<void> https_download(const std::string& url, const HttpsOptions& options, std::uint64_t max_bytes,
                                  const DataSink& on_data) {
  if (!is_https_url(url)) return fail("only https addresses are allowed: " + url);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("could not start an HTTPS transfer");
  Transfer t{&on_data, curl.get(), max_bytes};
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // A status of 400 or above fails the transfer instead of streaming the error page to the sink.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // libcurl counts whole seconds here and takes 0 as no limit, hence at least 1: 1500 ms becomes 1
  // s, and so does 500 ms.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long long>(1, options.stall_timeout.count() / 1000)));
  if (options.total_timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(c);
  // The flags come before rc, which after a short write would only say that writing failed.
  if (t.too_large) return fail("response larger than " + std::to_string(max_bytes) + " bytes from " + url);
  if (t.stopped) return fail("transfer stopped: " + url);
  if (rc != CURLE_OK) return fail(std::string(error[0] ? error : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Other success codes, such as 204, count as failures too.
  if (status != 200) return fail("HTTP status " + std::to_string(status) + " from " + url);
  return {};
}

core::Result<std::string> https_get(const std::string& url, const HttpsOptions& options, std::uint64_t max_bytes) {
  std::string body;
  auto done = https_download(url, options, max_bytes, [&](std::string_view piece, auto) {
    body.append(piece);
    return true;
  });
  if (!done) return std::move(done).error();
  return body;
}

}  // namespace pallex::desktop
