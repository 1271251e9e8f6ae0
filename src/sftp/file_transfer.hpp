#pragma once
// Whole-file reads and writes with many READ or WRITE requests in flight, sized
// from the server's limits. Memory stays bounded by the pipeline (at most
// a budget's worth of requests), whatever the size of the file.

#include "sftp/client.hpp"

#include <cstdint>
#include <functional>
#include <span>

namespace pallex::sftp {

// Takes each chunk of the file in order; an error stops the transfer with it.
using ChunkSink = std::function<core::Task<SftpResult<void>>(std::span<const std::uint8_t>)>;
// The same with the chunk itself, whose buffer the sink may keep (to write it
// out later, say) and hands back with SftpClient::recycle once done with it.
using OwnedChunkSink = std::function<core::Task<SftpResult<void>>(ReadChunk)>;
// Fills the buffer from its start and says how many bytes it put there; 0 ends the file.
using ChunkSource = std::function<core::Task<SftpResult<std::size_t>>(std::span<std::uint8_t>)>;

// How many requests of which length a transfer keeps in flight: as many as
// `budget` bytes of them, at most kMaxTransferRequestsInFlight.
struct PipelineShape {
  std::uint32_t request_length = 0;
  std::size_t depth = 0;
};
PipelineShape pipeline_shape(std::uint32_t request_length, std::size_t budget);

// Reads the open file from `offset` to its end, handing the data to `sink` in
// file order. A short read anywhere is asked again for its missing rest before
// later data is handed on. Returns the number of bytes handed to the sink.
core::Task<SftpResult<std::uint64_t>> read_pipelined(SftpClient& client, const Handle& handle, std::uint64_t offset,
                                                     const ChunkSink& sink);

// The same, handing over each chunk with its buffer.
core::Task<SftpResult<std::uint64_t>> read_pipelined_chunks(SftpClient& client, const Handle& handle,
                                                            std::uint64_t offset, const OwnedChunkSink& sink);

// Reads the open file from `offset` to its end into the local file `fd`, at the
// same offsets, with the writes behind the transfer (see WriteBehind). Returns
// the number of bytes read, all of them written when it succeeds; when the
// transfer fails, what arrived before is still written.
core::Task<SftpResult<std::uint64_t>> read_pipelined_to_file(SftpClient& client, const Handle& handle,
                                                             std::uint64_t offset, int fd);

// Writes what `source` yields to the open file, from `offset` on. Returns the
// number of bytes written; every WRITE has been confirmed when it succeeds.
core::Task<SftpResult<std::uint64_t>> write_pipelined(SftpClient& client, const Handle& handle, std::uint64_t offset,
                                                      const ChunkSource& source);

// Writes the local file `fd` from `offset` to its end to the open file, at the
// same offsets, reading the file ahead of the transfer straight into the WRITE
// packets (see ReadAhead). Returns the number of bytes written; every WRITE has
// been confirmed when it succeeds.
core::Task<SftpResult<std::uint64_t>> write_pipelined_from_file(SftpClient& client, const Handle& handle,
                                                                std::uint64_t offset, int fd);

}  // namespace pallex::sftp
