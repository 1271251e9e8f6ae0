#pragma once
// A session to a test sshd whose handshake is done (blocking, in the test) and
// that is then non-blocking on its own strand, as the transport hands it to
// authentication.

#include "core/runtime.hpp"
#include "fixtures/sshd.hpp"
#include "ssh/auth/authenticate.hpp"
#include "ssh/transport/connection.hpp"

#include <memory>

namespace pallex::ssh::testing {

std::unique_ptr<SshConnection> connect_for_login(const pallex::testing::SshdFixture& sshd);

// authenticate_ssh_session as the test user on the connection's strand, with the label "jump hop 1/1".
core::Result<void> login(SshConnection& hop, AuthMethod method,
                         const std::string& user = pallex::testing::SshdFixture::user());

}  // namespace pallex::ssh::testing
