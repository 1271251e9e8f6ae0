#pragma once
// Sizes, counts and time limits of the terminal sessions, in one place.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace pallex::terminal {

// ---- output buffer ----
// The ring of a terminal's output keeps at most this much text and this many chunks.
inline constexpr std::uint64_t kOutputRingByteLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kOutputRingChunkLimit = 65536;

// ---- output pump ----
// Chunks a reader may queue ahead of the pump before its send waits.
inline constexpr std::size_t kOutputQueueCapacity = 16;
// A batch closes at this many bytes of text or chunks, or after the batch window.
inline constexpr std::size_t kOutputBatchMaxBytes = 65536;
inline constexpr std::size_t kOutputBatchMaxChunks = 128;
// The pump sends nothing new while the page has this much unacknowledged output.
inline constexpr std::uint64_t kOutputAckWindowBytes = 262144;

// ---- recorder ----
// Recording files are written through a buffer of this size.
inline constexpr std::size_t kRecorderWriteBufferBytes = 8192;
// cast_load refuses larger files.
inline constexpr std::uint64_t kCastLoadMaxBytes = 64ull * 1024 * 1024;
// Cast headers without a size get these.
inline constexpr std::uint16_t kCastDefaultWidth = 80;
inline constexpr std::uint16_t kCastDefaultHeight = 24;

// ---- serial ports ----
// One read of a serial port takes at most this many bytes.
inline constexpr std::size_t kSerialReadBufferBytes = 8192;

// ---- terminal images ----
// A PNG is refused outside these sizes (the smallest holds the signature and
// the header's width and height) and above this many pixels, before decoding.
inline constexpr std::size_t kPngMinBytes = 24;
inline constexpr std::size_t kPngMaxBytes = 32 * 1024 * 1024;
inline constexpr std::uint64_t kPngMaxPixels = 16777216;

// ---- local terminals ----
// The reader takes the terminal's output in passes of up to this size (what
// is already waiting is read on into one buffer, so a busy terminal yields
// one chunk per pass instead of one per few KiB).
inline constexpr std::size_t kPtyReadBytes = 65536;

// Input waiting to be written to a terminal: at most this many bytes and this
// many writes; a write beyond either fails at once.
inline constexpr std::size_t kPtyInputQueueBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kPtyInputQueueWrites = 4096;

struct PtyTiming {
  // How long the session's writer waits for a terminal whose input is full (a
  // shell that reads nothing) before that write fails.
  std::chrono::milliseconds write_limit{10000};
};
// Tests may change it before they start the work that reads it.
PtyTiming& pty_timing();

// ---- environment sync and shell integration ----
// Limits of an environment report and of a restore: values above 8 KiB are
// skipped, and the values together stay within 32 KiB. The generated shell
// scripts use the same numbers.
inline constexpr std::size_t kEnvValueMaxBytes = 8192;
inline constexpr std::size_t kEnvTotalMaxBytes = 32768;
inline constexpr std::size_t kEnvTrackedNamesMax = 32;
inline constexpr std::size_t kEnvBlacklistRestoreMax = 128;
inline constexpr std::size_t kEnvNameMaxBytes = 64;
// The integration reports a command line only up to this size.
inline constexpr std::size_t kCommandLineSnapshotMaxBytes = 32768;

// Time limits of the terminal sessions. Tests may shorten or lengthen them
// through `terminal_timing()` before they start the work that reads them.
struct TerminalTiming {
  // How long the pump gathers chunks into one batch after the first arrived.
  std::chrono::microseconds output_batch_window{2000};
  // A chunk that comes after this long without output (a keystroke's echo, a
  // prompt) goes out at once with whatever is queued behind it, without the
  // gathering: output this sparse gives one batch per chunk anyway, and the
  // window would only delay it. Output that keeps coming is gathered as above.
  std::chrono::microseconds output_quiet_gap{2000};
  // A serial read waits this long for data before it checks for a stop
  // request; a serial write or flush fails when the port takes nothing for this long.
  std::chrono::milliseconds serial_port_timeout{100};
  // At program exit, how long terminal::stop waits for the readers of the
  // sessions it ended.
  std::chrono::milliseconds reader_exit_wait{3000};
};
TerminalTiming& terminal_timing();

}  // namespace pallex::terminal
