// The output pump and the page's output commands, through the test host, with
// a backend that pushes from its own reader thread as the real ones do.
#include "core/events.hpp"
#include "core/keyed_map.hpp"
#include "support/test_host.hpp"
#include "terminal/limits.hpp"
#include "terminal/output_pump.hpp"
#include "terminal/output_reader.hpp"
#include "terminal/recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace pallex::terminal {
namespace {

using core::Json;
using testing::TestHost;

// A backend record as PTYs and serial ports keep it: the buffer behind the buffer lock, and the pump.
struct FakeBackend {
  explicit FakeBackend(std::string backend_id, std::string event = {}) : id(std::move(backend_id)), buffer(id) {
    chunk_event = event.empty() ? "fake://" + id + "/chunk" : event;
    std::lock_guard lock(buffer_mutex);
    pump = spawn_output_pump(chunk_event, buffer.consumer());
  }

  // The reader's path for one read.
  bool push(std::string_view bytes) { return forward_output_bytes_blocking(path(), bytes); }

  // The reader's end: exit code, pump drained, exit event.
  void end(std::int32_t code) {
    finish_output_blocking(path(), code);
    core::emit_event("fake://" + id + "/exit", code);
  }

  OutputReaderPath path() { return {id, buffer_mutex, buffer, pump, carry}; }

  std::shared_ptr<OutputConsumerState> consumer() {
    std::lock_guard lock(buffer_mutex);
    return buffer.consumer();
  }

  std::string id;
  std::string chunk_event;
  std::mutex buffer_mutex;
  TerminalOutputBuffer buffer;
  OutputPump pump;
  UTF8Carry carry = new_utf8_carry();
};

class OutputPumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_output_consumer_source("fake", 99, [this](const std::string& id) -> std::shared_ptr<OutputConsumerState> {
      auto b = backends_.get(id);
      return b ? (*b)->consumer() : nullptr;
    });
  }
  void TearDown() override {
    unregister_output_consumer_source("fake");
    terminal_timing() = TerminalTiming{};
  }

  std::shared_ptr<FakeBackend> add_backend(const std::string& id, std::string event = {}) {
    auto b = std::make_shared<FakeBackend>(id, std::move(event));
    backends_.insert_or_replace(id, b);
    return b;
  }

  // Every chunk event of the backend so far, one vector of chunks per batch.
  std::vector<Json> batches(const FakeBackend& b) {
    std::vector<Json> out;
    for (auto& e : host_.events_named(b.chunk_event)) out.push_back(e.payload);
    return out;
  }
  std::vector<std::uint64_t> emitted_seqs(const FakeBackend& b) {
    std::vector<std::uint64_t> out;
    for (auto& batch : batches(b))
      for (auto& c : batch) out.push_back(c["seq"].get<std::uint64_t>());
    return out;
  }
  std::uint64_t emitted_bytes(const FakeBackend& b) {
    std::uint64_t n = 0;
    for (auto& batch : batches(b))
      for (auto& c : batch) n += c["data"].get<std::string>().size();
    return n;
  }

  void subscribe(const std::string& backend, const std::string& consumer) {
    host_.ok("terminal_output_subscribe", {{"backendId", backend}, {"consumerId", consumer}});
  }
  void ack(const std::string& backend, const std::string& consumer, std::uint64_t seq) {
    host_.ok("terminal_output_ack", {{"backendId", backend}, {"consumerId", consumer}, {"seq", seq}});
  }

  // Waits until `pred` holds (running the host's main queue meanwhile).
  template <class P>
  bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pause(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Lets time pass while the host's main queue runs (it returns at once when idle).
  void pause(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    do {
      host_.run_main_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    } while (std::chrono::steady_clock::now() < until);
  }

  static std::vector<std::uint64_t> one_to(std::uint64_t n) {
    std::vector<std::uint64_t> v;
    for (std::uint64_t i = 1; i <= n; ++i) v.push_back(i);
    return v;
  }

  TestHost host_;
  core::KeyedMap<std::shared_ptr<FakeBackend>> backends_;
};

// With a long batch window, batches close only at 128 chunks, at 64 KiB, or when the queue closes.
TEST_F(OutputPumpTest, BatchesCloseAtTheChunkAndByteLimits) {
  terminal_timing().output_batch_window = std::chrono::seconds(5);
  terminal_timing().output_quiet_gap = std::chrono::hours(1);  // even the first chunk is gathered
  struct Case {
    std::size_t chunk_bytes;
    std::size_t count;
    std::size_t per_batch;  // every batch but the last
  } cases[] = {{100, 1000, kOutputBatchMaxChunks}, {10000, 30, 7}};
  for (const auto& c : cases) {
    auto b = add_backend("batch-" + std::to_string(c.chunk_bytes));
    for (std::size_t i = 0; i < c.count; ++i) ASSERT_TRUE(b->push(std::string(c.chunk_bytes, 'a' + i % 26)));
    b->end(0);
    ASSERT_TRUE(host_.wait_event_named("fake://" + b->id + "/exit"));
    const auto all = batches(*b);
    for (std::size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i].size(), c.per_batch) << "batch " << i;
    EXPECT_EQ(all.size(), (c.count + c.per_batch - 1) / c.per_batch);
    EXPECT_EQ(emitted_seqs(*b), one_to(c.count));
    EXPECT_EQ(all.at(0).at(0)["data"], std::string(c.chunk_bytes, 'a'));
  }
}

TEST_F(OutputPumpTest, ABatchClosesAfterTheWindowWithoutFurtherOutput) {
  auto b = add_backend("window");
  ASSERT_TRUE(b->push("prompt$ "));
  ASSERT_TRUE(host_.wait_event_named(b->chunk_event, std::chrono::milliseconds(2000)));
  EXPECT_EQ(emitted_seqs(*b), one_to(1));
  b->end(0);
}

// A keystroke's echo after a quiet spell is not held for the batch window;
// output that keeps coming is gathered as before.
TEST_F(OutputPumpTest, AChunkAfterAQuietGapGoesOutAtOnceAndABurstIsGathered) {
  terminal_timing().output_batch_window = std::chrono::milliseconds(800);
  terminal_timing().output_quiet_gap = std::chrono::milliseconds(100);
  auto b = add_backend("quiet");
  pause(std::chrono::milliseconds(150));
  const auto typed = std::chrono::steady_clock::now();
  ASSERT_TRUE(b->push("x"));
  ASSERT_TRUE(eventually([&] { return batches(*b).size() == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - typed, std::chrono::milliseconds(400)) << "not held for the window";

  // After the quiet gap again: the first chunk at once, the ones right behind it in one batch.
  pause(std::chrono::milliseconds(150));
  ASSERT_TRUE(b->push("y"));
  ASSERT_TRUE(eventually([&] { return batches(*b).size() == 2; }));
  for (const char* more : {"1", "2", "3"}) ASSERT_TRUE(b->push(more));
  ASSERT_TRUE(eventually([&] { return batches(*b).size() == 3; }));
  pause(std::chrono::milliseconds(50));
  const auto all = batches(*b);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].size(), 1u);
  EXPECT_EQ(all[1].size(), 1u);
  EXPECT_EQ(all[2].size(), 3u) << all[2].dump();
  b->end(0);
}

TEST_F(OutputPumpTest, ClosingTheQueueEndsTheBatchBeingGathered) {
  terminal_timing().output_batch_window = std::chrono::seconds(30);
  terminal_timing().output_quiet_gap = std::chrono::hours(1);
  auto b = add_backend("closing");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b->push("x"));
  b->end(0);  // would wait the whole window if the close were missed
  EXPECT_EQ(batches(*b).size(), 1u);
  EXPECT_EQ(emitted_seqs(*b), one_to(3));
}

// A consumer that never acknowledges stops the pump at 256 KiB in flight, the
// queue fills and the reader waits; one cumulative ack releases everything.
TEST_F(OutputPumpTest, AckWindowStopsAndResumesThePump) {
  auto b = add_backend("acks");
  subscribe(b->id, "page-1");
  constexpr int kChunks = 100;
  const std::string text(8192, 'w');
  std::atomic<int> pushed{0};
  std::thread reader([&] {
    for (int i = 0; i < kChunks; ++i) {
      if (!b->push(text)) return;
      ++pushed;
    }
  });

  ASSERT_TRUE(eventually([&] { return b->consumer()->view().in_flight_bytes >= kOutputAckWindowBytes; }));
  pause(std::chrono::milliseconds(100));
  const auto stalled_at = emitted_seqs(*b).size();
  pause(std::chrono::milliseconds(100));
  EXPECT_EQ(emitted_seqs(*b).size(), stalled_at) << "no batch may leave once the window is full";
  EXPECT_LT(pushed.load(), kChunks) << "the reader must be held back";
  EXPECT_LE(emitted_bytes(*b), kOutputAckWindowBytes + kOutputBatchMaxBytes + text.size());
  // What was emitted and not acknowledged is exactly what is in flight.
  EXPECT_EQ(b->consumer()->view().in_flight_bytes, emitted_bytes(*b));

  // Acknowledging each batch as it comes, like the page, lets everything through.
  std::size_t acked = 0;
  ASSERT_TRUE(eventually([&] {
    auto s = emitted_seqs(*b);
    if (s.size() > acked) {
      acked = s.size();
      ack(b->id, "page-1", s.back());
    }
    return s.size() == static_cast<std::size_t>(kChunks);
  }));
  reader.join();
  EXPECT_EQ(emitted_seqs(*b), one_to(kChunks));
  EXPECT_EQ(b->consumer()->view().in_flight_bytes, 0u);
  b->end(0);
}

// The end of the backend releases a pump that waits for the window: the rest
// of the queue is emitted, and the exit event comes after every chunk.
TEST_F(OutputPumpTest, BackendEndReleasesAWaitingPumpBeforeTheExitEvent) {
  auto b = add_backend("ending");
  subscribe(b->id, "page-1");
  constexpr int kChunks = 40;  // 320 KiB: past the window, and the rest fits in the queue
  for (int i = 0; i < kChunks; ++i) ASSERT_TRUE(b->push(std::string(8192, 'e')));
  ASSERT_TRUE(eventually([&] { return b->consumer()->view().in_flight_bytes >= kOutputAckWindowBytes; }));
  pause(std::chrono::milliseconds(20));
  EXPECT_LT(emitted_seqs(*b).size(), static_cast<std::size_t>(kChunks));

  ASSERT_TRUE(b->push("\xE2\x82"));  // an unfinished character: flushed at the end as U+FFFD
  b->end(7);
  const auto events = host_.events();
  std::vector<std::string> names;
  for (auto& e : events)
    if (e.name.starts_with("fake://ending/")) names.push_back(e.name);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "fake://ending/exit");
  EXPECT_EQ(std::count(names.begin(), names.end(), "fake://ending/exit"), 1);
  EXPECT_EQ(emitted_seqs(*b), one_to(kChunks + 1));
  EXPECT_EQ(batches(*b).back().back()["data"], "\xEF\xBF\xBD");
  EXPECT_TRUE(b->push("after the end")) << "dropped without ending the reader";
  EXPECT_EQ(snapshot_output_after(b->buffer, std::nullopt).head_seq, kChunks + 2u);
}

// The reader's path feeds the backend's recordings with the same chunks the page gets.
TEST_F(OutputPumpTest, ReaderPathFeedsRecordings) {
  auto b = add_backend("recorded");
  const auto path = host_.home().path() / "recorded.txt";
  const auto id = host_.ok("recorder_start", {{"backendId", b->id}, {"kind", "pty"}, {"format", "plain"},
                                              {"path", path.string()}}).get<std::string>();
  ASSERT_TRUE(b->push("caf\xC3"));
  ASSERT_TRUE(b->push("\xA9 ok"));
  b->end(0);
  const auto summary = host_.ok("recorder_stop", {{"recorderId", id}});
  EXPECT_EQ(summary["chunksWritten"], 2);
  EXPECT_EQ(summary["lastSeq"], 2);
  std::string joined;
  for (auto& batch : batches(*b))
    for (auto& c : batch) joined += c["data"].get<std::string>();
  EXPECT_EQ(joined, "caf\xC3\xA9 ok");
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), joined);
}

TEST_F(OutputPumpTest, ConsumerCommands) {
  auto b = add_backend("consumers");
  auto consumer = b->consumer();
  subscribe(b->id, "A");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b->push("abc"));
  ASSERT_TRUE(eventually([&] { return consumer->view().in_flight_chunks == 3; }));
  EXPECT_EQ(consumer->view().in_flight_bytes, 9u);

  ack(b->id, "A", 2);
  ack(b->id, "A", 1);  // an older ack never moves the point back
  EXPECT_EQ(consumer->view().acked_seq, 2u);
  EXPECT_EQ(consumer->view().in_flight_bytes, 3u);

  // A new subscriber starts from nothing; the old one is ignored from then on.
  subscribe(b->id, "B");
  ack(b->id, "A", 3);
  host_.ok("terminal_output_detach", {{"backendId", b->id}, {"consumerId", "A"}});
  auto v = consumer->view();
  EXPECT_EQ(v.consumer_id, "B");
  EXPECT_EQ(v.acked_seq, 0u);
  EXPECT_EQ(v.in_flight_bytes, 0u);

  host_.ok("terminal_output_detach", {{"backendId", b->id}, {"consumerId", "B"}});
  EXPECT_FALSE(consumer->view().consumer_id);

  // Unknown backends: subscribe fails, ack and detach do nothing.
  auto r = host_.invoke("terminal_output_subscribe", {{"backendId", "nope"}, {"consumerId", "A"}});
  ASSERT_EQ(r.kind, core::Reply::Kind::Error);
  EXPECT_EQ(r.value["detail"], "terminal not found: nope");
  EXPECT_TRUE(host_.ok("terminal_output_ack", {{"backendId", "nope"}, {"consumerId", "A"}, {"seq", 1}}).is_null());
  EXPECT_TRUE(host_.ok("terminal_output_detach", {{"backendId", "nope"}, {"consumerId", "A"}}).is_null());
  r = host_.invoke("terminal_output_ack", {{"backendId", b->id}, {"consumerId", "A"}, {"seq", -1}});
  EXPECT_EQ(r.kind, core::Reply::Kind::ArgError);
  b->end(0);
}

TEST_F(OutputPumpTest, AFailedEmitDropsTheConsumerAndThePumpGoesOn) {
  auto b = add_backend("failing", "not an event name\n");
  subscribe(b->id, "A");
  ASSERT_TRUE(b->push("one"));
  ASSERT_TRUE(eventually([&] { return !b->consumer()->view().consumer_id; }));
  ASSERT_TRUE(b->push("two"));
  b->end(0);
  EXPECT_TRUE(b->pump.handle.finished() || !b->pump.handle);
}

}  // namespace
}  // namespace pallex::terminal
