/*
 * Builds the requests for the three kinds of native dialog and turns a dialog's callback answer
 * into a result that a coroutine can await. A request goes from one of the builders into
 * pick_path, which hands it to the platform's provider and waits on a one-shot channel. The
 * callback shares ownership of the sender that carries the answer back, so who holds that sender
 * decides when the wait can end.
 */
#include "desktop/pickers.hpp"

#include "core/async/oneshot.hpp"

#include <memory>

namespace pallex::desktop {
namespace {

std::string closed_prefix(platform::FileDialogKind kind) {
  switch (kind) {
    case platform::FileDialogKind::SaveFile:
      return "save dialog channel closed: ";
    case platform::FileDialogKind::PickFolder:
      return "folder dialog channel closed: ";
    case platform::FileDialogKind::OpenFile:
      break;
  }
  return "file dialog channel closed: ";
}

// An absent list and an empty one both mean no filter at all.
std::optional<platform::FileDialogFilter> filter_of(std::string name, const std::optional<std::vector<std::string>>& exts) {
  if (!exts || exts->empty()) return std::nullopt;
  return platform::FileDialogFilter{std::move(name), *exts};
}

}  // namespace

platform::FileDialogRequest open_file_request(const std::optional<std::vector<std::string>>& extensions) {
  return {platform::FileDialogKind::OpenFile, filter_of("Recordings", extensions), std::nullopt};
}

platform::FileDialogRequest save_file_request(const std::optional<std::string>& default_name,
                                              const std::optional<std::vector<std::string>>& extensions) {
  platform::FileDialogRequest r{platform::FileDialogKind::SaveFile, filter_of("Files", extensions), std::nullopt};
  if (default_name && !default_name->empty()) r.default_name = default_name;
  return r;
}

platform::FileDialogRequest folder_request() { return {platform::FileDialogKind::PickFolder, std::nullopt, std::nullopt}; }

core::Task<core::Result<std::optional<std::string>>> pick_path(platform::FileDialogRequest request) {
  // Worked out first, because the request is moved into show() below.
  const std::string closed = closed_prefix(request.kind);
  auto provider = platform::file_dialog_provider();
  if (!provider) co_return core::fail(closed + "no dialog facility (no display)");
  auto [sender, receiver] = core::async::make_oneshot<std::optional<std::string>>();
  auto shared_sender = std::make_shared<decltype(sender)>(std::move(sender));
  provider->show(std::move(request), [shared_sender](std::optional<std::string> path) { shared_sender->send(std::move(path)); });
  // Were this copy kept across the wait, a provider that dropped its callback unanswered would not
  // close the channel.
  shared_sender.reset();  // only the dialog's answer holds the sender now
  auto [status, path] = co_await receiver.receive_status();
  if (status != core::async::OneshotStatus::Received) co_return core::fail(closed + "the dialog ended without an answer");
  // A received answer may itself be empty: the user cancelled.
  co_return std::move(*path);
}

}  // namespace pallex::desktop
