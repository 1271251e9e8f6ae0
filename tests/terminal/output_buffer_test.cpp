// The output ring of a terminal backend: numbering, eviction, snapshots, the end.
#include "terminal/limits.hpp"
#include "terminal/output_buffer.hpp"
#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

namespace pallex::terminal {
namespace {

// Exercises a backend's output ring and its consumer state directly, without a pump or host.
// Chunks go in through push_output_chunk, which numbers them from 1 and evicts old ones by count
// or bytes; snapshot_output_after then reads back what is still held, and the tests compare its
// fields or its JSON form. set_output_exit_code closes the ring, so pushes have to come before it.
// The last test drives OutputConsumerState alone: chunks must be recorded as in flight before an
// acknowledgement can count for them.
std::vector<std::uint64_t> seqs(const AttachSnapshot& s) {
  std::vector<std::uint64_t> out;
  for (const auto& c : s.chunks) out.push_back(c.seq);
  return out;
}

// Both ends are included, so range(6, 10) gives five numbers; from above to gives an empty list.
std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (auto i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST(OutputBuffer, NewBufferSnapshotJson) {
  auto b = new_output_buffer("pty-1");
  // headSeq is the number the next chunk will get, hence 1 on an empty ring. firstSeq and exitCode
  // are left out while they have no value.
  EXPECT_EQ(serialize_attach_snapshot(snapshot_output_after(*b, std::nullopt)).dump(),
            R"({"backendId":"pty-1","headSeq":1,"truncated":false,"chunks":[],"running":true})");
}

TEST(OutputBuffer, PushNumbersChunksAndStampsThem) {
  auto b = new_output_buffer("b");
  const auto before = core::unix_time_ms();
  auto first = push_output_chunk(*b, "hello");
  // The escape byte, quote and newline all need JSON escaping, which the batch comparison below
  // relies on.
  auto second = push_output_chunk(*b, "\x1b[1mw\"orld\n");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->seq, 1u);
  EXPECT_EQ(second->seq, 2u);
  EXPECT_GE(first->timestamp, before);
  EXPECT_LE(second->timestamp, core::unix_time_ms());

  auto json = serialize_attach_snapshot(snapshot_output_after(*b, std::nullopt));
  EXPECT_EQ(json["headSeq"], 3);
  EXPECT_EQ(json["firstSeq"], 1);
  EXPECT_EQ(json["chunks"][1]["data"], "\x1b[1mw\"orld\n");
  // The hand-written batch form reads back as the same objects, keys in order.
  const std::vector<OutputChunk> batch{*first, *second};
  const auto parsed = core::Json::parse(output_chunks_json(batch));
  EXPECT_EQ(parsed, json["chunks"]);
  EXPECT_EQ(parsed[0].dump(), first->to_json().dump());
}

TEST(OutputBuffer, EvictsByCountKeepingSeqsConsecutive) {
  auto b = new_output_buffer("b");
  for (std::size_t i = 0; i < kOutputRingChunkLimit; ++i) push_output_chunk(*b, "x");
  auto s = snapshot_output_after(*b, std::nullopt);
  EXPECT_EQ(s.first_seq, 1u);
  EXPECT_FALSE(s.truncated);
  push_output_chunk(*b, "y");
  s = snapshot_output_after(*b, std::nullopt);
  EXPECT_EQ(s.first_seq, 2u);
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.chunks.size(), kOutputRingChunkLimit);
  EXPECT_EQ(s.chunks.back().seq, kOutputRingChunkLimit + 1);
  // Each chunk is one byte, so the byte total must equal the chunk count; a mismatch would mean
  // eviction forgot to subtract.
  EXPECT_EQ(b->total_bytes(), kOutputRingChunkLimit);
}

TEST(OutputBuffer, EvictsByBytesButNeverTheNewestChunk) {
  auto b = new_output_buffer("b");
  const std::string mib(1024 * 1024, 'm');
  // Nine chunks of 1 MiB lose only the first: the eight left add up to exactly the limit, which is
  // still allowed.
  for (int i = 0; i < 9; ++i) push_output_chunk(*b, mib);
  EXPECT_EQ(b->total_bytes(), kOutputRingByteLimit);
  EXPECT_EQ(snapshot_output_after(*b, std::nullopt).first_seq, 2u);

  // One chunk above the whole limit stays alone until the next push.
  const std::string huge(9 * 1024 * 1024, 'h');
  push_output_chunk(*b, huge);
  EXPECT_EQ(b->chunk_count(), 1u);
  EXPECT_EQ(b->total_bytes(), huge.size());
  // The ring is still over the limit with the 9 MiB chunk in it, so this push evicts that chunk
  // and only the five new bytes remain.
  push_output_chunk(*b, "after");
  EXPECT_EQ(b->chunk_count(), 1u);
  EXPECT_EQ(snapshot_output_after(*b, std::nullopt).chunks.at(0).data, "after");
}

TEST(OutputBuffer, SnapshotAfterAGivenSeq) {
  auto b = new_output_buffer("b");
  // Hold seqs 3..10: each full-size chunk pushes the one before it out.
  const std::string full(kOutputRingByteLimit, 'f');
  push_output_chunk(*b, full);
  push_output_chunk(*b, full);
  for (int i = 3; i <= 10; ++i) push_output_chunk(*b, "c");
  ASSERT_EQ(snapshot_output_after(*b, std::nullopt).first_seq, 3u);

  struct Case {
    std::optional<std::uint64_t> after;
    // After 5 the reply starts at 6; after 2 it is everything held; 10 is the newest and 50 was
    // never given out, so both give nothing.
    std::vector<std::uint64_t> want;
  } cases[] = {{5, range(6, 10)}, {2, range(3, 10)}, {10, {}}, {50, {}}, {std::nullopt, range(3, 10)}};
  for (const auto& c : cases) {
    auto s = snapshot_output_after(*b, c.after);
    EXPECT_EQ(seqs(s), c.want) << (c.after ? *c.after : 0);
    // Holds even for 5, where the reply itself has no gap: the flag tells that the ring has
    // evicted chunks, not that this reader missed some.
    EXPECT_TRUE(s.truncated);
    EXPECT_EQ(s.head_seq, 11u);
  }
}

TEST(OutputBuffer, EndDropsLaterPushesAndKeepsTheFirstCode) {
  auto b = new_output_buffer("b");
  push_output_chunk(*b, "a");
  b->consumer()->subscribe("page");
  set_output_exit_code(*b, 0);
  EXPECT_FALSE(b->consumer()->view().consumer_id) << "the end drops the consumer";
  set_output_exit_code(*b, -1);
  // A dropped push uses up no number, so headSeq below stays at 2.
  EXPECT_FALSE(push_output_chunk(*b, "late"));
  EXPECT_FALSE(output_is_running(*b));
  EXPECT_EQ(output_exit_code(*b), 0);
  const auto json = serialize_attach_snapshot(snapshot_output_after(*b, std::nullopt));
  EXPECT_EQ(json["headSeq"], 2);
  EXPECT_EQ(json["running"], false);
  EXPECT_EQ(json["exitCode"], 0);
  // Equal first and last positions mean the key is written once; a lookup by key could not show a
  // duplicate.
  EXPECT_EQ(json.dump().find("exitCode"), json.dump().rfind("exitCode"));
}

// A reader pushes and ends while attaches read snapshots: every snapshot is
// consecutive, and none says running together with an exit code.
TEST(OutputBuffer, SnapshotsWhileAReaderPushesAndEnds) {
  auto b = new_output_buffer("b");
  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (int i = 0; i < 20000; ++i) push_output_chunk(*b, std::string(1 + i % 700, 'z'));
    set_output_exit_code(*b, 3);
    done = true;
  });
  int checked = 0;
  // The second condition forces at least one snapshot even if the reader finishes before this loop
  // starts.
  while (!done || checked == 0) {
    // Even rounds ask for everything, odd ones for what follows a rising number: 7, 21, 35 and so
    // on.
    auto s = snapshot_output_after(*b, checked % 2 ? std::optional<std::uint64_t>(checked * 7) : std::nullopt);
    for (std::size_t i = 1; i < s.chunks.size(); ++i) {
      ASSERT_EQ(s.chunks[i].seq, s.chunks[i - 1].seq + 1);
    }
    if (!s.chunks.empty()) {
      ASSERT_LT(s.chunks.back().seq, s.head_seq);
    }
    // Exactly one of the two must hold: running without a code, or ended with one.
    ASSERT_NE(s.running, s.exit_code.has_value());
    ++checked;
  }
  reader.join();
  EXPECT_LE(b->total_bytes(), kOutputRingByteLimit);
  EXPECT_EQ(output_exit_code(*b), 3);
}

// An acknowledgement counts only up to what was sent: a number past it (the
// largest there is) must not let later chunks pass as received.
TEST(OutputConsumer, AnAcknowledgementBeyondWhatWasSentKeepsBackPressure) {
  OutputConsumerState consumer;
  consumer.subscribe("page");
  const std::vector<OutputChunk> sent{{1, std::string(100, 'a'), 0}, {2, std::string(100, 'b'), 0}};
  consumer.record_in_flight(sent);
  for (const std::uint64_t seq : {std::uint64_t{3}, std::numeric_limits<std::uint64_t>::max()}) {
    consumer.acknowledge("page", seq);
    EXPECT_EQ(consumer.view().acked_seq, 2u) << seq;
    EXPECT_EQ(consumer.view().in_flight_bytes, 0u) << seq;
  }
  const std::vector<OutputChunk> later{{3, std::string(300, 'c'), 0}};
  // Had the huge acknowledgement been stored as given, chunk 3 would already count as received and
  // these 300 bytes would not be in flight.
  consumer.record_in_flight(later);
  EXPECT_EQ(consumer.view().in_flight_bytes, 300u);
  // The window is full on reaching the limit, not only beyond it.
  EXPECT_TRUE(consumer.window_full(300));
}

}  // namespace
}  // namespace pallex::terminal
