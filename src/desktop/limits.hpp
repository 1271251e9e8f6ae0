#pragma once
// Sizes, intervals and time limits of the local desktop services, in one place.

#include <chrono>
#include <cstdint>

namespace pallex::desktop {

// The release manifest and the downloaded executable are refused beyond these sizes.
inline constexpr std::uint64_t kUpdateManifestMaxBytes = 1024 * 1024;
inline constexpr std::uint64_t kUpdateDownloadMaxBytes = 1024ull * 1024 * 1024;

// A zip archive whose central directory claims more than this is refused
// before extraction rather than read into memory (about 2 million members).
inline constexpr std::uint64_t kMaxZipCentralDirectoryBytes = 256ull * 1024 * 1024;
// A symbolic link stored in a zip archive may name a target of at most this many bytes.
inline constexpr std::uint64_t kZipMaxLinkTargetBytes = 4096;

// ---- editor and preview ----
// A preview never reads more than this, whatever the page asks for.
inline constexpr std::uint64_t kPreviewMaxBytes = 16ull * 1024 * 1024;
// Nor do the editor's reads, whatever the page asks for: they run on the main
// loop, and this keeps the time one can hold it bounded.
inline constexpr std::uint64_t kEditorReadMaxBytes = kPreviewMaxBytes;
// Name of the scratch folder inside the local data folder.
inline constexpr const char* kEditorScratchFolder = "editor-scratch";

// ---- host probe ----
// The page's time limit is clamped to this range.
inline constexpr std::chrono::milliseconds kProbeMinTimeout{100};
inline constexpr std::chrono::milliseconds kProbeMaxTimeout{30000};

// ---- font cache ----
// A font download's connection and whole request (body included) time limits.
inline constexpr std::chrono::milliseconds kFontConnectTimeout{10000};
inline constexpr std::chrono::milliseconds kFontRequestTimeout{120000};
// Cached fonts are ordinary readable files.
inline constexpr unsigned kFontFileMode = 0644;

// Tests may change these through `desktop_timing()` before they start the work that reads them.
struct DesktopTiming {
  // A file job sends at most one "working" event per interval (its first and
  // last are always sent), so a large delete does not flood the page.
  std::chrono::milliseconds progress_interval{80};
  // A running archive tool is checked for a stop request this often.
  std::chrono::milliseconds archive_cancel_poll{50};
  // After a successful install the done event gets this long to reach the page before the restart.
  std::chrono::milliseconds update_restart_delay{400};
  // ssh-keygen is ended when it has not finished by then.
  std::chrono::milliseconds ssh_keygen_limit{10000};
};

DesktopTiming& desktop_timing();

}  // namespace pallex::desktop
