#pragma once
// One real sshd on loopback and one registered session to it, logged in as
// the unprivileged test user, shared by every test of a suite.

#include "session_fixture.hpp"
#include "ssh/session/ssh_session.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace pallex::remote_tools::testing {

class SshdSessionSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sshd_ = new pallex::testing::SshdFixture();
    session_ = new std::shared_ptr<ssh::SshSession>(ssh::testing::open_test_session(*sshd_));
  }
  static void TearDownTestSuite() {
    delete session_;
    delete sshd_;
    session_ = nullptr;
    sshd_ = nullptr;
  }
  static std::string sid() { return (*session_)->id(); }

  inline static pallex::testing::SshdFixture* sshd_ = nullptr;
  inline static std::shared_ptr<ssh::SshSession>* session_ = nullptr;
};

}  // namespace pallex::remote_tools::testing
