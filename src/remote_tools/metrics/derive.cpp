/*
 * Turns two successive samples of raw counters into percentages, byte rates and a history point.
 * Memory and disk need the current sample alone, while the CPU share and the network rates need
 * the difference from the previous one. A figure that cannot be computed stays absent and becomes
 * null in JSON, so it is not mistaken for a real zero.
 */
#include "remote_tools/metrics/derive.hpp"

#include <algorithm>
#include <cmath>

namespace pallex::remote_tools {

core::Json json_number(std::optional<double> value) {
  // JSON has no form for NaN or infinity.
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

namespace {
template <class T>
core::Json optional_json(const std::optional<T>& value) {
  return value ? core::Json(*value) : core::Json(nullptr);
}
}  // namespace

core::Json Usage::to_json() const {
  core::Json j = core::Json::object();
  j["used"] = optional_json(used);
  j["total"] = optional_json(total);
  j["percent"] = json_number(percent);
  return j;
}

core::Json Network::to_json() const {
  core::Json j = core::Json::object();
  j["rxBytesPerSec"] = json_number(rx_bytes_per_sec);
  j["txBytesPerSec"] = json_number(tx_bytes_per_sec);
  return j;
}

Usage make_usage(std::optional<std::uint64_t> used, std::optional<std::uint64_t> total) {
  Usage usage{used, total, std::nullopt};
  // A zero total would divide by zero, so the percentage stays absent while both byte counts are
  // kept. 3 of 4 gives 75; a used count above the total is held at 100.
  if (used && total && *total != 0)
    usage.percent = std::clamp(static_cast<double>(*used) / static_cast<double>(*total) * 100.0, 0.0, 100.0);
  return usage;
}

std::optional<double> counter_rate(std::optional<std::uint64_t> previous, std::optional<std::uint64_t> current,
                                   double elapsed_s) {
  // Written as a negation so that NaN is refused too. The counter comparison keeps the unsigned
  // subtraction below from wrapping.
  if (!(elapsed_s > 0) || !std::isfinite(elapsed_s) || !previous || !current || *current < *previous)
    return std::nullopt;
  // From 1000 to 4000 bytes in 1.5 seconds gives 2000 per second.
  return static_cast<double>(*current - *previous) / elapsed_s;
}

DerivedMetrics derive_monitor_metrics(const std::optional<TimedSample>& previous, const TimedSample& current) {
  const RemoteMetricsSample& now = current.sample;
  DerivedMetrics out;
  if (now.mem_total && now.mem_available) {
    // More available than total counts as 0 used; the unsigned subtraction would otherwise wrap to
    // a huge number.
    const std::uint64_t used = *now.mem_available > *now.mem_total ? 0 : *now.mem_total - *now.mem_available;
    out.memory = make_usage(used, now.mem_total);
  } else {
    out.memory = Usage{std::nullopt, now.mem_total, std::nullopt};
  }
  out.disk = make_usage(now.disk_used, now.disk_total);

  if (previous) {
    const RemoteMetricsSample& before = previous->sample;
    // Both counters must be present and must not have gone down, as they do after a reboot.
    if (before.cpu_total && before.cpu_idle && now.cpu_total && now.cpu_idle && *now.cpu_total >= *before.cpu_total &&
        *now.cpu_idle >= *before.cpu_idle) {
      const std::uint64_t d_total = *now.cpu_total - *before.cpu_total;
      const std::uint64_t d_idle = *now.cpu_idle - *before.cpu_idle;
      // With 200 ticks in total and 150 of them idle, the share is 25 percent. No elapsed ticks,
      // or more idle than total, leaves it absent.
      if (d_total != 0 && d_idle <= d_total)
        out.cpu_percent = static_cast<double>(d_total - d_idle) / static_cast<double>(d_total) * 100.0;
    }
    const double elapsed = std::chrono::duration<double>(current.at - previous->at).count();
    out.network.rx_bytes_per_sec = counter_rate(before.rx_bytes, now.rx_bytes, elapsed);
    out.network.tx_bytes_per_sec = counter_rate(before.tx_bytes, now.tx_bytes, elapsed);
  }

  out.point.cpu = out.cpu_percent;
  out.point.memory = out.memory.percent;
  const auto& rx = out.network.rx_bytes_per_sec;
  const auto& tx = out.network.tx_bytes_per_sec;
  // One known side is enough for a sum; with neither, the point stays empty instead of showing 0.
  if (rx || tx) out.point.network = rx.value_or(0) + tx.value_or(0);
  out.point.network_rx = rx;
  out.point.network_tx = tx;
  return out;
}

}  // namespace pallex::remote_tools
