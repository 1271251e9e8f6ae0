#pragma once
// The SFTP version 3 wire format: packet framing, request encoding and the
// decoding of every reply a server may send. Decoding never trusts a length or
// a count it reads: every field is checked against the bytes that are really
// there, so a hostile packet yields a decode error, never an allocation of its
// claimed size. This file depends on the standard library (and the system's
// memory mapping) alone, which lets the fuzzer build it on its own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pallex::sftp::wire {

inline constexpr std::uint32_t kProtocolVersion = 3;

// Storage for packet bytes. Large blocks are mapped from the system on their
// own and unmapped when freed, so they never stay behind in the allocator's
// per-thread arenas once a transfer is over.
void* allocate_packet_bytes(std::size_t n);
void release_packet_bytes(void* p, std::size_t n) noexcept;

// The allocator of packet buffers: large ones as above, and growing vectors
// leave new bytes uninitialised, since packet buffers are filled right after
// they grow.
template <class T>
struct PacketAllocator {
  using value_type = T;
  PacketAllocator() = default;
  template <class U>
  PacketAllocator(const PacketAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_packet_bytes(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { release_packet_bytes(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const PacketAllocator<U>&) const noexcept {
    return true;
  }
};

// The bytes of one packet.
using Bytes = std::vector<std::uint8_t, PacketAllocator<std::uint8_t>>;

// Appends `from` to `to` in one copy. (A vector's own insert constructs a
// custom allocator's elements one at a time.)
void append(Bytes& to, std::span<const std::uint8_t> from);

// Packet types.
enum PacketType : std::uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kReadlink = 19,
  kSymlink = 20,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

// Status codes 0 to 8.
enum StatusCode : std::uint32_t {
  kOk = 0,
  kEof = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kNoConnection = 6,
  kConnectionLost = 7,
  kOpUnsupported = 8,
};

// Open flags.
inline constexpr std::uint32_t kOpenRead = 0x01;
inline constexpr std::uint32_t kOpenWrite = 0x02;
inline constexpr std::uint32_t kOpenAppend = 0x04;
inline constexpr std::uint32_t kOpenCreate = 0x08;
inline constexpr std::uint32_t kOpenTruncate = 0x10;
inline constexpr std::uint32_t kOpenExclusive = 0x20;

// Attribute flags.
inline constexpr std::uint32_t kAttrSize = 0x01;
inline constexpr std::uint32_t kAttrUidGid = 0x02;
inline constexpr std::uint32_t kAttrPermissions = 0x04;
inline constexpr std::uint32_t kAttrAcModTime = 0x08;
inline constexpr std::uint32_t kAttrExtended = 0x80000000u;

// Bytes before the body of a packet: the length field.
inline constexpr std::size_t kLengthFieldSize = 4;

struct FileAttributes {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime;
  std::optional<std::uint32_t> mtime;
  std::vector<std::pair<std::string, std::string>> extended;

  bool operator==(const FileAttributes&) const = default;
};

// One entry of a NAME reply. Its long name (an `ls -l` line meant for people)
// is read past and not kept: nothing uses it, and a listing of a million
// entries would hold it a million times.
struct NameEntry {
  std::string filename;
  FileAttributes attrs;
};

struct VersionReply {
  std::uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
};
struct StatusReply {
  std::uint32_t code = 0;
  std::string message;
  std::string language;
};
struct HandleReply {
  std::string handle;
};
// The data stays in the packet it came in, so a large read is never copied.
struct DataReply {
  Bytes packet;
  std::size_t offset = 0;
  std::size_t length = 0;
  std::span<const std::uint8_t> data() const { return std::span<const std::uint8_t>(packet).subspan(offset, length); }
};
struct NameReply {
  std::vector<NameEntry> entries;
};
struct AttrsReply {
  FileAttributes attrs;
};
struct ExtendedReply {
  std::vector<std::uint8_t> payload;  // the bytes after the request id
};

using ReplyBody = std::variant<StatusReply, HandleReply, DataReply, NameReply, AttrsReply, ExtendedReply>;

struct Reply {
  std::uint32_t id = 0;
  ReplyBody body;
};

// The reply of limits@openssh.com.
struct LimitsReply {
  std::uint64_t max_packet_length = 0;
  std::uint64_t max_read_length = 0;
  std::uint64_t max_write_length = 0;
  std::uint64_t max_open_handles = 0;
};

// The reply of statvfs@openssh.com (version 2).
struct StatvfsReply {
  std::uint64_t block_size = 0;
  std::uint64_t fragment_size = 0;
  std::uint64_t blocks = 0;
  std::uint64_t blocks_free = 0;
  std::uint64_t blocks_available = 0;
  std::uint64_t files = 0;
  std::uint64_t files_free = 0;
  std::uint64_t files_available = 0;
  std::uint64_t fs_id = 0;
  std::uint64_t flags = 0;
  std::uint64_t max_name_length = 0;
};

// A decode failure: what was wrong, for the "Unexpected packet" diagnostics.
struct DecodeError {
  std::string what;
};

template <class T>
using Decoded = std::variant<T, DecodeError>;

// Reads big-endian fields from a span, refusing to go past its end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool u8(std::uint8_t& out);
  bool u32(std::uint32_t& out);
  bool u64(std::uint64_t& out);
  bool string(std::string& out);
  // Reads past a string.
  bool skip_string();
  bool attrs(FileAttributes& out);
  std::size_t remaining() const { return bytes_.size() - pos_; }
  std::span<const std::uint8_t> rest() const { return bytes_.subspan(pos_); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Builds one packet: the length field is filled in by `finish`.
class Writer {
 public:
  // A packet of `type`; `reserve` sizes the buffer for what follows.
  explicit Writer(std::uint8_t type, std::size_t reserve = 64);
  // The same in a buffer used before, whose capacity is kept.
  Writer(Bytes storage, std::uint8_t type, std::size_t reserve);

  Writer& u8(std::uint8_t v);
  Writer& u32(std::uint32_t v);
  Writer& u64(std::uint64_t v);
  Writer& string(std::string_view v);
  Writer& bytes(std::span<const std::uint8_t> v);
  Writer& attrs(const FileAttributes& a);
  // Appends `n` bytes left for the caller to fill; returns where they start.
  std::size_t append_space(std::size_t n);
  // Drops everything past the first `n` bytes of the packet.
  void truncate(std::size_t n) { buf_.resize(n); }
  // Overwrites a 32-bit field written earlier at byte `at` of the packet.
  void patch_u32(std::size_t at, std::uint32_t v);
  std::uint8_t* data() { return buf_.data(); }
  std::size_t size() const { return buf_.size(); }

  // Patches the length field and hands the finished packet over.
  Bytes finish() &&;

 private:
  Bytes buf_;
};

// The length of the packet whose first four bytes are `header`.
std::uint32_t frame_length(std::span<const std::uint8_t, 4> header);

// Decodes the body of a packet (type byte onwards) sent by a server after the
// version exchange. The body is taken over so that DATA keeps its bytes in place.
Decoded<Reply> decode_reply(Bytes body);
// Decodes the server's VERSION packet body.
Decoded<VersionReply> decode_version(std::span<const std::uint8_t> body);
Decoded<LimitsReply> decode_limits(std::span<const std::uint8_t> payload);
Decoded<StatvfsReply> decode_statvfs(std::span<const std::uint8_t> payload);

// The INIT packet of the version exchange.
Bytes encode_init();

}  // namespace pallex::sftp::wire
