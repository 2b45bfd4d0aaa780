// The end of a publication: a fully receipted outbox, a fresh stage of the
// server, and the generation that holds exactly the server's snapshot.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/platform/fault.h"
#include "app/platform/fs.h"
#include "app/publication/change_feed.h"
#include "app/publication/publication_activation.h"
#include "app/sync/generation_swap.h"
#include "tests/publication/acknowledged_fixture.h"
#include "tests/sync/activation_fixture.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

// Keeps the order in which listNames returns the entries. Callers compare whole lists from before
// and after a step, so an added, removed or renamed entry shows up as a difference.
std::vector<std::string> namesWith(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const std::string& name : platform::listNames(folder))
    if (text::startsWith(name, prefix)) names.push_back(name);
  return names;
}

// Reads the first column of the first row as an integer, so it serves for cursors and revisions as
// well as for counts. Each call opens its own read-only connection and closes it on return, so a
// check can neither alter the database nor keep it open. A query without a row makes execAndGet
// throw.
int64_t countOf(const fs::path& database, const std::string& sql) {
  SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
  return db.execAndGet(sql).getInt64();
}

// Turns the outcome of a step into text that can be compared. A step that does not throw gives
// "(passed)", so a missing refusal fails the comparison with a readable value. Only Failure is
// caught; any other exception type leaves the function and fails the test.
std::string messageOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const Failure& failure) {
    return failure.message();
  }
  return "(passed)";
}

TEST(PublicationActivation, ReceiptCheckActivatesTheServerSnapshot) {
  AcknowledgedSite site;
  site.editLocally();
  // Read before publishing, so that the later comparison with the server's latest sequence shows
  // that the publication added events and the cursor has somewhere to advance to.
  const int64_t before = site.nas().cursor;
  OutboxStore outbox = site.publish();
  const int64_t latest = site.server().latestSeq();
  const std::string history = "StepR19_X17D_TVN_X12_X21B11_persistent_history_";
  // Exactly one archive may exist at the end, and the list must differ from this one. An archive
  // that was already here would give the same list and fail.
  const std::vector<std::string> archivedBefore = namesWith(site.workspace(), history);
  ASSERT_GT(latest, before);

  RevisionSyncReadOnly client = site.client();
  std::vector<std::string> progress;
  // Runs the whole final step: receipt check, fresh stage and activation. The last callback
  // reports whether the session is still authorized and stays true here; other tests make it false
  // before or during the run. The result is the cursor the library now stands at.
  const int64_t accepted = site.nas()._finalizeReceiptedPublication(
      {site.newPhotoId}, outbox, [&](const std::string& text) { progress.push_back(text); }, client,
      [] { return true; });

  EXPECT_EQ(accepted, latest);
  EXPECT_EQ(site.nas().cursor, latest);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), "Verifying server receipts and the updated TEST NAS snapshot...");

  // The outbox is finalized at the new cursor.
  EXPECT_FALSE(outbox.hasPending());
  // Library and outbox must end on the same cursor, because the receipt check refuses an outbox
  // that was built on another one.
  EXPECT_EQ(outbox.clientCursor(), latest);
  const fs::path client_db = outbox.folder() / "client.sqlite";
  // The receipt stays on record, while the row that bound the activation is gone once it has
  // finished. After a run cut short before the swap that row is still present.
  EXPECT_EQ(countOf(client_db, "SELECT COUNT(*) FROM acknowledgments"), 1);
  EXPECT_EQ(countOf(client_db, "SELECT COUNT(*) FROM x18b6_activation"), 0);

  // The transaction root is archived and the store open again, holding the
  // server's revisions and the server's record of the new photograph.
  EXPECT_TRUE(platform::isAbsent(GenerationSwap::applicationTransactionRoot(site.library())));
  const std::vector<std::string> archived = namesWith(site.workspace(), history);
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_NE(archived, archivedBefore) << "the publication's transaction root was not archived";
  PlantStorage& store = site.store();
  EXPECT_EQ(store.byId("ack-rose")->common, "Wild dog rose");
  EXPECT_EQ(store.byId("ack-tansy")->common, "Tansy");
  const fs::path database = site.library() / "plants.sqlite";
  // Asks the database file itself, so the cursor is shown to be stored in the new generation and
  // not just held in memory.
  EXPECT_EQ(countOf(database, "SELECT cursor FROM x13_sync_state WHERE id=1"), latest);
  EXPECT_EQ(countOf(database, "SELECT server_revision FROM x13_server_revisions WHERE plant_id='ack-rose'"),
            site.server().entry("ack-rose")->revision);
  // A plant the server has just received for the first time stands at revision 1, whereas the
  // edited rose is compared with whatever revision the server holds.
  EXPECT_EQ(countOf(database, "SELECT server_revision FROM x13_server_revisions WHERE plant_id='ack-tansy'"), 1);
  // The photograph rows must carry the server's time stamp for the new photograph, not one given
  // locally when it was added.
  const Json serverMetadata = *site.server().photo(site.newPhotoId)->metadata;
  for (const Photo& photo : store.photos("ack-tansy"))
    EXPECT_EQ(photo.updated_at(), serverMetadata["updated_at"].get<int64_t>());

  // The accepted snapshot is the staged one, written beside the library
  // twice: before the swap (which checks it) and after the receipt check.
  const std::string fingerprint = PublicationSnapshot::fileBackedSnapshotFingerprint(site.nas().acceptedSnapshot);
  // The underscore after the number ends the match: a cursor of 12 would otherwise also pick up
  // baselines written for 120.
  const std::vector<std::string> baselines =
      namesWith(site.workspace(), "TVN_X12_X21B11_persistent_rc_baseline_" + std::to_string(latest) + "_");
  ASSERT_EQ(baselines.size(), 2u);
  // Both files must hold the fingerprint of the snapshot now in memory, so neither the write
  // before the swap nor the one after it may describe another state.
  for (const std::string& name : baselines)
    EXPECT_EQ(parseJson(readFile(site.workspace() / name))["fingerprint"], fingerprint) << name;
  EXPECT_EQ(site.nas().acceptedSnapshot["plants"].size(), 3u);
}

// An entry made and deleted here before the server ever saw it is not
// published: the activation leaves it and its photograph out of every
// comparison, and the new generation still holds both rows.
TEST(PublicationActivation, UnpublishedTombstoneIsLeftOutAndKept) {
  AcknowledgedSite site;
  site.editLocally();
  // Has to come before publish, so that the outbox is built while the deleted entry is already in
  // the library.
  site.addUnpublishedTombstone();
  OutboxStore outbox = site.publish();
  // Staged after publishing, so the watermark covers the published events and is the cursor the
  // activation must return.
  const AcknowledgedStage stage = site.stage();

  EXPECT_EQ(site.activate(stage, outbox), stage.watermark);
  EXPECT_FALSE(outbox.hasPending());
  const fs::path database = site.library() / "plants.sqlite";
  // The flag is read from the row itself, which shows that the entry was carried over as deleted,
  // neither dropped nor revived.
  EXPECT_EQ(countOf(database, "SELECT deleted FROM plants WHERE id='ack-gone'"), 1);
  EXPECT_EQ(countOf(database, "SELECT COUNT(*) FROM photos WHERE plant_id='ack-gone'"), 1);
  // A server revision is recorded only for what the server holds. A row here would claim a
  // revision for an entry that the server, as the next check shows, does not know.
  EXPECT_EQ(countOf(database, "SELECT COUNT(*) FROM x13_server_revisions WHERE plant_id='ack-gone'"), 0);
  EXPECT_FALSE(site.server().entry("ack-gone"));
}

// A run that failed once the activation was bound, before any swap began,
// does not hold the publication hostage: the next attempt, with a new
// candidate, replaces the binding and finishes.
TEST(PublicationActivation, AttemptAfterAFailureBeforeTheSwapFinishes) {
  AcknowledgedSite site;
  site.editLocally();
  OutboxStore outbox = site.publish();
  const AcknowledgedStage stage = site.stage();

  // The handler is called with the name of each fault point and throws at just one, after the
  // baseline file is written and before the swap starts.
  platform::setFaultHandler([](std::string_view name) {
    if (name == "publication_activation.baseline_written") throw StateError("cut");
  });
  EXPECT_EQ(messageOf([&] { site.activate(stage, outbox); }), "cut");
  // Without clearing the handler, the second attempt would be cut at the same point.
  platform::setFaultHandler({});
  // The binding outlives the failure, so the next attempt really does meet an old row and has to
  // replace it.
  EXPECT_EQ(countOf(outbox.folder() / "client.sqlite", "SELECT COUNT(*) FROM x18b6_activation"), 1);
  EXPECT_FALSE(site.store().isSuspended());

  // Uses the same stage and outbox again: neither a new download nor a new publication is needed
  // after such a failure.
  EXPECT_EQ(site.activate(stage, outbox), stage.watermark);
  EXPECT_FALSE(outbox.hasPending());
  EXPECT_EQ(outbox.clientCursor(), stage.watermark);
  EXPECT_TRUE(platform::isAbsent(GenerationSwap::applicationTransactionRoot(site.library())));
}

// Each refusal of the activation leaves library and outbox exactly as they were.
TEST(PublicationActivation, RefusalsChangeNeitherLibraryNorOutbox) {
  // One refusal, with two places to interfere: at the site before staging, or in the finished
  // stage before it is handed over.
  struct Case {
    const char* name;
    // Runs after the receipts arrived, before the stage.
    std::function<void(AcknowledgedSite&)> beforeStage;
    // Changes the stage (or the feed built from it) the activation is handed.
    std::function<void(AcknowledgedSite&, AcknowledgedStage&)> alterStage;
    const char* message;
  };
  const auto none = [](AcknowledgedSite&) {};
  const auto asStaged = [](AcknowledgedSite&, AcknowledgedStage&) {};
  const std::vector<Case> cases = {
      {"entry edited after enqueue",
       [](AcknowledgedSite& site) {
         Plant rose = *site.store().byId("ack-rose");
         rose.common = "Edited again";
         site.store().save(rose, "update");
       },
       asStaged, "Local plant changed after enqueue; preserve pending publication"},
      {"new photograph's file replaced after enqueue",
       [](AcknowledgedSite& site) {
         for (const Photo& photo : site.store().photos("ack-tansy")) {
           // Flipping the lowest bit of the last byte, for example 0x41 to 0x40, keeps the file
           // length, so only a comparison of content can notice the change.
           std::string bytes = readFile(site.store().photoFile(photo));
           bytes.back() ^= 1;
           writeFile(site.store().photoFile(photo), bytes);
         }
       },
       asStaged, "Local photograph changed after enqueue"},
      {"receipt missing from the feed", none,
       [](AcknowledgedSite&, AcknowledgedStage& stage) {
         // Only the id is changed. The sequence numbers and the number of events stay intact, so
         // the feed is still complete and the refusal comes from the search for the receipt.
         for (Json& change : stage.feed.front()["changes"])
           if (change["id"] == "ack-rose") change["id"] = "ack-other";
       },
       "Publication receipt not represented in change feed"},
      {"published entry changed again on the server",
       [](AcknowledgedSite& site) { site.serverPlant("ack-rose", "Rosa canina", "Changed elsewhere"); }, asStaged,
       "Published record changed after acknowledgment"},
      {"staged asset of the new photograph altered", none,
       [](AcknowledgedSite&, AcknowledgedStage& stage) {
         for (const Json& photo : stage.snapshot["photos"]) {
           // Assets are stored under the digest of their content, so one appended byte leaves a
           // file that no longer matches its own name. The leaf photograph is skipped because the
           // case concerns the new one.
           const fs::path asset = stage.ready / "assets" / photo["sha256"].get<std::string>();
           if (photo["id"] != "ack-rose-leaf") writeFile(asset, readFile(asset) + "x");
         }
       },
       "Downloaded photograph bytes differ"},
      {"no stage root for the new photograph", none,
       [](AcknowledgedSite&, AcknowledgedStage& stage) { stage.root.clear(); }, "Verified photo stage required"},
      {"stage folder outside the stage root", none,
       [](AcknowledgedSite&, AcknowledgedStage& stage) { stage.root = RevisionSyncStage::createStageRoot(); },
       "Photo stage fixture differs"},
      {"another device added a photograph",
       [](AcknowledgedSite& site) { site.serverPhoto("ack-iris-new", "ack-iris", "habit", DownloadSite::image(9)); },
       asStaged, "New server photos require a separate Download/Apply review"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a new site, since the changes made to library, server or stage are not
    // undone.
    AcknowledgedSite site;
    site.editLocally();
    OutboxStore outbox = site.publish();
    c.beforeStage(site);
    // The order matters: changes on the server must precede the stage to be part of it, while
    // changes to the stage need a finished one.
    AcknowledgedStage stage = site.stage();
    c.alterStage(site, stage);
    // Taken after both interferences, so the deliberate changes belong to the reference and any
    // difference found later was made by the activation itself.
    const auto library = listingWithDigests(site.library());
    const auto kept = listingWithDigests(outbox.folder());
    // Baseline files lie in the workspace, outside both listings, so they are compared separately.
    // A refusal must come before the first of them is written.
    const auto baselines = namesWith(site.workspace(), "TVN_X12_X21B11_persistent_rc_baseline_");

    EXPECT_EQ(messageOf([&] { site.activate(stage, outbox); }), c.message);
    EXPECT_EQ(listingWithDigests(site.library()), library);
    EXPECT_EQ(listingWithDigests(outbox.folder()), kept);
    EXPECT_EQ(namesWith(site.workspace(), "TVN_X12_X21B11_persistent_rc_baseline_"), baselines);
    EXPECT_TRUE(platform::isAbsent(GenerationSwap::applicationTransactionRoot(site.library())));
    // The publication stays pending and the store open, so the user can go on working and the
    // activation can be tried again.
    EXPECT_TRUE(outbox.hasPending());
    EXPECT_FALSE(site.store().isSuspended());
  }
}

// The receipt check refuses before it stages anything.
TEST(PublicationActivation, ReceiptCheckPreconditions) {
  AcknowledgedSite site;
  site.editLocally();
  OutboxStore outbox = site.publish();
  // The cases share one site, so each brings the step that takes its change back.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
    bool authorized;
  };
  const int64_t cursor = site.nas().cursor;
  // Compared after each case: an unchanged list shows that no stage folder was created before the
  // refusal.
  const std::vector<std::string> stages = namesWith(site.workspace(), "TVN_X17_STAGE_X21B12_");
  const std::vector<Case> cases = {
      {"session no longer authorized", [] {}, [] {}, false},
      {"outbox built on another cursor", [&] { site.nas().cursor = cursor + 1; }, [&] { site.nas().cursor = cursor; },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    RevisionSyncReadOnly client = site.client();
    const bool authorized = c.authorized;
    EXPECT_EQ(messageOf([&] {
                site.nas()._finalizeReceiptedPublication({site.newPhotoId}, outbox, {}, client,
                                                         [authorized] { return authorized; });
              }),
              "Receipt recovery unavailable.");
    // Restores the cursor, as a later case would otherwise be refused for this reason and not for
    // its own.
    c.undo();
    EXPECT_EQ(namesWith(site.workspace(), "TVN_X17_STAGE_X21B12_"), stages);
    EXPECT_TRUE(outbox.hasPending());
  }
}

// A session that ends while the final stage runs stops it before the
// activation: the stage and candidate folders stay, nothing else changes.
TEST(PublicationActivation, ReceiptCheckStopsWhenTheSessionEndsBeforeTheActivation) {
  AcknowledgedSite site;
  site.editLocally();
  OutboxStore outbox = site.publish();
  const auto library = listingWithDigests(site.library());
  const auto kept = listingWithDigests(outbox.folder());
  // Authorized until the final stage has made its candidate folder.
  const size_t candidates = namesWith(site.workspace(), "TVN_X14_X21B12_").size();
  // Looks at the folder again on each call. With n candidates at the start it answers true while
  // there are n and false once there are n + 1, so the first check passes and a later one fails.
  const auto authorized = [&] { return namesWith(site.workspace(), "TVN_X14_X21B12_").size() == candidates; };

  RevisionSyncReadOnly client = site.client();
  // The message differs from the one for a session that was never authorized, which shows that the
  // run got past the first check.
  EXPECT_EQ(
      messageOf([&] { site.nas()._finalizeReceiptedPublication({site.newPhotoId}, outbox, {}, client, authorized); }),
      "Publication authorization expired");
  EXPECT_EQ(listingWithDigests(site.library()), library);
  EXPECT_EQ(listingWithDigests(outbox.folder()), kept);
  // Exactly one more candidate proves that the stage had really run when the session ended.
  EXPECT_EQ(namesWith(site.workspace(), "TVN_X14_X21B12_").size(), candidates + 1);
}

// The final-stage feed: the staged events after the cursor, in pages of 100.
TEST(PublicationActivation, StagedChangeFeedPagesByHundred) {
  struct Case {
    const char* name;
    int64_t cursor;
    int64_t watermark;
    std::vector<size_t> pageSizes;
  };
  // The feed covers the events above the cursor up to the watermark: 10 and 260 leave events 11 to
  // 260, which is 250 events in pages of 100, 100 and 50. An empty range still gives one page,
  // with no changes in it.
  const std::vector<Case> cases = {
      {"no event after the cursor", 4, 4, {0}},
      {"events at or below the cursor are left out", 3, 10, {7}},
      {"exactly one full page", 0, 100, {100}},
      {"one event more than a page", 0, 101, {100, 1}},
      {"two full pages and a part", 10, 260, {100, 100, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The manifest starts at event 1 whatever the cursor is, so events at or below the cursor are
    // present and have to be filtered out.
    Json manifest = {{"changes", Json::array()}};
    for (int64_t seq = 1; seq <= c.watermark; ++seq)
      manifest["changes"].push_back({{"seq", seq},
                                     {"kind", "plant"},
                                     {"id", "p" + std::to_string(seq)},
                                     {"revision", 1},
                                     {"operation", "create"},
                                     {"actor", "other-device"}});
    const std::vector<Json> pages = PublicationActivation::stagedChangeFeed(manifest, c.cursor, c.watermark);
    ASSERT_EQ(pages.size(), c.pageSizes.size());
    // Starts at the cursor because an empty page has no last event and must repeat the cursor as
    // next_after. For 10 and 260 the expected values are 110, 210 and 260.
    int64_t last = c.cursor;
    for (size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(pages[i]["changes"].size(), c.pageSizes[i]);
      if (!pages[i]["changes"].empty()) last = pages[i]["changes"].back()["seq"].get<int64_t>();
      EXPECT_EQ(pages[i]["next_after"], last);
      EXPECT_EQ(pages[i]["watermark"], c.watermark);
      EXPECT_EQ(pages[i]["has_more"], i + 1 < pages.size());
    }
    // The feed parser takes it as the complete feed from the cursor.
    EXPECT_EQ(ChangeFeed::parse(ChangeFeed::fingerprint(pages), c.cursor, pages, c.watermark).size(),
              size_t(c.watermark - c.cursor));
  }
}

}  // namespace
}  // namespace hvl::test
