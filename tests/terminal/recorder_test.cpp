// Recordings through the test host: a backend's reader feeds record_output_chunk
// as the real readers do, and the page's commands start, stop and inspect.
#include "support/test_host.hpp"
#include "terminal/limits.hpp"
#include "terminal/output_pump.hpp"
#include "terminal/recorder.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

namespace pallex::terminal {
namespace {

using core::Json;
using core::Reply;
using testing::TestHost;

// Binary mode keeps every byte as written, which matters for the "\r\n" chunks. A file that cannot
// be opened reads as an empty string, not as an error, so a check against empty text would not
// show that the file exists.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The newline is dropped from each line, and a final newline adds no empty line: "a\nb\n" gives
// two lines. That is why a cast of n chunks counts as n + 1 lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every id but those starting "missing" names a terminal here, so recordings
// can be fed by hand as the readers feed them.
void register_test_terminals() {
  // The one static consumer serves all ids and outlives every fixture, so the registered function
  // can still hand it out after a test has ended. The fixture's constructor comes here again for
  // each test, always with the same source name.
  static const auto consumer = std::make_shared<OutputConsumerState>();
  register_output_consumer_source("recorder-test", 99, [](const std::string& id) -> std::shared_ptr<OutputConsumerState> {
    return id.starts_with("missing") ? nullptr : consumer;
  });
}

// Files beyond `bytes` cannot be written (EFBIG) while it lives.
class FileSizeLimit {
 public:
  // The old limit is read first, because the destructor restores it and its hard limit goes into
  // the new one. Only the soft limit is lowered, since an unprivileged process could not raise a
  // lowered hard limit again. SIGXFSZ has to be ignored: by default it kills the process, and only
  // when ignored does the write fail with EFBIG. The limit holds for the whole process, not just
  // for the recorder.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit is lifted before the signal gets its default action back, so at no moment could an
  // oversized write end the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, SIG_DFL);
  }

 private:
  rlimit saved_{};
};

// GoogleTest builds a new fixture for each test, so ids, events and the home folder come from that
// test's own host. The host is a member and therefore exists before the constructor body registers
// the terminals.
class RecorderTest : public ::testing::Test {
 protected:
  RecorderTest() { register_test_terminals(); }

  // Entries of `extra` are set last, so they can add optional arguments such as cols or env and
  // would also replace a base one. The returned id is what stop, status and forget take.
  std::string start(const std::string& backend, const std::string& format, const std::filesystem::path& path,
                    Json extra = Json::object()) {
    Json args = {{"backendId", backend}, {"kind", "pty"}, {"format", format}, {"path", path.string()}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return host_.ok("recorder_start", args).get<std::string>();
  }
  Json stop(const std::string& id) { return host_.ok("recorder_stop", {{"recorderId", id}}); }
  Json status(const std::string& id) { return host_.ok("recorder_status", {{"recorderId", id}}); }
  // Meant for Error replies, whose value is an object with a "detail". An ArgError carries a bare
  // string instead, so StartAndLookupErrors reads that value itself.
  std::string error_detail(const std::string& name, Json args) {
    auto r = host_.invoke(name, std::move(args));
    EXPECT_EQ(r.kind, Reply::Kind::Error) << r.value.dump();
    return r.value.value("detail", "");
  }
  std::filesystem::path dir() const { return host_.home().path(); }

  TestHost host_;
};

// A cast file holds a header line, then [time, "o", text] lines whose texts are the chunks.
void expect_valid_cast(const std::string& text, const std::vector<std::string>& chunks) {
  const auto lines = lines_of(text);
  // The count is asserted because the lines are indexed below. A failed ASSERT leaves only this
  // helper, and the calling test runs on.
  ASSERT_EQ(lines.size(), chunks.size() + 1) << text;
  const auto header = Json::parse(lines[0]);
  EXPECT_EQ(header["version"], 2);
  std::vector<std::string> keys;
  for (auto& [k, v] : header.items()) keys.push_back(k);
  // The keys are compared as a list, so an extra, missing or reordered key fails.
  EXPECT_EQ(keys, (std::vector<std::string>{"env", "height", "timestamp", "version", "width"}));
  double last = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto event = Json::parse(lines[i + 1]);
    ASSERT_TRUE(event.is_array() && event.size() == 3) << lines[i + 1];
    // A whole second must still be written as a float, as in 2.0.
    ASSERT_TRUE(event[0].is_number_float()) << lines[i + 1];
    // Equal times are allowed, since two chunks can arrive within the same millisecond.
    EXPECT_GE(event[0].get<double>(), last);
    last = event[0].get<double>();
    EXPECT_EQ(event[1], "o");
    EXPECT_EQ(event[2], chunks[i]);
  }
}

TEST_F(RecorderTest, TwoRecordingsOfOneBackendAndTheCastLoadsBack) {
  const auto plain = dir() / "rec" / "nested" / "out.txt";  // folders are created
  const auto cast = dir() / "out.cast";
  const auto p = start("pty-1", "plain", plain);
  const auto c = start("pty-1", "cast", cast);
  // The lookup lists recordings in the order they were started.
  EXPECT_EQ(lookup_backend_recorders("pty-1"), (std::vector<std::string>{p, c}));
  auto started = host_.wait_event_named("recorder://started");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->payload, (Json{{"recorder_id", p}, {"backend_id", "pty-1"}, {"kind", "pty"}, {"path", plain.string()}}));

  // Between them the chunks hold line ends, escape sequences, a quote, a backslash, a three-byte
  // character and control characters. The plain file must keep these raw and the cast must escape
  // them so that they parse back the same. The last chunk has no line end.
  const std::vector<std::string> chunks = {"$ ls\r\n", "\x1b[1;32mok\x1b[0m \"q\" \\ \xE2\x82\xAC\r\n", "\t\x07", "last"};
  record_output_chunk("pty-1", 1, chunks[0]);
  record_output_chunk("pty-1", 2, chunks[1]);
  record_output_chunk("other", 1, "not mine");

  const auto summary = stop(p);
  // The first two chunks are 6 and 25 bytes, so bytesWritten is 31, and the chunk for "other"
  // counts nowhere. The elapsed time cannot be foretold, so it is copied from the summary itself
  // and only its presence matters.
  EXPECT_EQ(summary, (Json{{"recorderId", p}, {"backendId", "pty-1"}, {"kind", "pty"}, {"path", plain.string()},
                           {"bytesWritten", chunks[0].size() + chunks[1].size()}, {"chunksWritten", 2}, {"lastSeq", 2},
                           {"stopped", true}, {"elapsedMs", summary["elapsedMs"]}}));
  auto stopped = host_.wait_event_named("recorder://stopped");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->payload["chunks_written"], 2);
  EXPECT_EQ(stopped->payload.size(), 6u);
  EXPECT_EQ(read_file(plain), chunks[0] + chunks[1]);

  // The cast recording goes on alone.
  record_output_chunk("pty-1", 3, chunks[2]);
  record_output_chunk("pty-1", 4, chunks[3]);
  // The count is 4, not 2: this recording also took the two chunks that came while the plain one
  // was running. Each recording keeps its own totals.
  const auto st = status(c);
  EXPECT_EQ(st["recording"], true);
  EXPECT_EQ(st["chunksWritten"], 4);
  EXPECT_EQ(st["lastSeq"], 4);
  EXPECT_FALSE(st.contains("error"));
  EXPECT_EQ(read_file(plain), chunks[0] + chunks[1]) << "a stopped recording takes nothing more";
  stop(c);
  EXPECT_TRUE(lookup_backend_recorders("pty-1").empty());

  const auto loaded = host_.ok("cast_load", {{"path", cast.string()}}).get<std::string>();
  EXPECT_EQ(loaded, read_file(cast));
  expect_valid_cast(loaded, chunks);
  const auto header = Json::parse(lines_of(loaded)[0]);
  // Without cols, rows or env in the start arguments the header falls back to 80 by 24 and an
  // empty env object.
  EXPECT_EQ(header["width"], 80);
  EXPECT_EQ(header["height"], 24);
  EXPECT_EQ(header["env"], Json::object());
}

TEST_F(RecorderTest, CastHeaderFromSizeAndEnvAndAnEmptyCastStaysValid) {
  const auto cast = dir() / "sized.cast";
  // The env goes in as an array of name and value pairs, which can carry TERM twice. The explicit
  // Json::array is needed, because plain braces around such pairs would build an object.
  const auto c = start("ssh-1", "cast", cast,
                       {{"cols", 120}, {"rows", 40}, {"env", Json::array({{"TERM", "a"}, {"LANG", "b"}, {"TERM", "c"}})}});
  stop(c);  // no output at all
  const auto text = read_file(cast);
  expect_valid_cast(text, {});
  // Of the two TERM entries the later one wins, and the names come out sorted, so LANG stands
  // before TERM though it was given second.
  EXPECT_EQ(Json::parse(lines_of(text)[0])["env"].dump(), R"({"LANG":"b","TERM":"c"})");
  EXPECT_EQ(Json::parse(lines_of(text)[0])["width"], 120);

  // A second cast recording into the same file starts it afresh: one header, its own events.
  const auto again = start("ssh-1", "cast", cast);
  // The first chunk a recording sees may have any sequence number, as when it starts in the middle
  // of a session.
  record_output_chunk("ssh-1", 9, "x");
  stop(again);
  expect_valid_cast(read_file(cast), {"x"});
}

// One file, one writer: a second recording onto a file being recorded is
// refused (whatever path names it), and is taken again once that one stops.
TEST_F(RecorderTest, AFileBeingRecordedIsRefusedToASecondRecording) {
  const auto path = dir() / "private" / "inner" / "one.cast";
  const auto first = start("pty-1", "cast", path);
  // The mask drops the special bits, so the check is for exactly 0700 on the outer of the two
  // created folders.
  EXPECT_EQ(std::filesystem::status(dir() / "private").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all)
      << "folders made for a recording are private";
  // The link can name the recorded file in three ways together with the direct path and the one
  // through "..". Each is tried in both formats, giving six refusals, and the message repeats the
  // path as the caller wrote it, not the resolved one.
  std::filesystem::create_symlink(path, dir() / "alias.cast");
  for (const auto& same : {path, dir() / "private" / "inner" / ".." / "inner" / "one.cast", dir() / "alias.cast"})
    for (const char* format : {"cast", "plain"})
      EXPECT_EQ(error_detail("recorder_start",
                             {{"backendId", "pty-2"}, {"kind", "pty"}, {"format", format}, {"path", same.string()}}),
                "another recording is writing " + same.string());
  record_output_chunk("pty-1", 1, "one");
  stop(first);
  // The refused starts must not have emptied the file or added a header of their own.
  expect_valid_cast(read_file(path), {"one"});
  // Starting through the link empties the file it points to. The check reads the real path, which
  // would still hold "one" if the link had been replaced by a new file.
  stop(start("pty-2", "cast", dir() / "alias.cast"));
  expect_valid_cast(read_file(path), {});
}

TEST_F(RecorderTest, TimestampedFileMarksEachChunk) {
  const auto path = dir() / "ts.log";
  const auto t = start("serial-1", "timestamped", path);
  record_output_chunk("serial-1", 7, "ls\r\n");
  // An empty chunk leaves just the time mark, with no sequence note and no newline, so the pattern
  // ends right after "] ". The times come from the running clock, hence a pattern; the exact bytes
  // are checked in the format tests.
  record_output_chunk("serial-1", 8, "");
  stop(t);
  EXPECT_TRUE(std::regex_match(read_file(path),
                               std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3}\] ls\r\n \[seq=7\]\n\[\d\d:\d\d:\d\d\.\d{3}\] )")))
      << read_file(path);
}

TEST_F(RecorderTest, StartAndLookupErrors) {
  // A regular file where a folder is needed makes creating "a-file/sub" fail. The temporary stream
  // closes at the end of the statement, so the file is complete before it is used.
  std::ofstream(dir() / "a-file") << "x";
  struct Case {
    std::string path;
    std::string want_prefix;
  } cases[] = {
      {"", "recorder path is empty"},
      {(dir() / "a-file" / "sub" / "r.txt").string(), "create_dir_all(" + (dir() / "a-file" / "sub").string() + ") failed: "},
      {dir().string(), "open(" + dir().string() + ") failed: not a regular file"},
  };
  // Only the start of the message is compared, which leaves the wording of the system's reason
  // open.
  for (const auto& c : cases) {
    const auto detail =
        error_detail("recorder_start", {{"backendId", "b"}, {"kind", "pty"}, {"format", "plain"}, {"path", c.path}});
    EXPECT_TRUE(detail.starts_with(c.want_prefix)) << detail;
  }
  EXPECT_EQ(error_detail("recorder_stop", {{"recorderId", "nope"}}), "recorder not found: nope");
  EXPECT_EQ(error_detail("recorder_status", {{"recorderId", "nope"}}), "recorder not found: nope");
  // Forgetting an unknown id succeeds with null, unlike stop and status, so a caller may forget
  // twice.
  EXPECT_TRUE(host_.ok("recorder_forget", {{"recorderId", "nope"}}).is_null());

  struct ArgCase {
    Json args;
    std::string want;
  } arg_cases[] = {
      {{{"backendId", "b"}, {"kind", "local"}, {"format", "plain"}, {"path", "x"}},
       "invalid args `kind` for command `recorder_start`: unknown variant `local`, expected one of `pty`, `ssh`, `serial`"},
      {{{"backendId", "b"}, {"kind", "pty"}, {"format", "html"}, {"path", "x"}},
       "invalid args `format` for command `recorder_start`: unknown variant `html`, expected one of `plain`, `timestamped`, `cast`"},
      {{{"backendId", "b"}, {"kind", "pty"}, {"format", "plain"}, {"path", "x"}, {"cols", 70000}}, "invalid args `cols`"},
      {{{"backendId", "b"}, {"kind", "pty"}, {"format", "plain"}, {"path", "x"}, {"env", Json::array({Json::array({"A"})})}},
       "invalid args `env`"},
  };
  for (const auto& c : arg_cases) {
    // Arguments that do not parse give an ArgError, a different kind from the failures above.
    // Among them are 70000 columns, more than 16 bits can hold, and an env pair with a name but no
    // value.
    auto r = host_.invoke("recorder_start", c.args);
    ASSERT_EQ(r.kind, Reply::Kind::ArgError) << r.value.dump();
    EXPECT_TRUE(r.value.get<std::string>().starts_with(c.want)) << r.value.dump();
  }
  // The cases use the relative path "x", so a start that opened its file before checking the
  // arguments would leave one in the working folder.
  EXPECT_FALSE(std::filesystem::exists("x"));
}

// A file that cannot grow: the failure is kept and shown, never a clean "stopped".
TEST_F(RecorderTest, WriteFailureIsReported) {
  const FileSizeLimit limit(4);
  // A small chunk stays in the write buffer: the failure shows at stop.
  const auto small = start("full-1", "plain", dir() / "small.txt");
  // Five bytes against a limit of four, so the file cannot take them all once the buffer is
  // written out.
  record_output_chunk("full-1", 1, "hello");
  // The stop command itself still succeeds; the failed write shows only in the summary's "error",
  // which a caller has to look at.
  const auto summary = stop(small);
  EXPECT_EQ(summary["stopped"], true);
  EXPECT_TRUE(summary.value("error", "").starts_with("File too large")) << summary.dump();
  auto stopped = host_.wait_event_named("recorder://stopped");
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->payload.contains("error"));
  // A stopped recording stays known until it is forgotten, so the error can be asked for later.
  EXPECT_EQ(status(small)["error"], summary["error"]);

  // Output beyond the buffer fails while recording: the recording stops itself.
  const auto big = start("full-2", "plain", dir() / "big.txt");
  // One such chunk fits the buffer but two exceed it by a byte or two. The first is therefore
  // counted, the second forces the failing write, and the third meets a recording that has already
  // stopped. Both chunksWritten and lastSeq stay at 1.
  const std::string chunk(kRecorderWriteBufferBytes / 2 + 1, 'z');
  record_output_chunk("full-2", 1, chunk);
  record_output_chunk("full-2", 2, chunk);  // the buffer must be written out: fails
  record_output_chunk("full-2", 3, chunk);
  const auto st = status(big);
  EXPECT_EQ(st["recording"], false);
  EXPECT_EQ(st["chunksWritten"], 1);
  EXPECT_EQ(st["lastSeq"], 1);
  EXPECT_TRUE(st.contains("error"));
  EXPECT_TRUE(stop(big).contains("error"));
}

TEST_F(RecorderTest, StopTwiceAndForget) {
  const auto path = dir() / "twice.txt";
  const auto id = start("pty-2", "plain", path);
  record_output_chunk("pty-2", 1, "abc");
  const auto first = stop(id);
  // A second stop is no error: it returns the same totals and sends the event again, so a listener
  // can see two events for one id.
  const auto second = stop(id);
  EXPECT_EQ(first["bytesWritten"], 3);
  EXPECT_EQ(second["bytesWritten"], 3);
  EXPECT_EQ(host_.events_named("recorder://stopped").size(), 2u);
  EXPECT_EQ(status(id)["recording"], false);

  host_.ok("recorder_forget", {{"recorderId", id}});
  EXPECT_EQ(error_detail("recorder_status", {{"recorderId", id}}), "recorder not found: " + id);

  // Forgetting a running recording: later chunks are skipped, what was buffered reaches the file.
  const auto live_path = dir() / "forgotten.txt";
  const auto live = start("pty-3", "plain", live_path);
  record_output_chunk("pty-3", 1, "kept");
  host_.ok("recorder_forget", {{"recorderId", live}});
  record_output_chunk("pty-3", 2, "skipped");
  // The file is read straight after the forget, without a stop, so forgetting must itself write
  // out the buffer before it returns.
  EXPECT_EQ(read_file(live_path), "kept");
  EXPECT_TRUE(lookup_backend_recorders("pty-3").empty());
}

// A reader thread records while the page starts and stops recordings: every
// stopped file holds exactly the chunks its summary counts, whole.
TEST_F(RecorderTest, StopWhileAReaderRecords) {
  std::atomic<bool> run{true};
  std::thread reader([&] {
    // Chunks run from 101 to 1000 bytes, newline included, so a lost or cut piece changes the
    // size. Each has exactly one newline, at its end, which makes the newline count the chunk
    // count.
    for (std::uint64_t seq = 1; run; ++seq) record_output_chunk("busy", seq, std::string(100 + seq % 900, 'r') + "\n");
  });
  for (int i = 0; i < 20; ++i) {
    const auto path = dir() / ("busy-" + std::to_string(i) + ".txt");
    const auto id = start("busy", "plain", path);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Chunks may arrive during the stop itself. Whichever side of it they fall on, the file and
    // the summary must agree, even if a round caught no chunk at all.
    const auto summary = stop(id);
    const auto text = read_file(path);
    EXPECT_EQ(text.size(), summary["bytesWritten"].get<std::uint64_t>());
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')),
              summary["chunksWritten"].get<std::size_t>());
    host_.ok("recorder_forget", {{"recorderId", id}});
  }
  // The flag must be cleared before the join, or the reader would loop forever. The join must come
  // before the test returns, as the thread uses `run` by reference and destroying a joinable
  // thread ends the process.
  run = false;
  reader.join();
}

TEST_F(RecorderTest, CastLoadLimitsAndErrors) {
  const auto exact = dir() / "exact.cast";
  std::ofstream(exact) << "{\"version\":2,\"width\":80,\"height\":24}\n";
  // Growing the file fills it with zero bytes, which are valid UTF-8, so only the size is tested.
  // A file of exactly the maximum still loads.
  std::filesystem::resize_file(exact, kCastLoadMaxBytes);
  EXPECT_EQ(host_.ok("cast_load", {{"path", exact.string()}}).get<std::string>().size(), kCastLoadMaxBytes);

  const auto over = dir() / "over.cast";
  // The comma expression first creates the empty file and then yields its path. The expected
  // message spells out both numbers, 64 MiB plus one and 64 MiB, so it has to change along with
  // kCastLoadMaxBytes.
  std::filesystem::resize_file((std::ofstream(over), over), kCastLoadMaxBytes + 1);
  EXPECT_EQ(error_detail("cast_load", {{"path", over.string()}}), "cast file too large: 67108865 bytes (max 67108864)");

  const auto missing = dir() / "missing.cast";
  EXPECT_TRUE(error_detail("cast_load", {{"path", missing.string()}}).starts_with("stat " + missing.string() + " failed: "));

  const auto binary = dir() / "binary.cast";
  // The bytes 0xFF and 0xFE never occur in UTF-8. The load must fail and not pass on replaced
  // characters.
  std::ofstream(binary) << "{\"version\":2}\n\xFF\xFE";
  EXPECT_TRUE(error_detail("cast_load", {{"path", binary.string()}}).starts_with("read " + binary.string() + " failed: "));
  // A folder gets through the stat step that a missing file fails at, so its error names the read.
  EXPECT_TRUE(error_detail("cast_load", {{"path", dir().string()}}).starts_with("read " + dir().string() + " failed: "));
}

}  // namespace
}  // namespace pallex::terminal
