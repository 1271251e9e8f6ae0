#pragma once
// The page's native pickers: a file to open, a path to save to, a folder. The
// dialog comes from the platform's dialog provider; the answer arrives on a
// one-shot channel, so the waiting task holds no thread.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/file_dialogs.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pallex::desktop {

// Open one file; with extensions, one filter "Recordings" of "*.<ext>" patterns.
platform::FileDialogRequest open_file_request(const std::optional<std::vector<std::string>>& extensions);
// Save one file; a non-empty default name is proposed; extensions make one filter "Files".
platform::FileDialogRequest save_file_request(const std::optional<std::string>& default_name,
                                              const std::optional<std::vector<std::string>>& extensions);
platform::FileDialogRequest folder_request();

// The chosen path, or nothing when the user cancelled. When no answer can come:
// "file dialog channel closed: <why>" ("save dialog", "folder dialog" for the others).
core::Task<core::Result<std::optional<std::string>>> pick_path(platform::FileDialogRequest request);

}  // namespace pallex::desktop
