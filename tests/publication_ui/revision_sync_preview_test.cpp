#include "tests/publication_ui/panel_fixture.h"

#include <QDialog>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/base/text.h"
#include "app/core/storage.h"
#include "app/platform/debug.h"
#include "app/platform/folders.h"
#include "app/sync/ui/read_only_review_panel.h"
#include "app/ui/dialog_seam.h"
#include "tests/shell/home/home_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/verified_stage_fixture.h"

namespace hvl::test {
namespace {
namespace fs = std::filesystem;

using Probe = RevisionSyncPreviewProbe;

// Debug lines written while it lives.
class DebugCapture {
 public:
  DebugCapture() {
    // The sink replaces the former one without passing lines on to it, and it holds this object's
    // address, so the destructor has to put the former sink back. The view is copied into a string
    // because its text need not outlive the call.
    _previous = platform::setDebugSink([this](std::string_view line) {
      std::lock_guard lock(_mutex);
      _lines.emplace_back(line);
    });
  }
  ~DebugCapture() { platform::setDebugSink(_previous); }
  // Compares beginnings, since the rest of a failure line carries the error's own text.
  bool has(const std::string& prefix) {
    std::lock_guard lock(_mutex);
    for (const std::string& line : _lines)
      if (text::startsWith(line, prefix)) return true;
    return false;
  }

 private:
  platform::DebugSink _previous;
  // Guards the lines, which may be written by background work while the test reads them.
  std::mutex _mutex;
  std::vector<std::string> _lines;
};

// Writes a screenshot when HVL_PANEL_SHOTS names a folder.
void shot(QWidget& widget, const char* name) {
  const char* folder = std::getenv("HVL_PANEL_SHOTS");
  if (!folder) return;
  // Lets pending layout and paint work finish, so the picture shows the current state.
  QApplication::processEvents();
  widget.grab().save(QString::fromUtf8(folder) + QStringLiteral("/panel-") + QString::fromLatin1(name) +
                     QStringLiteral(".png"));
}

class RevisionSyncPreviewTest : public ::testing::Test {
 protected:
  // Four server events: two plants and two photographs. Later numbers build on this, such as
  // cursor 4 after an apply. The last argument of serverPhoto picks the image bytes, so 1 and 2
  // give two distinct media files.
  void SetUp() override {
    site.serverPlant("s-acer", "Acer rubrum", "Red maple");
    site.serverPlant("s-ilex", "Ilex opaca", "American holly");
    site.serverPhoto("p-leaf", "s-acer", "leaf", 1);
    site.serverPhoto("p-leaf2", "s-acer", "leaf", 2);
  }
  RevisionSyncPreview& openPanel() {
    RevisionSyncPreview& panel = site.makePanel();
    panel.show();
    return panel;
  }
  // Preview, then staging, with their outcomes checked.
  void previewAndStage() {
    // A failed ASSERT leaves just this helper, not the calling test. The panel's own error text is
    // printed with it to show which step went wrong.
    site.click("nasPreviewButton");
    ASSERT_TRUE(site.shown("nasStatusGroup")) << site.shownText("nasPreviewError").value_or("");
    site.click("nasStageButton");
    ASSERT_TRUE(site.nas().stagedCandidate) << site.shownText("nasOperationMessage").value_or("");
  }
  // A deleted entry can still be found by its id, so it is counted as absent here.
  bool libraryHolds(const std::string& id) {
    auto entry = site.store_().byId(id);
    return entry && !entry->deleted;
  }

  PanelSite site;
};

TEST_F(RevisionSyncPreviewTest, PreviewStageAndApplyBringTheServerEntriesIntoTheLibrary) {
  RevisionSyncPreview& panel = openPanel();
  // A new panel offers only the preview, the review and the viewer.
  EXPECT_FALSE(site.shown("nasStatusGroup"));
  EXPECT_TRUE(site.enabled("nasPreviewButton"));
  EXPECT_TRUE(site.enabled("nasReviewStageButton"));
  EXPECT_TRUE(site.enabled("nasViewerButton"));
  EXPECT_EQ(site.shownText("nasExpectedEndpoint"),
            "Expected private test endpoint: https://" + std::string(edition::syncHost) + "/");
  shot(panel, "idle");

  site.click("nasPreviewButton");
  // Two plants and two photographs make the 4 change events of the subtitle, and their images
  // differ, hence 2 media files.
  EXPECT_EQ(site.shownText("nasServerLineTitle"), "Server: 2 plants (0 deleted), 2 photo records");
  EXPECT_EQ(site.shownText("nasServerLineSubtitle"), "4 change events inspected; 2 distinct media files.");
  EXPECT_EQ(site.shownText("nasSampleLineTitle"), "Sample record: Acer rubrum");
  EXPECT_EQ(site.shownText("nasSampleLineSubtitle"), "Red maple · revision 1 · Active");
  EXPECT_FALSE(site.enabled("nasApplyButton"));
  EXPECT_FALSE(site.enabled("nasPublishButton"));  // nothing accepted yet

  site.click("nasVerifyPhotoButton");
  const std::optional<std::string> photo = site.shownText("nasPhotoMessage");
  ASSERT_TRUE(photo);
  // The byte count in the middle is left out, so the check does not depend on the size of the
  // sample image.
  EXPECT_TRUE(text::startsWith(*photo, "Sample photograph verified: ")) << *photo;
  EXPECT_TRUE(photo->ends_with(" bytes; SHA256 matched.")) << *photo;

  site.click("nasStageButton");
  const std::optional<std::string> staged = site.shownText("nasOperationMessage");
  ASSERT_TRUE(staged);
  EXPECT_TRUE(text::startsWith(*staged, "Verified TEST NAS snapshot: 2 plant records, 2 photos")) << *staged;
  EXPECT_TRUE(site.enabled("nasApplyButton"));
  EXPECT_FALSE(site.enabled("nasPublishButton"));  // a candidate is staged
  // The panel remembers the token it staged under, and apply is offered while the session still
  // has that token.
  EXPECT_EQ(Probe(panel).stagedToken(), site.account->token());
  // Staging leaves the library as it was; entries arrive with the apply.
  EXPECT_FALSE(libraryHolds("s-acer"));
  shot(panel, "staged");

  // The layout download is held a moment, so the running apply can be seen.
  peers::Fault slow;
  slow.path = "/sync/v1/photo-presentation";
  slow.delayMicros = 400000;
  site.standin.server->addFault(slow);
  // The button's own click() returns while the apply is still held by the 0.4 second delay, so the
  // next checks see the running state. settle() then waits for the end.
  site.buttonOf("nasApplyButton")->click();
  EXPECT_EQ(site.shownText("nasOperationMessage"), "Applying the verified snapshot...");
  EXPECT_TRUE(site.shown("nasWorkProgress"));
  EXPECT_TRUE(site.shown("nasCancelStagingButton"));
  EXPECT_FALSE(site.enabled("nasApplyButton"));
  EXPECT_FALSE(site.enabled("nasStageButton"));
  shot(panel, "applying");
  site.settle();
  site.standin.server->clearFaults();
  const std::optional<std::string> applied = site.shownText("nasOperationMessage");
  ASSERT_TRUE(applied);
  // Cursor 4 is the last of the four events from SetUp. No layout was put on the server, so 0 are
  // applied.
  EXPECT_TRUE(text::startsWith(*applied, "PASS: Authenticated TEST NAS snapshot applied. Cursor 4.")) << *applied;
  EXPECT_TRUE(applied->ends_with("\n0 shared photograph layout(s) applied.")) << *applied;
  EXPECT_TRUE(libraryHolds("s-acer"));
  EXPECT_TRUE(libraryHolds("s-ilex"));
  EXPECT_EQ(site.store_().photos("s-acer").size(), 2u);
  EXPECT_EQ(site.refreshes, 1);
  // A completed apply forgets the staged token. With the candidate gone and a cursor accepted,
  // publishing becomes possible.
  EXPECT_FALSE(Probe(panel).stagedToken());
  EXPECT_FALSE(site.enabled("nasApplyButton"));
  EXPECT_TRUE(site.enabled("nasPublishButton"));
  EXPECT_FALSE(site.shown("nasWorkProgress"));
  shot(panel, "done");
}

// The user's whole road through the panel: stage, apply, edit an entry in
// the library, publish it with the confirmation, and the server holds it.
TEST_F(RevisionSyncPreviewTest, AnEntryEditedAfterTheApplyIsPublishedThroughThePanel) {
  openPanel();
  site.click("nasPreviewButton");
  site.click("nasStageButton");
  site.click("nasApplyButton");
  ASSERT_TRUE(libraryHolds("s-acer"));
  ASSERT_TRUE(site.enabled("nasPublishButton"));

  // A changed copy saved as an update leaves one local plant change to publish. The photographs
  // are untouched, which gives the 1, 0 and 0 in the confirmation's title.
  Plant maple = *site.store_().byId("s-acer");
  maple.common = "Scarlet maple";
  site.store_().save(maple, "update");
  site.editUnlocked = true;
  ui::DialogSeam seam;
  // Queued before the click, because the confirmation opens and is answered while the click is
  // being handled.
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  site.click("nasPublishButton");

  ASSERT_EQ(ui::DialogSeam::opened().size(), 1u);
  EXPECT_EQ(ui::DialogSeam::opened()[0].title.toStdString(),
            "Publish 1 plant record(s), 0 new photo(s), and 0 photo mutation(s) to TEST NAS?");
  const std::optional<std::string> done = site.shownText("nasOperationMessage");
  ASSERT_TRUE(done);
  EXPECT_TRUE(text::startsWith(*done, "PASS: Authenticated TEST NAS plant publication acknowledged. Cursor ")) << *done;
  EXPECT_EQ(site.server().entry("s-acer")->plant.value("common", ""), "Scarlet maple");
  // The entry came from the server at revision 1; the acknowledged edit makes it 2.
  EXPECT_EQ(site.server().entry("s-acer")->revision, 2);
  // The publication adds an event of its own, and the cursor has to include it, or the library
  // would count as behind its own change.
  EXPECT_EQ(site.nas().cursor, site.server().latestSeq());
  EXPECT_FALSE(site.nas().blocked);
  EXPECT_TRUE(site.enabled("nasPublishButton"));
}

TEST_F(RevisionSyncPreviewTest, SharedLayoutsAreCountedAndConflictingOnesKept) {
  site.serverPhoto("p-leaf3", "s-acer", "leaf", 4);
  openPanel();
  previewAndStage();
  // The first photograph becomes the primary one. It has to be read before the order is moved into
  // the layout, since the moved-from vector can no longer be relied on.
  auto layout = [this](std::vector<std::string> order, int64_t revision) {
    peers::SyncServiceState::Layout l;
    l.plantId = "s-acer";
    l.category = "leaf";
    l.revision = revision;
    l.primaryId = order.front();
    l.orderedIds = std::move(order);
    site.server().putLayout(l);
  };
  // Put on the server after the staging and still applied: layouts are downloaded during the apply
  // and are not part of the staged snapshot.
  layout({"p-leaf2", "p-leaf", "p-leaf3"}, 1);
  site.click("nasApplyButton");
  std::optional<std::string> applied = site.shownText("nasOperationMessage");
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->ends_with("\n1 shared photograph layout(s) applied.")) << *applied;

  // Both sides change the same layout: the local one stays and is counted.
  site.store_().reorderPhotos("s-acer", "leaf", {"p-leaf", "p-leaf2", "p-leaf3"});
  // Three different orders now exist: the agreed one starts with p-leaf2, the local one with
  // p-leaf and the server's revision 2 with p-leaf3. Neither side still equals the agreed one, so
  // this is a conflict and not a plain update.
  layout({"p-leaf3", "p-leaf2", "p-leaf"}, 2);
  // Gives the second snapshot a new entry, to show that a layout conflict does not hold back the
  // plants.
  site.serverPlant("s-cercis", "Cercis canadensis", "Redbud");
  previewAndStage();
  site.click("nasApplyButton");
  applied = site.shownText("nasOperationMessage");
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->ends_with("\n0 shared photograph layout(s) applied. · 1 conflicting layout(s) kept."))
      << *applied;
  EXPECT_TRUE(libraryHolds("s-cercis"));
}

TEST_F(RevisionSyncPreviewTest, LegacyPhotographsAskFirstAndADeclineKeepsTheSnapshotStaged) {
  // The final false makes this a legacy photograph, which the stage counts for review and the
  // apply asks about.
  site.serverPhoto("p-legacy", "s-ilex", "fruit", 3, false);
  RevisionSyncPreview& panel = openPanel();
  previewAndStage();
  EXPECT_EQ(site.nas().stagedCandidate->legacyPhotoReviewCount, 1);

  ui::DialogSeam seam;
  // The callback runs while the dialog is open, so it can take a picture before it declines.
  ui::DialogSeam::answerNext(ui::DialogAnswer::act([&](QDialog& dialog) {
    if (std::getenv("HVL_PANEL_SHOTS")) {
      dialog.resize(dialog.sizeHint().expandedTo(QSize(460, 0)));
      shot(dialog, "legacy-dialog");
    }
    dialog.reject();
  }));
  site.click("nasApplyButton");
  ASSERT_EQ(ui::DialogSeam::opened().size(), 1u);
  EXPECT_EQ(ui::DialogSeam::opened()[0].title, QStringLiteral("Legacy photograph review"));
  EXPECT_EQ(site.shownText("nasOperationMessage"), "Snapshot remains ready for review.");
  // A decline drops neither the candidate nor its token, so the same snapshot can be applied below
  // without staging it again.
  EXPECT_TRUE(site.nas().stagedCandidate);
  EXPECT_TRUE(Probe(panel).stagedToken());
  EXPECT_TRUE(site.enabled("nasApplyButton"));
  EXPECT_FALSE(libraryHolds("s-acer"));

  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  site.click("nasApplyButton");
  const std::optional<std::string> applied = site.shownText("nasOperationMessage");
  ASSERT_TRUE(applied);
  // Searched for within the text, because the cursor stands before it and the layout count
  // follows.
  EXPECT_NE(applied->find(". 1 photographs retained for local attribution review."), std::string::npos) << *applied;
  EXPECT_EQ(site.store_().photos("s-ilex").size(), 1u);
}

TEST_F(RevisionSyncPreviewTest, CancelledStagingStopsAfterTheCurrentTransferAndStagesNothing) {
  RevisionSyncPreview& panel = openPanel();
  site.click("nasPreviewButton");
  peers::AssetFault stall;
  // Holds image bodies back from their first byte, so the staging can be caught in the middle of a
  // transfer.
  stall.stallAfter = 0;
  site.standin.sync->setAssetFault(stall);
  DebugCapture debug;
  site.buttonOf("nasStageButton")->click();
  ASSERT_TRUE(waitUntil([&] { return site.standin.sync->stalledBodies() >= 1; }, 30000));
  EXPECT_TRUE(site.shown("nasWorkProgress"));
  EXPECT_TRUE(site.enabled("nasCancelStagingButton"));
  EXPECT_FALSE(site.enabled("nasPreviewButton"));
  EXPECT_FALSE(site.enabled("nasReviewStageButton"));
  shot(panel, "staging");
  site.buttonOf("nasCancelStagingButton")->click();
  // The button goes dead with the first press, while the staging is still winding down.
  EXPECT_FALSE(site.buttonOf("nasCancelStagingButton")->isEnabled());
  // The fault is taken away before the held bodies are released, so that a later transfer does not
  // stall again. The release is needed because a cancel lets the current transfer finish.
  site.standin.sync->setAssetFault(std::nullopt);
  site.standin.sync->releaseStalls();
  site.settle();

  EXPECT_FALSE(site.nas().stagedCandidate);
  EXPECT_FALSE(site.nas().busy);
  EXPECT_FALSE(site.nas().blocked);
  EXPECT_FALSE(Probe(panel).stagedToken());
  EXPECT_FALSE(site.enabled("nasApplyButton"));
  const std::optional<std::string> message = site.shownText("nasOperationMessage");
  ASSERT_TRUE(message);
  EXPECT_FALSE(text::startsWith(*message, "Verified")) << *message;
  // A cancelled staging takes the same path as a failed download and is logged as one.
  EXPECT_TRUE(debug.has("X21B15 TEST NAS DOWNLOAD FAILED: "));
  EXPECT_FALSE(libraryHolds("s-acer"));
}

// Each case on a site of its own: one persistent library at a time.
TEST(RevisionSyncPreviewFailures, FailedPreviewsShowTheirMessageAndKeepTheEarlierClient) {
  // arrange spoils the site after one good preview. Where shown is empty, the test asks for some
  // message without fixing its words.
  struct Case {
    const char* name;
    std::function<void(PanelSite&)> arrange;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"signed out", [](PanelSite& s) { s.account->clearLocalSession(); },
       "Sign in to the isolated NAS test account first."},
      {"no saved connection", [](PanelSite& s) { s.store.remove(std::string(AuthConnectionVault::key)); },
       "The active NAS login and protected test connection do not match."},
      {"photo list longer than the status says",
       [](PanelSite& s) {
         // Runs after the status was read and before the first page of photographs is served, so
         // the list has one more than the status counted. The test for request 1 keeps it from
         // adding the photograph again on a later page.
         s.standin.sync->setBeforePhotosPage([&s](int request) {
           if (request == 1) s.serverPhoto("p-late", "s-ilex", "bark_stem", 9);
         });
       },
       "The synchronization preview counts did not match the test server."},
      {"service of another identity",
       [](PanelSite& s) {
         peers::SyncIdentity identity;
         identity.service = "another-service";
         s.standin.sync->setIdentity(identity);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new site for each case, so that a cleared session or a removed connection does not carry
    // over to the next one.
    PanelSite fresh;
    fresh.serverPlant("s-acer", "Acer rubrum", "Red maple");
    RevisionSyncPreview& panel = fresh.makePanel();
    fresh.click("nasPreviewButton");
    ASSERT_TRUE(fresh.shown("nasStatusGroup"));
    // Holding the pointer keeps the first client alive, so a new client cannot appear at the same
    // address and pass the comparison below by chance.
    std::shared_ptr<RevisionSyncReadOnly> first = Probe(panel).reader();
    c.arrange(fresh);
    fresh.click("nasPreviewButton");
    const std::optional<std::string> error = fresh.shownText("nasPreviewError");
    ASSERT_TRUE(error);
    if (!c.shown.empty()) {
      EXPECT_EQ(*error, c.shown);
    }
    EXPECT_FALSE(error->empty());
    EXPECT_FALSE(fresh.shown("nasStatusGroup"));
    // The earlier client stays the panel's.
    EXPECT_EQ(Probe(panel).reader(), first);
    EXPECT_TRUE(fresh.enabled("nasPreviewButton"));
  }
}

TEST_F(RevisionSyncPreviewTest, SharedMediaCountsOnceAndAFailedPhotoCheckSaysSo) {
  site.serverPhoto("p-same", "s-ilex", "leaf", 1);  // the bytes of p-leaf
  openPanel();
  site.click("nasPreviewButton");
  // The third photograph raises the records to 3 and the events to 5, but it shares its bytes with
  // p-leaf, so the distinct media stay at 2.
  EXPECT_EQ(site.shownText("nasServerLineTitle"), "Server: 2 plants (0 deleted), 3 photo records");
  EXPECT_EQ(site.shownText("nasServerLineSubtitle"), "5 change events inspected; 2 distinct media files.");

  peers::AssetFault broken;
  // One changed byte keeps the length right and makes the hash wrong, so the check has to notice
  // the content.
  broken.flipFirstByte = true;
  site.standin.sync->setAssetFault(broken);
  site.click("nasVerifyPhotoButton");
  const std::optional<std::string> message = site.shownText("nasPhotoMessage");
  ASSERT_TRUE(message);
  EXPECT_FALSE(message->empty());
  EXPECT_FALSE(text::startsWith(*message, "Sample photograph verified")) << *message;
  EXPECT_FALSE(site.shown("nasPhotoProgress"));
  // A failed check leaves the button usable, so the user can try again.
  EXPECT_TRUE(site.enabled("nasVerifyPhotoButton"));
}

TEST_F(RevisionSyncPreviewTest, AFeedOfMoreThanAHundredPagesIsPreviewedWhole) {
  // 10,104 events at 100 a page: 102 pages, as far as the latest event reaches.
  for (int round = 0; round < 202; ++round)
    for (int i = 0; i < 50; ++i) site.serverPlant("s-many-" + std::to_string(i), "Carex sp.", "Sedge");
  // 202 rounds of 50 plants are 10,100 events; with the four from SetUp that makes 10,104. Putting
  // an existing id again is an event too.
  ASSERT_EQ(site.server().latestSeq(), 10104);
  openPanel();
  site.click("nasPreviewButton");
  ASSERT_TRUE(site.shown("nasStatusGroup")) << site.shownText("nasPreviewError").value_or("");
  // The rounds reuse the same 50 ids, so just 50 plants join the two from SetUp, however many
  // events there are.
  EXPECT_EQ(site.shownText("nasServerLineTitle"), "Server: 52 plants (0 deleted), 2 photo records");
  EXPECT_EQ(site.shownText("nasServerLineSubtitle"), "10104 change events inspected; 2 distinct media files.");
  // 101 full pages hold 10,100 events and the last 4 need one more request. A reader that gave up
  // at a hundred pages would miss them.
  EXPECT_EQ(site.standin.server->requestCount("/sync/v1/changes"), 102u);
  EXPECT_TRUE(site.enabled("nasStageButton"));
}

TEST_F(RevisionSyncPreviewTest, StagingUnderANewSignInIsRefused) {
  openPanel();
  site.click("nasPreviewButton");
  site.signIn();  // a new token
  // The preview belongs to the token it was made with, so staging is refused until a preview is
  // made under the new one.
  site.click("nasStageButton");
  EXPECT_EQ(site.shownText("nasOperationMessage"), "NAS login changed. Refresh the remote preview.");
  EXPECT_FALSE(site.nas().stagedCandidate);
}

TEST_F(RevisionSyncPreviewTest, ApplyStagedUnderAnEarlierSignInStaysDisabled) {
  openPanel();
  previewAndStage();
  EXPECT_TRUE(site.enabled("nasApplyButton"));
  site.signIn();
  site.panel->update();
  // The test redraws the panel itself, so that the button is judged against the new token.
  Probe(*site.panel).redraw();
  EXPECT_FALSE(site.enabled("nasApplyButton"));
  site.panel->applyTestNasSnapshot();  // its own guard refuses too
  site.settle();
  // The refusal does not discard the candidate; it stays staged, and the library stays unchanged.
  EXPECT_TRUE(site.nas().stagedCandidate);
  EXPECT_FALSE(libraryHolds("s-acer"));
}

TEST_F(RevisionSyncPreviewTest, FailureAfterTheSnapshotStoodIsShownAndTheHomeRefreshed) {
  RevisionSyncPreview& panel = openPanel();
  previewAndStage();
  peers::Fault layouts;
  layouts.method = "GET";
  layouts.path = "/sync/v1/photo-presentation";
  layouts.status = 500;
  // The layouts are fetched after the snapshot has gone into the library, so this error strikes
  // when the entries already stand.
  site.standin.server->addFault(layouts);
  DebugCapture debug;
  site.click("nasApplyButton");
  const std::optional<std::string> message = site.shownText("nasOperationMessage");
  ASSERT_TRUE(message);
  EXPECT_TRUE(text::startsWith(*message, "Apply did not complete: ")) << *message;
  EXPECT_TRUE(debug.has("X21B15 TEST NAS APPLY FAILED: "));
  EXPECT_TRUE(Probe(panel).stagedToken());  // kept after a failed apply
  EXPECT_TRUE(libraryHolds("s-acer"));
  // The home is refreshed despite the failure, because the library did change and would otherwise
  // be shown with its old content.
  EXPECT_EQ(site.refreshes, 1);
  EXPECT_FALSE(site.enabled("nasApplyButton"));  // nothing staged any more
  shot(panel, "failed");
}

TEST_F(RevisionSyncPreviewTest, ButtonsFollowTheEnabledRules) {
  RevisionSyncPreview& panel = openPanel();
  site.click("nasPreviewButton");
  const std::string token = *site.account->token();
  // The apply rule looks for the candidate's folder on disk, so a real one is needed.
  TempDir folder("hvl-panel-candidate");
  const ReconciledCandidate candidate{
      folder.path(), std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'), 4, 0};
  // This path is never created, so the candidate exists in memory while its folder does not.
  ReconciledCandidate removed = candidate;
  removed.directory = folder.path() / "removed";
  struct Row {
    const char* name;
    std::function<void(RevisionSyncPreview&, NasLibrary&)> arrange;
    // preview, verify, stage, apply, publish, review, viewer
    std::vector<bool> enabled;
  };
  // Read together, the rows say that apply needs a candidate whose folder exists, the token it was
  // staged under and a library that is not blocked. Publish needs a cursor above 0, no candidate,
  // and a library neither blocked nor busy. A running preview, check or other work turns all seven
  // buttons off.
  const std::vector<Row> rows = {
      {"after a preview", [](auto&, auto&) {}, {1, 1, 1, 0, 0, 1, 1}},
      {"staged under this sign-in",
       [&](auto& p, auto& n) {
         Probe::stagedToken(p) = token;
         n.stagedCandidate = candidate;
       },
       {1, 1, 1, 1, 0, 1, 1}},
      {"staged under another sign-in",
       [&](auto& p, auto& n) {
         Probe::stagedToken(p) = "earlier-token";
         n.stagedCandidate = candidate;
       },
       {1, 1, 1, 0, 0, 1, 1}},
      {"staged, its folder removed",
       [&](auto& p, auto& n) {
         Probe::stagedToken(p) = token;
         n.stagedCandidate = removed;
       },
       {1, 1, 1, 0, 0, 1, 1}},
      {"staged token without a candidate",
       [&](auto& p, auto&) { Probe::stagedToken(p) = token; },
       {1, 1, 1, 0, 0, 1, 1}},
      {"staged but blocked",
       [&](auto& p, auto& n) {
         Probe::stagedToken(p) = token;
         n.stagedCandidate = candidate;
         n.blocked = true;
       },
       {1, 1, 1, 0, 0, 1, 1}},
      {"accepted cursor", [](auto&, auto& n) { n.cursor = 3; }, {1, 1, 1, 0, 1, 1, 1}},
      {"accepted cursor, blocked",
       [](auto&, auto& n) {
         n.cursor = 3;
         n.blocked = true;
       },
       {1, 1, 1, 0, 0, 1, 1}},
      {"accepted cursor, NAS busy",
       [](auto&, auto& n) {
         n.cursor = 3;
         // A busy library takes away publishing but leaves the other buttons as they were.
         n.busy = true;
       },
       {1, 1, 1, 0, 0, 1, 1}},
      {"accepted cursor and a candidate",
       [&](auto&, auto& n) {
         n.cursor = 3;
         n.stagedCandidate = candidate;
       },
       {1, 1, 1, 0, 0, 1, 1}},
      {"accepted cursor and a candidate whose folder went",
       [&](auto&, auto& n) {
         n.cursor = 3;
         // Even with its folder gone the candidate still stands in the way of publishing, although
         // it cannot be applied either.
         n.stagedCandidate = removed;
       },
       {1, 1, 1, 0, 0, 1, 1}},
      {"no photographs", [](auto& p, auto&) { Probe::photos(p).clear(); }, {1, 0, 1, 0, 0, 1, 1}},
      {"previewing",
       [](auto& p, auto& n) {
         Probe::previewing(p) = true;
         n.cursor = 3;
       },
       {0, 0, 0, 0, 0, 0, 0}},
      {"verifying", [](auto& p, auto&) { Probe::verifying(p) = true; }, {0, 0, 0, 0, 0, 0, 0}},
      {"working",
       [&](auto& p, auto& n) {
         Probe::working(p) = true;
         Probe::stagedToken(p) = token;
         n.stagedCandidate = candidate;
       },
       {0, 0, 0, 0, 0, 0, 0}},
      {"reviewing",
       [](auto& p, auto& n) {
         // A running review turns off just the review and the viewer; publishing stays possible.
         Probe::reviewing(p) = true;
         n.cursor = 3;
       },
       {1, 1, 1, 0, 1, 0, 0}},
      {"offline session",
       [&](auto& p, auto& n) {
         Probe::stagedToken(p) = token;
         n.stagedCandidate = candidate;
         // Without a session the preview button stays on, and pressing it tells the user to sign
         // in. Staging and applying need the token and go off.
         site.account->clearLocalSession();
       },
       {1, 1, 0, 0, 0, 1, 1}},
  };
  // Same order as the columns of Row::enabled; a button moved here has to be moved in the rows as
  // well.
  const std::vector<const char*> buttons = {"nasPreviewButton", "nasVerifyPhotoButton", "nasStageButton",
                                            "nasApplyButton",   "nasPublishButton",     "nasReviewStageButton",
                                            "nasViewerButton"};
  // Copies from the real preview, put back after each row because a row may clear them. The
  // preview above must have succeeded, or there is no status to copy.
  const SyncStatus status = *Probe::status(panel);
  const std::vector<SyncPhotoMeta> photos = Probe::photos(panel);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The change goes through the probe so that the panel redraws before the buttons are read.
    Probe(panel).change([&](RevisionSyncPreview& p) { row.arrange(p, site.nas()); });
    for (size_t i = 0; i < buttons.size(); ++i)
      EXPECT_EQ(site.buttonOf(buttons[i])->isEnabled(), bool(row.enabled[i])) << buttons[i];
    // Back to the state after the preview.
    Probe(panel).change([&](RevisionSyncPreview& p) {
      Probe::previewing(p) = Probe::verifying(p) = Probe::working(p) = Probe::reviewing(p) = false;
      Probe::stagedToken(p).reset();
      Probe::status(p) = status;
      Probe::photos(p) = photos;
      site.nas().stagedCandidate.reset();
      site.nas().blocked = false;
      site.nas().busy = false;
      site.nas().cursor = 0;
    });
    // Signing in again yields a token that differs from the one the rows compare with. A row that
    // expects apply to be enabled therefore has to come before the offline one.
    if (!site.account->token()) site.signIn();
  }
  // The cancel button and the progress bar come only with work.
  EXPECT_FALSE(site.shown("nasCancelStagingButton"));
  Probe(panel).change([](RevisionSyncPreview& p) { Probe::working(p) = true; });
  EXPECT_TRUE(site.shown("nasCancelStagingButton"));
  EXPECT_TRUE(site.shown("nasWorkProgress"));
  // Put back so that the panel is not torn down while marked as working.
  Probe(panel).change([](RevisionSyncPreview& p) { Probe::working(p) = false; });
}

TEST_F(RevisionSyncPreviewTest, APanelDeletedMidRunDropsTheLateResult) {
  openPanel();
  site.click("nasPreviewButton");
  peers::AssetFault stall;
  stall.stallAfter = 0;
  site.standin.sync->setAssetFault(stall);
  site.buttonOf("nasStageButton")->click();
  ASSERT_TRUE(waitUntil([&] { return site.standin.sync->stalledBodies() >= 1; }, 30000));
  // The panel is destroyed while its download is held, so the result comes back after its receiver
  // has gone.
  site.panel.reset();
  site.standin.sync->setAssetFault(std::nullopt);
  site.standin.sync->releaseStalls();
  ASSERT_TRUE(ui::Background::waitForIdle(60000));
  // A late result would be delivered here; the checks after it see what it left behind.
  QApplication::processEvents();
  // The library's busy flag is cleared without the panel's help; left set, it would keep
  // publishing disabled.
  EXPECT_FALSE(site.nas().busy);
  EXPECT_FALSE(site.nas().stagedCandidate);
  EXPECT_FALSE(site.nas().blocked);

  // A preview whose panel went away closes its client and shows nothing.
  site.makePanel();
  peers::Fault slow;
  slow.path = "/sync/v1/status";
  slow.delayMicros = 300000;
  // A delay of 0.3 seconds on the status request gives the test time to delete the panel before
  // the answer comes.
  site.standin.server->addFault(slow);
  site.buttonOf("nasPreviewButton")->click();
  site.panel.reset();
  ASSERT_TRUE(ui::Background::waitForIdle(60000));
  // There is no expectation to check: the test passes when the late result is dropped without
  // touching the deleted panel.
  QApplication::processEvents();
}

TEST_F(RevisionSyncPreviewTest, ReviewOfTheExistingStageShowsTheReadOnlyPanel) {
  TempDir install("hvl-panel-install");
  // The review looks for its stage below the executable's folder, so that folder is pointed at a
  // temporary one while this scope lives.
  platform::ExecutableFolderScope executable(install.path());
  const fs::path stageRoot = install.path() / "HalvenorData" / "NAS_Phase4E1_Stage";
  RevisionSyncPreview& panel = openPanel();

  site.click("nasReviewStageButton");
  EXPECT_EQ(site.shownText("nasReviewMessage"), "No isolated NAS staging folder exists.");
  EXPECT_TRUE(panel.findChildren<ReadOnlyReviewPanel*>().isEmpty());

  // Folders named ready_ are the completed stages the review looks for.
  StageContent::sample().write(stageRoot / "ready_1766113200000000_0f1e2d3c4b5a6978");
  // A link that looks like a second stage is not one.
  fs::create_directory_symlink(stageRoot / "ready_1766113200000000_0f1e2d3c4b5a6978", stageRoot / "ready_link");
  site.click("nasReviewStageButton");
  const std::optional<std::string> summary = site.shownText("nasReviewMessage");
  ASSERT_TRUE(summary);
  EXPECT_TRUE(text::startsWith(*summary,
                               "STAGED REVIEW ONLY: 3 plant records (1 deleted), 3 photograph references, "
                               "2 distinct media files."))
      << *summary;
  EXPECT_TRUE(summary->ends_with("appear in the panel below.  "));
  // The link was passed over; counted as a second stage, it would have led to the refusal tested
  // below.
  EXPECT_EQ(panel.findChildren<ReadOnlyReviewPanel*>().size(), 1);

  // A second real stage makes the choice ambiguous, and the review refuses rather than picking one
  // of them.
  StageContent::sample().write(stageRoot / "ready_1766113200000001_0f1e2d3c4b5a6979");
  site.click("nasReviewStageButton");
  EXPECT_EQ(site.shownText("nasReviewMessage"), "Expected exactly one completed staging snapshot for review.");
  // The failed review took the earlier display away.
  EXPECT_TRUE(panel.findChildren<ReadOnlyReviewPanel*>().isEmpty());
}

TEST_F(RevisionSyncPreviewTest, AReviewFinishingAfterThePanelClosedShowsNothing) {
  TempDir install("hvl-panel-install");
  platform::ExecutableFolderScope executable(install.path());
  StageContent::sample().write(install.path() / "HalvenorData" / "NAS_Phase4E1_Stage" / "ready_1766113200000000_0a");
  // Started by a direct call and followed at once by the reset, so the review's result finds no
  // panel.
  site.makePanel().reviewExistingStage();
  site.panel.reset();
  ASSERT_TRUE(ui::Background::waitForIdle(30000));
  QApplication::processEvents();
}

// The settings tab of the home screen places the panel only for an online session.
class HomePanelTest : public HomeFixture {};

TEST_F(HomePanelTest, OnlyAnOnlineSessionGetsThePanel) {
  signIn();
  Home& online = makeHome();
  EXPECT_EQ(online.findChildren<RevisionSyncPreview*>().size(), 1);
  // The first home goes before its session is cleared, so the second one is built from an offline
  // session alone.
  home.reset();
  account->clearLocalSession();
  signInOffline();
  Home& offline = makeHome();
  EXPECT_TRUE(offline.findChildren<RevisionSyncPreview*>().isEmpty());
}

TEST_F(HomePanelTest, ThePanelOutlivesRebuildsAndGoesWithTheHomeMidRun) {
  signIn();
  Home& h = makeHome();
  // A QPointer turns null when its object is destroyed, which lets the test see below that the
  // panel went with the home.
  QPointer<RevisionSyncPreview> panel = h.findChild<RevisionSyncPreview*>();
  ASSERT_TRUE(panel);
  // The tab rebuilds on every change of the home's flags; its panel stays.
  HomeProbe(h).changeFlags([](HomeFlags& f) { f.busy = true; });
  HomeProbe(h).changeFlags([](HomeFlags& f) { f.busy = false; });
  // The same object and not a new one: a replaced panel would lose its preview and its staged
  // token.
  EXPECT_EQ(h.findChild<RevisionSyncPreview*>(), panel.data());
  panel->preview();
  // The preview is running when the home goes, so its result arrives with neither panel nor home
  // left to show it.
  EXPECT_TRUE(panel->busy());
  home.reset();  // as a logout does
  EXPECT_FALSE(panel);
  ASSERT_TRUE(ui::Background::waitForIdle(30000));
  QApplication::processEvents();
}

}  // namespace
}  // namespace hvl::test
