#pragma once

#include <string>

#include "app/sync/https_transport.h"
#include "tests/sync/sync_fixture.h"

namespace hvl::test {

// The NAS stand-in with the sync service's read and write sides.
class SyncWriteStandinTest : public SyncStandinTest {
 protected:
  void SetUp() override {
    peers::AuthConfig config;
    config.accessClientId = kAccessId;
    config.accessClientSecret = kAccessSecret;
    addAuth(config).addAccount(kUser, kPassword);
    addSyncWrite();
    start();
    token = login();
    server->clearRequests();
  }

  HttpsTransport transport(
      TransportLimits limits = {}, std::function<bool()> authorized = [] { return true; }) {
    return HttpsTransport::https(origin(), sessionHeaders(), std::move(authorized), limits);
  }

  // Requests the server saw on the write side's paths.
  size_t writeRequests() const {
    size_t n = 0;
    for (const auto& r : server->requests())
      n += (r.method == "PUT" && r.path.rfind("/sync/v1/plants/", 0) == 0) || r.path.rfind("/sync/v1/photo-", 0) == 0;
    return n;
  }
};

}  // namespace hvl::test
