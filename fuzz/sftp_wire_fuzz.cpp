// Feeds arbitrary bytes to the SFTP packet decoder as a server's stream: a
// VERSION packet, then replies, each framed by its length.

#include "sftp/wire.hpp"

#include <cstdlib>

namespace wire = pallex::sftp::wire;

namespace {

// The client's own bound on an inbound packet.
constexpr std::uint32_t kMaxPacket = 1024 * 1024;

void check_attrs_round_trip(const wire::FileAttributes& attrs) {
  auto packet = std::move(wire::Writer(wire::kAttrs).u32(1).attrs(attrs)).finish();
  auto again = wire::decode_reply(wire::Bytes(packet.begin() + 4, packet.end()));
  if (again.index() != 0 || std::get<wire::AttrsReply>(std::get<0>(again).body).attrs != attrs) std::abort();
}

void decode_one(std::span<const std::uint8_t> body, bool first) {
  if (first) {
    (void)wire::decode_version(body);
    return;
  }
  auto decoded = wire::decode_reply(wire::Bytes(body.begin(), body.end()));
  if (decoded.index() != 0) return;
  auto& reply = std::get<0>(decoded);
  if (auto* ext = std::get_if<wire::ExtendedReply>(&reply.body)) {
    (void)wire::decode_limits(ext->payload);
    (void)wire::decode_statvfs(ext->payload);
  } else if (auto* data = std::get_if<wire::DataReply>(&reply.body)) {
    if (data->data().size() != data->length) std::abort();
  } else if (auto* attrs = std::get_if<wire::AttrsReply>(&reply.body)) {
    check_attrs_round_trip(attrs->attrs);
  } else if (auto* names = std::get_if<wire::NameReply>(&reply.body)) {
    for (const auto& e : names->entries) check_attrs_round_trip(e.attrs);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  bool first = true;
  while (rest.size() >= wire::kLengthFieldSize) {
    const std::uint32_t length = wire::frame_length(rest.first<4>());
    rest = rest.subspan(wire::kLengthFieldSize);
    if (length > kMaxPacket || length > rest.size()) break;
    decode_one(rest.first(length), first);
    first = false;
    rest = rest.subspan(length);
  }
  // The whole input as one body, too, so no frame header has to be guessed.
  decode_one(std::span<const std::uint8_t>(data, size), false);
  return 0;
}
