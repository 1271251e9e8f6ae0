/*
 * Builds a working HTTPS endpoint in a constructor: openssl makes a CA, then a key and signing
 * request, then the signed certificate, and a Python child process serves the `www` folder with
 * them. The steps must keep this order, since signing reads the files made before it. A test then
 * stores files with put(), points its client at url() with ca_file() as the trusted CA, and reads
 * back what was asked for with requests(). Setup problems are reported as non-fatal test failures.
 */
#pragma once
// A test CA, a certificate for 127.0.0.1 signed by it, and an HTTPS file
// server (https_server.py) on a free loopback port serving a private folder.

#include "platform/launcher.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

namespace pallex::testing {

class HttpsServer {
 public:
  HttpsServer() {
    std::filesystem::create_directories(root());
    // Clients match an IP address against subjectAltName, so the common name alone would not do.
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", path("ca.key"),
         "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=pallex test CA"});
    run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", path("server.key"),
         "-out", path("server.csr"), "-subj", "/CN=127.0.0.1"});
    run({"x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
         "-CAcreateserial", "-out", path("server.pem"), "-days", "2", "-extfile", path("ext.cnf")});
    auto child = platform::Launcher("python3")
                     .args({PALLEX_HTTPS_SERVER, root().string(), path("server.pem"), path("server.key")})
                     .stdout_mode(platform::Stdio::Pipe)
                     .spawn();
    if (!child) {
      ADD_FAILURE() << "the HTTPS server did not start";
      return;
    }
    // Blocks until the server prints its port and a newline. If the output ends first, the line
    // stays empty, atoi gives 0 and the check below reports it.
    std::string line;
    char c;
    while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) ADD_FAILURE() << "the HTTPS server printed no port";
    server_.emplace(std::move(*child));
  }
  ~HttpsServer() {
    if (server_) server_->terminate();
  }

  // The folder the server serves.
  std::filesystem::path root() const { return dir_ / "www"; }
  std::string ca_file() const { return path("ca.pem"); }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // The paths requested so far, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "requests.log");
    // If there is no log file yet, the loop ends at once and the result is empty.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(root() / name, std::ios::binary) << bytes;
  }

 private:
  std::string path(const char* name) const { return (dir_ / name).string(); }
  void run(const std::vector<std::string>& args) {
    auto out = platform::Launcher("openssl").args(args).output();
    if (!out || out->status != 0) ADD_FAILURE() << "openssl failed: " << (out ? out->stderr_text : "");
  }
  // Declared before `server_`, so the folder is destroyed after the child process object.
  TempDir dir_;
  int port_ = 0;
  std::optional<platform::ChildProcess> server_;
};

}  // namespace pallex::testing
