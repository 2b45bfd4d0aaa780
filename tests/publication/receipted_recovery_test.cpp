/*
 * Checks how a library restarted over a half-sent publication finishes it or refuses to.
 * Interrupted builds that state: local entries are queued and bound in an outbox, some requests
 * are sent, and the library is opened again, which finds the outbox and blocks. The tests then
 * call the recovery with a chosen authorization and compare the server's log of writes before and
 * after the restart to see what was sent. Refusals must leave the library blocked and the
 * publication still bound, while success clears both and moves the cursor to the server's latest
 * sequence.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/core/storage.h"
#include "app/publication/archived_publication.h"
#include "app/publication/nas_library.h"
#include "app/sync/library_sync_record.h"
#include "tests/publication/dispatch_fixture.h"
#include "tests/publication/publication_fixture.h"
#include "tests/publication/receipted_scene.h"
#include "tests/support/library_fixture.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;

// A library restarted over an outbox that reached the server: two new local
// entries, `sent` of the batch's requests sent before the stop.
struct Interrupted : test::ReceiptedScene {
  // The order matters: the entries must exist before the outbox queues and binds them, the sending
  // comes before the restart, and the writes are noted last so that they mark where the recovery
  // begins.
  explicit Interrupted(int sent) {
    localEntry("Salvia nemorosa", "Woodland sage");
    localEntry("Achillea millefolium", "Yarrow");
    outbox = makeOutbox();
    this->sent = send(*outbox, sent);
    restart();
    before = writes();
  }
  std::string inspection() { return LibrarySyncRecord::inspectDisposableSyncLibrary(store()).inspectionFingerprint(); }
  // Each call uses a new client. The authorization defaults to a session that holds throughout,
  // and a test passes its own to end it partway.
  void recover(const NasLibrary::Authorized& authorized = [] { return true; }) {
    auto reader = client();
    nas().recoverReceiptedPublication([this](const std::string& text) { progress.push_back(text); }, *reader,
                                      authorized);
  }
  std::vector<std::string> sentSinceStart() const {
    const std::vector<std::string> all = writes();
    // Drops as many writes as were logged at the restart, relying on a log that only grows: with
    // one before and two now, the second is returned.
    return {all.begin() + std::ptrdiff_t(before.size()), all.end()};
  }

  // Optional because it can be made only after the constructor body has saved the entries. It
  // stays usable across the restart, so tests read the outbox's state through it.
  std::optional<OutboxStore> outbox;
  int sent = 0;
  std::vector<std::string> before;
  std::vector<std::string> progress;
};

TEST(ReceiptedRecovery, RefusesWithoutABoundPublicationAnIdleObjectOrTheSession) {
  struct Case {
    const char* label;
    bool bound;
    bool busy;
    bool authorized;
  };
  // The last two cases each break one condition on a bound library, since the shared message
  // cannot tell which check refused.
  const Case cases[] = {
      {"nothing bound", false, false, true},
      {"another operation running", true, true, true},
      {"session changed", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::ReceiptedScene s;
    if (c.bound) {
      s.localEntry("Salvia nemorosa", "Woodland sage");
      s.send(s.makeOutbox(), 1);
      s.restart();
    }
    const size_t writes = s.writes().size();
    s.nas().busy = c.busy;
    auto reader = s.client();
    test::expectRefusal<StateError>(
        [&] { s.nas().recoverReceiptedPublication([](const std::string&) {}, *reader, [&] { return c.authorized; }); },
        "Recovery unavailable.");
    // A refused recovery hands busy back as it was: still set for the other operation, still clear
    // otherwise.
    EXPECT_EQ(s.nas().busy.load(), c.busy);
    // Only the bound cases are blocked from the start, and the refusal neither lifts that nor
    // blocks the idle library.
    EXPECT_EQ(s.nas().blocked.load(), c.bound);
    EXPECT_EQ(s.nas().receiptedPublication.has_value(), c.bound);
    EXPECT_EQ(s.writes().size(), writes);
    s.nas().busy = false;
  }
}

// Whatever part of the batch reached the server before the stop, the
// recovery sends only the rest, checks every receipt against a fresh server
// snapshot, activates it and unblocks the library; the next start opens
// normally.
TEST(ReceiptedRecovery, FinishesAPublicationWithoutSendingAnyRequestTwice) {
  struct Case {
    int sentBefore;
    size_t resumed;
  };
  // The batch has two requests, one per new entry, so the two numbers add up to 2 in each case.
  for (const Case c : {Case{0, 2}, Case{1, 1}, Case{2, 0}}) {
    SCOPED_TRACE("sent before the stop: " + std::to_string(c.sentBefore));
    Interrupted s(c.sentBefore);
    // Sending ends early when the dispatcher has nothing more to run, so this confirms that the
    // stop happened where the case says.
    ASSERT_EQ(s.sent, c.sentBefore);
    EXPECT_EQ(s.nas().receiptedAwaitsReceipts, c.resumed > 0);
    const int64_t before = s.nas().cursor;
    s.recover();

    const std::vector<std::string> resumed = s.sentSinceStart();
    EXPECT_EQ(resumed.size(), c.resumed);
    for (const std::string& earlier : s.before) EXPECT_EQ(std::count(resumed.begin(), resumed.end(), earlier), 0);
    ASSERT_FALSE(s.progress.empty());
    // With nothing left to send, the recovery skips the publishing stage and starts with the
    // verification.
    EXPECT_EQ(s.progress.front(), c.resumed > 0 ? "Publishing approved plant records to TEST NAS..."
                                                : "Verifying server receipts and the updated TEST NAS snapshot...");
    EXPECT_EQ(std::count(s.progress.begin(), s.progress.end(),
                         "Verifying server receipts and the updated TEST NAS snapshot..."),
              1);

    NasLibrary& nas = s.nas();
    EXPECT_EQ(nas.cursor, s.standin.state->latestSeq());
    EXPECT_GT(nas.cursor, before);
    EXPECT_FALSE(s.outbox->hasPending());
    EXPECT_EQ(s.outbox->clientCursor(), nas.cursor);
    EXPECT_FALSE(nas.receiptedPublication);
    EXPECT_FALSE(nas.blocked);
    EXPECT_FALSE(nas.outboxPending);
    EXPECT_FALSE(nas.busy);
    // These are s-keep and the two recovered entries; the dogwood added below makes four in the
    // library, though it is not yet published.
    EXPECT_EQ(nas.acceptedSnapshot["plants"].size(), 3u);
    // The library takes changes again, and the next start finds nothing to recover.
    s.localEntry("Cornus florida", "Dogwood");
    s.restart();
    EXPECT_FALSE(s.nas().blocked);
    EXPECT_FALSE(s.nas().receiptedPublication);
    EXPECT_EQ(s.nas().cursor, s.standin.state->latestSeq());
    EXPECT_EQ(s.store().allPlants().size(), 4u);
  }
}

TEST(ReceiptedRecovery, ALibraryChangedSinceTheBindingStopsTheResumeBeforeAnythingIsSent) {
  Interrupted s(1);
  // Another writer than the store, which refuses while the batch is pending.
  {
    // Writing to the database file directly changes the library after its fingerprint was bound to
    // the outbox, and the recovery compares the two before it resumes.
    SQLite::Database db((s.store().root() / "plants.sqlite").string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE plants SET common='Meadow sage' WHERE latin='Salvia nemorosa'");
  }
  test::expectRefusal<FormatError>([&] { s.recover(); }, "Pending publication identity differs");
  EXPECT_TRUE(s.sentSinceStart().empty());
  EXPECT_FALSE(ArchivedPublication::archivedOperationsComplete(*s.outbox));
  EXPECT_TRUE(s.nas().blocked);
  EXPECT_TRUE(s.nas().receiptedPublication);
  EXPECT_FALSE(s.nas().busy);
}

TEST(ReceiptedRecovery, AnExpiredSessionStopsTheResumeBeforeTheNextRequest) {
  Interrupted s(0);
  // Holds until the first request's receipt is recorded.
  test::expectRefusal<StateError>(
      [&] { s.recover([&] { return ArchivedPublication::archivedReceipts(*s.outbox).empty(); }); },
      "Publication authorization expired");
  EXPECT_EQ(s.sentSinceStart().size(), 1u);
  EXPECT_EQ(ArchivedPublication::archivedReceipts(*s.outbox).size(), 1u);
  EXPECT_FALSE(ArchivedPublication::archivedOperationsComplete(*s.outbox));
  EXPECT_TRUE(s.nas().blocked);
  EXPECT_FALSE(s.nas().busy);
}

// While a batch is pending, every write that its inspection covers is refused
// and the library stays as the batch was built from it; reads go on.
TEST(ReceiptedRecovery, ThePendingBatchKeepsTheLibraryAsItWasBuilt) {
  Interrupted s(1);
  PlantStorage& store = s.store();
  Plant existing = store.allPlants().front();
  const std::string inspection = s.inspection();
  // The photograph id need not exist: the blocked notice is expected, so the refusal must come
  // before any lookup.
  const std::vector<std::pair<const char*, std::function<void()>>> writers = {
      {"save",
       [&] {
         // Edits a copy, because the writers further down still use the entry as it was read.
         Plant copy = existing;
         copy.common = "Renamed";
         store.save(copy, "update");
       }},
      {"erase",
       [&] {
         Plant copy = existing;
         store.erase(copy);
       }},
      {"addPhoto", [&] { store.addPhoto(existing, "leaf", test::tinyPng(), "png", "A. Grower"); }},
      {"deletePhoto", [&] { store.deletePhoto(existing.id, "leaf", "any-photo"); }},
      {"reorderPhotos", [&] { store.reorderPhotos(existing.id, "leaf", {}); }},
      {"setPrimaryPhoto", [&] { store.setPrimaryPhoto(existing.id, "leaf", "any-photo"); }},
      {"putSetting", [&] { store.putSetting("theme", "dark"); }},
  };
  for (const auto& [name, write] : writers)
    test::expectRefusal<StateError>(write, NasLibrary::blockedWriteNotice, name);
  // The fingerprint is what the recovery compares with the binding, so a write that slipped
  // through here would also stop the publication from being finished.
  EXPECT_EQ(s.inspection(), inspection);
  EXPECT_EQ(store.allPlants().size(), 3u);
  EXPECT_FALSE(store.setting("theme"));
}

}  // namespace
}  // namespace hvl
