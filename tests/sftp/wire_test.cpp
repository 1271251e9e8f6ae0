// The packet decoder on well-formed and hostile input.

#include "sftp/wire.hpp"

#include <gtest/gtest.h>

namespace pallex::sftp::wire {
namespace {

// The body (type byte onwards) of a packet built by `w`.
Bytes body_of(Writer w) {
  // `finish()` is called on an rvalue, so the writer is spent here. Taking `w` by value lets
  // callers hand over a temporary or a moved chain of writes.
  auto packet = std::move(w).finish();
  // The decoders take a packet without its length field, so the type byte must come first in the
  // result.
  return Bytes(packet.begin() + kLengthFieldSize, packet.end());
}

// A reply opens with its type and the id of the request it answers. The default of 7 serves the
// tests that do not look at the id.
Writer reply(std::uint8_t type, std::uint32_t id = 7) {
  Writer w(type);
  w.u32(id);
  return w;
}

TEST(SftpWire, FramingAndAttributesRoundTrip) {
  FileAttributes full;
  // This is 4294967297, one bit wider than 32 bits: a decoder that lost the high half would return
  // 1.
  full.size = 0x1'0000'0001ull;
  full.uid = 1000;
  full.gid = 100;
  full.permissions = 0100644;
  full.atime = 1;
  // The largest 32-bit time, which would come back as -1 if it were read as signed.
  full.mtime = 0xFFFFFFFF;
  full.extended = {{"a@x", "1"}, {"b@x", ""}};
  // The default attributes cover the case where no optional field is present, `full` the case
  // where all of those set above are.
  for (const FileAttributes& a : {FileAttributes{}, full}) {
    auto packet = std::move(Writer(kAttrs).u32(9).attrs(a)).finish();
    // The length counts the bytes after the length field, not the field itself, hence the minus 4.
    ASSERT_EQ(frame_length(std::span<const std::uint8_t, 4>(packet.data(), 4)), packet.size() - 4);
    auto decoded = decode_reply(Bytes(packet.begin() + 4, packet.end()));
    // Index 0 holds the decoded value and index 1 the error; stopping here keeps `std::get<0>`
    // from throwing below.
    ASSERT_EQ(decoded.index(), 0u);
    const auto& r = std::get<0>(decoded);
    EXPECT_EQ(r.id, 9u);
    EXPECT_EQ(std::get<AttrsReply>(r.body).attrs, a);
  }
}

TEST(SftpWire, DecodesEveryReplyKind) {
  auto status = decode_reply(body_of(std::move(reply(kStatus).u32(kNoSuchFile).string("gone").string("en"))));
  ASSERT_EQ(status.index(), 0u);
  EXPECT_EQ(std::get<StatusReply>(std::get<0>(status).body).message, "gone");

  // Version 3 servers may send a status with no message at all.
  auto bare = decode_reply(body_of(std::move(reply(kStatus).u32(kOk))));
  ASSERT_EQ(bare.index(), 0u);
  EXPECT_EQ(std::get<StatusReply>(std::get<0>(bare).body).message, "");

  auto data = decode_reply(body_of(std::move(reply(kData).string("payload"))));
  ASSERT_EQ(data.index(), 0u);
  auto d = std::get<DataReply>(std::get<0>(data).body).data();
  EXPECT_EQ(std::string(d.begin(), d.end()), "payload");

  FileAttributes dir;
  dir.permissions = 040755;
  // Each entry is a file name, a long name and attributes. The long name has to be consumed even
  // when empty, or the next field would be read from the wrong offset.
  auto name = decode_reply(body_of(std::move(reply(kName).u32(2).string("a").string("-rw a").attrs({}).string("b").string("").attrs(dir))));
  ASSERT_EQ(name.index(), 0u);
  const auto& entries = std::get<NameReply>(std::get<0>(name).body).entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].filename, "a");  // the long name is read past
  EXPECT_EQ(entries[1].attrs, dir);

  // Four different values show which position feeds which field: the third is the write limit, the
  // fourth the handle limit.
  auto ext = decode_reply(body_of(std::move(reply(kExtendedReply).u64(1).u64(2).u64(3).u64(4))));
  ASSERT_EQ(ext.index(), 0u);
  auto limits = decode_limits(std::get<ExtendedReply>(std::get<0>(ext).body).payload);
  ASSERT_EQ(limits.index(), 0u);
  EXPECT_EQ(std::get<0>(limits).max_write_length, 3u);
  EXPECT_EQ(std::get<0>(limits).max_open_handles, 4u);

  // A version packet has no request id; the version number follows the type directly, so it is
  // built without `reply()`.
  auto version = decode_version(body_of(std::move(Writer(kVersion).u32(3).string("x@y").string("2"))));
  ASSERT_EQ(version.index(), 0u);
  EXPECT_EQ(std::get<0>(version).extensions.at(0), (std::pair<std::string, std::string>{"x@y", "2"}));
}

TEST(SftpWire, HostileRepliesAreDecodeErrors) {
  struct Case {
    const char* name;
    Bytes body;
  };
  // Each body breaks one rule. "no id" has two of the id's four bytes, and "status message past
  // the end" announces 100 bytes with none following. The huge counts must fail on the missing
  // data, not lead to an allocation of that size.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"no id", {kStatus, 0, 0}},
      {"status without code", body_of(reply(kStatus))},
      {"status message past the end", body_of(std::move(reply(kStatus).u32(4).u32(100)))},
      {"handle past the end", body_of(std::move(reply(kHandle).u32(5).u8('a')))},
      {"data length larger than packet", body_of(std::move(reply(kData).u32(10).u8('a')))},
      {"data length smaller than packet", body_of(std::move(reply(kData).u32(1).u8('a').u8('b')))},
      {"name count of 4 billion", body_of(std::move(reply(kName).u32(0xFFFFFFFF).string("a").string("b").u32(0)))},
      {"name entry cut", body_of(std::move(reply(kName).u32(1).string("a").string("b")))},
      {"attrs size cut", body_of(std::move(reply(kAttrs).u32(kAttrSize).u32(1)))},
      {"attrs extended count of 4 billion", body_of(std::move(reply(kAttrs).u32(kAttrExtended).u32(0xFFFFFFFF)))},
      {"attrs trailing bytes", body_of(std::move(reply(kAttrs).u32(0).u8(1)))},
      {"request type", body_of(reply(kOpen))},
      {"version as reply", body_of(reply(kVersion))},
  };
  for (const auto& c : cases) {
    auto r = decode_reply(c.body);
    // An EXPECT rather than an ASSERT, so one wrongly accepted body does not hide the cases after
    // it.
    EXPECT_EQ(r.index(), 1u) << c.name;
  }
  // Extensions come in pairs, so a name without its value is an error.
  EXPECT_EQ(decode_version(body_of(std::move(Writer(kVersion).u32(3).string("only-name")))).index(), 1u);
  // The content would pass as a version; only the type byte is wrong.
  EXPECT_EQ(decode_version(body_of(std::move(Writer(kStatus).u32(3)))).index(), 1u);
  // Limits are four 64-bit numbers, 32 bytes, so 31 is one short.
  EXPECT_EQ(decode_limits(std::vector<std::uint8_t>(31, 0)).index(), 1u);
  // A statvfs answer is eleven 64-bit numbers, 88 bytes: 87 must fail, while the exact size passes
  // even with every field zero.
  EXPECT_EQ(decode_statvfs(std::vector<std::uint8_t>(87, 0)).index(), 1u);
  EXPECT_EQ(decode_statvfs(std::vector<std::uint8_t>(88, 0)).index(), 0u);
}

}  // namespace
}  // namespace pallex::sftp::wire
