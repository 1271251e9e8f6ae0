/*
 * Tests the path from the metrics script's output to the figures shown to the user.
 * parse_remote_metrics turns marked sections of text into a sample of raw counters, and
 * derive_monitor_metrics compares two timed samples to get percentages and rates. captured()
 * builds a valid output in which a test can replace single sections, so a failure can be traced to
 * the section that was changed. The last tests go through fetch_remote_metrics_sample, with real
 * shells and with runners that only fail.
 */
#include "remote_tools/metrics/derive.hpp"
#include "remote_tools/metrics/fetch.hpp"
#include "remote_tools/metrics/sample.hpp"

#include "local_shell.hpp"

#include <gtest/gtest.h>

namespace pallex::remote_tools {
namespace {

using namespace std::chrono_literals;

// A captured run of the script on a small Linux host.
std::string captured(std::string_view stat = "cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 100 0 50 800 50 0 0 0 0 0",
                     std::string_view meminfo = "MemTotal:       2048 kB\nMemFree:         512 kB\nMemAvailable:   1024 kB",
                     std::string_view netdev = "Inter-|   Receive  |  Transmit\n"
                                               " face |bytes    packets|bytes\n"
                                               "    lo: 999 1 0 0 0 0 0 0 999 1 0 0 0 0 0 0\n"
                                               "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0",
                     std::string_view df = "Filesystem     1024-blocks  Used Available Capacity Mounted on\n"
                                           "/dev/vda         1000    250       750      25% /") {
  // The banner ahead of the header shows that text before the protocol line is skipped. The
  // sections stand between begin and end markers, and an argument replaces only the body of its
  // section, so the framing stays valid.
  return "Welcome banner\n__PALLEX_METRICS_V1\nplatform=Linux\nsupported=true\n"
         "__PALLEX_PROC_STAT_BEGIN\n" + std::string(stat) + "\n__PALLEX_PROC_STAT_END\n"
         "__PALLEX_PROC_MEMINFO_BEGIN\n" + std::string(meminfo) + "\n__PALLEX_PROC_MEMINFO_END\n"
         "__PALLEX_PROC_NET_DEV_BEGIN\n" + std::string(netdev) + "\n__PALLEX_PROC_NET_DEV_END\n"
         "__PALLEX_DF_BEGIN\n" + std::string(df) + "\n__PALLEX_DF_END\n";
}

// Gives "ok" for a parsed sample and the formatted error otherwise, so that success and failure
// can be compared as strings.
std::string failure(const core::Result<RemoteMetricsSample>& r) {
  return r ? std::string("ok") : core::fmt_app_error(r.error());
}

TEST(MetricsOutput, ACapturedRunParses) {
  const auto sample = parse_remote_metrics(captured());
  ASSERT_TRUE(sample) << failure(sample);
  EXPECT_TRUE(sample->supported);
  EXPECT_EQ(sample->platform, "linux");
  // The total is 100+0+50+800+50 = 1000. Idle takes the fourth and fifth fields, idle and I/O
  // wait: 800+50 = 850.
  EXPECT_EQ(sample->cpu_total, 1000u);
  EXPECT_EQ(sample->cpu_idle, 850u);
  // The kB of /proc/meminfo are units of 1024 bytes, and samples hold bytes.
  EXPECT_EQ(sample->mem_total, 2048u * 1024);
  EXPECT_EQ(sample->mem_available, 1024u * 1024);
  // Only eth0 is counted. The 999 bytes of the loopback interface are left out in both directions.
  EXPECT_EQ(sample->rx_bytes, 1000u);
  EXPECT_EQ(sample->tx_bytes, 2000u);
  // The df header says 1024-blocks, so 1000 blocks become 1024000 bytes.
  EXPECT_EQ(sample->disk_total, 1000u * 1024);
  EXPECT_EQ(sample->disk_used, 250u * 1024);
}

TEST(MetricsOutput, HeaderAndSectionFailures) {
  struct Case {
    std::string output;
    std::string expected;
  };
  // The platform is trimmed and put in lower case, and an empty one becomes "unknown". "supported"
  // must be spelled exactly, so TRUE is an error. An unsupported host needs no sections, but
  // supported=true is accepted only for linux and then requires them. Errors within a section are
  // wrapped with the name of their source. A line for a single core such as cpu0 doesn't stand in
  // for the aggregate line, and 18446744073709551615 plus 1 no longer fits in 64 bits.
  const Case cases[] = {
      {"platform=Linux\nsupported=true\n", "error.fallback: missing remote metrics protocol header"},
      {"__PALLEX_METRICS_V1\nplatform=Darwin\nsupported=true\n",
       "error.fallback: remote metrics reported supported=true for platform darwin"},
      {"__PALLEX_METRICS_V1\nplatform=\nsupported=false\n", "ok:unknown"},
      {"__PALLEX_METRICS_V1\nplatform= FreeBSD \nsupported=false\n", "ok:freebsd"},
      {"__PALLEX_METRICS_V1\nplatform=Linux\nsupported=TRUE\n",
       "error.fallback: invalid remote metrics supported value: TRUE"},
      {"__PALLEX_METRICS_V1\nplatform=Linux\nplatform=Linux\nsupported=true\n",
       "error.fallback: duplicate remote metrics field: platform"},
      {"__PALLEX_METRICS_V1\nplatform=Linux\n", "error.fallback: missing remote metrics field: supported"},
      {"__PALLEX_METRICS_V1\nplatform=Linux\nsupported=true\n",
       "error.fallback: missing remote metrics start marker: __PALLEX_PROC_STAT_BEGIN"},
      {"__PALLEX_METRICS_V1\nplatform=Linux\nsupported=true\n__PALLEX_PROC_STAT_END\n",
       "error.fallback: remote metrics end marker without start: __PALLEX_PROC_STAT_END"},
      {"__PALLEX_METRICS_V1\nplatform=Linux\nsupported=true\n__PALLEX_PROC_STAT_BEGIN\ncpu 1\n",
       "error.fallback: missing remote metrics end marker: __PALLEX_PROC_STAT_END"},
      {"__PALLEX_METRICS_V1\nplatform=Linux\nsupported=true\n__PALLEX_PROC_STAT_BEGIN\n__PALLEX_PROC_STAT_BEGIN\n",
       "error.fallback: duplicate remote metrics marker: __PALLEX_PROC_STAT_BEGIN"},
      {captured("cpu0 1 2 3 4 5\ncpu 1 2 3 4"),
       "error.fallback: failed to parse /proc/stat: error.fallback: aggregate cpu line has 4 fields; expected at least 5"},
      {captured("cpu 1 2 x 4 5"), "error.fallback: failed to parse /proc/stat: error.fallback: invalid cpu field 3: x"},
      {captured("cpu 18446744073709551615 1 0 0 0"),
       "error.fallback: failed to parse /proc/stat: error.fallback: cpu total overflow"},
      {captured(), "ok:linux"},
  };
  for (const auto& c : cases) {
    const auto r = parse_remote_metrics(c.output);
    // A success is compared with its platform, so "ok:unknown" checks the normalised name as well
    // as the acceptance.
    EXPECT_EQ(r ? "ok:" + r->platform : failure(r), c.expected) << c.output;
  }
}

TEST(MetricsOutput, MeminfoNetDevAndDf) {
  struct Case {
    std::string output;
    std::string expected;
  };
  // The shortest valid bodies for the sections that a case doesn't look at. The cpu line needs
  // five fields. The network line needs nine, because the sent bytes follow eight receive fields.
  const std::string stat = "cpu 1 0 1 1 1";
  const std::string mem = "MemTotal: 4 kB\nMemAvailable: 1 kB";
  const std::string net = "eth0: 1 0 0 0 0 0 0 0 2";
  // Without MemAvailable, the value is free + buffers + cached + reclaimable - shared:
  // 100+10+50+5-15 = 150 kB, or 153600 bytes. A number without a unit is taken as bytes. Loopback
  // adds nothing to the sums, yet its fields must still be numbers. The df block size comes from
  // the header, so 10 blocks are 10485760 bytes at 1M and 5120 at 512; without a header it is
  // 1024. A long device name may push its figures to the next line, and a capacity of 140% makes a
  // line invalid.
  const Case cases[] = {
      {captured(stat, "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 10 kB\nCached: 50 kB\nSReclaimable: 5 kB\nShmem: 15 kB"),
       "ok mem 1024000/153600"},
      {captured(stat, "MemTotal: 1000\nMemAvailable: 10 KiB"), "ok mem 1000/10240"},
      {captured(stat, "MemTotal: 1 XB"),
       "error.fallback: failed to parse /proc/meminfo: error.fallback: unsupported unit for MemTotal: xb"},
      {captured(stat, "MemAvailable: 1 kB"), "error.fallback: failed to parse /proc/meminfo: error.fallback: missing MemTotal"},
      {captured(stat, "MemTotal: 1 kB\nMemTotal: 1 kB"),
       "error.fallback: failed to parse /proc/meminfo: error.fallback: duplicate /proc/meminfo field: MemTotal"},
      {captured(stat, "MemTotal: 1 kB\nMemFree: 1 kB\nBuffers: 1 kB\nCached: 1 kB"),
       "error.fallback: failed to parse /proc/meminfo: error.fallback: missing SReclaimable for MemAvailable fallback"},
      {captured(stat, "MemTotal: 1 kB\nMemFree: 1 kB\nBuffers: 0 kB\nCached: 0 kB\nSReclaimable: 0 kB\nShmem: 2 kB"),
       "error.fallback: failed to parse /proc/meminfo: error.fallback: MemAvailable fallback is negative"},
      {captured(stat, "MemTotal: 18446744073709551615 kB"),
       "error.fallback: failed to parse /proc/meminfo: error.fallback: value overflow for MemTotal"},
      {captured(stat, mem, "lo: 5 0 0 0 0 0 0 0 5"), "ok net 0/0"},
      {captured(stat, mem, "Inter-|\n face |x"),
       "error.fallback: failed to parse /proc/net/dev: error.fallback: no interfaces found in /proc/net/dev"},
      {captured(stat, mem, "garbage"),
       "error.fallback: failed to parse /proc/net/dev: error.fallback: invalid /proc/net/dev line 1: garbage"},
      {captured(stat, mem, " : 1 2 3 4 5 6 7 8 9"),
       "error.fallback: failed to parse /proc/net/dev: error.fallback: missing interface name on /proc/net/dev line 1"},
      {captured(stat, mem, "eth0: 1 2 3"),
       "error.fallback: failed to parse /proc/net/dev: error.fallback: /proc/net/dev interface eth0 has 3 fields; expected at least 9"},
      {captured(stat, mem, "lo: x 0 0 0 0 0 0 0 5"),
       "error.fallback: failed to parse /proc/net/dev: error.fallback: invalid receive bytes for interface lo"},
      {captured(stat, mem, net, "Filesystem 1M-blocks Used Available Capacity Mounted on\n/dev/x 10 4 6 40% /"),
       "ok disk 10485760/4194304"},
      {captured(stat, mem, net, "/dev/x 10 4 6 40% /"), "ok disk 10240/4096"},
      {captured(stat, mem, net, "Filesystem 512-blocks Used Available Capacity Mounted on\n/dev/x 10 4 6 40% /"),
       "ok disk 5120/2048"},
      {captured(stat, mem, net, "/dev/x 10 4 6 140% /"),
       "error.fallback: failed to parse df output: error.fallback: missing valid `df -P /` data line"},
      {captured(stat, mem, net, "a-very-long-device-name-wrapped\n 10 4 6 40% /"), "ok disk 10240/4096"},
  };
  for (const auto& c : cases) {
    const auto r = parse_remote_metrics(c.output);
    // Starts as "ok" or the error text. The figures replace it only when parsing succeeded and the
    // case expects them, so an unexpected success stays a bare "ok" and fails the comparison, and
    // no failed result is dereferenced.
    std::string got = failure(r);
    if (r && c.expected.rfind("ok mem", 0) == 0)
      got = "ok mem " + std::to_string(*r->mem_total) + "/" + std::to_string(*r->mem_available);
    if (r && c.expected.rfind("ok net", 0) == 0)
      got = "ok net " + std::to_string(*r->rx_bytes) + "/" + std::to_string(*r->tx_bytes);
    if (r && c.expected.rfind("ok disk", 0) == 0)
      got = "ok disk " + std::to_string(*r->disk_total) + "/" + std::to_string(*r->disk_used);
    EXPECT_EQ(got, c.expected) << c.output;
  }
}

TEST(MetricsDerive, CpuRatesAndUsage) {
  // Dereferenced without a check: this relies on the default captured text being valid, which
  // ACapturedRunParses verifies.
  RemoteMetricsSample a = *parse_remote_metrics(captured());
  // b starts as a copy of a, so just the four counters changed below differ between the samples.
  RemoteMetricsSample b = a;
  *b.cpu_total += 200;  // 200 ticks, 50 of them idle: 75 % busy
  *b.cpu_idle += 50;
  *b.rx_bytes += 3000;
  *b.tx_bytes -= 1;  // a reset: no rate
  // Time points are made by hand, so the interval is exact and the test doesn't have to sleep.
  const auto t0 = std::chrono::steady_clock::time_point{} + 10s;
  // Without an earlier sample there is nothing to subtract, so CPU and network stay empty. Memory
  // and disk need only the current sample and are filled at once.
  const auto first = derive_monitor_metrics(std::nullopt, {a, t0});
  EXPECT_FALSE(first.cpu_percent);
  EXPECT_FALSE(first.point.network);
  // Used memory is total minus available: 2097152 - 1048576 = 1048576 bytes, which is 50%.
  EXPECT_EQ(first.memory.to_json().dump(), R"({"used":1048576,"total":2097152,"percent":50.0})");
  EXPECT_EQ(first.disk.percent, 25.0);

  // 1.5 seconds lie between the samples, so 3000 received bytes give 2000 per second. The sent
  // counter went backwards and gives no rate instead of a negative one.
  const auto second = derive_monitor_metrics(TimedSample{a, t0}, {b, t0 + 1500ms});
  EXPECT_DOUBLE_EQ(*second.cpu_percent, 75.0);
  EXPECT_DOUBLE_EQ(*second.network.rx_bytes_per_sec, 2000.0);
  EXPECT_FALSE(second.network.tx_bytes_per_sec);
  EXPECT_DOUBLE_EQ(*second.point.network, 2000.0);  // the missing side counts as 0
  EXPECT_EQ(second.network.to_json().dump(), R"({"rxBytesPerSec":2000.0,"txBytesPerSec":null})");

  // An interval of 0 must not lead to a division, and a missing counter can't be compared.
  EXPECT_FALSE(counter_rate(1, 2, 0.0));
  EXPECT_FALSE(counter_rate(std::nullopt, 2, 1.0));
  // A total of 0 gives no percentage, which differs from 0%. In the next case 7 of 5 would be 140%
  // and is capped at 100.
  EXPECT_EQ(make_usage(5, 0).to_json().dump(), R"({"used":5,"total":0,"percent":null})");
  EXPECT_EQ(make_usage(7, 5).percent, 100.0);
}

// Runs the real script on this machine. Its figures change from run to run, so the checks ask only
// that they are present and above zero.
TEST(MetricsScript, EveryLocalShellRunsItAndItParses) {
  for (const std::string shell : {"/usr/bin/dash", "/usr/bin/bash"}) {
    auto run = testing::local_shell_runner(shell);
    const auto sample = core::block_on(fetch_remote_metrics_sample(run));
    ASSERT_TRUE(sample) << shell << ": " << failure(sample);
    EXPECT_TRUE(sample->supported);
    EXPECT_GT(*sample->mem_total, 0u);
    EXPECT_GT(*sample->disk_total, 0u);
    EXPECT_GT(*sample->cpu_total, 0u);
  }
}

TEST(MetricsScript, AFailingScriptNamesItsExitAndReason) {
  // Ignores the command and returns a finished result, which makes the failure independent of the
  // machine.
  ToolRunner failing = [](ToolCommand) -> core::Task<core::Result<ExecResult>> {
    // The run itself succeeds and only the exit code is 2, so fetch_remote_metrics_sample has to
    // turn it into an error. The blanks and the line feed around the stderr text are trimmed
    // before it joins the message.
    co_return ExecResult{"", "  cat: /proc/stat: denied \n", 2};
  };
  const auto r = core::block_on(fetch_remote_metrics_sample(failing));
  EXPECT_EQ(failure(r), "error.fallback: remote metrics command failed with exit code 2: cat: /proc/stat: denied");
  // With nothing on stderr, the message must end after the exit code, without a dangling colon.
  ToolRunner silent = [](ToolCommand) -> core::Task<core::Result<ExecResult>> { co_return ExecResult{"", "", 1}; };
  EXPECT_EQ(failure(core::block_on(fetch_remote_metrics_sample(silent))),
            "error.fallback: remote metrics command failed with exit code 1");
}

}  // namespace
}  // namespace pallex::remote_tools
