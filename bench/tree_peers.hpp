#pragma once
// The peers a user would pick for trees of many files, run on the same work
// as ours: lftp's `mirror --parallel=4` (over OpenSSH's ssh), rclone's `copy`
// over its own SFTP client, rsync -a over ssh, and OpenSSH's `sftp -b`. Each
// is one process from start to exit, its own connection and login included,
// measured as a child (bench::measure_openssh).

#include "core/app_error.hpp"
#include "platform/launcher.hpp"
#include "ssh_bench_peers.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pallex::bench {

// Which way a tree goes: down (remote to local) or up.
enum class TreeWay { Down, Up };

inline void run_peer_or_die(const std::string& program, const std::vector<std::string>& args) {
  auto out = platform::Launcher(program).args(args).stdout_mode(platform::Stdio::Pipe).stderr_mode(platform::Stdio::Pipe).output();
  if (!out || out->status != 0) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(),
                 (out ? out->stderr_text.substr(0, 2000) : core::fmt_app_error(out.error())).c_str());
    std::exit(1);
  }
}

// A wrapper lftp starts as its SFTP connection: OpenSSH's ssh with the
// benchmark's options, in `work`.
inline std::filesystem::path lftp_connect_program(const BenchSshd& sshd, const std::filesystem::path& work,
                                                  const std::string& host, std::uint16_t port) {
  const auto script = work / ("lftp-ssh-" + std::to_string(port));
  std::string line = "#!/bin/sh\nexec ssh -a -x";
  for (const auto& o : sshd.openssh_options(host, port)) line += " '" + o + "'";
  std::ofstream(script) << line << " \"$@\"\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

// lftp -c "mirror --parallel=4 [-R] from to": four files at a time on as many connections.
inline Run lftp_mirror(const BenchSshd& sshd, const std::string& host, std::uint16_t port,
                       const std::filesystem::path& work, TreeWay way, const std::string& local,
                       const std::string& remote, std::uint64_t bytes) {
  const auto connect = lftp_connect_program(sshd, work, host, port);
  const std::string mirror = way == TreeWay::Down ? "mirror --parallel=4 '" + remote + "' '" + local + "'"
                                                  : "mirror -R --parallel=4 '" + local + "' '" + remote + "'";
  const std::string script = "set sftp:connect-program '" + connect.string() +
                             "'; set net:max-retries 1; set cmd:fail-exit yes; open sftp://" +
                             testing::SshdFixture::user() + ":x@" + host + ":" + std::to_string(port) + "; " + mirror;
  return measure_openssh(sshd, bytes, [&] { run_peer_or_die("lftp", {"-c", script}); });
}

// rclone copy over its own SFTP client (four transfers at a time, its
// default), with modification times kept as it does by default; no shell
// commands on the server (hash checks off), no configuration file.
inline Run rclone_copy(const BenchSshd& sshd, const std::string& host, std::uint16_t port, TreeWay way,
                       const std::string& local, const std::string& remote, std::uint64_t bytes) {
  (void)sshd.openssh_options(host, port);  // the same login as the other peers
  const std::string target = ":sftp,host=" + host + ",port=" + std::to_string(port) +
                             ",user=" + testing::SshdFixture::user() + ",key_file=" + sshd.client_key().string() +
                             ",shell_type=none,disable_hashcheck=true:" + remote;
  std::vector<std::string> args = {"copy", "--config", "/dev/null", "-q"};
  if (way == TreeWay::Down) args.insert(args.end(), {target, local});
  else args.insert(args.end(), {local, target});
  return measure_openssh(sshd, bytes, [&] { run_peer_or_die("rclone", args); });
}

// rsync -a -e ssh from to.
inline Run rsync_tree(const BenchSshd& sshd, const std::string& host, std::uint16_t port, TreeWay way,
                      const std::string& local, const std::string& remote, std::uint64_t bytes) {
  std::string ssh = "ssh";  // rsync adds the host itself
  for (const auto& o : sshd.openssh_options(host, port)) ssh += " '" + o + "'";
  const std::string far = host + ":" + remote + "/";
  std::vector<std::string> args = {"-a", "-e", ssh};
  if (way == TreeWay::Down) args.insert(args.end(), {far, local + "/"});
  else args.insert(args.end(), {local + "/", far});
  return measure_openssh(sshd, bytes, [&] { run_peer_or_die("rsync", args); });
}

// Where the benchmarks' files live: on the machine's disk, where a flush costs
// what it costs a user (never a memory file system such as /dev/shm).
inline std::filesystem::path disk_work_folder(const std::string& name) {
  const std::filesystem::path base = std::filesystem::is_directory("/var/tmp") ? "/var/tmp" : "/tmp";
  std::string tmpl = (base / (name + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "mkdtemp failed in %s\n", base.c_str());
    std::exit(1);
  }
  return tmpl;
}

}  // namespace pallex::bench
