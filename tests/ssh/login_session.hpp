#pragma once
// A session to a test sshd whose handshake is done by the transport (the
// server trusted up front), non-blocking on its own strand, as it is handed to
// authentication.

#include "core/runtime.hpp"
#include "fixtures/sshd.hpp"
#include "ssh/auth/authenticate.hpp"
#include "ssh/transport/connection.hpp"

#include <memory>

namespace pallex::ssh::testing {

std::shared_ptr<SshConnection> connect_for_login(const pallex::testing::SshdFixture& sshd);

// authenticate_ssh_session as the test user on the connection's strand, with the label "jump hop 1/1".
core::Result<void> login(SshConnection& hop, AuthMethod method,
                         const std::string& user = pallex::testing::SshdFixture::user());

}  // namespace pallex::ssh::testing
