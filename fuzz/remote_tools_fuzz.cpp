// Feeds arbitrary text to the readers of remote tool output: the metrics
// output and its sections, ps, systemctl and sysv listings, and the cron
// listing; the first byte picks the reader.

#include "remote_tools/cron.hpp"
#include "remote_tools/metrics/sample.hpp"
#include "remote_tools/processes.hpp"
#include "remote_tools/runner.hpp"
#include "remote_tools/services.hpp"

#include <cstdint>
#include <string_view>

namespace tools = pallex::remote_tools;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned pick = data[0] % 6;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (pick) {
    case 0: (void)tools::parse_remote_metrics(text); break;
    case 1: (void)tools::parse_process_list(text); break;
    case 2: {
      // Units before the first NUL, unit files after it.
      const std::size_t cut = text.find('\0');
      (void)tools::parse_systemd_services(text.substr(0, cut), cut == text.npos ? "" : text.substr(cut + 1));
      break;
    }
    case 3: (void)tools::parse_sysv_services(text); break;
    case 4: (void)tools::parse_cron_listing(text, "tok"); break;
    case 5:
      (void)tools::find_marker_exit_code(text, "__TERM_EXIT=");
      (void)tools::parse_df_output(text);
      (void)tools::parse_proc_meminfo(text);
      (void)tools::parse_proc_net_dev(text);
      (void)tools::parse_proc_stat(text);
      break;
  }
  return 0;
}
