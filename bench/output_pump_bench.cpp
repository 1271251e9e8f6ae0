// Throughput of a terminal's output path against the pseudo-terminal it reads.
//
// A child writes 256 MiB of mixed text (ASCII lines, escape sequences, 2-, 3-
// and 4-byte characters) into a pseudo-terminal. "raw" reads the master side
// with nothing behind it; "pipeline" reads it as a local terminal's reader
// does: the session's own reader (platform::PtyReader, kPtyReadBytes per
// pass), UTF-8 decoding, the output ring under the buffer lock, the recorder
// lookup, the pump's queue, batches as events to a consumer thread that
// acknowledges each batch like the page.
//
// The machine may be shared, so the pseudo-terminal's own rate drifts from
// minute to minute. Raw and pipeline rounds are therefore run in pairs, back to
// back, in alternating order; each pair gives one ratio, and the verdict is the
// median of those ratios (target: at least 0.8). The CPU time each round costs
// the process (reader, pump and page together) and the writing child are
// printed as well: unlike wall-clock rates they hardly move with the load. The
// ring's largest size is checked against its bound (8 MiB).
//
// Usage: output_pump_bench [rounds] | --raw | --reader | --capacity

#include "bench_files.hpp"
#include "core/events.hpp"
#include "terminal/limits.hpp"
#include "terminal/output_pump.hpp"
#include "terminal/output_reader.hpp"
#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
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
constexpr int kDefaultRounds = 9;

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

// One round: the rate, and the CPU time it cost this process and the writer.
struct Round {
  double rate = 0;
  double cpu_s = 0;
  double writer_cpu_s = 0;
};

// Starts the writer, runs `read_through(master)` (which returns the bytes it
// read) and measures the round. The clock stops at the last byte read; the
// writer is waited for afterwards, for its CPU time.
template <class ReadThrough>
Round measure_round(const std::string& block, ReadThrough&& read_through) {
  int master = -1;
  const double cpu0 = bench::cpu_seconds(RUSAGE_SELF), child0 = bench::cpu_seconds(RUSAGE_CHILDREN);
  const pid_t child = start_writer(block, master);
  const auto start = Clock::now();
  const std::size_t got = read_through(master);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::waitpid(child, nullptr, 0);
  if (got != kTotalBytes) {
    std::fprintf(stderr, "short read: %zu of %zu bytes\n", got, kTotalBytes);
    std::exit(1);
  }
  Round r;
  r.rate = kTotalBytes / seconds / (1024.0 * 1024.0);
  r.cpu_s = bench::cpu_seconds(RUSAGE_SELF) - cpu0;
  r.writer_cpu_s = bench::cpu_seconds(RUSAGE_CHILDREN) - child0;
  return r;
}

// The raw read: what is already waiting is read on into the same buffer, so
// one pass carries up to kReadBytes; nothing is done with it. Closes the master.
std::size_t read_raw(int master) {
  std::string buf(kReadBytes, '\0');
  std::size_t got = 0;
  while (got < kTotalBytes) {
    std::size_t have = 0;
    for (;;) {
      const ssize_t n = ::read(master, buf.data() + have, buf.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      pollfd more{master, POLLIN, 0};
      if (have == buf.size() || ::poll(&more, 1, 0) != 1) break;
    }
    if (have == 0) break;
    got += have;
  }
  ::close(master);
  return got;
}

// The local terminal's reader: the master made non-blocking as a session's is,
// read by platform::PtyReader in passes of kPtyReadBytes, each pass handed to
// `sink`. Closes the master.
template <class Sink>
std::size_t read_as_session(int master, Sink&& sink) {
  const int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
    std::perror("fcntl");
    std::exit(1);
  }
  platform::PtyReader reader{platform::UniqueFd(master)};
  std::vector<char> buf(terminal::kPtyReadBytes);
  std::size_t got = 0;
  while (got < kTotalBytes) {
    auto n = reader.read(buf);
    if (!n || *n == 0) break;
    got += *n;
    sink(std::string_view(buf.data(), *n));
  }
  return got;
}

Round raw_round(const std::string& block) { return measure_round(block, read_raw); }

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
  Round round;
  double reader_work_s;  // time the reader spent outside read(), waiting for room in the queue included
  std::uint64_t max_ring_bytes;
  std::uint64_t chunks;
  std::uint64_t events;
};

// Runs the output path behind `feed`, which hands every read to its callback and returns the round's figures.
template <class Feed>
PipelineResult run_pipeline(Feed feed) {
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

  auto carry = terminal::new_utf8_carry();
  const terminal::OutputReaderPath path{id, buffer_mutex, buffer, pump, carry};
  std::uint64_t max_ring = 0;
  Clock::duration work{};
  PipelineResult r{};
  r.round = feed([&](std::string_view bytes) {
    const auto t0 = Clock::now();
    terminal::forward_output_bytes_blocking(path, bytes);
    work += Clock::now() - t0;
    std::lock_guard lock(buffer_mutex);
    max_ring = std::max(max_ring, buffer.total_bytes());
  });
  r.reader_work_s = std::chrono::duration<double>(work).count();
  terminal::finish_output_blocking(path, 0);
  const std::uint64_t chunks = terminal::snapshot_output_after(buffer, std::nullopt).head_seq - 1;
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

PipelineResult pipeline_round(const std::string& block) {
  return run_pipeline([&](auto&& on_read) {
    return measure_round(block, [&](int master) { return read_as_session(master, on_read); });
  });
}

// The same path fed from memory in reads of the pseudo-terminal's usual size:
// what the path itself can carry, with no terminal to wait for.
PipelineResult capacity_round(const std::string& block) {
  constexpr std::size_t kPiece = 4096;
  return run_pipeline([&](auto&& on_read) {
    const double cpu0 = bench::cpu_seconds(RUSAGE_SELF);
    const auto start = Clock::now();
    std::size_t fed = 0, at = 0;
    while (fed < kTotalBytes) {
      const std::size_t n = std::min({kPiece, block.size() - at, kTotalBytes - fed});
      on_read(std::string_view(block.data() + at, n));
      fed += n;
      at = (at + n) % block.size();
    }
    Round r;
    r.rate = kTotalBytes / std::chrono::duration<double>(Clock::now() - start).count() / (1024.0 * 1024.0);
    r.cpu_s = bench::cpu_seconds(RUSAGE_SELF) - cpu0;
    return r;
  });
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string block = mixed_text_block();
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--raw") {
    // Only the raw read, to see how steady the pseudo-terminal itself is.
    for (int round = 1; round <= kDefaultRounds; ++round) std::printf("raw %.1f MiB/s\n", raw_round(block).rate);
    return 0;
  }
  if (mode == "--reader") {
    // The session's reader with nothing behind it against the raw read, paired
    // like the main rounds: how much of the gap is the way the terminal is read.
    for (int round = 1; round <= kDefaultRounds; ++round) {
      const Round raw = raw_round(block);
      const Round reader = measure_round(block, [](int master) { return read_as_session(master, [](std::string_view) {}); });
      std::printf("raw %.1f MiB/s (%.2f s cpu), session reader %.1f MiB/s (%.2f s cpu), ratio %.2f\n", raw.rate,
                  raw.cpu_s, reader.rate, reader.cpu_s, reader.rate / raw.rate);
    }
    return 0;
  }
  if (mode == "--capacity") {
    // Only the path fed from memory (for profiling).
    std::printf("the path fed from memory: %.1f MiB/s\n", capacity_round(block).round.rate);
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRounds;
  std::vector<double> raws, pipelines, ratios, raw_cpu, pipeline_cpu, raw_writer, pipeline_writer;
  std::uint64_t max_ring = 0;
  for (int round = 1; round <= rounds; ++round) {
    // Back to back, the order alternating, so a change of load hits both sides alike.
    Round raw;
    PipelineResult p;
    if (round % 2) {
      raw = raw_round(block);
      p = pipeline_round(block);
    } else {
      p = pipeline_round(block);
      raw = raw_round(block);
    }
    std::printf("round %d: raw %.1f MiB/s, pipeline %.1f MiB/s, ratio %.2f; cpu raw %.2f s, pipeline %.2f s, "
                "writer %.2f/%.2f s (%llu chunks in %llu events; reader busy %.2f s; ring max %.2f MiB)\n",
                round, raw.rate, p.round.rate, p.round.rate / raw.rate, raw.cpu_s, p.round.cpu_s, raw.writer_cpu_s,
                p.round.writer_cpu_s, static_cast<unsigned long long>(p.chunks),
                static_cast<unsigned long long>(p.events), p.reader_work_s, p.max_ring_bytes / (1024.0 * 1024.0));
    std::fflush(stdout);
    raws.push_back(raw.rate);
    pipelines.push_back(p.round.rate);
    ratios.push_back(p.round.rate / raw.rate);
    raw_cpu.push_back(raw.cpu_s);
    pipeline_cpu.push_back(p.round.cpu_s);
    raw_writer.push_back(raw.writer_cpu_s);
    pipeline_writer.push_back(p.round.writer_cpu_s);
    max_ring = std::max(max_ring, p.max_ring_bytes);
  }
  const double ratio = median(ratios);
  const auto capacity = capacity_round(block);
  std::printf("raw pseudo-terminal read (median):  %.1f MiB/s, %.2f s cpu, writer %.2f s cpu\n", median(raws),
              median(raw_cpu), median(raw_writer));
  std::printf("buffer + pump + page acks (median): %.1f MiB/s, %.2f s cpu, writer %.2f s cpu\n", median(pipelines),
              median(pipeline_cpu), median(pipeline_writer));
  std::printf("ratio: %.2f median of paired rounds (%.2f .. %.2f), %.2f of medians (target >= 0.80)\n", ratio,
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
              median(pipelines) / median(raws));
  std::printf("the same path fed from memory: %.1f MiB/s, %.2f s cpu (%llu events)\n", capacity.round.rate,
              capacity.round.cpu_s, static_cast<unsigned long long>(capacity.events));
  max_ring = std::max(max_ring, capacity.max_ring_bytes);
  std::printf("ring max: %llu bytes (bound %llu)\n", static_cast<unsigned long long>(max_ring),
              static_cast<unsigned long long>(terminal::kOutputRingByteLimit));
  return ratio >= 0.8 && max_ring <= terminal::kOutputRingByteLimit ? 0 : 1;
}
