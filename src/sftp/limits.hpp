#pragma once
// Sizes and time limits of the SFTP client, in one place.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pallex::sftp {

// The suffix of a transfer's partial file (the data that is not yet in place
// of its target); searches never list such files and sync never compares them.
inline constexpr std::string_view kPartialFileSuffix = ".pallex-part";

// The longest single READ or WRITE the client asks for, whatever a server offers.
inline constexpr std::uint32_t kMaxRequestLength = 256 * 1024;
// The request length used when the server does not state its limits; every
// version 3 server accepts packets of this size.
inline constexpr std::uint32_t kDefaultRequestLength = 32 * 1024;
// The largest packet accepted from a server. A reply announcing more fails with
// "Limit exceeded: ..." before anything of that size is allocated.
inline constexpr std::uint32_t kMaxInboundPacket = 1024 * 1024;
// A handle longer than this is refused: the protocol allows no more.
inline constexpr std::size_t kMaxHandleBytes = 256;
// One folder's listing holds at most this many entries, and at most this many
// bytes of names and attributes: a million entries is far beyond any real
// folder, and a server that goes on listing for ever is refused there
// ("Limit exceeded: ...") before it can fill the memory.
inline constexpr std::size_t kMaxListingEntries = 1'000'000;
inline constexpr std::size_t kMaxListingBytes = 64 * 1024 * 1024;
// No file system names an entry with more bytes than this (its limit is 255
// characters, of up to four bytes each): a longer name in a listing is not
// one path component.
inline constexpr std::size_t kMaxEntryNameBytes = 1024;
// The largest packet sent when the server states no limit of its own.
inline constexpr std::uint32_t kDefaultMaxOutboundPacket = 34000;
// Over an SSH channel a READ or WRITE asks for at most this much, whatever the
// server allows. The server's sshd and its SFTP server pass the data between
// them through a pipe; through OpenSSH's server on loopback, requests of 64 KiB
// moved 15-25% more per second in both directions than its own limit of 255 KiB
// (which its sftp client asks for), and its server spent less per GiB.
inline constexpr std::uint32_t kChannelRequestLength = 64 * 1024;
// An operation of many requests (a read split in parts, a tree delete) keeps at
// most this many in flight.
inline constexpr std::size_t kMaxRequestsInFlight = 64;
// Requests of a path or a handle alone, answered by a status or attributes
// (looks, folder creations, removals, as pipelined_calls sends them), go up
// to this many at once: the server answers each at once and its answer is
// small, so the link's round trip bounds them. Through 50 ms, 64 at a time
// made 2,000 looks take 1.6 s, and 512 at a time 0.2 s; a rule's look at the
// 2,000 files it placed now goes out in one flight. A server that answers
// only 205 a second still answers the last of them within a request's time
// limit.
inline constexpr std::size_t kMaxLookupsInFlight = 2048;
// Pipelined transfers keep at most this many requests in flight, and at most
// a budget's worth of bytes of them, so memory stays bounded whatever the file
// size (the budgets fill it with requests of kChannelRequestLength). An
// upload's window is data in this process's buffers and the stream's, and a
// smaller one keeps those buffers warm in the cache: measured through a local
// server, 4 MiB moved uploads faster than 16 MiB, while downloads kept their
// pace down to 8 MiB.
inline constexpr std::size_t kMaxTransferRequestsInFlight = 128;
inline constexpr std::size_t kReadPipelineBudget = 8 * 1024 * 1024;
inline constexpr std::size_t kWritePipelineBudget = 4 * 1024 * 1024;
// The session keeps this many request-sized packet buffers for reuse: enough
// for a full pipeline and the packets queued beside it.
inline constexpr std::size_t kPooledBuffers = kMaxTransferRequestsInFlight + 8;
// A packet buffer holds a request's data and what goes around it: the
// header, a handle of at most 256 bytes and the offset and length fields.
inline constexpr std::size_t kPacketOverhead = 512;
inline constexpr std::size_t request_buffer_size(std::uint32_t request_length) {
  return std::size_t(request_length) + kPacketOverhead;
}
// A download's data waits at most this long in memory for the local file's
// writes; the session's loop waits beyond it. A job starts writing once a
// batch's worth has queued, and then takes at most a batch each time.
inline constexpr std::size_t kWriteBehindLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kWriteBehindBatch = 512 * 1024;
// An upload reads its local file this much at a time, one such batch ahead of
// the packets being sent.
inline constexpr std::size_t kReadAheadBatch = 2 * 1024 * 1024;
// Packets queued for the writer task before senders wait.
inline constexpr std::size_t kOutboundQueueDepth = 256;
// What the writer gathers into one write of the stream.
inline constexpr std::size_t kMaxGatheredWrite = 2 * 1024 * 1024;
// What the reader asks of the stream at once.
inline constexpr std::size_t kReadBufferSize = 1024 * 1024;
// Incoming payloads this long are read straight into the packet's own buffer,
// and incoming packets this long (the data of reads) get a buffer from the pool.
inline constexpr std::size_t kDirectReadThreshold = 16 * 1024;
inline constexpr std::size_t kPooledPacketMin = 16 * 1024;
// What the reader asks of the stream when a packet starts.
inline constexpr std::size_t kPacketStartRead = 4 * 1024;
// Pipes to local child processes are enlarged to this, which cuts the number of
// wake-ups per megabyte on both sides.
inline constexpr int kPipeSize = 1024 * 1024;
// A local stream socket to a child process gets send buffers of this size on
// both ends (where the process may raise them past the system's limit). A
// socket lets the server read while the client writes, where a full pipe makes
// the two take turns on one lock for every copy.
inline constexpr int kLocalSocketBuffer = 4 * 1024 * 1024;

// How long a blocking write to a local stream waits for room before it looks
// whether the stream was closed.
inline constexpr std::chrono::milliseconds kWritePollSlice{100};

// The remote browser: a mode above this is refused (permission, set-id and
// sticky bits only); folders and files it makes get these permissions.
inline constexpr std::uint32_t kMaxChmodMode = 07777;
inline constexpr std::uint32_t kNewFolderMode = 0755;
inline constexpr std::uint32_t kNewFileMode = 0644;
// Working events of a tree delete come at most this often.
inline constexpr std::chrono::milliseconds kDeleteProgressInterval{80};
// A folder that cannot be removed is described by what it still holds, this
// deep below it and naming at most this many entries.
inline constexpr int kRemainingListingDepth = 2;
inline constexpr std::size_t kRemainingListingItems = 12;

// A remote search replies with at most this many matches, and sends its
// progress at most this often.
inline constexpr std::size_t kSearchResultCap = 10'000;
inline constexpr std::chrono::milliseconds kSearchProgressInterval{100};

// The workspace file operations copy every file through one buffer of this
// size, one piece at a time (each piece throttled for a remote copy).
inline constexpr std::size_t kWorkspaceCopyPiece = 64 * 1024;

// Time limits; tests shorten them.
struct SftpTiming {
  // Every request, the version exchange included, waits at most this for its reply.
  std::chrono::milliseconds request_limit{10'000};
};

// ---- the durable transfer queue ----

// Bounds of the transfer limits the page may set.
inline constexpr std::uint64_t kMinGlobalConcurrency = 1;
inline constexpr std::uint64_t kMaxGlobalConcurrency = 32;
inline constexpr std::uint64_t kMinHostConcurrency = 1;
inline constexpr std::uint64_t kMaxHostConcurrency = 16;
inline constexpr std::uint64_t kMaxBytesPerSecond = 1'000'000'000'000;
// A restart of many transfers at once (the flusher's, thousands restored from
// the journal at start-up) has at most this many workers of each session alive
// at a time; the others wait as held starts, which keep their records and nothing
// else, not a worker's coroutine frames each (about 14 KB a transfer). Twice
// the most slots the limits allow keeps every slot busy with one waiting
// behind it, whatever the limits are set to.
inline constexpr std::size_t kMaxRestartWorkers = 2 * kMaxGlobalConcurrency;
// A throttled transfer is granted bytes in pieces of about 1/20 s at the lower rate.
inline constexpr std::uint64_t kThrottleGrantsPerSecond = 20;
// The next piece is timed from where the last one ended even when the timer
// woke up to this much later, so late wake-ups do not slow transfers down
// (an idle transfer gains at most this much of a head start).
inline constexpr std::chrono::milliseconds kThrottleCatchUp{50};
// A transfer's progress events come at most this often.
inline constexpr std::chrono::milliseconds kTransferProgressInterval{80};
// A transfer's copy moves data in requests of at most this many bytes, and
// each request takes its own steps (stop flags, the throttle's grant, the
// count of confirmed bytes) while many stay in flight.
inline constexpr std::uint32_t kTransferCopyChunk = 64 * 1024;
// A resumed partial file keeps its bytes only when this many of them, at its
// start and right before the resume offset, match the source.
inline constexpr std::size_t kResumeWindow = 64 * 1024;
// The longest local or remote path a transfer start or a file operation accepts.
inline constexpr std::size_t kMaxTransferPathBytes = 4096;
// transfer_retry waits at most this long for the worker of a paused or cancelled transfer to stop.
inline constexpr std::chrono::milliseconds kRetryWorkerWait{5000};
// A job waiting for conflict decisions looks at its stop flags this often.
inline constexpr std::chrono::milliseconds kDecisionStopCheck{100};
// A folder upload moves its files in this many lanes (each takes its own
// scheduler slot and SFTP session and keeps the second figure of files in
// flight on it, each under a claim of its own target), reports at most this
// often while they move, and moves its count and its per-file offsets by its
// running files' progress this often.
inline constexpr std::size_t kTreeUploadFilesAtOnce = 4;
inline constexpr std::size_t kTreeUploadFilesPerLane = 4;
// A lane takes a folder's files together, except those of at least this
// size, which go to whichever lane is free.
inline constexpr std::uint64_t kTreeUploadGroupedFileSize = 1024 * 1024;
// While small files of a folder upload are left to send, a file keeps at most
// this much of its data in flight. They share one SSH connection, where every
// request waits behind the bytes ahead of it: on loopback, with four large
// files of 4 MiB in flight each, a small file's round trip took 27 ms, not
// 1-2, and the small files mostly waited for the large ones to end; with
// 512 KiB each the large files moved as fast and the small ones beside them.
// Through a 50 ms link it costs the mixed tree about 2.5%: the large files,
// slower there, keep their lanes' slots for longer.
inline constexpr std::uint64_t kTreeUploadLargeWindowBesideSmall = 512 * 1024;
inline constexpr std::chrono::milliseconds kTreeUploadProgressTick{80};
inline constexpr std::chrono::milliseconds kTreeUploadChildRefresh{50};
// A folder download makes its finished files durable together: once this
// many are waiting, or this many bytes, their data goes to disk in one pass
// and then they take their names, ...
inline constexpr std::size_t kFolderCommitFiles = 64;
inline constexpr std::uint64_t kFolderCommitBytes = 32ull * 1024 * 1024;
// ... forcing this many files (or folders) to disk at once, on as many
// threads: the disk's flushes then serve many files together, and only the
// batch's own files are written (a flush of the whole file system would wait
// for every other program's writes as well).
inline constexpr std::size_t kFolderFlushesAtOnce = 16;
// A folder download's lane (one scheduler slot, one SFTP session) keeps this
// many files in flight at once, each under a claim of its own target.
inline constexpr std::size_t kFolderFilesPerLane = 4;
// The id a file of a folder upload runs under: this prefix and a fresh UUID.
inline constexpr const char* kInternalTransferPrefix = "internal-";
// The speed shown is sampled no more often than this, and smoothed: the new
// figure weighs the last interval by kSpeedNewWeight.
inline constexpr std::chrono::milliseconds kSpeedSampleMinInterval{500};
inline constexpr double kSpeedNewWeight = 0.6;
// Where transfers.json lies in the application data folder, and the names a
// journal that could not be loaded and a temporary copy are given beside it.
inline constexpr const char* kTransferJournalName = "transfers.json";
inline constexpr const char* kUnreadableJournalSuffix = ".unreadable-";
inline constexpr const char* kJournalTempInfix = ".tmp";
// Beside a journal of at least kJournalChangesMinBytes, a save appends the
// tasks it changed to "transfers.json.changes" instead of writing the whole
// document again, until what it appended there adds up to the document's size.
// Below the mark every save writes the whole document, so the mark bounds what
// a save writes while the user keeps finished transfers: about 90 of them
// make 64 KiB, and at a save a second that is 225 MiB an hour at most.
inline constexpr const char* kJournalChangesSuffix = ".changes";
inline constexpr std::size_t kJournalChangesMinBytes = 64 * 1024;
inline constexpr std::size_t kJournalTempRandomChars = 6;

// A transfer that ended well leaves its SFTP session for the next transfer on
// the same SSH session: at most this many per SSH session, each for at most
// transfer_timing().idle_session_keep, then closed.
inline constexpr std::size_t kIdleTransferSessionsPerSsh = 4;

// A sync apply's small files share the host's slots: each slot (and its SFTP
// session) carries up to this many files of one apply at once, each of at
// most kSharedLaneFileBytes and all of them of at most kSharedLaneBytes
// together, and at most kOpenFilesPerSharedLane of them keeping a local file
// open meanwhile. A small file costs round trips, not bandwidth: through a
// link of 50 ms a file takes four of them one after another, so a slot moves
// as many files a second as it carries at once, five times over; the bytes
// keep what the files hold in memory bounded (eight files of 1 MiB, or 128
// of 64 KiB), and the open files keep a plan's downloads within the open
// files a program is given (1,024 on many systems), four slots of 64.
inline constexpr std::size_t kFilesPerSharedLane = 128;
inline constexpr std::size_t kOpenFilesPerSharedLane = 64;
inline constexpr std::uint64_t kSharedLaneFileBytes = 1024 * 1024;
inline constexpr std::uint64_t kSharedLaneBytes = 8 * 1024 * 1024;

// Intervals of the transfer queue; tests shorten them before they start the
// work that reads them.
struct TransferTiming {
  // The journal flusher saves, samples speeds and resumes waiting transfers this often.
  std::chrono::milliseconds flush_interval{750};
  // A transfer waiting for a scheduler slot, or for a path-scope claim, tries again this often.
  std::chrono::milliseconds admission_poll{40};
  std::chrono::milliseconds scope_poll{40};
  // A throttled transfer looks at its cancel and pause flags at least this often.
  std::chrono::milliseconds throttle_check{50};
  // A pause or a cancel answers once the transfer's worker has stopped, or
  // after this long: the engines look at the flags between requests, and one
  // request waits at most its own limit (10 s) for its reply.
  std::chrono::milliseconds stop_wait{15'000};
  // How long an idle SFTP session waits for the next transfer of its SSH session.
  std::chrono::milliseconds idle_session_keep{3000};
  // Every request of a transfer's SFTP session waits at most this for its
  // reply; a transfer that failed waits as long for any sign of life from its
  // server before it takes the link for dark.
  std::chrono::milliseconds request_limit{SftpTiming{}.request_limit};
};
TransferTiming& transfer_timing();
// The timing of a transfer's SFTP sessions.
inline SftpTiming transfer_sftp_timing() { return SftpTiming{transfer_timing().request_limit}; }

}  // namespace pallex::sftp
