#pragma once
// Sizes, counts and time limits of plugins, sidecars and plugin processes, in one place.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace pallex::extensions {

// ---- plugin ids and folders ----
inline constexpr std::size_t kPluginIdMaxLength = 64;
// The page reads plugins on the main loop: a manifest, an entry script and a
// style sheet are read only up to these sizes.
inline constexpr std::uint64_t kPluginManifestMaxBytes = 1024 * 1024;
inline constexpr std::uint64_t kPluginBundleFileMaxBytes = 16ull * 1024 * 1024;

// ---- plugin packages ----
// A package above this size is refused before it is written anywhere.
inline constexpr std::size_t kPluginPackageMaxBytes = 64 * 1024 * 1024;
// The members of one package may add up to at most this many bytes once unpacked.
inline constexpr std::uint64_t kPluginUnpackedMaxBytes = 256ull * 1024 * 1024;
// A package may hold at most this many members.
inline constexpr std::size_t kPluginMaxMembers = 20000;
// A package is inflated and handed to tar in pieces of this size.
inline constexpr std::size_t kPackageUnpackPieceBytes = 64 * 1024;

// ---- sidecars ----
// A call waits this long for its reply unless it names its own limit; 0 waits
// the minimum and no call waits longer than the maximum.
inline constexpr std::uint64_t kSidecarDefaultCallTimeoutMs = 10000;
inline constexpr std::uint64_t kSidecarMinCallTimeoutMs = 1;
inline constexpr std::uint64_t kSidecarMaxCallTimeoutMs = 120000;
// A reply line (or a standard-error line) longer than this is dropped whole.
inline constexpr std::size_t kSidecarMaxLineBytes = 16 * 1024 * 1024;

// ---- plugin processes ----
// A write to a child waiting for room looks this often whether its input was closed.
inline constexpr std::chrono::milliseconds kChildInputPollSlice{50};
// One read of a process's output takes at most this many bytes.
inline constexpr std::size_t kProcessReadBytes = 8192;
// Input waiting to be written to a plugin process: at most this many bytes and
// this many writes; a write beyond either is refused at once.
inline constexpr std::size_t kProcessInputQueueBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kProcessInputQueueWrites = 4096;

// Time limits of this subsystem. Tests may shorten them through
// `extensions_timing()` before they start the work that reads them.
struct ExtensionsTiming {
  // A write to a plugin process's standard input fails when the process takes
  // nothing for this long.
  std::chrono::milliseconds process_write_timeout{10000};
  // Ending a child: the group gets SIGTERM, then SIGKILL after this grace.
  std::chrono::milliseconds kill_grace{2000};
  // How often a waiter asks whether a child has ended.
  std::chrono::milliseconds exit_poll_interval{50};
  // At exit, reader threads get this long to finish before they are left behind.
  std::chrono::milliseconds thread_join_limit{3000};
  // Unpacking a plugin package fails when tar takes none of it for this long.
  std::chrono::milliseconds package_unpack_stall{30000};
  // A sidecar's reply lines that are not replies (notifications, lines that
  // are not JSON) are logged at most once per interval; the rest are counted.
  std::chrono::milliseconds ignored_reply_log_interval{1000};
};
ExtensionsTiming& extensions_timing();

}  // namespace pallex::extensions
