#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <functional>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/core/storage.h"
#include "app/publication/x10d_archived_publication.h"
#include "app/publication/x21b15_nas_download.h"
#include "app/sync/x13_application_sync.h"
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
  explicit Interrupted(int sent) {
    localEntry("Salvia nemorosa", "Woodland sage");
    localEntry("Achillea millefolium", "Yarrow");
    outbox = makeOutbox();
    this->sent = send(*outbox, sent);
    restart();
    before = writes();
  }
  std::string inspection() { return X13ApplicationSync::inspectDisposableSyncLibrary(store()).inspectionFingerprint(); }
  void recover(const X21B15NasDownload::Authorized& authorized = [] { return true; }) {
    auto reader = client();
    nas().recoverReceiptedPublication([this](const std::string& text) { progress.push_back(text); }, *reader,
                                      authorized);
  }
  std::vector<std::string> sentSinceStart() const {
    const std::vector<std::string> all = writes();
    return {all.begin() + std::ptrdiff_t(before.size()), all.end()};
  }

  std::optional<X10BPersistentPublication> outbox;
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
    EXPECT_EQ(s.nas().busy.load(), c.busy);
    EXPECT_EQ(s.nas().blocked.load(), c.bound);
    EXPECT_EQ(s.nas().receiptedPublication.has_value(), c.bound);
    EXPECT_EQ(s.writes().size(), writes);
    s.nas().busy = false;
  }
}

TEST(ReceiptedRecovery, ResumesAnInterruptedPublicationWithoutSendingAnyRequestTwice) {
  Interrupted s(1);
  ASSERT_EQ(s.sent, 1);
  ASSERT_TRUE(s.nas().receiptedAwaitsReceipts);
  const std::vector<std::string> first = s.before;
  try {
    s.recover();
  } catch (const Failure&) {
    // What the receipt check answers is its own test's business here.
  }
  EXPECT_TRUE(X10DArchivedPublication::archivedOperationsComplete(*s.outbox));
  EXPECT_FALSE(s.nas().receiptedAwaitsReceipts);
  ASSERT_FALSE(s.progress.empty());
  EXPECT_EQ(s.progress.front(), "Publishing approved plant records to TEST NAS...");
  // The earlier run's request is not among the resumed ones: the record says
  // it was answered, so the fresh dispatcher begins with the next.
  const std::vector<std::string> resumed = s.sentSinceStart();
  ASSERT_EQ(resumed.size(), 1u);
  for (const std::string& earlier : first) EXPECT_NE(resumed[0], earlier);
  EXPECT_FALSE(s.nas().busy);
}

TEST(ReceiptedRecovery, ALibraryChangedSinceTheBindingStopsTheResumeBeforeAnythingIsSent) {
  Interrupted s(1);
  // Another writer than the store, which refuses while the batch is pending.
  {
    SQLite::Database db((s.store().root() / "plants.sqlite").string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE plants SET common='Meadow sage' WHERE latin='Salvia nemorosa'");
  }
  test::expectRefusal<FormatError>([&] { s.recover(); }, "Pending publication identity differs");
  EXPECT_TRUE(s.sentSinceStart().empty());
  EXPECT_FALSE(X10DArchivedPublication::archivedOperationsComplete(*s.outbox));
  EXPECT_TRUE(s.nas().blocked);
  EXPECT_TRUE(s.nas().receiptedPublication);
  EXPECT_FALSE(s.nas().busy);
}

TEST(ReceiptedRecovery, AnExpiredSessionStopsTheResumeBeforeTheNextRequest) {
  Interrupted s(0);
  // Holds until the first request's receipt is recorded.
  test::expectRefusal<StateError>(
      [&] { s.recover([&] { return X10DArchivedPublication::archivedReceipts(*s.outbox).empty(); }); },
      "Publication authorization expired");
  EXPECT_EQ(s.sentSinceStart().size(), 1u);
  EXPECT_EQ(X10DArchivedPublication::archivedReceipts(*s.outbox).size(), 1u);
  EXPECT_FALSE(X10DArchivedPublication::archivedOperationsComplete(*s.outbox));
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
  const std::vector<std::pair<const char*, std::function<void()>>> writers = {
      {"save",
       [&] {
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
    test::expectRefusal<StateError>(write, X21B15NasDownload::blockedWriteNotice, name);
  EXPECT_EQ(s.inspection(), inspection);
  EXPECT_EQ(store.allPlants().size(), 3u);
  EXPECT_FALSE(store.setting("theme"));
}

}  // namespace
}  // namespace hvl
