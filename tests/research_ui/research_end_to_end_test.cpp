// A first research from the add view's card to a saved entry, against the
// Responses and photo-source stand-ins over real HTTPS, through the real
// home screen and plant editor.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>

#include <algorithm>
#include <set>

#include "app/core/ui/detail_widgets.h"
#include "app/research/photo_research.h"
#include "tests/research_ui/research_workflow_fixture.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;
using peers::ScriptedAnswer;
using ui::DialogAnswer;
using ui::DialogSeam;

// The structured answer of the scripted service: a filler text for each text row of the catalogue
// and one trait.
Json plantOutput() {
  Json fields = Json::object();
  for (int row : Catalog::textRows()) fields[std::to_string(row)] = "row " + std::to_string(row);
  // Comes after the loop so that it replaces the filler. The saved entry must end up with the
  // "Foliage habit" value "Deciduous", which is absent from the traits below and so has to be
  // taken from this text, in spite of the bracketed number.
  fields["6"] = "Deciduous [2], scarlet in autumn.";
  Json out = Json::object();
  out["verified"] = true;
  // The editor is expected to show "Acer rubrum", without the trailing "L.".
  out["accepted_name"] = "Acer rubrum L.";
  out["name_status"] = "accepted";
  out["fields"] = fields;
  out["traits"] = Json{{"Light", {"Full sun"}}};
  return out;
}

class ResearchEndToEnd : public ResearchWorkflowFixture {
 protected:
  void scriptPlant() {
    // The page lies on the host that the current edition uses for its toolbox, so it is looked up
    // and not written out.
    const std::string page = "https://" + PhotoSourceHosts::edition().toolbox + "/plants/acer-rubrum/";
    responses->script(ScriptedAnswer::structured(plantOutput(), {page}));
  }
  // Holds each API call for a while, so the running state can be seen.
  void slowApi(int64_t micros) {
    // Matches POST requests to the Responses path, so requests to the photo sources are not
    // slowed. The delay is in microseconds: 300000 is 0.3 seconds.
    peers::Fault fault;
    fault.method = "POST";
    fault.path = peers::ResponsesService::kPath;
    fault.delayMicros = micros;
    server->addFault(fault);
  }
  // The add view, and its research card tapped.
  void tapResearchCard(Home& h) {
    h.findChild<QAbstractButton*>("libraryAddButton")->click();
    // Lets the add view be built before its card is looked up.
    QApplication::processEvents();
    auto* card = h.findChild<TapCard*>("researchCard");
    ASSERT_NE(card, nullptr);
    // The dialogs of the start follow from this click, so their answers must already be queued.
    card->click();
  }
  // The answers of a start through the Edit Mode password and the key prompt.
  void answerStart(const QString& latin, const QString& key) {
    DialogSeam::answerNext(DialogAnswer::text("edit-password"));
    DialogSeam::answerNext(DialogAnswer::text(latin));
    DialogSeam::answerNext(DialogAnswer::accept());
    DialogSeam::answerNext(DialogAnswer::text(key));
  }
};

TEST_F(ResearchEndToEnd, AFirstResearchRunsInTheBackgroundAndItsDraftIsSavedThroughTheEditor) {
  photos.sources->enableDemo();
  scriptPlant();
  slowApi(300000);
  Home& h = showHome();
  DialogSeam seam;
  std::vector<int> percents;
  // Notes a percentage when it differs from the last one noted, because the signal can come again
  // without any progress.
  QObject::connect(&h, &Home::shellChanged, &h, [&] {
    const int p = flags().researchPercent;
    if (flags().researchRunning && (percents.empty() || percents.back() != p)) percents.push_back(p);
  });

  // The spaces around both texts are deliberate: the name in the draft and the stored key are
  // compared below without them.
  answerStart("  Acer rubrum ", "  " + QString::fromStdString(responses->apiKey()) + "  ");
  tapResearchCard(h);
  ASSERT_TRUE(waitUntil([&] { return flags().researchRunning; }));
  EXPECT_EQ(dialogTitles(), (std::vector<QString>{"Unlock Edit Mode", "AI research — new plant",
                                                  "Confirm paid research", "Save OpenAI API key on this device"}));
  // The key is kept trimmed, and the settings tab hears of it.
  EXPECT_EQ(ApiCredentials(vaultStore).read(), responses->apiKey());
  ASSERT_TRUE(waitUntil([&] { return flags().apiKeyConfigured; }));

  // The screen stays usable while the job runs: the progress card follows it.
  ASSERT_TRUE(waitUntil([&] { return flags().researchPercent >= 8; }));
  auto* progressCard = h.findChild<QWidget*>("researchProgressCard");
  ASSERT_NE(progressCard, nullptr);
  EXPECT_TRUE(h.findChild<QLabel*>("researchLine")->isVisible());

  std::vector<QString> notices;
  // Notices are collected at each poll and kept outside the lambda, so one that appears before the
  // draft is ready is not lost.
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const QString& n : drainNotices(&h)) notices.push_back(n);
        return flags().researchDraftReady;
      },
      30000));
  EXPECT_EQ(notices, std::vector<QString>{"New plant entry ready for review!"});
  EXPECT_FALSE(flags().researchRunning);
  // Compared as a whole list, so a step that is left out, added or out of order fails here, not
  // just a wrong end value.
  EXPECT_EQ(percents, (std::vector<int>{0, 3, 8, 55, 78, 80, 83, 86, 89, 92, 95, 98, 99, 100}));
  EXPECT_TRUE(h.findChild<QWidget*>("draftBanner")->isVisible());

  // The draft lives beside the library, never inside it.
  EXPECT_TRUE(fs::exists(ResearchJobs::draftFile(annex())));
  EXPECT_FALSE(fs::exists(library.library() / ResearchJobs::draftName));

  h.findChild<QAbstractButton*>("reviewDraftButton")->click();
  PlantEditor* editor = nullptr;
  // qobject_cast gives null while the current page is of another type, so the wait lasts until the
  // editor is open and then leaves its pointer in the variable.
  ASSERT_TRUE(waitUntil([&] { return (editor = qobject_cast<PlantEditor*>(h.currentPage())) != nullptr; }));
  EXPECT_EQ(editor->inputPlant.latin, "Acer rubrum");
  ASSERT_FALSE(editor->pending.empty());
  auto* attribution = editor->findChild<QLabel*>("pendingAttribution");
  ASSERT_NE(attribution, nullptr);
  EXPECT_TRUE(attribution->text().startsWith("Source: https://")) << attribution->text().toStdString();
  EXPECT_TRUE(attribution->toolTip().contains(QStringLiteral("\nAuthor: ") +
                                              QString::fromStdString(editor->pending[0].author) + QStringLiteral("\n")))
      << attribution->toolTip().toStdString();
  // The count and the id are copied now, because the editor closes on saving and both are needed
  // to check the stored entry.
  const size_t found = editor->pending.size();
  const std::string id = editor->inputPlant.id;
  // The sources serve JPEG, PNG and WebP; each downloaded photograph shows as
  // a picture in the draft, none as a placeholder.
  EXPECT_TRUE(std::any_of(editor->pending.begin(), editor->pending.end(),
                          [](const ResearchPhoto& photo) { return photo.extension == "webp"; }));
  EXPECT_TRUE(waitUntil([&] {
    const QList<QLabel*> thumbnails = editor->findChildren<QLabel*>("pendingThumbnail");
    // The count is compared first: none_of is true for an empty list, so it would pass before any
    // thumbnail existed.
    return size_t(thumbnails.size()) == found && std::none_of(thumbnails.begin(), thumbnails.end(), [](QLabel* label) {
             return label->property("broken").toBool();
           });
  }));

  editor->findChild<QAbstractButton*>("editorSaveEntry")->click();
  // Saving must both close the editor and clear the draft flag; the list of entries is waited for
  // separately.
  ASSERT_TRUE(waitUntil([&] { return h.currentPage() == nullptr && !flags().researchDraftReady; }, 20000));
  ASSERT_TRUE(waitUntil([&] { return listsEntries(h, 1); }));
  std::optional<Plant> saved = library.storage().byId(id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved->traits.find("Foliage habit"), std::vector<std::string>{"Deciduous"});
  EXPECT_EQ(library.storage().photos(id).size(), found);
  EXPECT_FALSE(fs::exists(ResearchJobs::draftFile(annex())));
  // The whole way from the card to the saved entry may cost a single paid request.
  EXPECT_EQ(responses->accepted().size(), 1u);
}

TEST_F(ResearchEndToEnd, AFailedJobIsRecordedAndShownWithoutTheKey) {
  ScriptedAnswer refused;
  refused.httpStatus = 500;
  responses->script(refused);
  // With a key stored and Edit Mode unlocked through openAdmin(), just two dialogs remain, the
  // name and the confirmation, so just two answers are queued.
  saveKey(responses->apiKey());
  Home& h = showHome();
  DialogSeam seam;
  openAdmin(h);
  DialogSeam::answerNext(DialogAnswer::text("Acer rubrum"));
  DialogSeam::answerNext(DialogAnswer::accept());
  tapResearchCard(h);

  ASSERT_TRUE(waitUntil([&] { return flags().researchFailure.has_value(); }, 20000));
  const std::string failure = *flags().researchFailure;
  EXPECT_EQ(failure, "Research API returned HTTP 500.");
  EXPECT_EQ(failure.find(responses->apiKey()), std::string::npos);
  EXPECT_FALSE(flags().researchRunning);
  // The failure is kept on disk with the same text as the one shown.
  EXPECT_EQ(ResearchJobs::readFailure(annex()), failure);
  auto* card = h.findChild<QLabel*>("researchFailureText");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->text().toStdString(), failure);
  // No key prompt: the saved one was used.
  EXPECT_EQ(dialogTitles(), (std::vector<QString>{"AI research — new plant", "Confirm paid research"}));
}

TEST_F(ResearchEndToEnd, AFailureFileThatCannotBeWrittenStillEndsTheRunAndShowsTheFailure) {
  ScriptedAnswer refused;
  refused.httpStatus = 503;
  responses->script(refused);
  saveKey(responses->apiKey());
  // A directory with the name of the temporary file makes opening that file for writing fail. The
  // failure must then still reach the screen from memory, while the failure file itself is absent.
  fs::create_directories(annex() / ResearchJobs::failureTemporaryName);  // in the way of the write
  Home& h = showHome();
  DialogSeam seam;
  openAdmin(h);
  DialogSeam::answerNext(DialogAnswer::text("Acer rubrum"));
  DialogSeam::answerNext(DialogAnswer::accept());
  HomeProbe(h).workflows().research();

  ASSERT_TRUE(waitUntil([&] { return flags().researchFailure.has_value(); }, 20000));
  EXPECT_EQ(*flags().researchFailure, "Research API returned HTTP 503.");
  EXPECT_FALSE(flags().researchRunning);
  EXPECT_FALSE(fs::exists(ResearchJobs::failureFile(annex())));
}

TEST_F(ResearchEndToEnd, AJobWhoseScreenIsGoneStillLeavesItsDraftForTheNextStart) {
  photos.sources->enableDemo();
  scriptPlant();
  // Holds the API call for 0.6 seconds, to leave time to destroy the screen while the job is
  // running.
  slowApi(600000);
  saveKey(responses->apiKey());
  Home& h = showHome();
  DialogSeam seam;
  openAdmin(h);
  DialogSeam::answerNext(DialogAnswer::text("Acer rubrum"));
  DialogSeam::answerNext(DialogAnswer::accept());
  HomeProbe(h).workflows().research();
  ASSERT_TRUE(waitUntil([&] { return flags().researchPercent >= 8; }));

  // Destroys the home screen in the middle of the job, so h must not be used after this line. The
  // job has to write its draft without a screen to report to.
  home.reset();
  ASSERT_TRUE(ui::Background::waitForIdle(30000));
  QApplication::processEvents();
  EXPECT_TRUE(fs::exists(ResearchJobs::draftFile(annex())));

  // The next screen finds it ready.
  Home& next = makeHome();
  // No job has run under this screen: the ready flag and the 100 percent come from the draft file
  // it finds.
  next.show();
  ASSERT_TRUE(waitUntil([&] { return HomeProbe(next).flags().researchDraftReady; }));
  EXPECT_EQ(HomeProbe(next).flags().researchPercent, 100);
}

}  // namespace
}  // namespace hvl::test
