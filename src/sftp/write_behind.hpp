#pragma once
// Writes a download's data to a local file behind the transfer. Chunks queue
// here in file order; a job on the blocking pool writes them a batch per
// gathered write and goes on while more comes, so the session's loop waits
// on the disk only when kWriteBehindLimit bytes are queued, and the disk never
// waits for a batch to fill up. Written buffers go back to the session.

#include "sftp/client.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace pallex::sftp {

class WriteBehind {
 public:
  // Writes to `fd` from `offset` on. The descriptor is duplicated, so the
  // caller's own may be closed at any time.
  WriteBehind(SftpClient& client, int fd, std::uint64_t offset);
  // A write still running ends after its current batch; nothing more is written.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Queues `chunk`, the next data of the file; waits only while the queue is
  // full. Fails with the error of an earlier write, after which nothing more
  // is written. One caller at a time.
  core::Task<SftpResult<void>> write(ReadChunk chunk);
  // Waits until all queued data is written; the first write's error, if any.
  core::Task<SftpResult<void>> finish();

  // Bytes written to the file so far (in file order, from the first offset on).
  std::uint64_t written() const;
  // From now on each written batch is handed to the disk at once (without
  // waiting for it), so that forcing the file to disk at the end finds little left to write.
  void write_back_early();

 private:
  struct State;
  static void run_job(std::shared_ptr<State> s);
  void start_job();
  // Hands the buffers the job has written back to the session.
  void recycle_written();
  // Waits while `busy` holds of the state, or until a write has failed.
  core::Task<SftpResult<void>> wait_while(bool (*busy)(const State&));

  SftpClient& client_;
  std::shared_ptr<State> state_;
  std::vector<ReadChunk> recycling_;
};

}  // namespace pallex::sftp
