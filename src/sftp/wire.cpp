/*
 * Encodes and decodes SFTP packets, and supplies the memory their buffers live in. A Reader walks
 * a borrowed span with one position that its field readers move forward, and the decode functions
 * run on it, turning a false into a DecodeError that says which part was bad. A Writer leaves room
 * for the length, then appends the type and the fields in call order. Its finish comes last,
 * because it fills in the length and gives the buffer away. Numbers are big-endian in both
 * directions.
 */
#include "sftp/wire.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace pallex::sftp::wire {

namespace {
// Blocks from this size on are mapped on their own. Under AddressSanitizer every
// block comes from the allocator, which then checks every access to it.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kMappedBlockMin = SIZE_MAX;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::size_t kMappedBlockMin = SIZE_MAX;
#else
constexpr std::size_t kMappedBlockMin = 64 * 1024;
#endif
#else
constexpr std::size_t kMappedBlockMin = 64 * 1024;
#endif
}  // namespace

// The size alone picks the source: 65535 bytes come from operator new, 65536 from a mapping of
// their own.
void* allocate_packet_bytes(std::size_t n) {
  if (n < kMappedBlockMin) return ::operator new(n);
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure with MAP_FAILED, not null; bad_alloc is what a vector expects from its
  // allocator.
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

// `n` must be the size the block was allocated with. Nothing in the block records where it came
// from, so another size could send a mapped block to operator delete.
void release_packet_bytes(void* p, std::size_t n) noexcept {
  if (n < kMappedBlockMin) return ::operator delete(p);
  ::munmap(p, n);
}

// `from` must not point into `to`: the resize may move the buffer and leave the span dangling.
void append(Bytes& to, std::span<const std::uint8_t> from) {
  if (from.empty()) return;
  const std::size_t at = to.size();
  to.resize(at + from.size());
  std::memcpy(to.data() + at, from.data(), from.size());
}

bool Reader::u8(std::uint8_t& out) {
  if (remaining() < 1) return false;
  out = bytes_[pos_++];
  return true;
}

// A false leaves both `out` and the position untouched. Bytes 00 00 01 02 read as 258.
bool Reader::u32(std::uint32_t& out) {
  if (remaining() < 4) return false;
  const auto* p = bytes_.data() + pos_;
  out = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
  pos_ += 4;
  return true;
}

bool Reader::u64(std::uint64_t& out) {
  std::uint32_t hi = 0, lo = 0;
  // Checking all eight bytes first means neither half can fail, so their results need no check and
  // a short field consumes nothing.
  if (remaining() < 8) return false;
  u32(hi);
  u32(lo);
  out = (std::uint64_t(hi) << 32) | lo;
  return true;
}

bool Reader::string(std::string& out) {
  std::uint32_t n = 0;
  if (!u32(n)) return false;
  // Compared with what is left before anything is allocated; adding `n` to the position instead
  // could overflow where size_t is 32 bits. On this failure the length field is already consumed,
  // so the reader cannot simply retry.
  if (n > remaining()) return false;
  out.assign(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
  pos_ += n;
  return true;
}

bool Reader::skip_string() {
  std::uint32_t n = 0;
  if (!u32(n) || n > remaining()) return false;
  pos_ += n;
  return true;
}

// The flags say which fields follow, and they must be read in this order because nothing on the
// wire labels them. A false may leave `out` partly filled.
bool Reader::attrs(FileAttributes& out) {
  out = FileAttributes{};
  std::uint32_t flags = 0;
  if (!u32(flags)) return false;
  if (flags & kAttrSize) {
    std::uint64_t v = 0;
    if (!u64(v)) return false;
    out.size = v;
  }
  if (flags & kAttrUidGid) {
    std::uint32_t uid = 0, gid = 0;
    if (!u32(uid) || !u32(gid)) return false;
    out.uid = uid;
    out.gid = gid;
  }
  if (flags & kAttrPermissions) {
    std::uint32_t v = 0;
    if (!u32(v)) return false;
    out.permissions = v;
  }
  if (flags & kAttrAcModTime) {
    std::uint32_t a = 0, m = 0;
    if (!u32(a) || !u32(m)) return false;
    out.atime = a;
    out.mtime = m;
  }
  if (flags & kAttrExtended) {
    std::uint32_t count = 0;
    if (!u32(count)) return false;
    // Each pair takes at least two length fields; a larger count cannot be real.
    if (count > remaining() / 8) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string type, data;
      if (!string(type) || !string(data)) return false;
      out.extended.emplace_back(std::move(type), std::move(data));
    }
  }
  return true;
}

Writer::Writer(Bytes storage, std::uint8_t type, std::size_t reserve) : buf_(std::move(storage)) {
  buf_.clear();
  buf_.reserve(reserve + kLengthFieldSize + 1);
  // The allocator leaves these four bytes uninitialised; they hold no meaningful length until
  // finish patches them.
  buf_.resize(kLengthFieldSize);
  buf_.push_back(type);
}

Writer::Writer(std::uint8_t type, std::size_t reserve) {
  buf_.reserve(reserve + kLengthFieldSize + 1);
  buf_.resize(kLengthFieldSize);
  buf_.push_back(type);
}

Writer& Writer::u8(std::uint8_t v) {
  buf_.push_back(v);
  return *this;
}

Writer& Writer::u32(std::uint32_t v) {
  const std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
  append(buf_, b);
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  u32(std::uint32_t(v >> 32));
  return u32(std::uint32_t(v));
}

Writer& Writer::string(std::string_view v) {
  u32(std::uint32_t(v.size()));
  append(buf_, std::span(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()));
  return *this;
}

Writer& Writer::bytes(std::span<const std::uint8_t> v) {
  u32(std::uint32_t(v.size()));
  append(buf_, v);
  return *this;
}

Writer& Writer::attrs(const FileAttributes& a) {
  std::uint32_t flags = 0;
  if (a.size) flags |= kAttrSize;
  // One flag covers both ids, so a uid without a gid is left out, and the same goes for the two
  // times below. Size and permissions alone give flags 0x05 and 16 bytes in all: 4 + 8 + 4.
  if (a.uid && a.gid) flags |= kAttrUidGid;
  if (a.permissions) flags |= kAttrPermissions;
  if (a.atime && a.mtime) flags |= kAttrAcModTime;
  if (!a.extended.empty()) flags |= kAttrExtended;
  u32(flags);
  if (flags & kAttrSize) u64(*a.size);
  if (flags & kAttrUidGid) u32(*a.uid).u32(*a.gid);
  if (flags & kAttrPermissions) u32(*a.permissions);
  if (flags & kAttrAcModTime) u32(*a.atime).u32(*a.mtime);
  if (flags & kAttrExtended) {
    u32(std::uint32_t(a.extended.size()));
    for (const auto& [type, data] : a.extended) string(type).string(data);
  }
  return *this;
}

// The four bytes from `at` must already be in the buffer, as this never grows it.
void Writer::patch_u32(std::size_t at, std::uint32_t v) {
  buf_[at] = std::uint8_t(v >> 24);
  buf_[at + 1] = std::uint8_t(v >> 16);
  buf_[at + 2] = std::uint8_t(v >> 8);
  buf_[at + 3] = std::uint8_t(v);
}

// Returns an offset, not a pointer, since later appends may move the buffer.
std::size_t Writer::append_space(std::size_t n) {
  const std::size_t at = buf_.size();
  buf_.resize(at + n);
  return at;
}

Bytes Writer::finish() && {
  // The length counts the type byte and what follows, but not itself.
  patch_u32(0, std::uint32_t(buf_.size() - kLengthFieldSize));
  return std::move(buf_);
}

std::uint32_t frame_length(std::span<const std::uint8_t, 4> h) {
  return (std::uint32_t(h[0]) << 24) | (std::uint32_t(h[1]) << 16) | (std::uint32_t(h[2]) << 8) | std::uint32_t(h[3]);
}

namespace {

DecodeError bad(std::string what) { return DecodeError{std::move(what)}; }

// For replies whose fields must use up the whole packet: leftover bytes mean it was misread or
// malformed.
template <class T>
Decoded<Reply> finished(Reader& r, std::uint32_t id, T body, const char* what) {
  if (r.remaining() != 0) return bad(std::string(what) + " has trailing bytes");
  return Reply{id, ReplyBody(std::move(body))};
}

}  // namespace

Decoded<Reply> decode_reply(Bytes body) {
  Reader r(body);
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  if (!r.u8(type)) return bad("empty packet");
  if (!r.u32(id)) return bad("packet too short for a request id");
  switch (type) {
    case kStatus: {
      StatusReply s;
      if (!r.u32(s.code)) return bad("STATUS without a code");
      // Version 3 servers may leave out the message and language tag.
      if (r.remaining() > 0 && (!r.string(s.message) || (r.remaining() > 0 && !r.string(s.language))))
        return bad("STATUS with a truncated message");
      return finished(r, id, std::move(s), "STATUS");
    }
    case kHandle: {
      HandleReply h;
      // A handle too long to use fails its request alone, in the client.
      if (!r.string(h.handle)) return bad("HANDLE with a truncated handle");
      return finished(r, id, std::move(h), "HANDLE");
    }
    case kData: {
      std::uint32_t n = 0;
      if (!r.u32(n)) return bad("DATA without a length");
      // DATA must fill the rest of the packet exactly, which also fixes where its bytes start:
      // with 109 bytes and `n` = 100, the offset is 9 (type, id and length).
      if (n != r.remaining()) return bad("DATA whose length does not match the packet");
      DataReply d;
      d.offset = body.size() - n;
      d.length = n;
      // Moved only after the size was used above. The reader still refers to this buffer, so
      // nothing is read through it from here on.
      d.packet = std::move(body);
      return Reply{id, ReplyBody(std::move(d))};
    }
    case kName: {
      std::uint32_t count = 0;
      if (!r.u32(count)) return bad("NAME without a count");
      // An entry takes at least 12 bytes (two empty strings and attribute flags).
      if (count > r.remaining() / 12) return bad("NAME count larger than the packet");
      NameReply n;
      // The count is bounded by now: 1200 bytes left allow at most 100 entries.
      n.entries.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        NameEntry e;
        // The long name lies between the filename and the attributes, so it has to be stepped over
        // to reach them.
        if (!r.string(e.filename) || !r.skip_string() || !r.attrs(e.attrs)) return bad("NAME with a truncated entry");
        n.entries.push_back(std::move(e));
      }
      return finished(r, id, std::move(n), "NAME");
    }
    case kAttrs: {
      AttrsReply a;
      if (!r.attrs(a.attrs)) return bad("ATTRS truncated");
      return finished(r, id, std::move(a), "ATTRS");
    }
    case kExtendedReply: {
      // The layout depends on the request, which the reply does not name, so the payload is handed
      // on undecoded.
      auto rest = r.rest();
      return Reply{id, ReplyBody(ExtendedReply{std::vector<std::uint8_t>(rest.begin(), rest.end())})};
    }
    default:
      return bad("packet type " + std::to_string(type) + " is not a reply");
  }
}

// VERSION carries no request id, so it cannot go through decode_reply.
Decoded<VersionReply> decode_version(std::span<const std::uint8_t> body) {
  Reader r(body);
  std::uint8_t type = 0;
  VersionReply v;
  if (!r.u8(type) || type != kVersion) return bad("the first packet is not VERSION");
  if (!r.u32(v.version)) return bad("VERSION without a version number");
  // No extensions at all is valid. Each round consumes at least the two length fields or fails, so
  // the loop ends.
  while (r.remaining() > 0) {
    std::string name, data;
    if (!r.string(name) || !r.string(data)) return bad("VERSION with a truncated extension");
    v.extensions.emplace_back(std::move(name), std::move(data));
  }
  return v;
}

// Needs 32 bytes; further bytes are ignored.
Decoded<LimitsReply> decode_limits(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  LimitsReply l;
  if (!r.u64(l.max_packet_length) || !r.u64(l.max_read_length) || !r.u64(l.max_write_length) ||
      !r.u64(l.max_open_handles))
    return bad("limits reply truncated");
  return l;
}

Decoded<StatvfsReply> decode_statvfs(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  StatvfsReply s;
  // The list is in wire order, so reordering it would put values in the wrong fields. Eleven
  // fields take 88 bytes.
  for (std::uint64_t* f : {&s.block_size, &s.fragment_size, &s.blocks, &s.blocks_free, &s.blocks_available, &s.files,
                           &s.files_free, &s.files_available, &s.fs_id, &s.flags, &s.max_name_length}) {
    if (!r.u64(*f)) return bad("statvfs reply truncated");
  }
  return s;
}

// u32 returns an lvalue reference, hence the move to call finish. The packet is nine bytes: length
// 5, type 1, version 3.
Bytes encode_init() { return std::move(Writer(kInit).u32(kProtocolVersion)).finish(); }

}  // namespace pallex::sftp::wire
