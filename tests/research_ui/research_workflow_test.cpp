// The home screen's research workflow around the job: its gates, its prompts,
// the outcome files it restores, and the review and discard of a draft.
#include <QAbstractButton>
#include <QApplication>

#include <set>

#include "tests/research_ui/research_workflow_fixture.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;
using ui::DialogAnswer;
using ui::DialogSeam;

// Adds nothing to the fixture; it gives these tests a suite name of their own to filter by.
class ResearchWorkflowTest : public ResearchWorkflowFixture {};

// Each case puts one obstacle in the way and expects its own notice, no dialog, and the right
// state of the draft flag afterwards.
TEST_F(ResearchWorkflowTest, RefusesToStartWhileSomethingElseHoldsTheResearch) {
  Home& h = showHome();
  DialogSeam seam;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    QString notice;
    bool draftReadyAfter;
  };
  // The `arrange` lambdas capture by reference and run later in the loop, so `h` must outlive this
  // list.
  const std::vector<Case> cases = {
      {"verification runs", [&] { HomeProbe(h).changeFlags([](HomeFlags& f) { f.auditRunning = true; }); },
       "Finish library verification before starting new-plant research.", false},
      // A draft left from an earlier run blocks even with the flag unset, and sets it.
      {"draft file left", [&] { writeDraft("Magnolia virginiana", ""); },
       "Review or discard the pending researched plant first.", true},
      {"draft flag set", [&] { HomeProbe(h).changeFlags([](HomeFlags& f) { f.researchDraftReady = true; }); },
       "Review or discard the current research first.", true},
      {"job running", [&] { HomeProbe(h).changeFlags([](HomeFlags& f) { f.researchRunning = true; }); },
       "Research is already running.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the flags and the annex are cleared, because a draft file left by one case would still
    // be there in the next and could bring up the wrong notice.
    HomeProbe(h).changeFlags([](HomeFlags& f) { f = HomeFlags{}; });
    fs::remove_all(annex());
    c.arrange();
    research();
    // No wait is needed here: the refusal and its notice come within the call to `research()`
    // itself.
    EXPECT_EQ(drainNotices(&h), std::vector<QString>{c.notice});
    EXPECT_EQ(flags().researchDraftReady, c.draftReadyAfter);
    EXPECT_TRUE(DialogSeam::opened().empty());
  }
}

TEST_F(ResearchWorkflowTest, AsksTheEditPasswordEvenInAnOpenWindowButNotInAdministratorMode) {
  Home& h = showHome();
  DialogSeam seam;
  // The edit window is open for this prompt on purpose: research asks for the password all the
  // same.
  HomeProbe(h).gates().unlock(100000);
  DialogSeam::answerNext(DialogAnswer::text("wrong"));
  research();
  // `drainNotices` empties the queue as it reads, so the refusal's notice is used up here and does
  // not reach the second half of the test.
  ASSERT_TRUE(waitUntil([&] { return !drainNotices(&h).empty(); }));
  EXPECT_EQ(dialogTitles(), std::vector<QString>{"Unlock Edit Mode"});

  // The seam's record keeps growing, so the titles of the second run are read from this position
  // on.
  const size_t before = DialogSeam::opened().size();
  openAdmin(h);
  // Cancelling the name prompt ends the run. That this prompt is the first dialog after `before`
  // shows that Administrator Mode asked for no password.
  DialogSeam::answerNext(DialogAnswer::cancel());
  research();
  EXPECT_EQ(dialogTitles(before), std::vector<QString>{"AI research — new plant"});
  EXPECT_FALSE(flags().researchRunning);
}

// Two entries are stored under different kinds, and the same prompt is given each name in turn.
// Only the plant's name stops the run.
TEST_F(ResearchWorkflowTest, ANameAlreadyStoredAsAPlantIsRefusedButOneStoredAsADiseaseIsNot) {
  Plant plant = Plant::empty(newToken(), library.storage().deviceId());
  plant.setField(2, "Ilex opaca");
  library.storage().save(plant, "create");
  Plant disease = Plant::empty(newToken(), library.storage().deviceId());
  EntryTypes::setKind(disease, "Disease");
  disease.setField(2, "Erysiphe alphitoides");
  library.storage().save(disease, "create");
  Home& h = showHome();
  DialogSeam seam;
  openAdmin(h);

  // The blanks and the changed case are deliberate: the stored "Ilex opaca" must still be
  // recognised.
  DialogSeam::answerNext(DialogAnswer::text("  ilex OPACA "));
  research();
  std::vector<QString> notices;
  ASSERT_TRUE(waitUntil([&] {
    // Each poll takes the waiting notices away, so they are gathered across polls; otherwise the
    // expected one could be lost among others.
    for (const QString& n : drainNotices(&h)) notices.push_back(n);
    return std::find(notices.begin(), notices.end(), "Already in the library. Use Edit Mode instead.") != notices.end();
  }));
  // The refusal comes right after the name, before any consent to a paid request is asked for.
  EXPECT_EQ(dialogTitles(), std::vector<QString>{"AI research — new plant"});

  DialogSeam::answerNext(DialogAnswer::text("Erysiphe alphitoides"));
  DialogSeam::answerNext(DialogAnswer::cancel());
  research();
  // One dialog from the refused name plus two from this run, the name and the consent, make three.
  // Reaching the consent shows that the disease did not count as a duplicate.
  ASSERT_TRUE(waitUntil([&] { return DialogSeam::opened().size() == 3; }));
  EXPECT_EQ(DialogSeam::opened().back().title, "Confirm paid research");
  EXPECT_FALSE(flags().researchRunning);
}

TEST_F(ResearchWorkflowTest, AKeyWithInnerBlanksIsRefusedWithTheStoresMessage) {
  Home& h = showHome();
  DialogSeam seam;
  openAdmin(h);
  // With no key saved yet, a third prompt follows the name and the consent. The blank inside the
  // key is what the store refuses.
  DialogSeam::answerNext(DialogAnswer::text("Quercus alba"));
  DialogSeam::answerNext(DialogAnswer::accept());
  DialogSeam::answerNext(DialogAnswer::text("sk-test key"));
  research();
  std::vector<QString> notices;
  ASSERT_TRUE(waitUntil([&] {
    notices = drainNotices(&h);
    return !notices.empty();
  }));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].startsWith("Could not save the key: ")) << notices[0].toStdString();
  // The notice shows the message without the name of the error type in front.
  EXPECT_FALSE(notices[0].contains("FormatException")) << notices[0].toStdString();
  EXPECT_EQ(dialogTitles(), (std::vector<QString>{"AI research — new plant", "Confirm paid research",
                                                  "Save OpenAI API key on this device"}));
  // A refused key must leave nothing behind in the protected store, and the job must not have
  // started.
  EXPECT_FALSE(ApiCredentials(vaultStore).read());
  EXPECT_FALSE(flags().researchRunning);
}

// Outcome files are written after the home screen is up, so only the return to the foreground can
// bring them into the flags.
TEST_F(ResearchWorkflowTest, AStoredDraftAndFailureAreRestoredOnReturnToTheForeground) {
  Home& h = showHome();
  EXPECT_FALSE(flags().researchDraftReady);
  fs::create_directories(annex());
  ResearchJobs::writeFailure(annex(), "FormatException: Research response was incomplete.");
  HomeProbe(h).applicationStateChanged(Qt::ApplicationActive);
  ASSERT_TRUE(waitUntil([&] { return flags().researchFailure.has_value(); }));
  // A stored failure is shown word for word, with its type name, unlike the notices for a refused
  // key or a torn draft.
  EXPECT_EQ(*flags().researchFailure, "FormatException: Research response was incomplete.");
  EXPECT_FALSE(flags().researchDraftReady);

  // Closing the failure card hides it only until the next return.
  HomeProbe(h).changeFlags([](HomeFlags& f) { f.researchFailure.reset(); });
  // The failure file is still on disk, so the same text comes back although the flag was cleared.
  HomeProbe(h).applicationStateChanged(Qt::ApplicationActive);
  ASSERT_TRUE(waitUntil([&] { return flags().researchFailure.has_value(); }));

  // A finished job's draft (which removed the failure file).
  writeDraft("Magnolia virginiana", "");
  // The running flag is set by hand to show that finding a finished draft also ends the running
  // state, with progress at 100.
  HomeProbe(h).changeFlags([](HomeFlags& f) { f.researchRunning = true; });
  HomeProbe(h).applicationStateChanged(Qt::ApplicationActive);
  ASSERT_TRUE(waitUntil([&] { return flags().researchDraftReady; }));
  EXPECT_EQ(flags().researchPercent, 100);
  EXPECT_EQ(flags().researchMessage, "New plant entry ready for review!");
  EXPECT_FALSE(flags().researchRunning);
}

TEST_F(ResearchWorkflowTest, ClosingTheEditorKeepsTheDraftAndStillShowsThePhotographReport) {
  // The draft is on disk before `showHome()`, so the sign-in alone has to find it. Its warning
  // text is what later gives the photograph report something to show.
  ResearchDraft draft =
      writeDraft("Magnolia virginiana", "No suitable fruit photograph found. Add one manually if available.");
  Home& h = showHome();
  ASSERT_TRUE(waitUntil([&] { return flags().researchDraftReady; }));
  DialogSeam seam;
  review();
  PlantEditor* editor = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (editor = qobject_cast<PlantEditor*>(h.currentPage())) != nullptr; }));
  // The draft opens as a new entry, not as an edit of a stored one, with the job's photographs
  // waiting in `pending`.
  EXPECT_FALSE(editor->isEdit);
  EXPECT_EQ(editor->inputPlant.latin, "Magnolia virginiana");
  EXPECT_EQ(editor->pending, draft.photos);

  editor->findChild<QAbstractButton*>("editorBack")->click();
  // Both conditions are needed, since the report dialog may open only after the page has gone.
  ASSERT_TRUE(waitUntil([&] { return h.currentPage() == nullptr && !DialogSeam::opened().empty(); }));
  EXPECT_EQ(dialogTitles(), std::vector<QString>{"Photograph collection report"});
  EXPECT_TRUE(flags().researchDraftReady);
  // Leaving without saving must keep the draft file and its photo folder, or the draft could not
  // be reviewed a second time.
  EXPECT_TRUE(fs::exists(ResearchJobs::draftFile(annex())));
  EXPECT_TRUE(fs::exists(draft.temporaryPhotos));
}

TEST_F(ResearchWorkflowTest, SavingTheDraftStoresItsPhotographsAndRemovesTheDraft) {
  ResearchDraft draft = writeDraft("Magnolia virginiana", "");
  Home& h = showHome();
  ASSERT_TRUE(waitUntil([&] { return flags().researchDraftReady; }));
  DialogSeam seam;
  review();
  PlantEditor* editor = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (editor = qobject_cast<PlantEditor*>(h.currentPage())) != nullptr; }));
  editor->findChild<QAbstractButton*>("editorSaveEntry")->click();
  ASSERT_TRUE(waitUntil([&] { return h.currentPage() == nullptr && !flags().researchDraftReady; }));
  // The saved plant has to reach the home screen's list too, not just storage.
  ASSERT_TRUE(waitUntil([&] { return listsEntries(h, 1); }));

  // The entry is stored under the id the draft already had, so the lookup uses that id.
  std::optional<Plant> saved = library.storage().byId(draft.plant.id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->latin, "Magnolia virginiana");
  std::vector<Photo> photos = library.storage().photos(draft.plant.id);
  // A set makes the check independent of the order in which storage returns the photographs. Each
  // item joins category and credit, so a credit attached to the wrong photograph would show.
  std::set<std::string> credits;
  for (const Photo& photo : photos) credits.insert(photo.category() + ": " + photo.credit());
  EXPECT_EQ(credits, (std::set<std::string>{"flower: Photographer of the flower", "whole: Photographer of the whole"}));
  EXPECT_FALSE(fs::exists(ResearchJobs::draftFile(annex())));
  // The temporary folder may go only because the library now has its own photographs, as the
  // credits above show.
  EXPECT_FALSE(fs::exists(draft.temporaryPhotos));
  // No warnings: no report.
  EXPECT_TRUE(dialogTitles().empty());
}

TEST_F(ResearchWorkflowTest, ATornDraftIsReportedOnReviewAndCanStillBeDiscarded) {
  fs::create_directories(annex());
  // The JSON stops in the middle of the plant. The ready flag still comes up, so at sign-in the
  // file's presence counts and its content is first read on review.
  writeFile(ResearchJobs::draftFile(annex()), R"({"plant":{"id":)");
  Home& h = showHome();
  ASSERT_TRUE(waitUntil([&] { return flags().researchDraftReady; }));
  DialogSeam seam;
  review();
  std::vector<QString> notices;
  ASSERT_TRUE(waitUntil([&] {
    notices = drainNotices(&h);
    return !notices.empty();
  }));
  EXPECT_TRUE(notices[0].startsWith("Unable to open research draft: ")) << notices[0].toStdString();
  EXPECT_FALSE(notices[0].contains("FormatException")) << notices[0].toStdString();

  // Discarding must not depend on reading the draft, or a torn file would block new research for
  // good.
  DialogSeam::answerNext(DialogAnswer::accept());
  discard();
  ASSERT_TRUE(waitUntil([&] { return !flags().researchDraftReady; }));
  EXPECT_EQ(dialogTitles(), std::vector<QString>{"Discard pending plant research?"});
  EXPECT_FALSE(fs::exists(ResearchJobs::draftFile(annex())));
}

TEST_F(ResearchWorkflowTest, DiscardAsksFirstAndThenClearsTheDraftAndTheShownFailure) {
  ResearchDraft draft = writeDraft("Magnolia virginiana", "");
  Home& h = showHome();
  ASSERT_TRUE(waitUntil([&] { return flags().researchDraftReady; }));
  // An old failure is put beside the draft to show that one discard clears both.
  HomeProbe(h).changeFlags([](HomeFlags& f) { f.researchFailure = "Bad state: old"; });
  DialogSeam seam;
  DialogSeam::answerNext(DialogAnswer::cancel());
  discard();
  // After the cancelled question the draft must still be on disk.
  EXPECT_TRUE(fs::exists(ResearchJobs::draftFile(annex())));

  DialogSeam::answerNext(DialogAnswer::accept());
  discard();
  ASSERT_TRUE(waitUntil([&] { return !flags().researchDraftReady; }));
  EXPECT_FALSE(flags().researchFailure);
  // Finding the draft had set progress to 100; the discard takes it back to 0 along with the other
  // flags.
  EXPECT_EQ(flags().researchPercent, 0);
  EXPECT_FALSE(fs::exists(draft.temporaryPhotos));
  EXPECT_FALSE(fs::exists(ResearchJobs::draftFile(annex())));
}

}  // namespace
}  // namespace hvl::test
