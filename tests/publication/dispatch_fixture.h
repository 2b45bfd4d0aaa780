/*
 * Builds both ends of a publication run for the dispatcher tests: a queued and archived outbox on
 * disk, and an HTTPS server whose history ends where that outbox's changes begin. A test makes a
 * dispatcher from the server object and the outbox, then drives it one request at a time or until
 * nothing is left. Progress is read back from the outbox database and the traffic from the
 * server's request log, so a test can compare what was recorded with what was sent. Server faults
 * are added before the request that should meet them.
 */
#pragma once

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/publication/archived_publication.h"
#include "app/publication/publication_dispatcher.h"
#include "app/sync/https_transport.h"
#include "edition_constants.h"
#include "tests/publication/publication_fixture.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/standin_login.h"

namespace hvl::test {

// The server's configuration, the login and the session headers all take these same values, so a
// change here keeps the two sides in agreement.
inline const std::string kDispatchAccessId = "access-client.dispatch";
inline const std::string kDispatchAccessSecret = "access-secret-dispatch-0123";
inline const std::string kDispatchUser = "grower";
inline const std::string kDispatchPassword = "a long dispatch password";

// Expects `call` to throw exactly `Error` with `message`.
template <class Error, class Call>
void expectRefusal(Call&& call, const std::string& message, const std::string& label = {}) {
  try {
    call();
    ADD_FAILURE() << label << ": no failure, expected \"" << message << "\"";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), message) << label;
    // The handler above also catches classes derived from Error; comparing the dynamic types makes
    // such a subclass fail the test.
    EXPECT_EQ(typeid(error), typeid(Error)) << label << ": " << error.typeName();
  } catch (const Failure& other) {
    // An exception outside the Failure hierarchy is not caught here and leaves the helper.
    ADD_FAILURE() << label << ": " << other.typeName() << " \"" << other.message() << "\", expected \"" << message
                  << "\"";
  }
}

// The publication fixture's outbox, queued and archived: plan 0 aster (update
// of revision 1), 1 salvia (tombstone of revision 1), 2 yarrow (new), 3
// aster-flower (40,000 bytes, one chunk), 4 yarrow-whole (2.5 MiB, three).
struct ArchivedOutbox : PublicationFixture {
  // Small enough for a single PATCH at offset 0, whereas the 2.5 MiB photograph is sent at offsets
  // 0, 1048576 and 2097152.
  static constexpr int64_t kSmallBytes = 40000;

  // Must stay declared before batch: members are initialized in declaration order, and enqueue
  // needs a finished outbox.
  OutboxStore outbox;
  std::string batch;

  explicit ArchivedOutbox(const std::string& suffix = "fixture")
      : outbox(initializedOutbox(suffix)), batch(enqueue(outbox, stagedLedger(suffix))) {
    ArchivedPublication::resumeFileBackedPublication(outbox);
  }

  // The position is the plan's index counted from 0, so the upload start of aster-flower carries
  // the hash of the batch id followed by ":3".
  std::string requestId(size_t position) const { return sha256Hex(batch + ":" + std::to_string(position)); }

  std::string progressText() const {
    // A separate connection opened for each call sees only committed progress, never a write still
    // in a transaction.
    SQLite::Database db((outbox.folder() / "client.sqlite").string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT progress FROM archived_publication WHERE id=1").getString();
  }
  Json progress() const { return parseJson(progressText()); }
  void setProgress(const Json& progress) const {
    SQLite::Database db((outbox.folder() / "client.sqlite").string(), SQLite::OPEN_READWRITE);
    // Replaces the whole JSON document, so a caller changing one field starts from progress() and
    // passes everything back.
    SQLite::Statement update(db, "UPDATE archived_publication SET progress=? WHERE id=1");
    update.bind(1, jsonText(progress));
    update.exec();
  }
};

// The NAS stand-in over real HTTPS with the sync service's history matching
// the fixture's baseline at cursor 7: aster 1, zinnia 2, salvia 1 and three
// revisions of the photograph aster-leaf.
struct DispatchStandin : StandinFixture {
  std::string token;

  DispatchStandin() {
    peers::AuthConfig config;
    config.accessClientId = kDispatchAccessId;
    config.accessClientSecret = kDispatchAccessSecret;
    addAuth(config).addAccount(kDispatchUser, kDispatchPassword);
    addSyncWrite();
    const Json plants = Json::array({PublicationFixture::plant("aster", 1, false, "Aster"),
                                     PublicationFixture::plant("zinnia", 2, false, "Zinnia"),
                                     PublicationFixture::plant("salvia", 1, false, "Sage")});
    // One put per revision brings each plant to its number: 1 + 2 + 1 plant puts and 3 photograph
    // puts give cursor 7, and the first published change gets seq 8.
    for (const auto& record : plants)
      for (int64_t r = 0; r < record["revision"].get<int64_t>(); ++r) state->putPlant(record["plant"], kDispatchUser);
    peers::SyncServiceState::Photo leaf;
    leaf.id = "aster-leaf";
    leaf.plantId = "aster";
    leaf.category = "leaf";
    leaf.metadata = Json{{"credit", "A. Grower"}};
    for (int n = 0; n < 3; ++n) state->putPhoto(leaf, PublicationFixture::patterned(5000, 1), kDispatchUser);
    // The history is complete before the server starts, and the login needs the server running.
    start();
    token = standinLogin(kDispatchUser, kDispatchPassword, kDispatchAccessId, kDispatchAccessSecret);
    // Empties the log so that tests counting over all requests, such as the GET inspections, start
    // from zero.
    server->clearRequests();
  }

  // The dispatcher refuses another host, and also this host with an explicit port such as 8443.
  static std::string origin() { return "https://" + std::string(edition::syncHost) + "/"; }
  net::Headers sessionHeaders() const {
    return {{"Authorization", "Bearer " + token},
            {"CF-Access-Client-Id", kDispatchAccessId},
            {"CF-Access-Client-Secret", kDispatchAccessSecret}};
  }
  HttpsTransport transport(TransportLimits limits = {}) const {
    return HttpsTransport::https(
        origin(), sessionHeaders(), [] { return true; }, limits);
  }
  PublicationDispatcher dispatcher(const OutboxStore& outbox, TransportLimits limits = {}) const {
    // Each dispatcher gets a transport of its own, so a replacement after a failure shares only
    // the outbox and the session token.
    return PublicationDispatcher::authenticatedTest(outbox, transport(limits));
  }
  void fault(peers::WriteRoute route, const std::function<void(peers::WriteFault&)>& set) const {
    peers::WriteFault f;
    f.route = route;
    set(f);
    // Several faults may wait for one route; tests rely on each being used by one request, in the
    // order added.
    syncWrite->addFault(f);
  }
  // Requests of the write side that the server saw, as "METHOD path".
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    // Selects by path and not by method, so the GET that inspects an upload is listed too.
    for (const auto& r : server->requests())
      if (r.path.rfind("/sync/v1/plants/", 0) == 0 || r.path.rfind("/sync/v1/photo-", 0) == 0)
        out.push_back(r.method + " " + r.path);
    return out;
  }
};

// Runs a dispatcher until the record asks for nothing more; the requests sent.
inline int dispatchAll(PublicationDispatcher& dispatcher) {
  // Counts only calls that returned true; a failure propagates and the count is lost. The full
  // fixture gives 11: 3 plants, 3 requests for the small photograph and 5 for the large one.
  int sent = 0;
  while (dispatcher.runOne()) ++sent;
  return sent;
}

}  // namespace hvl::test
