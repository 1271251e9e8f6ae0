#pragma once
// An asynchronous SFTP version 3 client over a ByteStream.
//
// One reader task and one writer task run on the stream's executor. Requests
// from any number of callers get their own request ids; the reader hands each
// reply to the request with that id. Every request waits at most the timing
// record's request limit for its reply ("Timeout"). A transport failure or a
// malformed packet ends the whole session: every request in flight and every
// later one fails at once with that error. A reply larger than the client takes
// fails only the request it answers.

#include "core/operations.hpp"
#include "core/runtime.hpp"
#include "sftp/byte_stream.hpp"
#include "sftp/error.hpp"
#include "sftp/limits.hpp"
#include "sftp/wire.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::sftp {

using wire::FileAttributes;
using Handle = std::string;
using DirEntry = wire::NameEntry;
using ReadChunk = wire::DataReply;

// The OpenSSH extensions the server offers in the versions this client speaks.
struct ServerExtensions {
  bool limits = false;        // limits@openssh.com 1
  bool hardlink = false;      // hardlink@openssh.com 1
  bool fsync = false;         // fsync@openssh.com 1
  bool statvfs = false;       // statvfs@openssh.com 2
  bool posix_rename = false;  // posix-rename@openssh.com 1
  // SYMLINK names the link first and its target second, as the protocol draft
  // has it (symlink-order@rjk.greenend.org.uk "linkpath-targetpath"). Without
  // that extension the server reads them the other way round, as OpenSSH's does.
  bool symlink_link_first = false;
};

// What the client sends per request, from the server's limits when it states them.
struct RequestSizes {
  std::uint32_t read_length = kDefaultRequestLength;
  std::uint32_t write_length = kDefaultRequestLength;
  std::uint64_t max_open_handles = 0;  // 0: not stated
};

// What stops a long listing: either flag, looked at before each READDIR.
struct ListingStop {
  core::CancelFlag cancel;
  core::CancelFlag pause;
  bool requested() const { return core::is_cancelled(cancel) || core::is_cancelled(pause); }
};

// Takes the entries of one listing reply ("." and ".." left out, the rest in
// the server's order; it may move them away). A failure ends the listing with it.
using ListingSink = std::function<SftpResult<void>(std::vector<DirEntry>& batch)>;

// Counts one folder's listing against kMaxListingEntries and kMaxListingBytes
// (names and attributes). Every reader of a listing counts its replies here.
class ListingBudget {
 public:
  explicit ListingBudget(std::string folder) : folder_(std::move(folder)) {}
  // Counts `batch`; past either cap, "Limit exceeded: the listing of <folder> ...".
  SftpResult<void> count(const std::vector<DirEntry>& batch);

 private:
  std::string folder_;
  std::size_t entries_ = 0;
  std::size_t bytes_ = 0;
};

namespace detail {
class ClientCore;
}

// A request on the wire whose reply is awaited later, which is how transfers
// keep many requests in flight. Dropping it forgets the request; a late reply
// is then discarded.
class PendingRequest {
 public:
  PendingRequest(PendingRequest&&) noexcept;
  PendingRequest& operator=(PendingRequest&&) noexcept;
  ~PendingRequest();

  // The reply, within the request limit counted from when the request was sent.
  core::Task<SftpResult<wire::ReplyBody>> reply();
  // Whether reply() would end at once (the reply, or the session's failure, is there).
  bool ready() const;

 private:
  friend class detail::ClientCore;
  struct State;
  explicit PendingRequest(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

// How many requests the clients of this process have sent so far (the
// benchmarks show it per file).
std::uint64_t sftp_requests_sent();

class SftpClient {
 public:
  // Runs the version exchange on `stream`, reads the extension list and, when
  // offered, the server's limits. Failures are SFTP error texts.
  static core::Task<SftpResult<std::unique_ptr<SftpClient>>> start(std::shared_ptr<ByteStream> stream,
                                                                   SftpTiming timing = {});
  // Ends the session if close was not called.
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;

  // The executor the session's reader and writer run on. Work that exchanges
  // many packets (the pipelined transfers) runs there too, so a reply reaches
  // its waiter without waking another thread.
  asio::any_io_executor executor() const;

  const ServerExtensions& extensions() const { return extensions_; }
  const RequestSizes& sizes() const { return sizes_; }
  std::uint32_t server_version() const { return version_; }

  // Attributes are taken by value: a request is a coroutine that may run after
  // a temporary argument is gone.
  core::Task<SftpResult<Handle>> open(std::string_view path, std::uint32_t flags, FileAttributes attrs = {});
  core::Task<SftpResult<void>> close(const Handle& handle);
  // Up to `length` bytes at `offset`; nothing at the end of the file. A length
  // above the server's read length goes out as several requests, whose data
  // comes back joined; a short reply among them ends the chunk there.
  core::Task<SftpResult<std::optional<ReadChunk>>> read(const Handle& handle, std::uint64_t offset,
                                                        std::uint32_t length);
  // Writes `data` at `offset`; data longer than the server's write length is
  // split into several requests.
  core::Task<SftpResult<void>> write(const Handle& handle, std::uint64_t offset, std::span<const std::uint8_t> data);
  core::Task<SftpResult<FileAttributes>> lstat(std::string_view path);
  core::Task<SftpResult<FileAttributes>> stat(std::string_view path);
  core::Task<SftpResult<FileAttributes>> fstat(const Handle& handle);
  core::Task<SftpResult<void>> setstat(std::string_view path, FileAttributes attrs);
  core::Task<SftpResult<void>> fsetstat(const Handle& handle, FileAttributes attrs);
  core::Task<SftpResult<Handle>> opendir(std::string_view path);
  // The next entries of an open directory; an empty list at its end.
  core::Task<SftpResult<std::vector<DirEntry>>> readdir(const Handle& handle);
  core::Task<SftpResult<void>> remove(std::string_view path);
  core::Task<SftpResult<void>> mkdir(std::string_view path, FileAttributes attrs = {});
  core::Task<SftpResult<void>> rmdir(std::string_view path);
  core::Task<SftpResult<std::string>> realpath(std::string_view path);
  // Version 3 rename: servers refuse it when the new path exists.
  core::Task<SftpResult<void>> rename(std::string_view old_path, std::string_view new_path);
  core::Task<SftpResult<std::string>> readlink(std::string_view path);
  // A link at `link_path` pointing to `target`.
  core::Task<SftpResult<void>> symlink(std::string_view link_path, std::string_view target);

  // The whole directory: open, read to the end, close, handing each reply's
  // entries to `take` as it comes ("." and ".." left out, the rest in the
  // server's order). Fails past the listing caps (ListingBudget), and with
  // "cancelled" (SftpErrorKind::Cancelled) once `stop` is set, which it looks
  // at between the replies. The handle is closed in every case.
  core::Task<SftpResult<void>> list_dir(std::string_view path, ListingSink take, ListingStop stop = {});
  // The same, gathered into one list.
  core::Task<SftpResult<std::vector<DirEntry>>> read_dir(std::string_view path, ListingStop stop = {});

  // OpenSSH extensions; each fails without sending anything when the server does
  // not offer it.
  core::Task<SftpResult<void>> hardlink(std::string_view old_path, std::string_view new_path);
  core::Task<SftpResult<void>> fsync(const Handle& handle);
  core::Task<SftpResult<wire::StatvfsReply>> statvfs(std::string_view path);
  // Rename that replaces an existing new path.
  core::Task<SftpResult<void>> posix_rename(std::string_view old_path, std::string_view new_path);

  // Pipelining: a packet for `type` with room for its request id, then its submission.
  static wire::Writer request_packet(std::uint8_t type, std::size_t reserve = 64);
  core::Task<SftpResult<PendingRequest>> submit(wire::Writer packet);
  // The same for a large packet, in a buffer the session reuses.
  wire::Writer large_request_packet(std::uint8_t type, std::size_t reserve);
  // Hands a chunk's buffer back for reuse once its data has been consumed; from any thread.
  void recycle(ReadChunk chunk);
  // A READ sent now, awaited later.
  core::Task<SftpResult<PendingRequest>> submit_read(const Handle& handle, std::uint64_t offset, std::uint32_t length);
  // Turns a reply into what a READ expects: data, or nothing at the end of file.
  static SftpResult<std::optional<ReadChunk>> expect_data(SftpResult<wire::ReplyBody> reply);
  // The same, refusing more data than the `asked` length ("Limit exceeded").
  static SftpResult<std::optional<ReadChunk>> expect_data(SftpResult<wire::ReplyBody> reply, std::uint32_t asked);
  // Turns a reply into what a request answered by a status expects.
  static SftpResult<void> expect_ok(SftpResult<wire::ReplyBody> reply);
  // ... what LSTAT, STAT and FSTAT expect;
  static SftpResult<FileAttributes> expect_attrs(SftpResult<wire::ReplyBody> reply);
  // ... what OPEN and OPENDIR expect;
  static SftpResult<Handle> expect_handle(SftpResult<wire::ReplyBody> reply);
  // ... and what READDIR expects: the names, or an empty list at the end.
  static SftpResult<std::vector<DirEntry>> expect_names(SftpResult<wire::ReplyBody> reply);
  // A request whose one argument is a string (a path or a handle).
  static wire::Writer string_request(std::uint8_t type, std::string_view text);
  // The packets of the calls above, for a caller that sends several before it
  // awaits any (the server takes the requests about one file in the order sent).
  static wire::Writer open_request(std::string_view path, std::uint32_t flags, const FileAttributes& attrs);
  // SETSTAT of a path or FSETSTAT of a handle.
  static wire::Writer attrs_request(std::uint8_t type, std::string_view path_or_handle, const FileAttributes& attrs);
  static wire::Writer rename_request(std::string_view old_path, std::string_view new_path);
  // The OpenSSH extensions' packets: send them only when extensions() offers them.
  static wire::Writer fsync_request(const Handle& handle);
  static wire::Writer posix_rename_request(std::string_view old_path, std::string_view new_path);
  // The reply to a request sent earlier; one that could not be sent answers with why.
  static core::Task<SftpResult<wire::ReplyBody>> reply_of(SftpResult<PendingRequest>& sent);
  // Sends every packet, at most kMaxLookupsInFlight at a time, and gives
  // their replies in the packets' order (a request that could not be sent
  // answers with why).
  core::Task<std::vector<SftpResult<wire::ReplyBody>>> pipelined_calls(std::vector<wire::Writer> packets);

  // Ends the session: queued requests are still sent, then the stream is
  // closed. Fails with the transport's error when the session had already broken.
  core::Task<SftpResult<void>> shutdown();
  // Neither shut down nor broken (its stream, a timeout, a packet it could not read):
  // another piece of work may use it.
  bool usable() const;

 private:
  explicit SftpClient(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}
  core::Task<SftpResult<wire::ReplyBody>> call(wire::Writer packet);
  core::Task<SftpResult<FileAttributes>> attrs_call(wire::Writer packet);
  core::Task<SftpResult<std::string>> single_name_call(wire::Writer packet);
  // An extended request whose arguments are strings.
  core::Task<SftpResult<wire::ReplyBody>> extended_call(std::string_view name, bool offered,
                                                        std::span<const std::string_view> args);

  std::shared_ptr<detail::ClientCore> core_;
  ServerExtensions extensions_;
  RequestSizes sizes_;
  std::uint32_t version_ = 0;
  bool closed_ = false;
};

}  // namespace pallex::sftp
