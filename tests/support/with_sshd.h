#pragma once
// A suite fixture over `Base` with one real sshd for the whole suite and one authorised ed25519
// client key, and the relay settings that reach it. Suites over the same `Base` share the members;
// each suite starts and stops its own sshd.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "relay/relay_settings.h"
#include "support/sshd_server.h"

namespace nvs::testing {

template <class Base>
class WithSshd : public Base {
 protected:
  static void SetUpTestSuite() {
    Base::SetUpTestSuite();
    std::string why;
    sshd_ = SshdServer::start(why);
    ASSERT_NE(sshd_, nullptr) << why;
    sshd_key_ = sshd_->make_client_key("client_ed25519", "ed25519", "", true);
    ASSERT_FALSE(sshd_key_.empty());
  }
  static void TearDownTestSuite() {
    sshd_.reset();
    Base::TearDownTestSuite();
  }

  // Host, port, current user, key authentication and the trusted host key of the sshd; the
  // suite's client key unless another is given.
  static relay::SshRelaySettings sshd_settings() { return sshd_settings(sshd_key_); }
  static relay::SshRelaySettings sshd_settings(const std::filesystem::path& key,
                                               std::optional<std::string> passphrase = {}) {
    relay::SshRelaySettings s;
    s.host = "127.0.0.1";
    s.port = sshd_->port();
    s.user = SshdServer::current_user();
    s.auth = relay::SshKeyAuth{key.string(), std::move(passphrase)};
    s.trusted_host_key = sshd_->host_fingerprint();
    return s;
  }
  // HOME of the commands the sshd runs for the current user.
  static std::filesystem::path sshd_home() { return sshd_->home_of(SshdServer::current_user()); }

  inline static std::unique_ptr<SshdServer> sshd_;
  inline static std::filesystem::path sshd_key_;
};

}  // namespace nvs::testing
