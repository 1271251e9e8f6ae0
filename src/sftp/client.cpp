/*
 * Speaks version 3 of SFTP over a ByteStream, with many requests in flight at once. ClientCore
 * runs three coroutines on the stream's executor: a writer that drains a bounded queue of packets,
 * a reader that decodes replies, and a watchdog that expires overdue requests. A typed SftpClient
 * call builds a packet, and submit files it under a fresh id in a map guarded by a mutex; the
 * reader looks up each reply's id there, so replies may arrive in any order. SftpClient::start has
 * to finish the version exchange before other requests go out, and the first fatal error ends them
 * all.
 */
#include "sftp/client.hpp"

#include "sftp/buffer_pool.hpp"

#include "core/utf8.hpp"

#include "core/async/bounded_queue.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace pallex::sftp {

namespace async = core::async;
using Clock = std::chrono::steady_clock;
using ReplyResult = SftpResult<wire::ReplyBody>;

namespace {
// Where the request id sits in a packet: after the length field and the type byte.
constexpr std::size_t kIdOffset = wire::kLengthFieldSize + 1;

SftpError closed_error() { return SftpError::other("the SFTP session is closed"); }

// One counter for all clients in the process. Relaxed order is enough, as no other data is read on
// the strength of it. INIT goes through send_raw and is not counted.
std::atomic<std::uint64_t> g_requests_sent{0};
}  // namespace

std::uint64_t sftp_requests_sent() { return g_requests_sent.load(std::memory_order_relaxed); }

namespace detail {

// The state shared by the client, its reader and writer tasks and the pending requests.
class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  // stream_ is declared as the first member and is therefore set before the timer and the read
  // sizes are derived from it. Members are initialised in the order of their declaration, so
  // moving stream_ below them would use an empty pointer here.
  ClientCore(std::shared_ptr<ByteStream> stream, SftpTiming timing)
      : stream_(std::move(stream)),
        timing_(timing),
        outbound_(kOutboundQueueDepth),
        watchdog_timer_(stream_->executor()),
        buffers_(request_buffer_size(kDefaultRequestLength), kPooledBuffers),
        start_read_(stream_->reads_from_memory() ? wire::kLengthFieldSize : kPacketStartRead),
        direct_read_threshold_(stream_->reads_from_memory() ? 1 : kDirectReadThreshold) {}

  const SftpTiming& timing() const { return timing_; }

  // The buffers of large packets, sized for the session's requests.
  BufferPool& buffers() { return buffers_; }
  asio::any_io_executor executor() const { return stream_->executor(); }

  // Separate from the constructor because shared_from_this needs an object that a shared_ptr
  // already owns. Each loop holds `self`, so the core lives until all three have returned, even
  // when the client is gone earlier.
  void run() {
    auto self = shared_from_this();
    asio::co_spawn(stream_->executor(), reader_loop(self), asio::detached);
    asio::co_spawn(stream_->executor(), writer_loop(self), asio::detached);
    asio::co_spawn(stream_->executor(), watchdog_loop(self), asio::detached);
  }

  // Has to be called before run(): the reader then finds a sender in place however soon VERSION
  // arrives, and fail_all has someone to tell when the stream breaks first.
  async::OneshotReceiver<SftpResult<wire::VersionReply>> expect_version() {
    auto [tx, rx] = async::make_oneshot<SftpResult<wire::VersionReply>>();
    std::lock_guard lock(mutex_);
    version_sender_.emplace(std::move(tx));
    return std::move(rx);
  }

  // For INIT, which carries no request id: nothing is stamped into the packet and nothing is
  // registered for a reply. False means that the queue takes no more packets.
  core::Task<bool> send_raw(wire::Bytes packet) { co_return co_await outbound_.send(std::move(packet)); }

  // The longest request the server takes (without the length field).
  void set_outbound_limit(std::uint64_t bytes) { outbound_limit_ = bytes; }

  // Registers a request id, stamps it into `packet` and queues the packet. A
  // request longer than the server takes (a path of megabytes) fails alone,
  // unsent: the server would end the whole session on it.
  core::Task<SftpResult<PendingRequest>> submit(wire::Bytes packet) {
    // The length field does not count itself: a packet of 104 bytes has a length of 100.
    if (const std::uint64_t length = packet.size() - wire::kLengthFieldSize; length > outbound_limit_)
      co_return SftpError::limit_exceeded("a request of " + std::to_string(length) + " bytes exceeds the limit of " +
                                          std::to_string(outbound_limit_.load()) + " bytes");
    auto [tx, rx] = async::make_oneshot<ReplyResult>();
    std::uint32_t id = 0;
    {
      // The check of fatal_ and the registration share one lock. Either this call sees the error,
      // or fail_all finds the new entry when it empties the map; with two separate locks a request
      // could slip in between and miss the session's failure.
      std::lock_guard lock(mutex_);
      if (fatal_) co_return *fatal_;
      // Ids start at 1 and wrap around after 2^32 requests. An id whose request still waits is
      // stepped over, since two requests under one id could not be told apart.
      do {
        id = next_id_++;
      } while (pending_.contains(id));
      // Registered before the packet is queued, because the reply can arrive before send returns.
      // The deadline runs from here, so time spent waiting for room in the outbound queue counts
      // towards it.
      pending_.emplace(id, Waiting{std::move(tx), Clock::now() + timing_.request_limit});
    }
    // The id is written with its highest byte first, as the protocol wants it: id 258 becomes the
    // bytes 0, 0, 1, 2 at offsets 5 to 8.
    packet[kIdOffset] = std::uint8_t(id >> 24);
    packet[kIdOffset + 1] = std::uint8_t(id >> 16);
    packet[kIdOffset + 2] = std::uint8_t(id >> 8);
    packet[kIdOffset + 3] = std::uint8_t(id);
    // Built before the packet is queued: if sending fails, or this coroutine is destroyed while it
    // waits, the destructor of `pending` takes the id out of the map again.
    auto state = std::make_unique<PendingRequest::State>(shared_from_this(), id, std::move(rx));
    PendingRequest pending(std::move(state));
    if (!co_await outbound_.send(std::move(packet))) co_return current_failure();
    g_requests_sent.fetch_add(1, std::memory_order_relaxed);
    co_return std::move(pending);
  }

  void forget(std::uint32_t id) {
    // Declared before the lock and therefore destroyed after it is released, so the sender's
    // destructor does not run while mutex_ is held. A reply that comes later finds no entry and is
    // dropped by deliver.
    std::optional<Waiting> dropped;
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    dropped.emplace(std::move(it->second));
    pending_.erase(it);
  }

  bool failed() {
    std::lock_guard lock(mutex_);
    return fatal_.has_value();
  }

  // With no error on record, the reason for a refused request is that the session was closed.
  SftpError current_failure() {
    std::lock_guard lock(mutex_);
    return fatal_ ? *fatal_ : closed_error();
  }

  // Ends the session with `error`: every waiting request gets it, later ones too.
  // Runs on any thread; the stream itself is closed on its executor.
  void fail_all(const SftpError& error) {
    std::unordered_map<std::uint32_t, Waiting> pending;
    std::optional<async::OneshotSender<SftpResult<wire::VersionReply>>> version;
    std::optional<SftpError> fatal;
    {
      std::lock_guard lock(mutex_);
      // The first error stays. Closing the stream makes the reader or writer fail in turn and come
      // back here, and callers should still learn the original cause.
      if (!fatal_) fatal_ = error;
      fatal = fatal_;
      // The senders are moved out and used after the lock is released, because a receiver that
      // wakes up may call back into the core and need the mutex.
      pending.swap(pending_);
      version.swap(version_sender_);
    }
    for (auto& [id, waiting] : pending) waiting.tx.send(*fatal);
    if (version) version->send(*fatal);
    outbound_.close();
    // The stream and the watchdog belong to the stream's executor.
    asio::post(stream_->executor(), [self = shared_from_this()] {
      // Closing the stream ends an outstanding read, and the reader loop with it. Cancelling the
      // timer wakes the watchdog, which finds fatal_ set and returns.
      self->stream_->close();
      self->watchdog_timer_.cancel();
    });
  }

  // Graceful end: what is queued is still written, then the stream closes.
  core::Task<SftpResult<void>> shutdown() {
    // Noted before fail_all below records its own closing error, so that a session which had
    // already broken reports that failure instead of a clean end.
    std::optional<SftpError> earlier;
    {
      std::lock_guard lock(mutex_);
      earlier = fatal_;
    }
    outbound_.close();
    auto [tx, rx] = async::make_oneshot<bool>();
    {
      // Sender and flag are handled under one lock here and at the end of writer_loop. Whichever
      // side comes second sees what the other left and sends the signal, so it is not lost in
      // either order.
      std::lock_guard lock(mutex_);
      writer_done_sender_.emplace(std::move(tx));
      if (writer_done_) writer_done_sender_->send(true);
    }
    // The writer drains the queue; it cannot take longer than one request limit
    // to notice a stalled stream, after which the stream is closed regardless.
    (void)co_await async::with_timeout(rx.receive(), timing_.request_limit);
    // Needed after a clean drain as well: it ends the reader and the watchdog and answers requests
    // that still wait.
    fail_all(closed_error());
    if (earlier) co_return *earlier;
    co_return SftpResult<void>{};
  }

 private:
  static core::Task<void> writer_loop(std::shared_ptr<ClientCore> self) {
    std::vector<wire::Bytes> batch;
    std::vector<asio::const_buffer> buffers;
    while (auto first = co_await self->outbound_.receive()) {
      std::size_t total = first->size();
      batch.push_back(std::move(*first));
      // Packets already queued are gathered into one write. The limit is tested before a packet is
      // added, so a batch can exceed it by part of its last packet: with a limit of 100 and
      // packets of 60 bytes, two go out together as 120.
      while (total < kMaxGatheredWrite) {
        auto more = self->outbound_.try_receive();
        if (!more) break;
        total += more->size();
        batch.push_back(std::move(*more));
      }
      buffers.clear();
      for (const auto& p : batch) buffers.emplace_back(p.data(), p.size());
      auto written = co_await self->stream_->write_all(buffers);
      // Given back only once write_all has returned, because `buffers` points into these packets
      // until then.
      for (auto& p : batch) self->buffers_.give(std::move(p));
      batch.clear();
      if (!written) {
        self->fail_all(written.error());
        break;
      }
    }
    // Reached after a failed write as well as after a drained queue, so shutdown does not have to
    // wait out its time limit.
    std::lock_guard lock(self->mutex_);
    self->writer_done_ = true;
    if (self->writer_done_sender_) self->writer_done_sender_->send(true);
  }

  // Buffered input: bytes [pos, end) of `buf` are read but not yet used.
  struct Input {
    // Keeps its full size throughout; the two marks move instead, with pos <= end <= buf.size().
    wire::Bytes buf = wire::Bytes(kReadBufferSize);
    std::size_t pos = 0;
    std::size_t end = 0;
    std::size_t available() const { return end - pos; }
  };

  // Reads more into the input buffer, at most `most` bytes; false (after
  // failing the session) at the end or on an error.
  core::Task<bool> fill(Input& in, std::size_t most = SIZE_MAX) {
    // Unused bytes move to the front so that the read gets all the remaining room: with pos 10 and
    // end 14, four bytes go to offset 0 and end becomes 4. Callers fill only when they hold too
    // little to go on, which leaves room; a read into an empty span would return 0 and be taken
    // for the end of the stream.
    if (in.pos > 0) {
      std::memmove(in.buf.data(), in.buf.data() + in.pos, in.available());
      in.end -= in.pos;
      in.pos = 0;
    }
    auto n = co_await stream_->read_some(std::span(in.buf).subspan(in.end, std::min(most, in.buf.size() - in.end)));
    if (!n) {
      fail_all(n.error());
      co_return false;
    }
    if (*n == 0) {
      fail_all(SftpError::io("the stream ended"));
      co_return false;
    }
    in.end += *n;
    co_return true;
  }

  // Hands `result` to the request `id`, if it still waits.
  void deliver(std::uint32_t id, ReplyResult result) {
    // The entry is erased under the lock and the result sent after it, so a request is answered
    // once. If the watchdog, forget or fail_all removed the entry first, this result is dropped.
    std::optional<async::OneshotSender<ReplyResult>> tx;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return;
      tx.emplace(std::move(it->second.tx));
      pending_.erase(it);
    }
    tx->send(std::move(result));
  }

  // Passes over the body of an oversized reply without keeping it: its request
  // fails with "Limit exceeded", the session goes on with the next packet.
  core::Task<bool> skip_oversized(Input& in, std::uint32_t length, const SftpError& error) {
    // The type byte and the four bytes of the id, just enough to find the request that has to be
    // told.
    constexpr std::size_t kTypeAndId = 5;
    while (in.available() < kTypeAndId) {
      const bool filled = co_await fill(in);
      if (!filled) co_return false;
    }
    const std::uint8_t* id_bytes = in.buf.data() + in.pos + 1;
    // The request fails before the body is passed over, so its caller does not wait for the rest
    // of a large packet.
    deliver((std::uint32_t(id_bytes[0]) << 24) | (std::uint32_t(id_bytes[1]) << 16) |
                (std::uint32_t(id_bytes[2]) << 8) | std::uint32_t(id_bytes[3]),
            error);
    // The type and id were only looked at, not consumed, so the whole length is still to go. With
    // a length of 1000 and 300 bytes held, the first round takes 300 and leaves 700 for later
    // reads.
    std::size_t left = length;
    for (;;) {
      const std::size_t take = std::min(left, in.available());
      in.pos += take;
      left -= take;
      if (left == 0) co_return true;
      if (!co_await fill(in)) co_return false;
    }
  }

  // The body of the next packet, or nothing once the session has failed. An
  // oversized packet ends the session before the version exchange is done;
  // later it fails only the request it answers.
  core::Task<std::optional<wire::Bytes>> next_packet(Input& in, bool versioned) {
    std::uint32_t length = 0;
    for (;;) {
      // A packet's start is read in small steps, so that the most of a large
      // packet goes straight into its own buffer instead of through this one.
      while (in.available() < wire::kLengthFieldSize) {
        const bool filled = co_await fill(in, start_read_);
        if (!filled) co_return std::nullopt;
      }
      length = wire::frame_length(std::span<const std::uint8_t, 4>(in.buf.data() + in.pos, 4));
      in.pos += wire::kLengthFieldSize;
      if (length <= kMaxInboundPacket) break;
      const auto error = SftpError::limit_exceeded("a packet of " + std::to_string(length) +
                                                   " bytes exceeds the limit of " +
                                                   std::to_string(kMaxInboundPacket) + " bytes");
      if (!versioned) {
        fail_all(error);
        co_return std::nullopt;
      }
      if (!co_await skip_oversized(in, length, error)) co_return std::nullopt;
    }
    // Large bodies use pooled buffers, which find their way back through SftpClient::recycle;
    // small ones are cheap enough to allocate.
    wire::Bytes body = length >= kPooledPacketMin ? buffers_.take(length) : wire::Bytes();
    body.resize(length);
    // The input buffer may already hold the start of the next packet, so no more than this
    // packet's length is taken: of 50 bytes held for a length of 20, 30 stay for the next call.
    std::size_t have = std::min<std::size_t>(length, in.available());
    if (have > 0) std::memcpy(body.data(), in.buf.data() + in.pos, have);
    in.pos += have;
    while (have < length) {
      // A long remainder is read straight into the body; the span stops at the packet's end, so no
      // bytes of the next packet are taken. A short one goes through the input buffer, where the
      // same read can also bring in the packets that follow.
      if (length - have >= direct_read_threshold_) {
        auto n = co_await stream_->read_some(std::span(body).subspan(have));
        if (!n || *n == 0) {
          fail_all(n ? SftpError::io("the stream ended") : std::move(n).error());
          co_return std::nullopt;
        }
        have += *n;
      } else {
        if (!co_await fill(in)) co_return std::nullopt;
        const std::size_t take = std::min<std::size_t>(length - have, in.available());
        std::memcpy(body.data() + have, in.buf.data() + in.pos, take);
        in.pos += take;
        have += take;
      }
    }
    co_return std::move(body);
  }

  // One timer for the whole session fails the requests whose time is up with
  // "Timeout"; a timer per request would cost a wake-up per reply. Every request
  // gets the same limit, so a later request never expires before an earlier
  // one: sleeping until the earliest deadline (or a whole limit when nothing
  // waits) is never late.
  static core::Task<void> watchdog_loop(std::shared_ptr<ClientCore> self) {
    auto& timer = self->watchdog_timer_;
    auto wake_at = Clock::now() + self->timing_.request_limit;
    for (;;) {
      timer.expires_at(wake_at);
      // The wait's error code is not looked at. A cancel comes from fail_all, which sets fatal_
      // before it posts the cancel, so the check below catches it.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      std::vector<async::OneshotSender<ReplyResult>> expired;
      {
        std::lock_guard lock(self->mutex_);
        if (self->fatal_) co_return;
        const auto now = Clock::now();
        // A full limit from now is the latest time that matters, and the loop lowers it to the
        // earliest deadline left. With a limit of 30 s and requests made at 0 s and 12 s, the
        // wake-up at 30 s fails the first and sets the timer to 42 s.
        wake_at = now + self->timing_.request_limit;
        for (auto it = self->pending_.begin(); it != self->pending_.end();) {
          if (it->second.deadline <= now) {
            expired.push_back(std::move(it->second.tx));
            it = self->pending_.erase(it);
          } else {
            wake_at = std::min(wake_at, it->second.deadline);
            ++it;
          }
        }
      }
      // Sent without the lock, as in fail_all, since a woken caller may submit again at once.
      for (auto& tx : expired) tx.send(SftpError::timeout());
    }
  }

  static core::Task<void> reader_loop(std::shared_ptr<ClientCore> self) {
    Input in;
    // The first packet is the server's VERSION.
    auto first = co_await self->next_packet(in, false);
    if (!first) co_return;
    auto version = wire::decode_version(*first);
    // The decoders return a variant whose first alternative is the decoded value; another index
    // means that the packet did not parse.
    if (version.index() != 0) {
      self->fail_all(SftpError::unexpected_packet());
      co_return;
    }
    {
      std::optional<async::OneshotSender<SftpResult<wire::VersionReply>>> tx;
      {
        std::lock_guard lock(self->mutex_);
        tx.swap(self->version_sender_);
      }
      // The sender is gone when fail_all took it first, for example after start gave up waiting.
      if (tx) tx->send(std::get<0>(std::move(version)));
    }
    for (;;) {
      auto packet = co_await self->next_packet(in, true);
      if (!packet) co_return;
      // The packet is moved into the decoder, which spares a copy of what may be a large body.
      auto decoded = wire::decode_reply(std::move(*packet));
      if (decoded.index() != 0) {
        // The stream cannot be trusted after a malformed packet.
        self->fail_all(SftpError::unexpected_packet());
        co_return;
      }
      auto& reply = std::get<0>(decoded);
      // A reply for no pending request (one that timed out, or a wrong id) is dropped.
      self->deliver(reply.id, ReplyResult(std::move(reply.body)));
    }
  }

  std::shared_ptr<ByteStream> stream_;
  SftpTiming timing_;
  async::BoundedQueue<wire::Bytes> outbound_;
  asio::steady_timer watchdog_timer_;  // used on the stream's executor only
  BufferPool buffers_;
  // What the reader asks for when a packet starts, and from which length on
  // the rest of a packet is read straight into its buffer: every packet goes
  // straight in when reads cost no system call.
  std::size_t start_read_;
  std::size_t direct_read_threshold_;
  // Guards the members below it except outbound_limit_, which is atomic because submit reads it
  // before it takes the lock.
  std::mutex mutex_;
  struct Waiting {
    async::OneshotSender<ReplyResult> tx;
    Clock::time_point deadline;
  };
  // An entry lives from submit until the first of four things happens: its reply arrives, the
  // watchdog expires it, its PendingRequest is destroyed, or the session fails.
  std::unordered_map<std::uint32_t, Waiting> pending_;
  std::optional<async::OneshotSender<SftpResult<wire::VersionReply>>> version_sender_;
  std::optional<async::OneshotSender<bool>> writer_done_sender_;
  bool writer_done_ = false;
  // Once set it is not cleared or replaced, so a failed session stays failed.
  std::optional<SftpError> fatal_;
  std::uint32_t next_id_ = 1;
  std::atomic<std::uint64_t> outbound_limit_{kDefaultMaxOutboundPacket};
};

}  // namespace detail

// Owns a share of the core, so a request may outlive the client that made it and can still take
// its id back.
struct PendingRequest::State {
  State(std::shared_ptr<detail::ClientCore> c, std::uint32_t i, async::OneshotReceiver<ReplyResult> r)
      : core(std::move(c)), id(i), rx(std::move(r)) {}
  std::shared_ptr<detail::ClientCore> core;
  std::uint32_t id;
  async::OneshotReceiver<ReplyResult> rx;
  bool answered = false;
};

PendingRequest::PendingRequest(std::unique_ptr<State> s) : state_(std::move(s)) {}
PendingRequest::PendingRequest(PendingRequest&&) noexcept = default;
PendingRequest& PendingRequest::operator=(PendingRequest&&) noexcept = default;
// A request dropped without its reply frees its id at once instead of waiting for the watchdog.
// The server is not told and may still carry the request out. A moved-from object has no state and
// does nothing.
PendingRequest::~PendingRequest() {
  if (state_ && !state_->answered) state_->core->forget(state_->id);
}

// True means that reply() will not wait. That includes a request whose reply was already taken,
// where reply() only returns an error.
bool PendingRequest::ready() const { return state_ && (state_->answered || state_->rx.ready()); }

core::Task<ReplyResult> PendingRequest::reply() {
  auto& s = *state_;
  if (s.answered) co_return SftpError::other("reply already taken");
  // The reply, or "Timeout" from the watchdog, or the session's failure.
  auto got = co_await s.rx.receive();
  // Set after the wait, not before: if this coroutine is destroyed while it waits, the destructor
  // still sees an unanswered request and removes the id.
  s.answered = true;
  // No value means that the sender went away without sending. As answered is now set, the
  // destructor no longer forgets the id, so it is done here.
  if (!got) {
    s.core->forget(s.id);
    co_return s.core->current_failure();
  }
  co_return std::move(*got);
}

// --- SftpClient ---------------------------------------------------------------

namespace {

// The version has to match exactly. An extension offered in another version counts as not offered,
// because its messages may be laid out differently.
bool offers(const wire::VersionReply& v, std::string_view name, std::string_view version) {
  return std::any_of(v.extensions.begin(), v.extensions.end(),
                     [&](const auto& e) { return e.first == name && e.second == version; });
}

// Zero stands for "no limit stated" and gives the fallback. Other values are cut to
// kMaxRequestLength before they are narrowed to 32 bits, so a huge server value cannot wrap around
// to a small one.
std::uint32_t capped_length(std::uint64_t server_value, std::uint32_t fallback) {
  if (server_value == 0) return fallback;
  return std::uint32_t(std::min<std::uint64_t>(server_value, kMaxRequestLength));
}

SftpError status_error(const wire::StatusReply& s) { return SftpError::status(s.code, s.message); }

template <class T>
const T* as(const wire::ReplyBody& body) {
  // Null when the body holds another kind of reply, which lets callers test one kind after the
  // other.
  return std::get_if<T>(&body);
}

}  // namespace

// The order of the steps matters. The version receiver is in place before the loops run, VERSION
// is checked before the first request, and the request sizes are settled before the pool is fitted
// to them. An early return after `client` exists destroys it, and its destructor fails the core,
// which ends the loops.
core::Task<SftpResult<std::unique_ptr<SftpClient>>> SftpClient::start(std::shared_ptr<ByteStream> stream,
                                                                      SftpTiming timing) {
  // Asked for now because the stream is moved into the core on the next line.
  const std::uint32_t preferred = stream->preferred_request_length();
  auto core = std::make_shared<detail::ClientCore>(std::move(stream), timing);
  auto version_rx = core->expect_version();
  core->run();
  std::unique_ptr<SftpClient> client(new SftpClient(core));
  if (!co_await core->send_raw(wire::encode_init())) co_return core->current_failure();
  auto got = co_await async::with_timeout(version_rx.receive(), timing.request_limit);
  // The answer has three layers: no outer value is a timeout, no inner value means that the sender
  // vanished unused, and a failure inside that is the one fail_all sent.
  if (!got) {
    core->fail_all(SftpError::timeout());
    co_return SftpError::timeout();
  }
  if (!*got) co_return core->current_failure();
  if (!**got) co_return std::move(**got).error();
  const wire::VersionReply version = std::move(**got).value();
  if (version.version != wire::kProtocolVersion) {
    auto e = SftpError::other("the server speaks SFTP version " + std::to_string(version.version) + ", not 3");
    core->fail_all(e);
    co_return e;
  }
  client->version_ = version.version;
  auto& ext = client->extensions_;
  ext.limits = offers(version, "limits@openssh.com", "1");
  ext.hardlink = offers(version, "hardlink@openssh.com", "1");
  ext.fsync = offers(version, "fsync@openssh.com", "1");
  ext.statvfs = offers(version, "statvfs@openssh.com", "2");
  ext.posix_rename = offers(version, "posix-rename@openssh.com", "1");
  ext.symlink_link_first = offers(version, "symlink-order@rjk.greenend.org.uk", "linkpath-targetpath");
  if (ext.limits) {
    auto reply = co_await client->extended_call("limits@openssh.com", true, {});
    if (!reply) co_return std::move(reply).error();
    const auto* ext_reply = as<wire::ExtendedReply>(*reply);
    if (!ext_reply) co_return SftpError::unexpected_packet();
    auto limits = wire::decode_limits(ext_reply->payload);
    if (limits.index() != 0) co_return SftpError::unexpected_packet();
    const auto& l = std::get<0>(limits);
    client->sizes_.read_length = capped_length(l.max_read_length, kDefaultRequestLength);
    // A WRITE carries its handle and offset besides the data; keep it inside the packet limit.
    std::uint64_t write_cap = l.max_write_length;
    // 1024 bytes of the packet are kept free for what surrounds the data. A packet limit of 262144
    // without a write limit gives 261120, before capped_length applies its own maximum. Packet
    // limits of 1024 or less are left out of the sum, since the subtraction would give zero or
    // wrap around.
    if (l.max_packet_length > 1024) write_cap = std::min<std::uint64_t>(write_cap ? write_cap : l.max_packet_length,
                                                                        l.max_packet_length - 1024);
    client->sizes_.write_length = capped_length(write_cap, kDefaultRequestLength);
    client->sizes_.max_open_handles = l.max_open_handles;
    // Never below what the client itself sends in one WRITE.
    core->set_outbound_limit(std::max<std::uint64_t>(l.max_packet_length ? l.max_packet_length : kDefaultMaxOutboundPacket,
                                                     request_buffer_size(client->sizes_.write_length)));
  }
  // Applied after the server's limits and outside their branch, so that it also holds for servers
  // without the limits extension. It can only lower the sizes.
  if (preferred > 0) {
    client->sizes_.read_length = std::min(client->sizes_.read_length, preferred);
    client->sizes_.write_length = std::min(client->sizes_.write_length, preferred);
  }
  // The pool was built for the default length. It is fitted to the longer of the two request
  // kinds, because data replies and outgoing writes share its buffers.
  core->buffers().resize(request_buffer_size(std::max(client->sizes_.read_length, client->sizes_.write_length)));
  co_return std::move(client);
}

asio::any_io_executor SftpClient::executor() const { return core_->executor(); }

// Spans taken from the chunk's data must not be used after this, as the buffer may be handed out
// again for another packet.
void SftpClient::recycle(ReadChunk chunk) { core_->buffers().give(std::move(chunk.packet)); }

// `reserve` counts the bytes after the request id. The buffer also needs 4 for the id, 4 for the
// length field and 1 for the type, so a reserve of 100 asks the pool for 109.
wire::Writer SftpClient::large_request_packet(std::uint8_t type, std::size_t reserve) {
  wire::Writer w(core_->buffers().take(reserve + 4 + wire::kLengthFieldSize + 1), type, reserve + 4);
  w.u32(0);
  return w;
}

// Without an earlier shutdown() the session ends abruptly: waiting requests fail and packets still
// queued may go unwritten.
SftpClient::~SftpClient() {
  if (!closed_) core_->fail_all(closed_error());
}

// A snapshot only: the session can fail right after this returns true, so callers still have to
// handle errors from the calls themselves.
bool SftpClient::usable() const { return !closed_ && !core_->failed(); }

core::Task<SftpResult<void>> SftpClient::shutdown() {
  // Set before the wait, so usable() turns false at once and the destructor leaves the ending to
  // the core's shutdown.
  closed_ = true;
  co_return co_await core_->shutdown();
}

wire::Writer SftpClient::request_packet(std::uint8_t type, std::size_t reserve) {
  wire::Writer w(type, reserve + 4);
  w.u32(0);  // the request id, stamped in when the packet is submitted
  return w;
}

core::Task<SftpResult<PendingRequest>> SftpClient::submit(wire::Writer packet) {
  co_return co_await core_->submit(std::move(packet).finish());
}

// One full round trip. Code that wants several requests in flight calls submit and collects the
// replies itself.
core::Task<ReplyResult> SftpClient::call(wire::Writer packet) {
  auto pending = co_await submit(std::move(packet));
  if (!pending) co_return std::move(pending).error();
  co_return co_await pending->reply();
}

// The expect functions sort an answer the same way: a session failure is passed on, the wanted
// kind is unpacked, a status becomes its error, and a reply of another kind is an unexpected
// packet. Here the status itself is the wanted kind, and only kOk is success.
SftpResult<void> SftpClient::expect_ok(ReplyResult reply) {
  if (!reply) return std::move(reply).error();
  const auto* s = as<wire::StatusReply>(*reply);
  if (!s) return SftpError::unexpected_packet();
  if (s->code != wire::kOk) return status_error(*s);
  return {};
}

SftpResult<std::optional<ReadChunk>> SftpClient::expect_data(ReplyResult reply) {
  if (!reply) return std::move(reply).error();
  if (auto* d = std::get_if<wire::DataReply>(&*reply)) return std::optional<ReadChunk>(std::move(*d));
  const auto* s = as<wire::StatusReply>(*reply);
  if (!s) return SftpError::unexpected_packet();
  // The end of the file is no error: it comes back as an empty optional, so callers can tell it
  // from a failed read.
  if (s->code == wire::kEof) return std::optional<ReadChunk>();
  return status_error(*s);
}

namespace {

// Serves for handles and extension names too, since all of them go out as one string with its
// length in front, right after the id.
wire::Writer path_request(std::uint8_t type, std::string_view path) { return SftpClient::string_request(type, path); }

}  // namespace

wire::Writer SftpClient::string_request(std::uint8_t type, std::string_view text) {
  auto w = request_packet(type, text.size() + 8);
  w.string(text);
  return w;
}

namespace {

constexpr std::string_view kFsyncExtension = "fsync@openssh.com";
constexpr std::string_view kPosixRenameExtension = "posix-rename@openssh.com";

wire::Writer strings_request(std::uint8_t type, std::span<const std::string_view> args) {
  std::size_t reserve = 8;
  // Each string takes its own bytes and a 4-byte length: two paths of 10 bytes reserve 8 + 28 =
  // 36.
  for (std::string_view a : args) reserve += a.size() + 4;
  auto w = SftpClient::request_packet(type, reserve);
  for (std::string_view a : args) w.string(a);
  return w;
}

}  // namespace

wire::Writer SftpClient::open_request(std::string_view path, std::uint32_t flags, const FileAttributes& attrs) {
  // The protocol fixes the order of the fields: path, flags, then attributes.
  auto w = path_request(wire::kOpen, path);
  w.u32(flags).attrs(attrs);
  return w;
}

// SETSTAT and FSETSTAT have the same layout and differ only in whether the string is a path or a
// handle.
wire::Writer SftpClient::attrs_request(std::uint8_t type, std::string_view path_or_handle,
                                       const FileAttributes& attrs) {
  auto w = path_request(type, path_or_handle);
  w.attrs(attrs);
  return w;
}

wire::Writer SftpClient::rename_request(std::string_view old_path, std::string_view new_path) {
  const std::string_view args[] = {old_path, new_path};
  return strings_request(wire::kRename, args);
}

// Unlike fsync(), this does not check that the server offers the extension; whoever submits the
// packet has to look at the extensions first. The same goes for posix_rename_request below.
wire::Writer SftpClient::fsync_request(const Handle& handle) {
  const std::string_view args[] = {kFsyncExtension, handle};
  return strings_request(wire::kExtended, args);
}

wire::Writer SftpClient::posix_rename_request(std::string_view old_path, std::string_view new_path) {
  const std::string_view args[] = {kPosixRenameExtension, old_path, new_path};
  return strings_request(wire::kExtended, args);
}

// A request that could not be sent yields its error in place of a reply, which lets
// pipelined_calls treat both alike.
core::Task<ReplyResult> SftpClient::reply_of(SftpResult<PendingRequest>& sent) {
  if (!sent) co_return sent.error();
  co_return co_await sent->reply();
}

// Keeps a sliding window of requests open and returns one result per packet, in the order of the
// packets, whatever order the server answers in. With a window of 2 and three packets, the first
// two are sent, the first reply is awaited, and then the third goes out. After a session failure
// the remaining packets each get an error, so the result still has its full length.
core::Task<std::vector<ReplyResult>> SftpClient::pipelined_calls(std::vector<wire::Writer> packets) {
  std::vector<ReplyResult> out;
  out.reserve(packets.size());
  std::deque<SftpResult<PendingRequest>> in_flight;
  std::size_t sent = 0;
  while (out.size() < packets.size()) {
    while (sent < packets.size() && in_flight.size() < kMaxLookupsInFlight)
      in_flight.push_back(co_await submit(std::move(packets[sent++])));
    // reply_of works on a reference to the front element, so the element is removed only after the
    // wait.
    out.push_back(co_await reply_of(in_flight.front()));
    in_flight.pop_front();
  }
  co_return out;
}

SftpResult<Handle> SftpClient::expect_handle(ReplyResult reply) {
  if (!reply) return std::move(reply).error();
  if (const auto* h = as<wire::HandleReply>(*reply)) {
    // The handle is repeated in each request on the file, so its length adds to all of them and
    // has to stay bounded.
    if (h->handle.size() > kMaxHandleBytes)
      return SftpError::limit_exceeded("the server's handle of " + std::to_string(h->handle.size()) +
                                       " bytes is longer than " + std::to_string(kMaxHandleBytes) + " bytes");
    return h->handle;
  }
  if (const auto* s = as<wire::StatusReply>(*reply)) return status_error(*s);
  return SftpError::unexpected_packet();
}

SftpResult<FileAttributes> SftpClient::expect_attrs(ReplyResult reply) {
  if (!reply) return std::move(reply).error();
  if (const auto* a = as<wire::AttrsReply>(*reply)) return a->attrs;
  if (const auto* s = as<wire::StatusReply>(*reply)) return status_error(*s);
  return SftpError::unexpected_packet();
}

SftpResult<std::vector<DirEntry>> SftpClient::expect_names(ReplyResult reply) {
  if (!reply) return std::move(reply).error();
  if (auto* n = std::get_if<wire::NameReply>(&*reply)) return std::move(n->entries);
  if (const auto* s = as<wire::StatusReply>(*reply)) {
    // An empty batch marks the end of the folder. list_dir relies on this and also stops at a
    // reply that names no entries.
    if (s->code == wire::kEof) return std::vector<DirEntry>{};
    return status_error(*s);
  }
  return SftpError::unexpected_packet();
}

core::Task<SftpResult<Handle>> SftpClient::open(std::string_view path, std::uint32_t flags,
                                                FileAttributes attrs) {
  co_return expect_handle(co_await call(open_request(path, flags, attrs)));
}

core::Task<SftpResult<void>> SftpClient::close(const Handle& handle) {
  co_return expect_ok(co_await call(path_request(wire::kClose, handle)));
}

// Returns once the packet is queued, not when the data is there, so a caller can have several
// reads under way.
core::Task<SftpResult<PendingRequest>> SftpClient::submit_read(const Handle& handle, std::uint64_t offset,
                                                               std::uint32_t length) {
  auto w = path_request(wire::kRead, handle);
  w.u64(offset).u32(length);
  co_return co_await submit(std::move(w));
}

SftpResult<std::optional<ReadChunk>> SftpClient::expect_data(ReplyResult reply, std::uint32_t asked) {
  auto chunk = expect_data(std::move(reply));
  // Surplus bytes would overlap the range of the next read. Fewer bytes than asked are allowed and
  // left to the caller to judge.
  if (chunk && *chunk && (*chunk)->length > asked)
    return SftpError::limit_exceeded("the server returned " + std::to_string((*chunk)->length) +
                                     " bytes for a read of " + std::to_string(asked));
  return chunk;
}

// A length within one request goes out as a single read; a longer one is split. With a read length
// of 100, 250 bytes at offset 0 become reads of 100, 100 and 50 bytes at offsets 0, 100 and 200,
// joined in that order. The result can be shorter than asked, and it is an empty optional when the
// file ends at or before `offset`.
core::Task<SftpResult<std::optional<ReadChunk>>> SftpClient::read(const Handle& handle, std::uint64_t offset,
                                                                  std::uint32_t length) {
  const std::uint32_t part = sizes_.read_length;
  if (length <= part) {
    auto pending = co_await submit_read(handle, offset, length);
    if (!pending) co_return std::move(pending).error();
    co_return expect_data(co_await pending->reply(), length);
  }
  // The parts are in flight together, at most a pipeline's depth of them.
  struct Part {
    std::uint32_t length;
    PendingRequest request;
  };
  std::deque<Part> queue;
  std::uint64_t next = offset;
  const std::uint64_t end = offset + length;
  ReadChunk joined;
  bool any = false;
  for (;;) {
    while (queue.size() < kMaxRequestsInFlight && next < end) {
      const auto n = std::uint32_t(std::min<std::uint64_t>(part, end - next));
      auto sent = co_await submit_read(handle, next, n);
      if (!sent) co_return std::move(sent).error();
      queue.push_back(Part{n, std::move(*sent)});
      next += n;
    }
    if (queue.empty()) break;
    Part front = std::move(queue.front());
    queue.pop_front();
    auto chunk = expect_data(co_await front.request.reply(), front.length);
    // Returning here destroys the queue, and each request left in it takes its id back. Data
    // already joined is given up with it.
    if (!chunk) co_return std::move(chunk).error();
    if (!*chunk) break;
    any = true;
    const auto data = (*chunk)->data();
    const bool short_part = data.size() < front.length;
    // The data is copied out before the chunk is recycled, because the span points into its
    // packet.
    wire::append(joined.packet, data);
    recycle(std::move(**chunk));
    // After a short part the following one would be joined at the wrong place, so the result ends
    // here. If the second of three 100-byte parts brings 60 bytes, the caller gets 160 and can go
    // on reading from there.
    if (short_part) break;
  }
  if (!any) co_return std::optional<ReadChunk>();
  joined.length = joined.packet.size();
  co_return std::optional<ReadChunk>(std::move(joined));
}

core::Task<SftpResult<void>> SftpClient::write(const Handle& handle, std::uint64_t offset,
                                               std::span<const std::uint8_t> data) {
  // The loop runs at least once, so empty data still sends one WRITE and the handle is checked by
  // the server. Parts go out one at a time: with a write length of 100, 250 bytes are written at
  // offsets 0, 100 and 200 from the start. When a part fails, the parts before it stay written.
  do {
    const auto part = data.first(std::min<std::size_t>(data.size(), sizes_.write_length));
    auto w = request_packet(wire::kWrite, handle.size() + part.size() + 24);
    w.string(handle).u64(offset).bytes(part);
    auto r = expect_ok(co_await call(std::move(w)));
    if (!r) co_return r;
    offset += part.size();
    data = data.subspan(part.size());
  } while (!data.empty());
  co_return SftpResult<void>{};
}

core::Task<SftpResult<FileAttributes>> SftpClient::attrs_call(wire::Writer packet) {
  co_return expect_attrs(co_await call(std::move(packet)));
}

// Describes a link itself, while stat below follows it to its target.
core::Task<SftpResult<FileAttributes>> SftpClient::lstat(std::string_view path) {
  co_return co_await attrs_call(path_request(wire::kLstat, path));
}

core::Task<SftpResult<FileAttributes>> SftpClient::stat(std::string_view path) {
  co_return co_await attrs_call(path_request(wire::kStat, path));
}

core::Task<SftpResult<FileAttributes>> SftpClient::fstat(const Handle& handle) {
  co_return co_await attrs_call(path_request(wire::kFstat, handle));
}

core::Task<SftpResult<void>> SftpClient::setstat(std::string_view path, FileAttributes attrs) {
  co_return expect_ok(co_await call(attrs_request(wire::kSetstat, path, attrs)));
}

core::Task<SftpResult<void>> SftpClient::fsetstat(const Handle& handle, FileAttributes attrs) {
  co_return expect_ok(co_await call(attrs_request(wire::kFsetstat, handle, attrs)));
}

core::Task<SftpResult<Handle>> SftpClient::opendir(std::string_view path) {
  co_return expect_handle(co_await call(path_request(wire::kOpendir, path)));
}

core::Task<SftpResult<std::vector<DirEntry>>> SftpClient::readdir(const Handle& handle) {
  co_return expect_names(co_await call(path_request(wire::kReaddir, handle)));
}

namespace {

bool is_dot_entry(const DirEntry& e) { return e.filename == "." || e.filename == ".."; }

// Only the parts of variable size are counted; the fixed fields are bounded by the limit on the
// number of entries.
std::size_t held_bytes(const DirEntry& e) {
  std::size_t n = e.filename.size();
  for (const auto& [type, data] : e.attrs.extended) n += type.size() + data.size();
  return n;
}

}  // namespace

// The totals run on over all batches of one listing. Exactly kMaxListingEntries entries still
// pass; one more fails. The byte limit catches a folder with fewer entries but very long names or
// attributes.
SftpResult<void> ListingBudget::count(const std::vector<DirEntry>& batch) {
  entries_ += batch.size();
  for (const auto& e : batch) bytes_ += held_bytes(e);
  if (entries_ > kMaxListingEntries)
    return SftpError::limit_exceeded("the listing of " + core::printable_text(folder_) + " holds more than " +
                                     std::to_string(kMaxListingEntries) + " entries");
  if (bytes_ > kMaxListingBytes)
    return SftpError::limit_exceeded("the listing of " + core::printable_text(folder_) + " holds more than " +
                                     std::to_string(kMaxListingBytes) + " bytes of names and attributes");
  return {};
}

core::Task<SftpResult<void>> SftpClient::list_dir(std::string_view path, ListingSink take, ListingStop stop) {
  // A copy of its own, so the listing does not depend on the caller's text while it waits for
  // replies.
  const std::string folder(path);
  // Checked before opendir, so a listing that was already cancelled sends nothing and has no
  // handle to close.
  if (stop.requested()) co_return SftpError::cancelled();
  auto handle = co_await opendir(folder);
  if (!handle) co_return std::move(handle).error();
  ListingBudget budget(folder);
  // Failures inside the loop are stored and leave it by break, not by return, so that the close
  // below runs once a handle is open.
  std::optional<SftpError> failure;
  for (;;) {
    if (stop.requested()) {
      failure = SftpError::cancelled();
      break;
    }
    auto batch = co_await readdir(*handle);
    if (!batch) {
      failure = std::move(batch).error();
      break;
    }
    // Tested before the dot entries are removed: a batch holding only "." and ".." would otherwise
    // look like the end of the folder.
    if (batch->empty()) break;
    std::erase_if(*batch, is_dot_entry);
    auto counted = budget.count(*batch);
    // The sink sees a batch only after it was counted, so a batch that goes over a cap is not
    // delivered, though earlier ones were. The sink may move the entries out, as the batch is not
    // used again.
    if (counted) counted = take(*batch);
    if (!counted) {
      failure = std::move(counted).error();
      break;
    }
  }
  auto closed = co_await close(*handle);
  // The failure that stopped the listing outranks one from the close, which may only be a
  // consequence of it.
  if (failure) co_return *failure;
  if (!closed) co_return std::move(closed).error();
  co_return SftpResult<void>{};
}

core::Task<SftpResult<std::vector<DirEntry>>> SftpClient::read_dir(std::string_view path, ListingStop stop) {
  std::vector<DirEntry> all;
  ListingSink gather = [&all](std::vector<DirEntry>& batch) -> SftpResult<void> {
    // The first batch is taken over whole, so a folder that fits in one reply costs no moving of
    // single entries.
    if (all.empty()) {
      all = std::move(batch);
    } else {
      all.reserve(all.size() + batch.size());
      for (auto& e : batch) all.push_back(std::move(e));
    }
    return {};
  };
  auto listing = list_dir(path, std::move(gather), std::move(stop));
  auto listed = co_await std::move(listing);
  // Entries gathered before a failure are discarded: callers get the whole listing or an error.
  if (!listed) co_return std::move(listed).error();
  co_return std::move(all);
}

core::Task<SftpResult<void>> SftpClient::remove(std::string_view path) {
  co_return expect_ok(co_await call(path_request(wire::kRemove, path)));
}

core::Task<SftpResult<void>> SftpClient::mkdir(std::string_view path, FileAttributes attrs) {
  auto w = path_request(wire::kMkdir, path);
  w.attrs(attrs);
  co_return expect_ok(co_await call(std::move(w)));
}

core::Task<SftpResult<void>> SftpClient::rmdir(std::string_view path) {
  co_return expect_ok(co_await call(path_request(wire::kRmdir, path)));
}

core::Task<SftpResult<std::string>> SftpClient::single_name_call(wire::Writer packet) {
  auto reply = co_await call(std::move(packet));
  if (!reply) co_return std::move(reply).error();
  if (auto* n = std::get_if<wire::NameReply>(&*reply)) {
    // REALPATH and READLINK are answered with exactly one name, so another count breaks the
    // protocol.
    if (n->entries.size() != 1) co_return SftpError::unexpected_packet();
    co_return std::move(n->entries.front().filename);
  }
  if (const auto* s = as<wire::StatusReply>(*reply)) co_return status_error(*s);
  co_return SftpError::unexpected_packet();
}

core::Task<SftpResult<std::string>> SftpClient::realpath(std::string_view path) {
  co_return co_await single_name_call(path_request(wire::kRealpath, path));
}

core::Task<SftpResult<std::string>> SftpClient::readlink(std::string_view path) {
  co_return co_await single_name_call(path_request(wire::kReadlink, path));
}

core::Task<SftpResult<void>> SftpClient::rename(std::string_view old_path, std::string_view new_path) {
  co_return expect_ok(co_await call(rename_request(old_path, new_path)));
}

core::Task<SftpResult<void>> SftpClient::symlink(std::string_view link_path, std::string_view target) {
  // By default the target goes first, the order OpenSSH servers read; a server that announces the
  // link path first gets it so. For a link /a pointing to /b the strings are /b, /a by default and
  // /a, /b otherwise.
  const bool link_first = extensions_.symlink_link_first;
  auto w = path_request(wire::kSymlink, link_first ? link_path : target);
  w.string(link_first ? target : link_path);
  co_return expect_ok(co_await call(std::move(w)));
}

core::Task<ReplyResult> SftpClient::extended_call(std::string_view name, bool offered,
                                                  std::span<const std::string_view> args) {
  // Refused here without a round trip when the server did not announce the extension. `args`
  // follow the name in the order given, which has to be the order the extension defines.
  if (!offered) co_return SftpError::other("the server does not offer " + std::string(name));
  auto w = path_request(wire::kExtended, name);
  for (std::string_view a : args) w.string(a);
  co_return co_await call(std::move(w));
}

core::Task<SftpResult<void>> SftpClient::hardlink(std::string_view old_path, std::string_view new_path) {
  const std::string_view args[] = {old_path, new_path};
  co_return expect_ok(co_await extended_call("hardlink@openssh.com", extensions_.hardlink, args));
}

core::Task<SftpResult<void>> SftpClient::fsync(const Handle& handle) {
  const std::string_view args[] = {handle};
  co_return expect_ok(co_await extended_call(kFsyncExtension, extensions_.fsync, args));
}

// Where the server offers it, this replaces an existing new_path, which plain rename() does not
// promise.
core::Task<SftpResult<void>> SftpClient::posix_rename(std::string_view old_path, std::string_view new_path) {
  const std::string_view args[] = {old_path, new_path};
  co_return expect_ok(co_await extended_call(kPosixRenameExtension, extensions_.posix_rename, args));
}

core::Task<SftpResult<wire::StatvfsReply>> SftpClient::statvfs(std::string_view path) {
  const std::string_view args[] = {path};
  auto reply = co_await extended_call("statvfs@openssh.com", extensions_.statvfs, args);
  if (!reply) co_return std::move(reply).error();
  // A refusal such as a missing path comes as a status and keeps its own error; only a reply of
  // the wrong kind or a payload that does not decode is an unexpected packet.
  if (const auto* s = as<wire::StatusReply>(*reply)) co_return status_error(*s);
  const auto* e = as<wire::ExtendedReply>(*reply);
  if (!e) co_return SftpError::unexpected_packet();
  auto decoded = wire::decode_statvfs(e->payload);
  if (decoded.index() != 0) co_return SftpError::unexpected_packet();
  co_return std::get<0>(decoded);
}

}  // namespace pallex::sftp
