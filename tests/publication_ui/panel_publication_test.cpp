#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/accounts/account_service.h"
#include "app/accounts/saved_auth_connection.h"
#include "app/publication/nas_library.h"
#include "app/publication/ui/panel_publication_dialog.h"
#include "app/publication/ui/panel_publication_review.h"
#include "app/publication/ui/revision_sync_preview.h"
#include "app/ui/background.h"
#include "app/ui/dialog_seam.h"
#include "tests/peers/memory_protected_store.h"
#include "tests/publication_ui/publication_site.h"
#include "tests/support/qt_helpers.h"

namespace hvl::test {
namespace {

constexpr const char* kMaple = PublicationSite::kMaple;

// Saves an entry that exists only in the local library, so a review counts it as a plant record to
// publish. The returned plant lets the caller add photographs to it or erase it again.
Plant newEntry(PlantStorage& store, const std::string& id, const std::string& latin) {
  Plant plant = Plant::empty(id, store.deviceId());
  plant.latin = latin;
  store.save(plant, "create");
  return plant;
}

// Every line the confirmation lists after its explanation.
std::vector<std::string> listedLines(const PanelPublicationReview& review) {
  std::vector<std::string> lines;
  const std::string body = review.body();
  // Paragraphs are separated by a blank line and the first one is the explanation, so collecting
  // starts at the first separator. For "E\n\nA\n\nB" the separators are at 1 and 4: the first pass
  // takes one character from 3, "A", and the second takes the rest from 6, "B". A single line
  // break stays inside its entry, and a body without a separator gives an empty list.
  size_t at = body.find("\n\n");
  while (at != std::string::npos) {
    size_t next = body.find("\n\n", at + 2);
    lines.push_back(body.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2));
    at = next;
  }
  return lines;
}

// Starts each test from a library that has taken the server's first state, so a later review shows
// only what the test itself changed. Call review() after making the changes; it returns a result
// for that moment and does not follow later edits.
class PanelPublicationReviewTest : public ::testing::Test {
 protected:
  void SetUp() override { site.syncFirstState(); }
  PanelPublicationReview review() {
    auto reader = site.client();
    return reviewPanelPublication(site.nas(), *reader, [] { return true; });
  }
  PublicationSite site;
};

// Each case needs its own site, so this is a plain TEST. Its suite name differs from the fixture's
// because GoogleTest does not allow TEST and TEST_F to share one suite.
TEST(PanelPublicationReview, ListsEachKindOfLocalChangeInItsOwnLine) {
  // The order of the members matters: the default of publishable reads lines, which must already
  // be initialized. A case that lists nothing therefore defaults to false and one that lists
  // something to true; only the conflict case has to override it.
  struct Case {
    const char* name;
    std::function<void(PublicationSite&)> change;
    std::string title;
    std::vector<std::string> lines;
    // Conflicting layouts are listed, never published.
    bool publishable = !lines.empty();
  };
  // The title counts entries, new photographs and photograph mutations, but not layouts. The two
  // layout cases therefore expect the same three zeros as an unchanged library, and only their
  // listed lines tell them apart.
  const std::string none = "Publish 0 plant record(s), 0 new photo(s), and 0 photo mutation(s) to TEST NAS?";
  const std::vector<Case> cases = {
      {"nothing changed", [](PublicationSite&) {}, none, {}},
      {"accepted entry edited",
       [](PublicationSite& s) {
         Plant maple = *s.store().byId(kMaple);
         maple.common = "Scarlet maple";
         s.store().save(maple, "update");
       },
       "Publish 1 plant record(s), 0 new photo(s), and 0 photo mutation(s) to TEST NAS?",
       {"Acer rubrum"}},
      {"entry deleted before it was ever published",
       [](PublicationSite& s) {
         // The server never knew this entry, so creating and erasing it cancel out: neither a
         // record nor a deletion is listed.
         Plant gone = newEntry(s.store(), "l-gone", "Salix alba");
         s.store().erase(gone);
       },
       none,
       {}},
      {"new entry with a photograph",
       [](PublicationSite& s) {
         // A new entry and its photograph are counted separately and give two lines, the entry
         // first.
         Plant birch = newEntry(s.store(), "l-birch", "Betula nigra");
         s.store().addPhoto(birch, "bark_stem", tinyPng(), "png", "A. Grower");
       },
       "Publish 1 plant record(s), 1 new photo(s), and 0 photo mutation(s) to TEST NAS?",
       {"Betula nigra", "New photo: Betula nigra (bark_stem)"}},
      {"accepted photograph deleted",
       [](PublicationSite& s) { s.store().deletePhoto(kMaple, "leaf", "p-leaf-2"); },
       "Publish 0 plant record(s), 0 new photo(s), and 1 photo mutation(s) to TEST NAS?",
       {"Delete photo: Acer rubrum (leaf)\nPhoto ID: p-leaf-2"}},
      {"photographs reordered",
       [](PublicationSite& s) {
         // The same two photographs are on both sides and only their order and primary choice
         // differ, which is enough for a publishable layout line.
         s.serverLayout({"p-leaf-1", "p-leaf-2"}, "p-leaf-1");
         s.localLayout({"p-leaf-2", "p-leaf-1"}, "p-leaf-2");
       },
       none,
       {"Photograph ordering and primary selection: Acer rubrum (leaf)"}},
      {"order changed on both sides",
       [](PublicationSite& s) {
         // Both sides first agree on a layout and acceptLayouts() records it as the common
         // starting point. Then each side moves away from it. Both end with the order p-leaf-2,
         // p-leaf-1 but with different primary photographs, so an equal order alone does not
         // settle the conflict.
         s.serverLayout({"p-leaf-1", "p-leaf-2"}, "p-leaf-1");
         s.localLayout({"p-leaf-1", "p-leaf-2"}, "p-leaf-1");
         s.acceptLayouts();
         s.serverLayout({"p-leaf-2", "p-leaf-1"}, "p-leaf-2", 2);
         s.localLayout({"p-leaf-2", "p-leaf-1"}, "p-leaf-1");
       },
       none,
       {"Photograph ordering conflict (not published): Acer rubrum (leaf)"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new site for each case keeps one case's edits out of the next one's counts.
    PublicationSite fresh;
    fresh.syncFirstState();
    c.change(fresh);
    auto reader = fresh.client();
    PanelPublicationReview found = reviewPanelPublication(fresh.nas(), *reader, [] { return true; });
    EXPECT_EQ(found.title(), c.title);
    EXPECT_EQ(listedLines(found), c.lines);
    // empty() is about what can be published, not what is listed: the conflict case has one line
    // and is still empty.
    EXPECT_EQ(found.empty(), !c.publishable);
  }
}

TEST_F(PanelPublicationReviewTest, ConfirmationListsEverythingAndOnlyItsPublishButtonAgrees) {
  Plant maple = *site.store().byId(kMaple);
  maple.common = "Scarlet maple";
  site.store().save(maple, "update");
  Plant birch = newEntry(site.store(), "l-birch", "Betula nigra");
  site.store().addPhoto(birch, "leaf", tinyPng(), "png", "A. Grower");
  site.serverLayout({"p-leaf-1", "p-leaf-2"}, "p-leaf-1");
  site.localLayout({"p-leaf-2", "p-leaf-1"}, "p-leaf-2");
  // Taken after all the edits, so one review holds a changed entry, a new entry, a new photograph
  // and a layout. The expected body below fixes their order: entries, then photographs, then
  // layouts, with the birch before the maple although the maple was saved first.
  const PanelPublicationReview found = review();

  PanelPublicationDialog dialog(found, nullptr);
  EXPECT_EQ(dialog.heading().toStdString(),
            "Publish 2 plant record(s), 1 new photo(s), and 0 photo mutation(s) to TEST NAS?");
  EXPECT_EQ(dialog.body().toStdString(),
            "This writes the listed plant changes to the isolated TEST NAS. Photograph additions, deletions and "
            "replacements are listed individually. Unlisted photographs must be preserved.\n\nBetula nigra\n\nAcer "
            "rubrum\n\nNew photo: Betula nigra (leaf)\n\nPhotograph ordering and primary selection: Acer rubrum "
            "(leaf)");
  auto* publish = dialog.findChild<QPushButton*>(QStringLiteral("publishButton"));
  ASSERT_NE(publish, nullptr);
  EXPECT_EQ(publish->text(), QStringLiteral("Publish to TEST NAS"));
  EXPECT_TRUE(publish->isDefault());

  // Saves a picture of the dialog only when the environment names a folder for it. The dialog is
  // hidden again before the answers below are tried on dialogs of their own.
  if (const char* shots = std::getenv("HVL_SHOTS_DIR")) {
    dialog.show();
    QApplication::processEvents();
    dialog.grab().save(QString::fromUtf8(shots) + QStringLiteral("/panelpub-confirmation.png"));
    dialog.hide();
  }

  ui::DialogSeam seam;
  for (auto [answer, accepted] :
       {std::pair{ui::DialogAnswer::accept(), true}, std::pair{ui::DialogAnswer::cancel(), false},
        std::pair{ui::DialogAnswer::dismiss(), false}}) {
    ui::DialogSeam::answerNext(answer);
    // Each answer gets a new dialog over the same review, so the result of one cannot carry over
    // to the next. Cancelling and closing must both count as not accepted.
    PanelPublicationDialog asked(found, nullptr);
    EXPECT_EQ(ui::openDialog(asked).accepted(), accepted);
  }
}

// The panel over a signed-in session with Edit Mode open, previewed, so its
// publish action may run.
class PanelBench {
 public:
  // Builds the state a publication needs, in order: a synchronized library, a saved connection, a
  // signed-in session, the panel with its section opened, and a finished preview. The panel's
  // callbacks answer at once and count their calls, so a test can tell how often it refreshed or
  // prompted. With withLegacyPhoto the first state also brings the photograph that leads to the
  // legacy review.
  explicit PanelBench(bool withLegacyPhoto = false) {
    site.syncFirstState(withLegacyPhoto);
    AuthConnectionVault(connections)
        .save(SavedAuthConnection(authAddress(), PublicationSite::kAccessId, PublicationSite::kAccessSecret));
    signIn();
    panel = new RevisionSyncPreview(
        account, site.nas(),
        [this](std::function<void()> done) {
          ++refreshes;
          done();
        },
        [this] { return editUnlocked; },
        [this](std::function<void(bool)> done) {
          ++prompts;
          // Edit Mode is opened before the answer is passed on, so a panel that checks it again
          // right away finds it open.
          if (grantOnPrompt) editUnlocked = true;
          done(grantOnPrompt);
        });
    panel->setConnectionStore(&connections);
    panel->resize(720, 1200);
    // Opened as a user opens the collapsed section.
    if (auto* header = panel->findChild<QAbstractButton*>(QStringLiteral("sectionHeader"))) header->click();
    previewed();
  }
  // The panel goes first, because its callbacks and its work use the other members, which are
  // destroyed after this body. The QPointer is null if a test already closed the panel, and
  // deleting null does nothing. Waiting and then processing events lets remaining work end while
  // the account and the site still exist.
  ~PanelBench() {
    delete panel.data();
    ui::Background::waitForIdle(30000);
    QApplication::processEvents();
  }
  // The panel's callbacks hold this bench's address, so a copy would share a panel that still
  // reports to the first one.
  PanelBench(const PanelBench&) = delete;
  PanelBench& operator=(const PanelBench&) = delete;

  static std::string authAddress() { return "https://" + std::string(edition::authHost) + "/"; }
  // Tests also call this in the middle of an action to replace the session, which stops a
  // publication begun under the earlier one and makes a new preview necessary.
  void signIn() {
    account.configureCloudflareAccess(PublicationSite::kAccessId, PublicationSite::kAccessSecret);
    account.login(authAddress(), PublicationSite::kUser, PublicationSite::kPassword, AccountService::deviceText());
  }
  void previewed() {
    panel->preview();
    // Waits for the panel and the background workers together, so no late result reaches the step
    // that follows.
    EXPECT_TRUE(waitUntil([&] { return !panel->busy() && ui::Background::activeCount() == 0; }));
  }
  // Presses "Publish local changes to NAS" and waits for the action's end
  // (or its silent refusal).
  void publish() {
    // Dialog answers must be queued before this call, since the click leads to the confirmation. A
    // failed ASSERT leaves only this method, not the test that called it.
    auto* button = panel->findChild<QAbstractButton*>(QStringLiteral("nasPublishButton"));
    ASSERT_TRUE(button && button->isEnabled());
    button->click();
    // The panel may be deleted during the wait, so the pointer is tested before it is used; a
    // vanished panel counts as finished.
    EXPECT_TRUE(waitUntil([&] { return !panel || (!panel->busy() && ui::Background::activeCount() == 0); }, 30000));
  }
  // The panel's operation message as shown ("" when hidden).
  std::string message() const {
    auto* label = panel->findChild<QLabel*>(QStringLiteral("nasOperationMessage"));
    // The bench never shows the panel, so isVisible() would be false for every label.
    // isVisibleTo() tells whether the label would appear if the panel were shown.
    return label && label->isVisibleTo(panel) ? label->text().toStdString() : std::string();
  }
  bool shows(const std::string& text) const { return message() == text; }
  // The message when it begins with `prefix`, else "".
  std::string shownStartingWith(const std::string& prefix) const {
    const std::string text = message();
    // Searching backwards from position 0 can match only at the very start. An empty prefix
    // matches any text and so returns the whole message, which is handy in failure output.
    return text.rfind(prefix, 0) == 0 ? text : std::string();
  }
  std::vector<std::string> serverLeafOrder() { return site.server().layout(kMaple, "leaf").orderedIds; }
  void changeMaple(const std::string& common) {
    Plant maple = *site.store().byId(kMaple);
    maple.common = common;
    site.store().save(maple, "update");
  }

  PublicationSite site;
  peers::MemoryProtectedStringStore connections;
  AccountService account;
  QPointer<RevisionSyncPreview> panel;
  // With these defaults Edit Mode is already open and the panel has no reason to prompt. A test
  // that locks it decides with grantOnPrompt how the prompt is answered.
  bool editUnlocked = true;
  bool grantOnPrompt = false;
  int prompts = 0;
  int refreshes = 0;
};

// Gives each test a new bench without the legacy photograph, with the bench's members directly at
// hand. Tests that need that photograph or several benches create a PanelBench themselves.
class PanelPublicationTest : public ::testing::Test, public PanelBench {};

TEST_F(PanelPublicationTest, OnlyAChangedOrderPublishesJustTheLayoutAndRefreshes) {
  site.serverLayout({"p-leaf-1", "p-leaf-2"}, "p-leaf-1");
  site.localLayout({"p-leaf-2", "p-leaf-1"}, "p-leaf-2");
  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  publish();

  // The confirmation is asked even though its title counts three zeros, because a layout alone is
  // something to publish.
  ASSERT_EQ(ui::DialogSeam::opened().size(), 1u);
  EXPECT_EQ(ui::DialogSeam::opened()[0].title.toStdString(),
            "Publish 0 plant record(s), 0 new photo(s), and 0 photo mutation(s) to TEST NAS?");
  EXPECT_TRUE(shows("1 shared photograph layout(s) published.")) << "message";
  const peers::SyncServiceState::Layout layout = site.server().layout(kMaple, "leaf");
  EXPECT_EQ(layout.orderedIds, (std::vector<std::string>{"p-leaf-2", "p-leaf-1"}));
  EXPECT_EQ(layout.primaryId, "p-leaf-2");
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(site.nas().cursor, site.server().latestSeq()) << "no entry publication ran";
}

TEST_F(PanelPublicationTest, ALibraryInStepWithTheServerAsksNothing) {
  ui::DialogSeam seam;
  // No answer is queued: an empty review must end with the message before a confirmation is
  // opened.
  publish();
  EXPECT_TRUE(ui::DialogSeam::opened().empty());
  EXPECT_TRUE(shows("No local plant changes to publish."));
  EXPECT_EQ(refreshes, 0);
}

// Each way the publication may be refused or overtaken before it sends anything.
TEST_F(PanelPublicationTest, RefusalsPublishNothing) {
  // The answer is a function of the bench because some answers change the bench's state while the
  // dialog is open. Without one, the case expects the action to end before any dialog.
  struct Case {
    const char* name;
    bool editOpen;
    bool grant;
    std::function<ui::DialogAnswer(PanelBench&)> answer;  // none: no dialog expected
    std::string message;                                  // "" : the panel stays silent
    int prompts;
  };
  // Presses the dialog's real button, so these cases confirm as a user would and only the state
  // changed just before differs.
  auto clickPublish = [](QDialog& d) { d.findChild<QPushButton*>(QStringLiteral("publishButton"))->click(); };
  const std::vector<Case> cases = {
      {"Edit Mode locked and the prompt refused", false, false, nullptr, "", 1},
      {"confirmation cancelled", true, false, [](PanelBench&) { return ui::DialogAnswer::cancel(); },
       "Publication cancelled.", 0},
      {"confirmation closed", true, false, [](PanelBench&) { return ui::DialogAnswer::dismiss(); },
       "Publication cancelled.", 0},
      {"Edit Mode closed while the confirmation was open", true, false,
       [clickPublish](PanelBench& t) {
         return ui::DialogAnswer::act([&t, clickPublish](QDialog& d) {
           // The user still agrees, so only a second check of Edit Mode after the confirmation can
           // stop the publication.
           t.editUnlocked = false;
           clickPublish(d);
         });
       },
       "Publication cancelled.", 0},
      {"signed in again while the confirmation was open", true, false,
       [clickPublish](PanelBench& t) {
         return ui::DialogAnswer::act([&t, clickPublish](QDialog& d) {
           t.signIn();
           clickPublish(d);
         });
       },
       "Publication cancelled.", 0},
      {"entry edited while the confirmation was open", true, false,
       [clickPublish](PanelBench& t) {
         return ui::DialogAnswer::act([&t, clickPublish](QDialog& d) {
           // Session and Edit Mode still hold here, so the publication gets further than in the
           // cases above and stops on comparing the library with the approved review. The edit
           // stays in the library, so a case added after this one would start with a changed maple
           // too.
           t.changeMaple("Scarlet maple");
           clickPublish(d);
         });
       },
       "Publication did not complete: Local changes differ from the approved publication review.", 0},
  };
  // One unpublished layout change serves all cases: it gives the confirmation something to list,
  // and since each case is refused it is still there for the next.
  site.serverLayout({"p-leaf-1", "p-leaf-2"}, "p-leaf-1");
  site.localLayout({"p-leaf-2", "p-leaf-1"}, "p-leaf-2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    previewed();  // a new sign-in needs a new preview
    editUnlocked = c.editOpen;
    grantOnPrompt = c.grant;
    // Prompts are counted per case. The refresh counter is left alone, because it must stay at 0
    // through the whole loop.
    prompts = 0;
    ui::DialogSeam seam;
    if (c.answer) ui::DialogSeam::answerNext(c.answer(*this));
    publish();
    EXPECT_EQ(ui::DialogSeam::opened().size(), c.answer ? 1u : 0u);
    EXPECT_EQ(prompts, c.prompts);
    if (!c.message.empty()) {
      EXPECT_TRUE(shows(c.message)) << c.message;
    }
    EXPECT_EQ(serverLeafOrder(), (std::vector<std::string>{"p-leaf-1", "p-leaf-2"}));
    EXPECT_EQ(refreshes, 0);
    EXPECT_FALSE(panel->busy());
  }
}

TEST_F(PanelPublicationTest, EditModeGrantedAtThePromptLetsThePublicationRun) {
  site.serverLayout({"p-leaf-1", "p-leaf-2"}, "p-leaf-1");
  site.localLayout({"p-leaf-2", "p-leaf-1"}, "p-leaf-2");
  // The panel starts locked and the prompt opens it, so a single press has to carry on through the
  // confirmation to the server.
  editUnlocked = false;
  grantOnPrompt = true;
  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  publish();
  EXPECT_EQ(prompts, 1);
  EXPECT_EQ(serverLeafOrder(), (std::vector<std::string>{"p-leaf-2", "p-leaf-1"}));
}

TEST_F(PanelPublicationTest, APanelClosedAfterTheConfirmationDropsWhatArrivesLater) {
  site.serverLayout({"p-leaf-1", "p-leaf-2"}, "p-leaf-1");
  site.localLayout({"p-leaf-2", "p-leaf-1"}, "p-leaf-2");
  ui::DialogSeam seam;
  // The panel goes while the re-inspection runs on its worker.
  ui::DialogSeam::answerNext(ui::DialogAnswer::act([this](QDialog& d) {
    d.findChild<QPushButton*>(QStringLiteral("publishButton"))->click();
    // deleteLater() puts the deletion off until control is back in an event loop; the panel's own
    // call is still running beneath this dialog and must not lose its object.
    panel->deleteLater();
  }));
  // Called directly because publish() would also accept a panel that is merely idle, while the
  // wait below insists that it is gone and that its workers have ended.
  panel->publishTestNasPlants();
  ASSERT_TRUE(waitUntil([&] { return !panel && ui::Background::activeCount() == 0; }, 30000));
  QApplication::processEvents();
  EXPECT_EQ(ui::DialogSeam::opened().size(), 1u);
  EXPECT_EQ(refreshes, 0);
  EXPECT_EQ(serverLeafOrder(), (std::vector<std::string>{"p-leaf-1", "p-leaf-2"}));
}

TEST_F(PanelPublicationTest, ASignInWhileALayoutIsSentStopsThePublicationWithItsReason) {
  site.serverLayout({"p-leaf-1", "p-leaf-2"}, "p-leaf-1");
  site.localLayout({"p-leaf-2", "p-leaf-1"}, "p-leaf-2");
  const std::string path = "/sync/v1/photo-presentation";
  // Holds the answer to the layout request back for 1,500,000 microseconds, that is 1.5 seconds,
  // which leaves time to sign in again while the request is under way.
  peers::Fault slow;
  slow.method = "POST";
  slow.path = path;
  slow.delayMicros = 1500000;
  site.standin.server->addFault(slow);
  auto posted = [&] {
    for (const auto& seen : site.standin.server->requests())
      if (seen.method == "POST" && seen.path == path) return true;
    return false;
  };
  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  // Started without publish(), which would wait for the end of the action and leave no moment to
  // sign in during it.
  panel->publishTestNasPlants();
  ASSERT_TRUE(waitUntil(posted, 20000));
  signIn();
  ASSERT_TRUE(waitUntil([&] { return !panel->busy() && ui::Background::activeCount() == 0; }, 30000));

  // The message has to carry the reason for the stop. The server's order is not checked, since the
  // layout request had already reached it when the session changed.
  EXPECT_TRUE(shows("Publication did not complete: Synchronization transport not authorized")) << shownStartingWith("");
  EXPECT_EQ(refreshes, 0);
}

TEST_F(PanelPublicationTest, EntriesAndNewPhotographsGoFirstThenTheLayout) {
  // Prepares every kind of change except a deletion: an edited entry, a new entry with a
  // photograph, and a layout. One confirmation covers them all, and its title counts two records
  // and one photograph but leaves the layout out.
  changeMaple("Scarlet maple");
  Plant birch = newEntry(site.store(), "l-birch", "Betula nigra");
  const Photo bark = site.store().addPhoto(birch, "bark_stem", tinyPng(), "png", "A. Grower", "own photograph");
  site.serverLayout({"p-leaf-1", "p-leaf-2"}, "p-leaf-1");
  site.localLayout({"p-leaf-2", "p-leaf-1"}, "p-leaf-2");
  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  publish();

  ASSERT_EQ(ui::DialogSeam::opened().size(), 1u);
  EXPECT_EQ(ui::DialogSeam::opened()[0].title.toStdString(),
            "Publish 2 plant record(s), 1 new photo(s), and 0 photo mutation(s) to TEST NAS?");
  // Only the beginning is compared, because the cursor number that follows depends on how many
  // changes the server has recorded.
  EXPECT_FALSE(shownStartingWith("PASS: Authenticated TEST NAS plant publication acknowledged. Cursor ").empty());
  EXPECT_EQ(site.server().entry(kMaple)->plant.value("common", ""), "Scarlet maple");
  EXPECT_TRUE(site.server().entry("l-birch").has_value());
  EXPECT_TRUE(site.server().photo(bark.id()).has_value());
  EXPECT_EQ(serverLeafOrder(), (std::vector<std::string>{"p-leaf-2", "p-leaf-1"}));
  EXPECT_EQ(site.nas().cursor, site.server().latestSeq());
  EXPECT_EQ(refreshes, 1);
}

// A deletion goes first, through its own queue; the library then takes the
// server's new state before anything else is published.
TEST(PanelPublication, PhotographMutationsAreAcknowledgedAndReconciledBeforeTheRest) {
  struct Case {
    const char* name;
    bool entryChanged;
    std::string lastParagraph;  // its beginning
  };
  const std::vector<Case> cases = {
      {"deletion only", false, "No additional publication required."},
      {"deletion and an edited entry", true, "PASS: Authenticated TEST NAS plant publication acknowledged. Cursor "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A bench per case, because the deletion changes both the library and the server for good.
    PanelBench bench;
    PublicationSite& site = bench.site;
    site.store().deletePhoto(kMaple, "leaf", "p-leaf-2");
    if (c.entryChanged) bench.changeMaple("Scarlet maple");
    ui::DialogSeam seam;
    ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
    bench.publish();

    ASSERT_EQ(ui::DialogSeam::opened().size(), 1u) << "no legacy review for attributed photographs";
    const std::string first = "1 photograph mutation(s) acknowledged by TEST NAS.";
    const std::string message = bench.shownStartingWith(first);
    ASSERT_FALSE(message.empty()) << bench.shownStartingWith("Publication");
    // The message gathers one paragraph per stage. The last separator marks the final stage's
    // result, and a first separator at another place proves that there are at least three
    // paragraphs.
    const size_t last = message.rfind("\n\n");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(message.substr(last + 2).rfind(c.lastParagraph, 0), 0u) << message;
    EXPECT_NE(message.find("\n\n"), last) << "three paragraphs";
    const auto photo = site.server().photo("p-leaf-2");
    // The server may have dropped the photograph or kept it marked as deleted; either shows that
    // the deletion arrived.
    EXPECT_TRUE(!photo || photo->deleted);
    if (c.entryChanged) {
      EXPECT_EQ(site.server().entry(kMaple)->plant.value("common", ""), "Scarlet maple");
    }
    EXPECT_EQ(site.nas().cursor, site.server().latestSeq());
    // No candidate is left staged: the snapshot fetched after the deletion was taken into the
    // library, not left for the apply button.
    EXPECT_FALSE(site.nas().stagedCandidate.has_value());
  }
}

TEST(PanelPublication, DecliningTheLegacyReviewLeavesTheSnapshotForTheApplyButton) {
  PanelBench bench(true);
  PublicationSite& site = bench.site;
  site.store().deletePhoto(kMaple, "leaf", "p-leaf-2");
  ui::DialogSeam seam;
  // Answers are used in the order they are queued: the first agrees to the publication, the second
  // declines the legacy review that follows the deletion.
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  ui::DialogSeam::answerNext(ui::DialogAnswer::cancel());
  bench.publish();

  ASSERT_EQ(ui::DialogSeam::opened().size(), 2u);
  EXPECT_EQ(ui::DialogSeam::opened()[1].title.toStdString(), "Legacy photograph review");
  EXPECT_EQ(bench.message(),
            "Photograph mutations acknowledged. Snapshot remains ready for review. Remaining changes have not been "
            "published.");
  // Declining keeps the fetched snapshot staged and stops before the library is refreshed, while
  // the deletion already acknowledged by the server stands.
  EXPECT_TRUE(site.nas().stagedCandidate.has_value());
  const auto photo = site.server().photo("p-leaf-2");
  EXPECT_TRUE(!photo || photo->deleted) << "the deletion was acknowledged";
  auto* apply = bench.panel->findChild<QAbstractButton*>(QStringLiteral("nasApplyButton"));
  ASSERT_NE(apply, nullptr);
  EXPECT_TRUE(apply->isEnabled()) << "the same sign-in applies it";
  EXPECT_EQ(bench.refreshes, 0);
}

}  // namespace
}  // namespace hvl::test
