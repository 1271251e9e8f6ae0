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

// Time limits of the terminal sessions. Tests may shorten or lengthen them
// through `terminal_timing()` before they start the work that reads them.
struct TerminalTiming {
  // How long the pump gathers chunks into one batch after the first arrived.
  std::chrono::microseconds output_batch_window{2000};
  // A serial read waits this long for data before it checks for a stop
  // request; a serial write or flush fails when the port takes nothing for this long.
  std::chrono::milliseconds serial_port_timeout{100};
  // At program exit, how long terminal::stop waits for the readers of the
  // sessions it ended.
  std::chrono::milliseconds reader_exit_wait{3000};
};
TerminalTiming& terminal_timing();

}  // namespace pallex::terminal
