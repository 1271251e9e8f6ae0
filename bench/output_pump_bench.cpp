// Throughput of a terminal's output path against the pseudo-terminal it reads.
//
// A child writes 256 MiB of mixed text (ASCII lines, escape sequences, 2-, 3-
// and 4-byte characters) into a pseudo-terminal. "raw" reads the master side
// with nothing behind it; "pipeline" reads it as a local terminal's reader
// does: UTF-8 decoding, the output ring under the buffer lock, the recorder
// lookup, the pump's queue, batches as events to a consumer thread that
// acknowledges each batch like the page. Prints both rates, their ratio
// (target: at least 0.8) and the ring's largest size (bound: 8 MiB).

#include "core/events.hpp"
#include "terminal/limits.hpp"
#include "terminal/output_pump.hpp"
#include "terminal/recorder.hpp"

#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace pallex;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTotalBytes = 256u * 1024 * 1024;
constexpr std::size_t kReadBytes = 64 * 1024;
constexpr int kRounds = 5;

std::string mixed_text_block() {
  std::string block;
  int line = 0;
  while (block.size() < 1024 * 1024) {
    block += "\x1b[1;3" + std::to_string(line % 8) + "m" + std::to_string(line) + "\x1b[0m ";
    block += "drwxr-xr-x  2 user user 4096 Dec 17 13:05 caf\xC3\xA9 \xE2\x82\xAC" "42 \xF0\x9F\x98\x80 ";
    block += std::string(static_cast<std::size_t>(20 + line % 60), static_cast<char>('a' + line % 26));
    block += "\r\n";
    ++line;
  }
  return block;
}

// Starts a child that writes kTotalBytes of `block` into a fresh raw pseudo-terminal.
pid_t start_writer(const std::string& block, int& master) {
  termios raw{};
  cfmakeraw(&raw);
  const pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
  if (pid < 0) {
    std::perror("forkpty");
    std::exit(1);
  }
  if (pid == 0) {
    std::size_t left = kTotalBytes;
    while (left > 0) {
      const std::size_t n = std::min(left, block.size());
      std::size_t off = 0;
      while (off < n) {
        const ssize_t w = ::write(STDOUT_FILENO, block.data() + off, n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) _exit(2);
        off += static_cast<std::size_t>(w);
      }
      left -= n;
    }
    _exit(0);
  }
  return pid;
}

// Reads the master until every byte arrived, handing each read to `sink`.
template <class Sink>
double read_all(int master, pid_t child, Sink&& sink) {
  std::string buf(kReadBytes, '\0');
  std::size_t got = 0;
  const auto start = Clock::now();
  while (got < kTotalBytes) {
    const ssize_t n = ::read(master, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(master);
  ::waitpid(child, nullptr, 0);
  if (got != kTotalBytes) {
    std::fprintf(stderr, "short read: %zu of %zu bytes\n", got, kTotalBytes);
    std::exit(1);
  }
  return kTotalBytes / seconds / (1024.0 * 1024.0);
}

double raw_rate(const std::string& block) {
  int master = -1;
  const pid_t child = start_writer(block, master);
  return read_all(master, child, [](std::string_view) {});
}

// The page: receives each batch, acknowledges its last seq.
class AckingPage : public core::EventSink {
 public:
  bool emit(std::string_view, std::string payload) override {
    {
      std::lock_guard lock(mutex_);
      batches_.push_back(std::move(payload));
    }
    cv_.notify_one();
    return true;
  }

  void run(const std::string& backend_id, const std::string& consumer_id) {
    for (;;) {
      std::string batch;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !batches_.empty() || stopping_; });
        if (batches_.empty()) return;
        batch = std::move(batches_.front());
        batches_.pop_front();
      }
      ++events;
      const auto at = batch.rfind("{\"seq\":");
      const std::uint64_t seq = std::strtoull(batch.c_str() + at + 7, nullptr, 10);
      last_seq = seq;
      if (auto consumer = terminal::find_output_consumer(backend_id)) consumer->acknowledge(consumer_id, seq);
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_one();
  }

  std::uint64_t events = 0;
  std::uint64_t last_seq = 0;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> batches_;
  bool stopping_ = false;
};

struct PipelineResult {
  double rate;
  double reader_work_s;  // time the reader spent outside read(), waiting to send included
  double send_wait_s;
  std::uint64_t max_ring_bytes;
  std::uint64_t chunks;
  std::uint64_t events;
};

PipelineResult pipeline_rate(const std::string& block) {
  const std::string id = "bench-pty";
  std::mutex buffer_mutex;
  terminal::TerminalOutputBuffer buffer(id);
  terminal::register_output_consumer_source("bench", terminal::kOutputSourcePty,
                                            [&](const std::string& wanted) -> std::shared_ptr<terminal::OutputConsumerState> {
                                              if (wanted != id) return nullptr;
                                              std::lock_guard lock(buffer_mutex);
                                              return buffer.consumer();
                                            });
  auto page = std::make_shared<AckingPage>();
  core::set_event_sink(page);
  terminal::OutputPump pump;
  {
    std::lock_guard lock(buffer_mutex);
    pump = terminal::spawn_output_pump("pty://" + id + "/chunk", buffer.consumer());
  }
  terminal::find_output_consumer(id)->subscribe("page-1");
  std::thread page_thread([&] { page->run(id, "page-1"); });

  int master = -1;
  const pid_t child = start_writer(block, master);
  auto carry = terminal::new_utf8_carry();
  std::uint64_t max_ring = 0, chunks = 0;
  Clock::duration send_wait{}, work{};
  auto forward = [&](std::string text) {
    std::optional<terminal::OutputChunk> chunk;
    {
      std::lock_guard lock(buffer_mutex);
      chunk = terminal::push_output_chunk(buffer, std::move(text));
      max_ring = std::max(max_ring, buffer.total_bytes());
    }
    if (!chunk) return;
    ++chunks;
    terminal::record_output_chunk(id, chunk->seq, chunk->data);
    const auto t0 = Clock::now();
    pump.sender.send_blocking(std::move(*chunk));
    send_wait += Clock::now() - t0;
  };
  PipelineResult r{};
  r.rate = read_all(master, child, [&](std::string_view bytes) {
    const auto t0 = Clock::now();
    auto text = terminal::decode_utf8_chunk(carry, bytes);
    if (!text.empty()) forward(std::move(text));
    work += Clock::now() - t0;
  });
  r.reader_work_s = std::chrono::duration<double>(work).count();
  r.send_wait_s = std::chrono::duration<double>(send_wait).count();
  if (auto tail = terminal::flush_utf8_carry(carry); !tail.empty()) forward(std::move(tail));
  {
    std::lock_guard lock(buffer_mutex);
    terminal::set_output_exit_code(buffer, 0);
  }
  terminal::finish_output_pump_blocking(std::move(pump.sender), std::move(pump.handle));
  page->stop();
  page_thread.join();
  core::set_event_sink(nullptr);
  terminal::unregister_output_consumer_source("bench");
  if (page->last_seq != chunks) {
    std::fprintf(stderr, "the page saw seq %llu of %llu\n", static_cast<unsigned long long>(page->last_seq),
                 static_cast<unsigned long long>(chunks));
    std::exit(1);
  }
  r.max_ring_bytes = max_ring;
  r.chunks = chunks;
  r.events = page->events;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::string block = mixed_text_block();
  std::vector<double> raws, pipelines;
  std::uint64_t max_ring = 0;
  // Interleaved rounds, medians: the pseudo-terminal's rate varies with the machine's load.
  for (int round = 1; round <= kRounds; ++round) {
    const double raw = raw_rate(block);
    const auto p = pipeline_rate(block);
    std::printf("round %d: raw %.1f MiB/s, pipeline %.1f MiB/s (%llu chunks in %llu events; reader busy %.2f s, "
                "of it %.2f s waiting for the queue; ring max %.2f MiB)\n",
                round, raw, p.rate, static_cast<unsigned long long>(p.chunks), static_cast<unsigned long long>(p.events),
                p.reader_work_s, p.send_wait_s, p.max_ring_bytes / (1024.0 * 1024.0));
    std::fflush(stdout);
    raws.push_back(raw);
    pipelines.push_back(p.rate);
    max_ring = std::max(max_ring, p.max_ring_bytes);
  }
  const double raw = median(raws), pipeline = median(pipelines);
  const double ratio = pipeline / raw;
  std::printf("raw pseudo-terminal read (median):  %.1f MiB/s\n", raw);
  std::printf("buffer + pump + page acks (median): %.1f MiB/s\n", pipeline);
  std::printf("ratio: %.2f (target >= 0.80)\n", ratio);
  std::printf("ring max: %llu bytes (bound %llu)\n", static_cast<unsigned long long>(max_ring),
              static_cast<unsigned long long>(terminal::kOutputRingByteLimit));
  return ratio >= 0.8 && max_ring <= terminal::kOutputRingByteLimit ? 0 : 1;
}
