#pragma once
// Small helpers the benchmarks share: the file they move, its check, a median,
// the peak memory of the process.

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace pallex::bench {

// A file of `mib` MiB of pseudo-random bytes, no two MiB alike, readable by all
// (a server may run as another user).
inline void make_source_file(const std::filesystem::path& p, std::size_t mib) {
  constexpr std::size_t kMiB = 1024 * 1024;
  std::vector<char> block(kMiB);
  unsigned x = 12345;
  for (auto& c : block) c = char((x = x * 1103515245u + 12345u) >> 16);
  std::ofstream out(p, std::ios::binary);
  for (std::size_t i = 0; i < mib; ++i) {
    std::memcpy(block.data(), &i, sizeof i);
    out.write(block.data(), std::streamsize(block.size()));
  }
  out.close();
  if (!out) throw std::runtime_error("cannot write " + p.string());
  namespace fs = std::filesystem;
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

inline bool same_files(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (std::filesystem::file_size(a) != std::filesystem::file_size(b)) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1024 * 1024), bb(1024 * 1024);
  while (fa && fb) {
    fa.read(ba.data(), std::streamsize(ba.size()));
    fb.read(bb.data(), std::streamsize(bb.size()));
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), std::size_t(fa.gcount())) != 0) return false;
  }
  return true;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A size field of a process's status ("VmHWM", "VmRSS") in MiB; "self" is this process.
inline double process_status_mib(const std::string& pid, std::string_view field) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  return -1;
}
// The peak resident set of a process ("VmHWM") in MiB, and its reset to the
// present resident set, so that each transfer's peak is its own.
inline double peak_rss_mib(const std::string& pid = "self") { return process_status_mib(pid, "VmHWM"); }
inline void reset_peak_rss(const std::string& pid = "self") { std::ofstream("/proc/" + pid + "/clear_refs") << "5"; }
// The present resident set ("VmRSS") in MiB.
inline double resident_mib(const std::string& pid = "self") { return process_status_mib(pid, "VmRSS"); }
// How many threads a process has now.
inline int process_threads(const std::string& pid = "self") {
  return int(process_status_mib(pid, "Threads") * 1024.0 + 0.5);
}

// Paired rounds of ours and the peer on the same work: each pair gives one
// ratio (ours / peer, lower is better); the verdict is their median.
struct PairedTimes {
  std::vector<double> ours, peer, ratios;
  void add(double o, double p) {
    ours.push_back(o);
    peer.push_back(p);
    ratios.push_back(o / p);
  }
  double lowest_ratio() const { return *std::min_element(ratios.begin(), ratios.end()); }
  double highest_ratio() const { return *std::max_element(ratios.begin(), ratios.end()); }
};

// Processor time (user and system) used so far by this process, or by its
// children that have been waited for (a peer run as a child process). Unlike
// a throughput, it hardly moves with the load of a shared machine.
inline double cpu_seconds(int who = RUSAGE_SELF) {
  rusage u{};
  ::getrusage(who, &u);
  const auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace pallex::bench
