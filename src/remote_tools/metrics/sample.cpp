/*
 * Turns the metrics script's output into one sample of CPU, memory, network and disk counters.
 * parse_remote_metrics checks the protocol header, platform and support flag, cuts out the four
 * marked sections, and hands each to its own parser, which returns a pair of numbers or a message.
 * The first failure ends the parse, so no partly filled sample is returned. The functions share no
 * mutable state, and sums and products that could exceed 64 bits are checked rather than left to
 * wrap.
 */
#include "remote_tools/metrics/sample.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <string_view>
#include <utility>

namespace pallex::remote_tools {

namespace {

constexpr std::string_view kHeader = "__PALLEX_METRICS_V1";

// Returns nullopt where plain unsigned addition would silently wrap to a small, plausible number.
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

// A section parser's message wrapped as "failed to parse <what>: <code>: <message>".
template <class T>
core::Result<T> wrapped(Parsed<T> parsed, std::string_view what) {
  if (parsed) return std::move(*parsed);
  const core::AppError inner = core::app_error_from_string(std::string(parsed.error()));
  return core::fail("failed to parse " + std::string(what) + ": " + core::fmt_app_error(inner));
}

}  // namespace

// Searches the whole output, section bodies included, and fails on a second match instead of
// picking one. The key must open the trimmed line. An empty value is accepted: "platform=" yields
// an empty string, which differs from a missing field.
core::Result<std::string> parse_metrics_header_field(std::string_view output, std::string_view key) {
  const std::string prefix = std::string(key) + "=";
  std::optional<std::string> value;
  for (std::string_view line : core::output_lines(output)) {
    line = core::trim_ws(line);
    if (!core::starts_with(line, prefix)) continue;
    if (value) return core::fail("duplicate remote metrics field: " + std::string(key));
    value = core::trimmed(line.substr(prefix.size()));
  }
  if (!value) return core::fail("missing remote metrics field: " + std::string(key));
  return std::move(*value);
}

// Returns at the first end marker, so later text is not examined. Two adjacent markers give an
// empty section, which is left for the section's parser to judge.
core::Result<std::string> extract_metrics_section(std::string_view output, std::string_view begin,
                                                  std::string_view end) {
  bool inside = false;
  std::string section;
  // Tracks whether a line was already stored, which section.empty() could not tell when the first
  // line is blank: a blank line followed by "a" must give "\na".
  bool first = true;
  for (std::string_view line : core::output_lines(output)) {
    const std::string_view text = core::trim_ws(line);
    if (text == begin) {
      if (inside) return core::fail("duplicate remote metrics marker: " + std::string(begin));
      inside = true;
      continue;
    }
    if (text == end) {
      if (!inside) return core::fail("remote metrics end marker without start: " + std::string(end));
      return section;
    }
    if (!inside) continue;
    if (!first) section += '\n';
    // The line is stored untrimmed; trimming serves only the marker comparison.
    section += line;
    first = false;
  }
  if (inside) return core::fail("missing remote metrics end marker: " + std::string(end));
  return core::fail("missing remote metrics start marker: " + std::string(begin));
}

// Uses the line whose first word is exactly "cpu", so per-core lines such as "cpu0" are passed
// over. For "cpu 10 0 5 80 5" the total is 100 and idle is 80 + 5 = 85.
Parsed<CounterPair> parse_proc_stat(std::string_view section) {
  for (std::string_view line : core::output_lines(section)) {
    const auto tokens = core::split_words(line);
    if (tokens.empty() || tokens[0] != "cpu") continue;
    std::uint64_t total = 0;
    // Every field is validated before any is summed, which is what lets the later loop and the
    // idle sum dereference parse_u64 without a check. It also means a malformed field is reported
    // ahead of a short line.
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      const auto value = core::parse_u64(tokens[i]);
      if (!value) return "invalid cpu field " + std::to_string(i) + ": " + std::string(tokens[i]);
    }
    const std::size_t fields = tokens.size() - 1;
    // Idle and iowait are the fourth and fifth fields, so tokens[5] must exist below.
    if (fields < 5) return "aggregate cpu line has " + std::to_string(fields) + " fields; expected at least 5";
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      const auto sum = checked_add(total, *core::parse_u64(tokens[i]));
      if (!sum) return std::string("cpu total overflow");
      total = *sum;
    }
    // Both fields are already part of total, so idle cannot be larger than it.
    const auto idle = checked_add(*core::parse_u64(tokens[4]), *core::parse_u64(tokens[5]));
    if (!idle) return std::string("cpu idle overflow");
    return CounterPair{total, *idle};
  }
  return std::string("missing aggregate cpu line");
}

// Converts a number with an optional unit to bytes, ignoring the unit's case: "16 kB" gives 16 *
// 1024 = 16384. Words after the second are ignored.
Parsed<std::uint64_t> parse_meminfo_size(std::string_view value, std::string_view key) {
  const auto tokens = core::split_words(value);
  if (tokens.empty()) return "missing value for " + std::string(key);
  const auto number = core::parse_u64(tokens[0]);
  if (!number) return "invalid value for " + std::string(key) + ": " + std::string(tokens[0]);
  const std::string unit = tokens.size() > 1 ? core::ascii_lower(tokens[1]) : "b";
  // A constant table, not a static map: a monitor task may still parse while
  // the process exits, after a static map would have been destroyed.
  static constexpr std::pair<std::string_view, std::uint64_t> kFactors[] = {
      {"b", 1},
      {"kb", 1024ull},
      {"kib", 1024ull},
      {"mb", 1024ull * 1024},
      {"mib", 1024ull * 1024},
      {"gb", 1024ull * 1024 * 1024},
      {"gib", 1024ull * 1024 * 1024},
      {"tb", 1024ull * 1024 * 1024 * 1024},
      {"tib", 1024ull * 1024 * 1024 * 1024},
  };
  const auto factor = std::find_if(std::begin(kFactors), std::end(kFactors), [&](const auto& f) { return f.first == unit; });
  if (factor == std::end(kFactors)) return "unsupported unit for " + std::string(key) + ": " + unit;
  const auto bytes = checked_mul(*number, factor->second);
  if (!bytes) return "value overflow for " + std::string(key);
  return *bytes;
}

// Prefers the kernel's own MemAvailable and otherwise estimates it as MemFree + Buffers + Cached +
// SReclaimable - Shmem. With 100, 20, 50, 10 and 5 bytes that is 180 - 5 = 175.
Parsed<CounterPair> parse_proc_meminfo(std::string_view section) {
  static constexpr std::array<std::string_view, 7> kKeys = {"MemTotal", "MemAvailable", "MemFree", "Buffers",
                                                            "Cached",   "SReclaimable", "Shmem"};
  std::map<std::string_view, std::string_view> fields;
  for (std::string_view line : core::output_lines(section)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = core::trim_ws(line.substr(0, colon));
    // Unlisted fields are dropped before the duplicate check, so only a repeat of a field used
    // here fails the parse.
    if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) continue;
    if (!fields.emplace(key, core::trim_ws(line.substr(colon + 1))).second)
      return "duplicate /proc/meminfo field: " + std::string(key);
  }
  // The result has two layers: an empty optional means the field is absent, and an error inside it
  // means the field is present but unreadable. Callers must test both before reading the number.
  auto read = [&](std::string_view key) -> std::optional<Parsed<std::uint64_t>> {
    const auto found = fields.find(key);
    if (found == fields.end()) return std::nullopt;
    return parse_meminfo_size(found->second, key);
  };
  auto total = read("MemTotal");
  if (!total) return std::string("missing MemTotal");
  if (!*total) return total->error();
  if (auto available = read("MemAvailable")) {
    // A malformed MemAvailable is an error and does not lead to the fallback, which is only for
    // hosts that lack the field.
    if (!*available) return available->error();
    return CounterPair{**total, **available};
  }
  std::uint64_t sum = 0;
  for (std::string_view key : {"MemFree", "Buffers", "Cached", "SReclaimable"}) {
    auto part = read(key);
    if (!part) return "missing " + std::string(key) + " for MemAvailable fallback";
    if (!*part) return part->error();
    const auto next = checked_add(sum, **part);
    if (!next) return std::string("MemAvailable fallback overflow");
    sum = *next;
  }
  auto shmem = read("Shmem");
  if (!shmem) return std::string("missing Shmem for MemAvailable fallback");
  if (!*shmem) return shmem->error();
  // The subtraction is unsigned, so a larger Shmem would wrap to a huge value. Equal values are
  // fine and give 0. Shmem is taken off because Cached counts shared memory that cannot simply be
  // reclaimed.
  if (**shmem > sum) return std::string("MemAvailable fallback is negative");
  return CounterPair{**total, sum - **shmem};
}

// Adds up received and sent bytes over the interfaces, leaving out loopback. A single malformed
// interface line fails the whole section, since skipping it would make the totals drop between
// samples.
Parsed<CounterPair> parse_proc_net_dev(std::string_view section) {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  bool seen = false;
  std::size_t number = 0;
  for (std::string_view line : core::output_lines(section)) {
    ++number;
    const std::string_view text = core::trim_ws(line);
    // The "face" header is recognised only together with a '|', so an interface whose name begins
    // with "face" is still counted.
    if (text.empty() || core::starts_with(text, "Inter-") ||
        (core::starts_with(text, "face") && text.find('|') != std::string_view::npos))
      continue;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
      return "invalid /proc/net/dev line " + std::to_string(number) + ": " + std::string(text);
    const std::string name = core::trimmed(text.substr(0, colon));
    if (name.empty()) return "missing interface name on /proc/net/dev line " + std::to_string(number);
    // Splitting starts after the colon because the first counter may follow it without a space, as
    // in "eth0:123".
    const auto fields = core::split_words(text.substr(colon + 1));
    // Eight receive columns come first, so transmit bytes are at index 8 and nine fields are the
    // least that reach them.
    if (fields.size() < 9)
      return "/proc/net/dev interface " + name + " has " + std::to_string(fields.size()) +
             " fields; expected at least 9";
    const auto received = core::parse_u64(fields[0]);
    if (!received) return "invalid receive bytes for interface " + name;
    const auto sent = core::parse_u64(fields[8]);
    if (!sent) return "invalid transmit bytes for interface " + name;
    // Set before loopback is skipped, so a host with only "lo" reports 0 and 0 instead of failing.
    // The loopback line must still be well formed.
    seen = true;
    if (name == "lo") continue;
    const auto rx_sum = checked_add(rx, *received);
    if (!rx_sum) return std::string("network receive total overflow");
    const auto tx_sum = checked_add(tx, *sent);
    if (!tx_sum) return std::string("network transmit total overflow");
    rx = *rx_sum;
    tx = *tx_sum;
  }
  if (!seen) return std::string("no interfaces found in /proc/net/dev");
  return CounterPair{rx, tx};
}

// Finds the first row holding three numbers followed by a percentage, and scales it by the
// header's block size. With a "1024-blocks" header, "/dev/sda1 1000 400 600 40% /" gives 1024000
// total and 409600 used bytes.
Parsed<CounterPair> parse_df_output(std::string_view section) {
  // Stays in force when no header column gives a readable size.
  std::uint64_t block_size = 1024;
  for (std::string_view line : core::output_lines(section)) {
    const auto tokens = core::split_words(line);
    // The header names the block size in its "<size>-blocks" column.
    for (std::string_view token : tokens) {
      const std::string word = core::ascii_lower(token);
      constexpr std::string_view kBlocks = "-blocks";
      if (word.size() < kBlocks.size() || word.compare(word.size() - kBlocks.size(), kBlocks.size(), kBlocks) != 0)
        continue;
      const std::string_view size = std::string_view(word).substr(0, word.size() - kBlocks.size());
      if (size == "1k" || size == "k")
        block_size = 1024;
      else if (size == "1m" || size == "m")
        block_size = 1024 * 1024;
      else if (const auto n = core::parse_u64(size))
        block_size = *n;
      break;
    }
    if (tokens.size() < 4) continue;
    // The window slides along the row because a filesystem name containing spaces shifts the
    // number columns. The available column and the percentage only help to recognise the row and
    // are not returned.
    for (std::size_t i = 0; i + 3 < tokens.size(); ++i) {
      const auto blocks = core::parse_u64(tokens[i]);
      const auto used = core::parse_u64(tokens[i + 1]);
      const auto available = core::parse_u64(tokens[i + 2]);
      const std::string_view capacity = tokens[i + 3];
      // The length test rejects a lone "%", which has no digits to parse.
      if (!blocks || !used || !available || capacity.size() < 2 || capacity.back() != '%') continue;
      const auto percent = core::parse_u64(capacity.substr(0, capacity.size() - 1));
      if (!percent || *percent > 100) continue;
      const auto total_bytes = checked_mul(*blocks, block_size);
      if (!total_bytes) return std::string("disk total overflow");
      const auto used_bytes = checked_mul(*used, block_size);
      if (!used_bytes) return std::string("disk used overflow");
      return CounterPair{*total_bytes, *used_bytes};
    }
  }
  return std::string("missing valid `df -P /` data line");
}

core::Result<RemoteMetricsSample> parse_remote_metrics(std::string_view output) {
  // The header may stand on any line, so text printed ahead of it, such as a login banner, does
  // not fail the sample.
  bool header = false;
  for (std::string_view line : core::output_lines(output))
    if (core::trim_ws(line) == kHeader) header = true;
  if (!header) return core::fail("missing remote metrics protocol header");

  auto platform = parse_metrics_header_field(output, "platform");
  if (!platform) return std::move(platform).error();
  const std::string name = core::ascii_lower(*platform);
  auto supported = parse_metrics_header_field(output, "supported");
  if (!supported) return std::move(supported).error();

  RemoteMetricsSample sample;
  sample.platform = name;
  // Must return before the sections are read, because the script prints none for an unsupported
  // host.
  if (*supported == "false") {
    if (sample.platform.empty()) sample.platform = "unknown";
    return sample;
  }
  if (*supported != "true") return core::fail("invalid remote metrics supported value: " + *supported);
  // The script reports support only on Linux, so any other name here means the output contradicts
  // itself.
  if (name != "linux") return core::fail("remote metrics reported supported=true for platform " + name);
  sample.supported = true;

  static constexpr std::array<std::array<std::string_view, 2>, 4> kMarkers = {{
      {"__PALLEX_PROC_STAT_BEGIN", "__PALLEX_PROC_STAT_END"},
      {"__PALLEX_PROC_MEMINFO_BEGIN", "__PALLEX_PROC_MEMINFO_END"},
      {"__PALLEX_PROC_NET_DEV_BEGIN", "__PALLEX_PROC_NET_DEV_END"},
      {"__PALLEX_DF_BEGIN", "__PALLEX_DF_END"},
  }};
  // Filled in the order of kMarkers, and the parsers below pick sections by index, so both must
  // change together. All four are extracted first, so a missing marker is reported before a bad
  // figure.
  std::array<std::string, 4> sections;
  for (std::size_t i = 0; i < kMarkers.size(); ++i) {
    auto section = extract_metrics_section(output, kMarkers[i][0], kMarkers[i][1]);
    if (!section) return std::move(section).error();
    sections[i] = std::move(*section);
  }

  auto cpu = wrapped(parse_proc_stat(sections[0]), "/proc/stat");
  if (!cpu) return std::move(cpu).error();
  auto memory = wrapped(parse_proc_meminfo(sections[1]), "/proc/meminfo");
  if (!memory) return std::move(memory).error();
  auto network = wrapped(parse_proc_net_dev(sections[2]), "/proc/net/dev");
  if (!network) return std::move(network).error();
  auto disk = wrapped(parse_df_output(sections[3]), "df output");
  if (!disk) return std::move(disk).error();

  // Each pair is unpacked by position and both halves have the same type, so a swapped order would
  // still compile. Assigning only after all four parsers succeed is what gives a supported sample
  // all eight figures.
  std::tie(sample.cpu_total, sample.cpu_idle) = *cpu;
  std::tie(sample.mem_total, sample.mem_available) = *memory;
  std::tie(sample.rx_bytes, sample.tx_bytes) = *network;
  std::tie(sample.disk_total, sample.disk_used) = *disk;
  return sample;
}

}  // namespace pallex::remote_tools
