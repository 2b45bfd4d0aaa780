#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/base/json.h"
#include "app/net/http_client.h"
#include "app/sync/revision_sync_readonly.h"
#include "edition_constants.h"
#include "tests/support/eventually.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/standin_login.h"

namespace hvl::test {

inline const std::string kAccessId = "access-client.hvl";
inline const std::string kAccessSecret = "access-secret-0123456789";
inline const std::string kUser = "grower";
inline const std::string kPassword = "a long test password";

// Expects `call` to throw exactly `Error` with `message`.
template <class Error, class Call>
void expectFailure(Call&& call, const std::string& message, const std::string& label = {}) {
  try {
    call();
    ADD_FAILURE() << label << ": no failure, expected \"" << message << "\"";
  } catch (const Error& error) {
    // The message is compared in full, so a changed word or an added detail fails the test.
    EXPECT_EQ(error.message(), message) << label;
    // A handler for a base class also catches what derives from it. Comparing the dynamic types
    // turns such a near miss into a test failure that names the type thrown.
    EXPECT_EQ(typeid(error), typeid(Error)) << label << ": " << error.typeName();
  } catch (const Failure& other) {
    ADD_FAILURE() << label << ": " << other.typeName() << " \"" << other.message() << "\", expected \"" << message
                  << "\"";
  } catch (const std::exception& other) {
    ADD_FAILURE() << label << ": foreign exception \"" << other.what() << "\"";
  }
}

// A fresh NAS stand-in for each test: the auth service with one account, the
// sync read side over one state, both hosts routed to it over real HTTPS.
class SyncStandinTest : public ::testing::Test, protected StandinFixture {
 protected:
  void SetUp() override {
    peers::AuthConfig config;
    config.accessClientId = kAccessId;
    config.accessClientSecret = kAccessSecret;
    // The account and the sync side are in place before start(), and login() needs the running
    // server, so this order matters.
    addAuth(config).addAccount(kUser, kPassword);
    addSync();
    start();
    token = login();
    // Drops the login's own requests; tests that expect an empty request list rely on this.
    server->clearRequests();
  }

  void TearDown() override { shutDown(); }

  std::string login() { return standinLogin(kUser, kPassword, kAccessId, kAccessSecret); }

  std::string origin() const { return "https://" + std::string(edition::syncHost) + "/"; }

  net::Headers sessionHeaders() const {
    return {{"Authorization", "Bearer " + token},
            {"CF-Access-Client-Id", kAccessId},
            {"CF-Access-Client-Secret", kAccessSecret}};
  }

  std::unique_ptr<RevisionSyncReadOnly> client(RevisionSyncTimeouts timeouts = {}) {
    return std::make_unique<RevisionSyncReadOnly>(token, kAccessId, kAccessSecret, origin(), timeouts);
  }
  // A client that passed health and status.
  std::unique_ptr<RevisionSyncReadOnly> verifiedClient(RevisionSyncTimeouts timeouts = {}) {
    // If either call throws, the client is destroyed here and the test gets the exception instead
    // of a half-checked client.
    auto c = client(timeouts);
    c->verifyHealth();
    c->status();
    return c;
  }

  // Bytes that are not all alike, so a shifted or altered byte shows.
  static std::string patternBytes(size_t size, unsigned seed = 7) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
      // Unsigned 32-bit arithmetic wraps, so the same size and seed give the same bytes on each
      // run. The top byte is taken because the low bits of such a generator repeat after short
      // periods.
      x = x * 1664525u + 1013904223u;
      b = char(x >> 24);
    }
    return bytes;
  }

  // Adds a photograph and gives its listing record.
  SyncPhotoMeta addPhoto(const std::string& id, const std::string& plantId, const std::string& bytes) {
    peers::SyncServiceState::Photo photo;
    photo.id = id;
    photo.plantId = plantId;
    photo.category = "habit";
    photo.metadata = Json{{"credit", "A. Grower"}, {"source", "own"}, {"updated_at", 1}};
    state->putPhoto(photo, bytes, kUser);
    auto stored = state->photo(id);
    SyncPhotoMeta meta;
    meta.id = id;
    meta.plantId = plantId;
    meta.category = "habit";
    meta.sha256 = stored->sha256;
    meta.bytes = stored->bytes;
    meta.metadata = stored->metadata;
    return meta;
  }

  peers::Fault fault(const std::string& path) {
    peers::Fault f;
    f.path = path;
    return f;
  }

  // Set by SetUp after the login; empty until then, so clients and headers must be built
  // afterwards.
  std::string token;
};

}  // namespace hvl::test
