#pragma once
// The desktop clipboard. The window layer installs the real backend when the
// program starts; without one every call fails with "clipboard unavailable".

#include "core/result.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pallex::platform {

class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  virtual core::Result<void> write_text(const std::string& text) = 0;
  virtual core::Result<std::string> read_text() = 0;
  // A PNG image (already checked by the caller).
  virtual core::Result<void> write_png(const std::vector<std::uint8_t>& png) = 0;
};

void set_clipboard_backend(std::shared_ptr<ClipboardBackend> backend);

core::Result<void> clipboard_write_text(const std::string& text);
core::Result<std::string> clipboard_read_text();
core::Result<void> clipboard_write_png(const std::vector<std::uint8_t>& png);

}  // namespace pallex::platform
