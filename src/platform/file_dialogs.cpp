/*
 * Holds the dialog provider behind a mutex; callers get a shared copy that stays valid after
 * another is installed, or null before any.
 */
#include "platform/file_dialogs.hpp"

#include <mutex>

namespace pallex::platform {
namespace {
std::mutex provider_mutex;
std::shared_ptr<FileDialogProvider> current;
}  // namespace

void set_file_dialog_provider(std::shared_ptr<FileDialogProvider> provider) {
  std::lock_guard lock(provider_mutex);
  current = std::move(provider);
}

std::shared_ptr<FileDialogProvider> file_dialog_provider() {
  std::lock_guard lock(provider_mutex);
  return current;
}

}  // namespace pallex::platform
