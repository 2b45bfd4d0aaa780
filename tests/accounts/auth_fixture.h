/*
 * Gives account tests a running authentication service and an AccountService set up to reach it.
 * SetUp settles the configuration, adds two accounts and starts the service before it builds the
 * client, and both sides get the same access id and secret. A test then calls signIn and moves
 * clock as it needs.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "app/accounts/account_service.h"
#include "app/base/time.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/test_clock.h"

namespace hvl::test {

// The NAS stand-in with its authentication service over real HTTPS on
// loopback, reached as the edition's authentication host.
class AuthFixture : public ::testing::Test, protected StandinFixture {
 protected:
  static constexpr const char* kAddress = "https://auth.hvl.test/";
  static constexpr const char* kAccessId = "cf-id.access";
  static constexpr const char* kAccessSecret = "cf-secret-8f1c";

  void SetUp() override {
    peers::AuthConfig config;
    config.accessClientId = kAccessId;
    config.accessClientSecret = kAccessSecret;
    // The service asks the fixture's clock for the time, so a test that moves clock moves the
    // service's time too.
    config.now = [this] { return clock.now(); };
    // Runs after the defaults are set and before addAuth gets them, so an override can replace any
    // of them.
    configure(config);
    addAuth(config);
    auth->addAccount("Alice", "alice-pass", true);
    auth->addAccount("bob", "bob-pass");
    start({"auth.hvl.test"});
    AccountService::Timeouts timeouts;
    timeouts.request = 5 * kMicrosPerSecond;
    timeouts.connectionCheck = 5 * kMicrosPerSecond;
    account = std::make_unique<AccountService>(timeouts);
    account->configureCloudflareAccess(kAccessId, kAccessSecret);
  }
  void TearDown() override { shutDown(); }
  virtual void configure(peers::AuthConfig&) {}

  void signIn(const char* user = "alice", const char* password = "alice-pass") {
    account->login(kAddress, user, password, AccountService::deviceText());
  }
  // A fault on one path of the service.
  static peers::Fault on(const std::string& path) {
    peers::Fault fault;
    fault.path = path;
    return fault;
  }

  TestClock clock{TestClock::kJanuary2026};
  std::unique_ptr<AccountService> account;
};

}  // namespace hvl::test
