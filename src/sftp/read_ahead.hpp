#pragma once
// Reads a local file ahead of an upload straight into its WRITE packets, the
// mirror of WriteBehind. A job on the blocking pool fills a batch of packets
// (handle, offset, length and the file's bytes, in one gathered read) while the
// batch before it is being sent, so the session's loop waits on the disk only
// when the disk is the slower side, and no byte is copied on the way.

#include "sftp/client.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace pallex::sftp {

// A WRITE ready for submission and the number of file bytes it carries.
struct FilledWrite {
  wire::Writer packet;
  std::size_t length = 0;
};

class ReadAhead {
 public:
  // Reads `fd` from `offset` on, `request_length` bytes per packet, for WRITEs
  // on `handle`. The descriptor is duplicated, so the caller's own may be
  // closed at any time. Runs on the session's executor (one caller at a time).
  // With `end` (the file's size when the copy began) nothing past it is read
  // into a packet: the file ends there for the copy, and grew() tells whether
  // it held more.
  ReadAhead(SftpClient& client, Handle handle, int fd, std::uint64_t offset, std::uint32_t request_length,
            std::optional<std::uint64_t> end = std::nullopt);
  // The whole file, read already from its start to its end (a small file read
  // with its open): its packets are made here, and nothing more is read.
  ReadAhead(SftpClient& client, Handle handle, std::span<const std::uint8_t> whole, std::uint32_t request_length);
  // A read still running ends on its own; its packets are dropped.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next packet in file order; nothing at the end of the file; a failed
  // read's error ("cannot read the local file: ...").
  core::Task<SftpResult<std::optional<FilledWrite>>> next();
  // Once next() has said the file ended at `end`: whether a byte lay past it.
  bool grew() const;

 private:
  struct State;
  struct Batch;
  void start_batch();

  SftpClient& client_;
  std::shared_ptr<State> state_;
  std::unique_ptr<Batch> current_;
  std::size_t taken_ = 0;  // packets of the current batch handed out
};

}  // namespace pallex::sftp
