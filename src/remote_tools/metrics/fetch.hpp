#pragma once
// The metrics script and one run of it.

#include "remote_tools/metrics/sample.hpp"
#include "remote_tools/runner.hpp"

#include <string_view>

namespace pallex::remote_tools {

// A POSIX shell script that prints a protocol header, the platform, whether
// the host is supported, and four marked sections: /proc/stat,
// /proc/meminfo, /proc/net/dev and `df -P /`.
extern const std::string_view kRemoteMetricsScript;

// Runs the script once and parses what it printed. The whole call is bounded
// by the timing record's sample limit ("ssh.connect_failed_or_timeout");
// a non-zero exit fails with "remote metrics command failed with exit code <n>[: <stderr>]".
core::Task<core::Result<RemoteMetricsSample>> fetch_remote_metrics_sample(ToolRunner run);

}  // namespace pallex::remote_tools
