#pragma once
// A one-connection SSH server on 127.0.0.1 (libssh's server side) that opens
// channels, refuses every exec request and grants a plain shell: it stands in for servers that
// allow interactive shells only, which sshd cannot be made to be. Its "shell"
// greets with "plain shell\r\n", echoes what it receives, and on a line
// "exit N" sends exit status N and closes the channel.

#include "core/base64.hpp"

#include <libssh/libssh.h>
#include <libssh/server.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

namespace pallex::testing {

class ShellOnlyServer {
 public:
  ShellOnlyServer() {
    ssh_key key = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) throw std::runtime_error("host key");
    char* b64 = nullptr;
    ssh_pki_export_pubkey_base64(key, &b64);
    public_key_base64_ = b64;
    ssh_string_free_char(b64);
    bind_ = ssh_bind_new();
    int port = 0;
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDPORT, &port);
    // The bind takes the key over and frees it with itself.
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, key);
    if (ssh_bind_listen(bind_) != SSH_OK) throw std::runtime_error(ssh_get_error(bind_));
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(ssh_bind_get_fd(bind_), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ShellOnlyServer() {
    stopping_ = true;
    ::shutdown(ssh_bind_get_fd(bind_), SHUT_RDWR);
    if (const int fd = session_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    ssh_bind_free(bind_);
  }
  ShellOnlyServer(const ShellOnlyServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The host key's blob, base64.
  const std::string& public_key_base64() const { return public_key_base64_; }
  int exec_requests_refused() const { return refused_.load(); }

 private:
  void serve() {
    ssh_session session = ssh_new();
    if (ssh_bind_accept(bind_, session) == SSH_OK && !stopping_) {
      session_fd_ = ssh_get_fd(session);
      if (ssh_handle_key_exchange(session) == SSH_OK) converse(session);
    }
    ssh_disconnect(session);
    ssh_free(session);
  }

  void converse(ssh_session session) {
    ssh_channel channel = nullptr;
    bool shell = false;
    while (!shell) {
      ssh_message m = ssh_message_get(session);
      if (!m) return;
      const int type = ssh_message_type(m);
      const int subtype = ssh_message_subtype(m);
      if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_PASSWORD) {
        ssh_message_auth_reply_success(m, 0);
      } else if (type == SSH_REQUEST_AUTH) {
        ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PASSWORD);
        ssh_message_reply_default(m);
      } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION) {
        // Any number of channels, one after the other: the shell runs on the one that asks for it.
        ssh_message_channel_request_open_reply_accept(m);
      } else if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_PTY) {
        ssh_message_channel_request_reply_success(m);
      } else if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_SHELL) {
        channel = ssh_message_channel_request_channel(m);
        ssh_message_channel_request_reply_success(m);
        shell = true;
      } else {
        if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_EXEC) ++refused_;
        ssh_message_reply_default(m);
      }
      ssh_message_free(m);
    }
    ssh_channel_write(channel, "plain shell\r\n", 13);
    std::string line;
    char buf[1024];
    for (;;) {
      const int n = ssh_channel_read(channel, buf, sizeof buf, 0);
      if (n <= 0) return;
      ssh_channel_write(channel, buf, static_cast<std::uint32_t>(n));
      line.append(buf, static_cast<std::size_t>(n));
      if (const auto at = line.find("exit "); at != std::string::npos && line.find('\n', at) != std::string::npos) {
        ssh_channel_request_send_exit_status(channel, std::stoi(line.substr(at + 5)));
        ssh_channel_send_eof(channel);
        ssh_channel_close(channel);
        // Until the client closes the connection.
        while (ssh_channel_read(channel, buf, sizeof buf, 0) > 0) {
        }
        return;
      }
    }
  }

  ssh_bind bind_ = nullptr;
  std::string public_key_base64_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> session_fd_{-1};
  std::atomic<int> refused_{0};
};

}  // namespace pallex::testing
