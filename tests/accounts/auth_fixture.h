#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "app/accounts/account_service.h"
#include "app/base/time.h"
#include "tests/peers/auth_service.h"
#include "tests/peers/nas_standin.h"
#include "tests/support/tls.h"

namespace hvl::test {

// A clock the test moves by hand.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Micros start = 1767225600000000) : _now(start) {}  // 2026-01-01
  Micros now() const override { return _now.load(); }
  void set(Micros value) { _now = value; }
  void advance(Micros by) { _now += by; }

 private:
  std::atomic<Micros> _now;
};

// The NAS stand-in with its authentication service over real HTTPS on
// loopback, reached as the edition's authentication host.
class AuthFixture : public ::testing::Test {
 protected:
  static constexpr const char* kAddress = "https://auth.hvl.test/";
  static constexpr const char* kAccessId = "cf-id.access";
  static constexpr const char* kAccessSecret = "cf-secret-8f1c";

  void SetUp() override {
    trustSharedAuthority();
    const auto& cert = sharedServerCertificate();
    server = std::make_unique<peers::NasStandin>(cert.certFile.string(), cert.keyFile.string());
    peers::AuthConfig config;
    config.accessClientId = kAccessId;
    config.accessClientSecret = kAccessSecret;
    config.now = [this] { return clock.now(); };
    configure(config);
    auth = std::make_unique<peers::AuthService>(*server, config);
    auth->addAccount("Alice", "alice-pass", true);
    auth->addAccount("bob", "bob-pass");
    route = std::make_unique<ScopedRoute>(std::vector<std::string>{"auth.hvl.test"}, server->start());
    AccountService::Timeouts timeouts;
    timeouts.request = 5 * kMicrosPerSecond;
    timeouts.connectionCheck = 5 * kMicrosPerSecond;
    account = std::make_unique<AccountService>(timeouts);
    account->configureCloudflareAccess(kAccessId, kAccessSecret);
  }
  void TearDown() override {
    route.reset();
    server->stop();
  }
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

  ManualClock clock;
  std::unique_ptr<peers::NasStandin> server;
  std::unique_ptr<peers::AuthService> auth;
  std::unique_ptr<ScopedRoute> route;
  std::unique_ptr<AccountService> account;
};

}  // namespace hvl::test
