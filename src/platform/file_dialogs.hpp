#pragma once
// The desktop's own dialogs for choosing a file to open, a path to save to and
// a folder. The window layer installs the real provider (the GTK file chooser,
// shown on the main thread); tests install a scripted one.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pallex::platform {

enum class FileDialogKind { OpenFile, SaveFile, PickFolder };

// One filter: the dialog offers exactly the files whose names end in ".<extension>".
struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // bare, without "*." or "."
};

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::OpenFile;
  std::optional<FileDialogFilter> filter;
  std::optional<std::string> default_name;  // proposed file name (save only)
};

// Called once with the chosen path, or nothing when the user cancelled. A
// provider that can no longer answer drops it uncalled.
using FileDialogAnswer = std::function<void(std::optional<std::string>)>;

class FileDialogProvider {
 public:
  virtual ~FileDialogProvider() = default;
  // Shows the dialog without waiting for it; callable from any thread.
  virtual void show(FileDialogRequest request, FileDialogAnswer answer) = 0;
};

void set_file_dialog_provider(std::shared_ptr<FileDialogProvider> provider);
// The installed provider, or null (no display).
std::shared_ptr<FileDialogProvider> file_dialog_provider();

}  // namespace pallex::platform
