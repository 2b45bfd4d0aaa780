#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "app/sync/https_transport.h"
#include "app/update/update_endpoints.h"
#include "edition_constants.h"
#include "tests/peers/update_service.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/standin_login.h"

namespace hvl::test {

// The update service on the NAS stand-in over real HTTPS, a signed-in
// session and the update transport the application builds over it.
class UpdateStandinTest : public ::testing::Test, protected StandinFixture {
 protected:
  static constexpr const char* accessId = "access-client.hvl";
  static constexpr const char* accessSecret = "access-secret-0123456789";

  void SetUp() override {
    peers::AuthConfig config;
    config.accessClientId = accessId;
    config.accessClientSecret = accessSecret;
    addAuth(config).addAccount("grower", "a long test password");
    // The service is built on auth, so addAuth has to come first. The login's own requests are
    // cleared at the end, leaving the log to the test.
    updates = std::make_unique<peers::UpdateService>(*server, *auth);
    start();
    token = standinLogin("grower", "a long test password", accessId, accessSecret);
    server->clearRequests();
  }
  void TearDown() override { shutDown(); }

  // Call after SetUp: the token is copied into the header here, so a later change does not reach
  // this transport. The authorized flag is read through this at each call, so the fixture must
  // outlive the transport.
  HttpsTransport transport() const {
    return HttpsTransport::https("https://" + std::string(edition::syncHost) + "/",
                                 {{"Authorization", "Bearer " + token},
                                  {"CF-Access-Client-Id", accessId},
                                  {"CF-Access-Client-Secret", accessSecret}},
                                 [this] { return authorized.load(); });
  }

  // Bytes that are not all alike, so a shifted or altered byte shows.
  static std::shared_ptr<const std::string> packageBytes(size_t size) {
    auto bytes = std::make_shared<std::string>(size, '\0');
    // Multiplying by 131 alone would repeat every 256 bytes; adding i / 251 breaks that. Byte 0 is
    // 0, byte 1 is 131, and byte 256 is 1 instead of 0 again.
    for (size_t i = 0; i < size; ++i) (*bytes)[i] = char((i * 131 + i / 251) & 0xff);
    return bytes;
  }

  peers::UpdateRelease release(size_t packageSize = 300000) const {
    peers::UpdateRelease r;
    r.package = packageBytes(packageSize);
    return r;
  }

  std::unique_ptr<peers::UpdateService> updates;
  std::string token;
  std::atomic<bool> authorized{true};
  ApplicationReleaseVerifier verifier{UpdateChannel::production, peers::UpdateService::publicKey()};
  ApplicationVersion installed = ApplicationVersion::parse("0.4.8+46");
};

}  // namespace hvl::test
