#pragma once
// One reading of a host's figures, parsed strictly from the metrics script's
// marked output: anything unexpected fails the whole sample with a message
// that names the file and the problem.

#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pallex::remote_tools {

struct RemoteMetricsSample {
  bool supported = false;
  // The kernel name in lower case ("linux"); "unknown" when a host without support printed none.
  std::string platform;
  // A supported sample has all eight; an unsupported one none.
  std::optional<std::uint64_t> cpu_total;  // sum of the aggregate cpu line's fields
  std::optional<std::uint64_t> cpu_idle;   // idle plus iowait
  std::optional<std::uint64_t> mem_total;  // bytes
  std::optional<std::uint64_t> mem_available;
  std::optional<std::uint64_t> disk_total;  // bytes of "/"
  std::optional<std::uint64_t> disk_used;
  std::optional<std::uint64_t> rx_bytes;  // summed over every interface but lo
  std::optional<std::uint64_t> tx_bytes;

  bool operator==(const RemoteMetricsSample&) const = default;
};

// A section parser's outcome: the figures, or a message.
template <class T>
using Parsed = core::Result<T, std::string>;
using CounterPair = std::pair<std::uint64_t, std::uint64_t>;

core::Result<RemoteMetricsSample> parse_remote_metrics(std::string_view output);
core::Result<std::string> parse_metrics_header_field(std::string_view output, std::string_view key);
core::Result<std::string> extract_metrics_section(std::string_view output, std::string_view begin,
                                                  std::string_view end);

Parsed<CounterPair> parse_proc_stat(std::string_view section);     // (cpuTotal, cpuIdle)
Parsed<CounterPair> parse_proc_meminfo(std::string_view section);  // (memTotal, memAvailable)
Parsed<std::uint64_t> parse_meminfo_size(std::string_view value, std::string_view key);
Parsed<CounterPair> parse_proc_net_dev(std::string_view section);  // (rxBytes, txBytes)
Parsed<CounterPair> parse_df_output(std::string_view section);     // (diskTotal, diskUsed)

}  // namespace pallex::remote_tools
