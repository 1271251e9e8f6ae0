#pragma once
// HTTPS GET for the updater, through libcurl: HTTPS only (redirects too), the
// system's certificates unless a CA file is named, time limits and a size cap.

#include "core/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pallex::desktop {

struct HttpsOptions {
  // Trust this CA bundle instead of the system's (only tests name one).
  std::optional<std::string> ca_file;
  std::chrono::milliseconds connect_timeout{15000};
  // A transfer fails when it moves less than 1 byte a second for this long.
  std::chrono::milliseconds stall_timeout{30000};
  // The whole request, body included, fails past this (none: no such limit).
  std::optional<std::chrono::milliseconds> total_timeout;
};

// Whether `url` parses and its scheme is https.
bool is_https_url(const std::string& url);

// The whole body of `url`, refused beyond `max_bytes`.
core::Result<std::string> https_get(const std::string& url, const HttpsOptions& options, std::uint64_t max_bytes);

// Streams the body of `url` to `on_data` (each piece with the size the server
// announced, if it did); refused beyond `max_bytes`. `on_data` returns false to stop.
using DataSink = std::function<bool(std::string_view piece, std::optional<std::uint64_t> announced_total)>;
core::Result<void> https_download(const std::string& url, const HttpsOptions& options, std::uint64_t max_bytes,
                                  const DataSink& on_data);

}  // namespace pallex::desktop
