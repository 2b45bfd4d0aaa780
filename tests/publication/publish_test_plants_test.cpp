/*
 * Exercises the publication of local plant changes to a test server, from refusals before an
 * outbox exists to ten publications in a row. The usual path is a first synchronised state, a
 * local change, an approval taken from the library, and then publish with that approval; what
 * changes after the approval must be caught. Failures in the middle of a run come from a fault
 * handler: publish reaches named points, and the test's callback ends the session or edits the
 * library there. Outcomes are read from the object's blocked, busy and cursor, from the outboxes
 * left in the workspace, from the server's sequence and entries, and in some tests from a
 * restarted library.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/platform/fault.h"
#include "app/platform/fs.h"
#include "app/publication/archived_publication.h"
#include "app/sync/library_sync_record.h"
#include "tests/publication/publish_fixture.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

// Removes the test's fault handler on every way out.
struct FaultScope {
  // The handlers passed in capture the test's locals by reference, so declare the scope after the
  // site and the counters it uses: it is then destroyed first, and no callback can reach a dead
  // local.
  explicit FaultScope(platform::FaultHandler handler) { platform::setFaultHandler(std::move(handler)); }
  ~FaultScope() { platform::setFaultHandler({}); }
};

// Returns the message instead of a yes or no, so a test can tell which check refused. An exception
// that is not a Failure passes through and fails the test, and a step that succeeds yields a text
// that matches none of the expected messages.
std::string failureOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const Failure& e) {
    return e.message();
  }
  return "(no failure)";
}

// Searches the entry's photographs by id and gives an empty path when none matches, so callers
// must name a photograph that the library really holds.
fs::path photoPath(PublishSite& site, const std::string& plantId, const std::string& photoId) {
  for (const Photo& photo : site.store().photos(plantId))
    if (photo.id() == photoId) return site.store().photoFile(photo);
  return {};
}

TEST(PublishTestPlants, RefusalsBeforeTheOutboxLeaveTheObjectIdleAndTheServerUntouched) {
  struct Case {
    const char* label;
    // Changes the library, server or approval after the review.
    std::function<void(PublishSite&, PublishApproval&)> change;
    // Compared as a whole, so a case also fails when an earlier or later check than the intended
    // one does the refusing.
    const char* message;
  };
  const Case cases[] = {
      {"empty approval",
       [](PublishSite&, PublishApproval& a) {
         // Both lists are emptied, yet the message about entries is expected: the entries are
         // compared before the photographs. Clearing the photographs alone, as a case below does,
         // gives the photograph message.
         a.photos.clear();
         a.entries = Json::array();
       },
       "Local plant changes differ from approved review"},
      {"entry edited after the review",
       [](PublishSite& site, PublishApproval&) {
         // s-keep is not among the approved entries, so this save adds a changed entry that the
         // approval does not list.
         Plant plant = *site.store().byId("s-keep");
         plant.common = "Edited later";
         site.store().save(plant, "update");
       },
       "Local plant changes differ from approved review"},
      {"new photograph left out of the approval", [](PublishSite&, PublishApproval& a) { a.photos.clear(); },
       "Approved photograph additions differ; existing photos cannot be removed."},
      {"approval names a photograph the library lacks",
       [](PublishSite&, PublishApproval& a) { a.photos.insert("not-here"); },
       "Approved photograph additions differ; existing photos cannot be removed."},
      {"accepted photograph deleted locally",
       [](PublishSite& site, PublishApproval& a) {
         // The approval is taken again after the deletion, so it matches the library as it now
         // stands. The refusal therefore comes from the missing accepted photograph and not from
         // an outdated approval.
         site.store().deletePhoto("s-keep", "leaf", "p-keep");
         a = site.approval();
       },
       "Approved photograph additions differ; existing photos cannot be removed."},
      {"accepted photograph's file changed",
       [](PublishSite& site, PublishApproval& a) {
         // The photograph keeps its id and gets other bytes. With the approval renewed, the
         // changed content is what remains to be refused.
         writeFile(photoPath(site, "s-keep", "p-keep"), PublishSite::image(30));
         a = site.approval();
       },
       "Existing photograph replacement requires separate review."},
      {"server moved on since the accepted snapshot",
       [](PublishSite& site, PublishApproval&) { site.serverPlant("s-other", "Tilia cordata", "Linden"); },
       "TEST NAS changed. Download and review the latest snapshot first."},
      {"authorization gone", [](PublishSite& site, PublishApproval&) { site.authorized = false; },
       "Authenticated TEST NAS publication unavailable"},
  };
  for (const Case& c : cases) {
    // A new site for each case keeps one case's edits, server state and flags from deciding the
    // next one's result.
    PublishSite site;
    site.syncFirstState();
    site.changeLocally();
    PublishApproval approved = site.approval();
    c.change(site, approved);
    // Read after the change, because the case that adds a server plant moves the sequence itself.
    // Read earlier, that step would look like something publish had sent.
    const int64_t seq = site.server().latestSeq();
    const int64_t cursor = site.nas().cursor;
    EXPECT_EQ(failureOf([&] { site.publish(approved); }), c.message) << c.label;
    EXPECT_TRUE(site.outboxes().empty()) << c.label;
    // The folder of the media ledger carries this prefix, so an empty result shows that the
    // refusal also came before any photograph was staged for sending.
    EXPECT_TRUE(site.namesWith("TVN_X18B_").empty()) << c.label;
    EXPECT_FALSE(site.nas().blocked) << c.label;
    EXPECT_FALSE(site.nas().busy) << c.label;
    EXPECT_EQ(site.nas().cursor, cursor) << c.label;
    EXPECT_EQ(site.server().latestSeq(), seq) << c.label;
  }
}

TEST(PublishTestPlants, RefusesWhileBlockedBusyOrStaged) {
  PublishSite site;
  site.syncFirstState();
  site.changeLocally();
  const PublishApproval approved = site.approval();
  // One condition is set at a time and cleared before the next. The three share a message, so a
  // flag left standing would hide a missing check for the one that follows.
  site.nas().blocked = true;
  EXPECT_EQ(failureOf([&] { site.publish(approved); }), "Authenticated TEST NAS publication unavailable");
  site.nas().blocked = false;
  site.nas().busy = true;
  EXPECT_EQ(failureOf([&] { site.publish(approved); }), "Authenticated TEST NAS publication unavailable");
  // The refused call must leave busy as it found it. Clearing it would release a mark that belongs
  // to another operation.
  EXPECT_TRUE(site.nas().busy);
  site.nas().busy = false;
  auto read = site.client();
  // Prepare without apply leaves the downloaded snapshot staged, which is the third reason to
  // refuse. It has to come after blocked and busy are cleared again.
  site.nas().prepare([](const std::string&) {}, *read, [] { return true; });
  ASSERT_TRUE(site.nas().stagedCandidate);
  EXPECT_EQ(failureOf([&] { site.publish(approved); }), "Authenticated TEST NAS publication unavailable");
  EXPECT_TRUE(site.outboxes().empty());
  EXPECT_FALSE(site.nas().blocked);
}

// Every request receipted, then the final stage fails (the session ended as
// the last receipt arrived): the object blocks, the outbox holds every
// receipt, and the server holds exactly what was approved.
TEST(PublishTestPlants, AFailureAfterEveryReceiptBlocksWithTheOutboxFullyReceipted) {
  PublishSite site;
  site.syncFirstState();
  const std::string photoId = site.changeLocally();
  const PublishApproval approved = site.approval();
  ASSERT_EQ(approved.photos, std::set<std::string>{photoId});
  ASSERT_EQ(jsonText(approved.entries), R"(["Asimina triloba","Quercus alba"])");
  const int64_t cursor = site.nas().cursor;
  const int64_t applied = site.server().latestSeq();

  // The session ends at the point reached once the receipts are in, so the requests have all gone
  // out and the next authorization check is the one that fails.
  FaultScope faults([&](std::string_view name) {
    if (name == "publish.receipted") site.authorized = false;
  });
  EXPECT_EQ(failureOf([&] { site.publish(approved); }), "Receipt recovery unavailable.");
  EXPECT_TRUE(site.nas().blocked);
  EXPECT_FALSE(site.nas().busy);
  EXPECT_EQ(site.nas().cursor, cursor);
  // The list stops at two messages: the later one about verifying receipts and the updated
  // snapshot is not reached.
  EXPECT_EQ(site.progress, (std::vector<std::string>{"Preparing verified plant publication...",
                                                     "Publishing approved plant records to TEST NAS..."}));

  const std::vector<OutboxStore> outboxes = site.outboxes();
  ASSERT_EQ(outboxes.size(), 1u);
  EXPECT_TRUE(ArchivedPublication::archivedOperationsComplete(outboxes[0]));
  EXPECT_EQ(ArchivedPublication::archivedReceipts(outboxes[0]).size(), 3u);
  EXPECT_EQ(site.namesWith("TVN_X18B_X21B12_").size(), 1u);

  // Two entries and one photograph, each applied once.
  EXPECT_EQ(site.server().latestSeq() - applied, 3);
  // s-change was on the server at revision 1 and its update makes 2; l-new is created at 1; s-keep
  // was not approved and stays at 1. A request applied twice would show as a higher number.
  EXPECT_EQ(site.server().entry("s-change")->revision, 2);
  EXPECT_EQ(site.server().entry("s-change")->plant["common"], "Changed here");
  EXPECT_EQ(site.server().entry("l-new")->revision, 1);
  EXPECT_EQ(site.server().entry("s-keep")->revision, 1);
  const auto photo = site.server().photo(photoId);
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->plantId, "l-new");
  // Follows the photograph's record to its content through the hash, so the record and the bytes
  // must both have arrived.
  EXPECT_EQ(site.server().asset(photo->sha256), PublishSite::image(7));

  site.authorized = true;
  // The session is back and the approval is fresh, which leaves the blocked state as the reason
  // for this refusal.
  EXPECT_EQ(failureOf([&] { site.publish(site.approval()); }), "Authenticated TEST NAS publication unavailable");
}

// An entry edited while the publication runs stops it where the library is
// next compared with the approval; the object blocks. An edit by another
// connection moves the database's change counter; bytes rewritten in place
// with the counter and modification time kept still move its change time.
TEST(PublishTestPlants, AnEntryEditedDuringThePublicationStopsItAndBlocks) {
  struct Case {
    const char* point;
    const char* message;
    // How far the server's sequence may move: 0 when the edit comes before the first request, 1
    // when it comes just after it.
    int requestsSent;
    bool rewriteBytes;
  };
  const Case cases[] = {
      {"publish.queued", "Approved plant changes differ", 0, false},
      {"publish.request_sent", "Pending publication identity differs", 1, false},
      {"publish.request_sent", "Pending publication identity differs", 1, true},
  };
  for (const Case& c : cases) {
    PublishSite site;
    site.syncFirstState();
    site.changeLocally();
    const PublishApproval approved = site.approval();
    // File times move in clock ticks: the run remembers only a settled database.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const int64_t applied = site.server().latestSeq();
    bool edited = false;
    FaultScope faults([&](std::string_view name) {
      if (name != c.point || edited) return;
      // Set before the edits, so the point being reached again cannot make a second one.
      edited = true;
      // The store refuses the edit while the batch is pending; one made
      // around it is caught by the next comparison with the approval.
      Plant plant = *site.store().byId("s-keep");
      plant.common = "Edited meanwhile";
      EXPECT_EQ(failureOf([&] { site.store().save(plant, "update"); }), NasLibrary::blockedWriteNotice);
      // Both names have nine characters, so the rewritten database keeps its size as well, and
      // neither length nor change counter gives the edit away.
      if (c.rewriteBytes)
        site.rewriteAroundTheStore("Red maple", "Red mapla");
      else
        site.editAroundTheStore("s-keep", "Edited meanwhile");
    });
    EXPECT_EQ(failureOf([&] { site.publish(approved); }), c.message) << c.point << (c.rewriteBytes ? " rewritten" : "");
    EXPECT_TRUE(site.nas().blocked) << c.point << (c.rewriteBytes ? " rewritten" : "");
    EXPECT_FALSE(site.nas().busy) << c.point << (c.rewriteBytes ? " rewritten" : "");
    EXPECT_EQ(site.server().latestSeq() - applied, c.requestsSent) << c.point << (c.rewriteBytes ? " rewritten" : "");
    ASSERT_EQ(site.outboxes().size(), 1u) << c.point << (c.rewriteBytes ? " rewritten" : "");
    // At most one of the three requests has gone out, so the outbox must still show work
    // outstanding.
    EXPECT_FALSE(ArchivedPublication::archivedOperationsComplete(site.outboxes()[0]))
        << c.point << (c.rewriteBytes ? " rewritten" : "");
  }
}

// The whole road: afterwards the library stands at the server's revisions, a
// fresh start opens it, and the server holds exactly what was published.
TEST(PublishTestPlants, PublishesEndToEndAndAFreshStartOpensTheLibrary) {
  PublishSite site;
  site.syncFirstState();
  const std::string photoId = site.changeLocally();
  const PublishApproval approved = site.approval();
  const std::string summary = site.publish(approved);
  // Read after publish, so it includes the publication's own writes. The cursor must have caught
  // up with them and not stayed at the snapshot the approval was based on.
  const int64_t latest = site.server().latestSeq();
  EXPECT_EQ(summary, "PASS: Authenticated TEST NAS plant publication acknowledged. Cursor " + std::to_string(latest) +
                         ". Existing photographs preserved.");
  EXPECT_FALSE(site.nas().blocked);
  EXPECT_FALSE(site.nas().busy);
  EXPECT_EQ(site.nas().cursor, latest);
  const LibraryInspection after = LibrarySyncRecord::inspectDisposableSyncLibrary(site.store());
  // The inspection compares the library with what was last accepted, so empty lists mean the
  // published changes have become the new base and would not be offered again.
  EXPECT_TRUE(after.changedPlantIds().empty());
  EXPECT_TRUE(site.nas().newPhotographs(after).empty());
  EXPECT_EQ(site.server().entry("s-change")->plant["common"], "Changed here");
  EXPECT_EQ(site.server().asset(site.server().photo(photoId)->sha256), PublishSite::image(7));
  // The entries are s-keep, s-change and l-new; the photographs are p-keep and the new one.
  EXPECT_EQ(site.server().entryCount(), 3u);
  EXPECT_EQ(site.server().photoCount(), 2u);

  // Kept as text to compare across the restart: the reopened library must load the same accepted
  // snapshot from disk.
  const std::string accepted = jsonText(site.nas().acceptedSnapshot);
  site.restart();
  EXPECT_EQ(site.nas().cursor, latest);
  EXPECT_FALSE(site.nas().blocked);
  EXPECT_FALSE(site.nas().receiptedPublication);
  EXPECT_EQ(jsonText(site.nas().acceptedSnapshot), accepted);
}

// Every publication stages the server's snapshot and builds a candidate as
// large as the library; without a download in between, what the earlier
// ones left is removed once each completes.
TEST(PublishTestPlants, TenPublicationsLeaveAtMostOneCandidateAndOneStage) {
  PublishSite site;
  site.syncFirstState();
  for (int round = 1; round <= 10; ++round) {
    Plant changed = *site.store().byId("s-change");
    changed.common = "Changed " + std::to_string(round);
    site.store().save(changed, "update");
    // The approval is taken anew in each round, since the previous publication has already been
    // accepted and the entry has changed again.
    site.publish(site.approval());
    // Stops the test here, because a blocked library refuses the next round's save and the later
    // failures would only hide the first.
    ASSERT_FALSE(site.nas().blocked) << round;
    // The limit stays at one whatever the round. With nothing removed, the count would grow with
    // the number of publications.
    EXPECT_LE(site.namesWith("TVN_X14_").size(), 1u) << round;
    EXPECT_LE(site.namesWith("TVN_X17_STAGE_").size(), 1u) << round;
    EXPECT_LE(site.namesWith("StepR19_X17D_TVN_X12_X21B11_persistent_history_").size(), 1u) << round;
  }
  EXPECT_EQ(site.server().entry("s-change")->plant["common"], "Changed 10");
  EXPECT_EQ(site.nas().cursor, site.server().latestSeq());
  // Reopening shows that the removal spared the files the library itself needs.
  site.restart();
  EXPECT_FALSE(site.nas().blocked);
  EXPECT_EQ(site.store().byId("s-change")->common, "Changed 10");
}

// Unpublished tombstones and the photographs of deleted entries the server
// never had are neither changed entries nor new photographs.
TEST(PublishTestPlants, DeletedEntriesAreLeftOutOfTheApprovalLists) {
  PublishSite site;
  site.syncFirstState();
  Plant gone = Plant::empty("l-gone", site.store().deviceId());
  gone.latin = "Never published";
  site.store().save(gone, "create");
  site.store().addPhoto(gone, "leaf", PublishSite::image(8), "png", "A. Grower");
  // The entry is created, given a photograph and erased without ever reaching the server, so
  // neither it nor its photograph is anything to publish.
  site.store().erase(gone);
  Plant kept = *site.store().byId("s-change");
  // The server holds this one, so its deletion is a change to publish: it is the Quercus alba in
  // the list expected below.
  site.store().erase(kept);
  Plant added = Plant::empty("l-added", site.store().deviceId());
  added.latin = "Asimina triloba";
  site.store().save(added, "create");
  const std::string photo = site.store().addPhoto(added, "leaf", PublishSite::image(9), "png", "A. Grower").id();

  const LibraryInspection inspection = LibrarySyncRecord::inspectDisposableSyncLibrary(site.store());
  EXPECT_EQ(jsonText(site.nas().changedEntryList(inspection)), R"(["Asimina triloba","Quercus alba"])");
  const std::vector<PhotoMapping> additions = site.nas().newPhotographs(inspection);
  ASSERT_EQ(additions.size(), 1u);
  EXPECT_EQ(additions[0].id, photo);
}

// Within one run a file is hashed again only when its identity changed; a
// changed file is still caught, even one whose size and modification time
// were kept.
TEST(PublishTestPlants, TheRunsHashCacheStillCatchesAChangedPhotograph) {
  PublishSite site;
  site.syncFirstState();
  site.changeLocally();
  const fs::path file = photoPath(site, "s-keep", "p-keep");
  const std::string original = readFile(file);
  // The times are taken before the file is touched, so that they can be put back after the
  // rewrite.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  InspectionCache cache;
  InspectionCache::Scope scope(cache);
  const std::string first = LibrarySyncRecord::inspectDisposableSyncLibrary(site.store()).inspectionFingerprint();
  const int64_t hashed = cache.hashedBytes;
  // Shows that the first inspection really hashed something. At zero, the unchanged count below
  // would prove nothing.
  EXPECT_GT(hashed, 0);
  EXPECT_EQ(LibrarySyncRecord::inspectDisposableSyncLibrary(site.store()).inspectionFingerprint(), first);
  EXPECT_EQ(cache.hashedBytes, hashed);

  std::string changed = original;
  // Flipping the lowest bit of the last byte, say 0x82 to 0x83, changes the content and keeps the
  // length.
  changed.back() = char(changed.back() ^ 1);
  writeFile(file, changed);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  // Puts the access and modification times back. The system sets the change time itself and
  // utimensat cannot restore it, so that is still there to betray the rewrite.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  const std::string second = LibrarySyncRecord::inspectDisposableSyncLibrary(site.store()).inspectionFingerprint();
  EXPECT_NE(second, first);
  // The count grows by exactly this file's size: the changed photograph is hashed again and the
  // other files are answered from the cache.
  EXPECT_EQ(cache.hashedBytes, hashed + int64_t(changed.size()));
  {
    InspectionCache fresh;
    // An empty cache forces full hashing. The same fingerprint shows that the partly cached result
    // above was right and not merely different.
    InspectionCache::Scope uncached(fresh);
    EXPECT_EQ(LibrarySyncRecord::inspectDisposableSyncLibrary(site.store()).inspectionFingerprint(), second);
  }
}

// The session ending (a sign-out, or Edit Mode expiring in the panel's test)
// while the publication runs stops it before its next request; a settings
// change meanwhile is refused. The object blocks, and the next start opens
// the library blocked on the recovery, which sends the rest and finishes.
TEST(PublishTestPlants, ASessionEndingMidPublicationIsFinishedByTheNextStartsRecovery) {
  struct Case {
    const char* point;
    int occurrence;
    const char* message;
    // Whether the outbox already holds each receipt at the stop, which decides if the recovery
    // must send requests or just verify.
    bool receiptsComplete;
  };
  const Case cases[] = {
      {"publish.request_sent", 1, "Publication authorization expired", false},
      {"publish.receipted", 1, "Receipt recovery unavailable.", true},
  };
  for (const Case& c : cases) {
    PublishSite site;
    site.syncFirstState();
    site.changeLocally();
    const PublishApproval approved = site.approval();
    int seen = 0;
    FaultScope faults([&](std::string_view name) {
      // The name is tested first, so other points are not counted. The handler stays installed
      // through the recovery, but by then seen is past the occurrence: with 1, the next hit makes
      // it 2 and returns.
      if (name != c.point || ++seen != c.occurrence) return;
      EXPECT_EQ(failureOf([&] { site.store().putSetting("theme", "dark"); }), NasLibrary::blockedWriteNotice);
      site.authorized = false;
    });
    EXPECT_EQ(failureOf([&] { site.publish(approved); }), c.message) << c.point;
    EXPECT_TRUE(site.nas().blocked) << c.point;
    // An unset theme also differs from "dark", so this holds whether or not the setting existed
    // before.
    EXPECT_NE(site.store().setting("theme"), std::optional<std::string>("dark")) << c.point;

    site.authorized = true;
    site.restart();
    ASSERT_TRUE(site.nas().receiptedPublication) << c.point;
    EXPECT_TRUE(site.nas().blocked) << c.point;
    EXPECT_EQ(site.nas().receiptedAwaitsReceipts, !c.receiptsComplete) << c.point;
    auto read = site.client();
    site.nas().recoverReceiptedPublication([](const std::string&) {}, *read, [] { return true; });
    EXPECT_FALSE(site.nas().blocked) << c.point;
    EXPECT_EQ(site.nas().cursor, site.server().latestSeq()) << c.point;
    EXPECT_EQ(site.server().entry("s-change")->plant["common"], "Changed here") << c.point;
    EXPECT_EQ(site.server().entryCount(), 3u) << c.point;
    // The write refused during the publication is now accepted, and the second restart shows that
    // the recovery left nothing bound behind it.
    site.store().putSetting("theme", "dark");
    site.restart();
    EXPECT_FALSE(site.nas().blocked) << c.point;
  }
}

}  // namespace
}  // namespace hvl::test
