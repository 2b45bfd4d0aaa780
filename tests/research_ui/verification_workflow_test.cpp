// The home screen's verification workflow against a real library and the
// audit files in its annex.
#include <QApplication>

#include <set>

#include "app/research/library_audit.h"
#include "app/research/nc_cpp_batches.h"
#include "app/research/photo_research.h"
#include "app/research/ui/batch_review_page.h"
#include "app/research/ui/verification_batch_dialog.h"
#include "app/research/ui/verification_workflow.h"
#include "tests/research_ui/research_workflow_fixture.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;
using ui::DialogAnswer;
using ui::DialogSeam;

// The tests share one fixture: they put queue and progress files in the annex, show the home
// screen, and then call the workflow directly, reading the outcome from notices, flags, settings
// and the files themselves. Dialog answers are queued before the call that opens the dialogs.
class VerificationWorkflowTest : public ResearchWorkflowFixture {
 protected:
  // A static method hides the base version instead of overriding it, so the base setup has to be
  // called by name. The batch tables load once here, before a test asks for a batch by number.
  static void SetUpTestSuite() {
    ResearchWorkflowFixture::SetUpTestSuite();
    NcCppBatches::load(HVL_ASSETS_DIR);
  }

  // Looks the workflow up by object name among the home screen's children, so it can only be
  // called once showHome() has built that screen.
  VerificationWorkflow& workflow(Home& h) {
    auto* found = h.findChild<VerificationWorkflow*>("verificationWorkflow");
    EXPECT_NE(found, nullptr);
    return *found;
  }
  // Two rounds are needed: processing events after the first wait delivers results that may start
  // more background work, and the second round catches that. Longer chains use waitUntil on a
  // visible result instead.
  void settle() {
    ui::Background::waitForIdle(10000);
    QApplication::processEvents();
    ui::Background::waitForIdle(10000);
    QApplication::processEvents();
  }
  // Five retained slots of batch 1 queued as a start leaves them.
  void queueBatchOne(int slotOfFirst = 1) {
    // Only the first task takes its number from the parameter; the other four are always 2 to 5,
    // so the default gives slots 1 to 5.
    std::vector<AuditTask> tasks;
    for (int slot = 1; slot <= 5; ++slot) {
      AuditTask task;
      task.slotNumber = slot == 1 ? slotOfFirst : slot;
      task.skipReason = "Not in Library";
      tasks.push_back(task);
    }
    // The last argument is the batch number, which later appears as "Batch 001" in the question
    // about resuming.
    LibraryAudit::start(LibraryAnnex::require(library.storage().root()), tasks, 1);
  }
};

// A run killed after two slots: the next start shows the counts, keeps the
// flag off, and the batch manager offers the resumption by the batch label.
TEST_F(VerificationWorkflowTest, AfterAKillTheStateIsShownAndTheBatchManagerOffersToResume) {
  queueBatchOne();
  // Rewrites only the progress record, to two of five done. The queue still holds all five tasks,
  // as the pending count below shows.
  LibraryAudit::_progress(annex(), 2, "running", 5);
  Home& h = showHome();
  DialogSeam seam;
  HomeProbe(h).workflows().restoreAudit();
  settle();
  // The record still says "running", but nothing in this process is running it, so the flag has to
  // stay off.
  EXPECT_FALSE(flags().auditRunning);
  // 2 of 5 gives 40 percent. The pending figure follows the queue, which still has five tasks; it
  // is not 5 - 2 = 3.
  EXPECT_EQ(flags().auditPercent, 40);
  EXPECT_EQ(flags().auditMessage, "2 / 5 plants processed · 5 pending");

  openAdmin(h);
  // Remembers how many dialogs were opened so far, so that the title check covers only those the
  // start opens.
  const size_t before = DialogSeam::opened().size();
  DialogSeam::answerNext(DialogAnswer::cancel());
  workflow(h)._startLibraryAudit();
  settle();
  EXPECT_EQ(dialogTitles(before), std::vector<QString>{"Resume Batch 001?"});
  EXPECT_FALSE(flags().auditRunning);
  // Declining to resume must not cost the user the queue: all five tasks are still there for a
  // later start.
  EXPECT_EQ(LibraryAudit::queued(annex()).size(), 5u);
}

TEST_F(VerificationWorkflowTest, AnOlderQueueWithoutSlotNumbersGetsTheNotice) {
  // An older release's queue: no progress record with a batch number.
  queueBatchOne();
  // With the progress record gone, the queue alone cannot say which batch it belongs to, so there
  // is nothing to offer for resumption.
  fs::remove(LibraryAudit::progressFile(annex()));
  Home& h = showHome();
  DialogSeam seam;
  openAdmin(h);
  // Notices raised while the screens opened are discarded first, because the check below compares
  // the complete list.
  drainNotices(&h);
  workflow(h)._startLibraryAudit();
  settle();
  EXPECT_EQ(drainNotices(&h),
            std::vector<QString>{"An older partial queue exists. Complete it using the older release or back it up "
                                 "before starting a new five-slot batch."});
}

// A queue or progress record that cannot be read stops the start with its
// reason, and the files stay as they were for a later look.
TEST_F(VerificationWorkflowTest, UnreadableAuditFilesStopTheStartWithTheirReason) {
  struct Case {
    const char* name;
    bool queueBroken;
  };
  Home& h = showHome();
  DialogSeam seam;
  openAdmin(h);
  for (Case c : {Case{"queue", true}, Case{"progress", false}}) {
    SCOPED_TRACE(c.name);
    // Clears what the previous round left. Without it the broken queue of the first case could
    // also decide the second, which needs a readable queue beside a broken progress record.
    fs::remove_all(LibraryAudit::queueFile(annex()).parent_path());
    queueBatchOne();
    const fs::path broken = c.queueBroken ? LibraryAudit::queueFile(annex()) : LibraryAudit::progressFile(annex());
    writeFile(broken, "{not json");
    drainNotices(&h);
    const size_t before = DialogSeam::opened().size();
    workflow(h)._startLibraryAudit();
    settle();
    const std::vector<QString> notices = drainNotices(&h);
    // An assertion rather than an expectation, since the next lines index the first notice.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].startsWith("Audit could not start: ")) << notices[0].toStdString();
    // Being longer than the bare prefix shows that a reason was appended, without tying the test
    // to a parser's wording.
    EXPECT_GT(notices[0].size(), QString("Audit could not start: ").size());
    EXPECT_EQ(DialogSeam::opened().size(), before);  // no dialog, no paid prompt
    EXPECT_FALSE(flags().auditRunning);
    EXPECT_EQ(readFile(broken), "{not json");
  }
}

// A run that fails on its own files after the start tells the user so and
// clears the running flag; the queue stays for the next attempt.
TEST_F(VerificationWorkflowTest, ARunThatFailsOnItsFilesIsReportedAsInterrupted) {
  queueBatchOne();
  LibraryAudit::_progress(annex(), 0, "running", 5);
  saveKey("sk-test");
  Home& h = showHome();
  DialogSeam seam;
  openAdmin(h);
  drainNotices(&h);
  // The record breaks between the resumption's question and the run.
  DialogSeam::answerNext(DialogAnswer::act([&](QDialog& dialog) {
    // The start has already read the record in order to ask this question, so the damage is first
    // met by the run. "[]" is well-formed JSON but an array, unlike the unparsable text in the
    // previous test.
    writeFile(LibraryAudit::progressFile(annex()), "[]");
    dialog.accept();
  }));
  DialogSeam::answerNext(DialogAnswer::accept());  // the paid authorisation
  workflow(h)._startLibraryAudit();
  // The failure arrives from background work, so the notices are polled. Draining consumes them:
  // each pass sees only new ones, and unrelated notices are dropped on the way.
  ASSERT_TRUE(waitUntil([&] {
    for (const QString& notice : drainNotices(&h))
      if (notice.startsWith("Audit interrupted: ")) return true;
    return false;
  }));
  settle();
  EXPECT_FALSE(flags().auditRunning);
  EXPECT_FALSE(flags().auditMessage.empty());
  EXPECT_EQ(LibraryAudit::queued(annex()).size(), 5u);
}

TEST_F(VerificationWorkflowTest, ABatchWithNothingToResearchQueuesNothingAndStoresTheChoice) {
  // The stored choice 99 is not kept: the dialog is expected to come up with batch 1 selected.
  library.storage().putSetting(VerificationWorkflow::selectedBatchKey, "99");
  Home& h = showHome();
  DialogSeam seam;
  openAdmin(h);
  drainNotices(&h);
  // Starts at 0 so that the 1 expected below can only have been read from the dialog.
  int preselected = 0;
  DialogSeam::answerNext(DialogAnswer::act([&](QDialog& dialog) {
    // The cast relies on the batch dialog being the first one opened, which holds because no queue
    // exists and no resume question comes before it.
    auto& batches = static_cast<VerificationBatchDialog&>(dialog);
    preselected = batches.selection().batch;
    batches.choose(54);
    dialog.accept();
  }));
  workflow(h)._startLibraryAudit();
  settle();
  EXPECT_EQ(preselected, 1);
  EXPECT_EQ(drainNotices(&h), std::vector<QString>{"No new research required for Batch 054. Opening the five slots."});
  EXPECT_EQ(library.storage().setting(VerificationWorkflow::selectedBatchKey), "54");
  // No queue file may be left behind, or the next start would find a batch to resume.
  EXPECT_FALSE(fs::exists(LibraryAudit::queueFile(annex())));
  // The five slots open at once, and only one review at a time.
  BatchReviewPage* review = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (review = h.findChild<BatchReviewPage*>()) != nullptr; }));
  EXPECT_EQ(review->batch.number, 54);
  ASSERT_EQ(review->items.size(), 5u);
  // Batches hold five consecutive slots, so batch 54 starts at 53 * 5 + 1 = 266 and index 2 is
  // slot 268, a position without an entry.
  EXPECT_EQ(review->items[2].status, "Reserved unused position");
  EXPECT_TRUE(flags().batchReviewOpen);
}

TEST_F(VerificationWorkflowTest, ACompletedRunOpensItsReviewOnceAcrossRestores) {
  queueBatchOne();
  // The run finishes here, before the home screen exists. Showing the screen must then be enough
  // to find the completed batch and announce its review.
  LibraryAudit::run("key", library.storage().deviceId(), "gpt-5.5", {}, annex());
  Home& h = showHome();
  settle();
  EXPECT_EQ(flags().auditMessage, "Five verification review windows are ready.");
  const auto key = library.storage().setting(VerificationWorkflow::lastReviewedKey);
  ASSERT_TRUE(key.has_value());
  // The key begins with the batch number and a colon, here batch 1. The remainder is not
  // interpreted; the check after the second restore compares the whole key.
  EXPECT_TRUE(key->starts_with("1:20")) << *key;
  // Marked reviewed: a second restore leaves the setting and opens nothing new.
  library.storage().putSetting(VerificationWorkflow::lastReviewedKey, *key);
  HomeProbe(h).workflows().restoreAudit();
  settle();
  EXPECT_EQ(library.storage().setting(VerificationWorkflow::lastReviewedKey), key);
}

// The slot decides first: one without an entry is reserved whatever else is passed. Then the
// number of library matches counts, with 0 and 2 having their own texts, and only a single match
// lets the report choose between awaiting, failed and ready.
TEST(VerificationReviewStatus, TextsFollowTheSlot) {
  NcCppSlot unused{268, std::nullopt};
  NcCppSlot listed{1, NcCppEntry{1, "Achillea millefolium", "Common yarrow", "Annuals and Perennials"}};
  LibraryAuditReport failed;
  failed.taxonStatus = LibraryAuditReport::kResearchFailed;
  LibraryAuditReport ready;
  EXPECT_EQ(reviewStatusText(unused, 0, std::nullopt), "Reserved unused position");
  EXPECT_EQ(reviewStatusText(listed, 2, std::nullopt), "Multiple entries matched — resolve manually");
  EXPECT_EQ(reviewStatusText(listed, 0, std::nullopt), "Not in Library");
  EXPECT_EQ(reviewStatusText(listed, 1, std::nullopt), "Awaiting verification");
  EXPECT_EQ(reviewStatusText(listed, 1, failed), "Research failed — retry batch");
  EXPECT_EQ(reviewStatusText(listed, 1, ready), "Verification report ready");
}

}  // namespace
}  // namespace hvl::test

namespace hvl::test {
namespace {

// Every stale-entry refusal changes nothing and opens no editor; a report
// with only a photograph chosen opens the editor with it pending.
TEST_F(VerificationWorkflowTest, ApplyingRefusesStaleEntriesAndOpensTheEditorOtherwise) {
  PlantStorage& store = library.storage();
  // Two entries serve the cases: this one has a field value and no photograph, the second already
  // owns a "whole" photograph.
  Plant plant = Plant::empty(newToken(), store.deviceId());
  plant.setField(2, "Achillea millefolium");
  plant.setField(10, "Full sun");
  store.save(plant, "create");
  Plant withPhoto = Plant::empty(newToken(), store.deviceId());
  withPhoto.setField(2, "Amsonia hubrichtii");
  store.save(withPhoto, "create");
  store.addPhoto(withPhoto, "whole", std::string(4000, 'x'), "jpg", "credit");
  const fs::path temp = LibraryAnnex::require(store.root()) / "ai-images-1";
  fs::create_directories(temp);
  // Only the flower file is written. The reports below also name whole.png, and its absence is
  // what the last refusal case depends on.
  writeFile(temp / "flower.png", photographBytes(120));

  // Builds a report that matches the entry as stored at the time of the call, so each case can
  // spoil just one thing. The id must exist, which is why the "gone" case swaps it afterwards.
  auto reportFor = [&](const std::string& id) {
    LibraryAuditReport report;
    report.plantId = id;
    report.originalUpdatedAt = store.byId(id)->updated_at;
    LibraryAuditFinding finding;
    finding.row = 10;
    finding.original = "Full sun";
    finding.proposed = "Partial shade";
    finding.kind = LibraryAuditFinding::kPossibleConflict;
    report.findings.push_back(finding);
    for (const char* category : {"whole", "flower"}) {
      ResearchPhoto photo;
      photo.category = category;
      photo.file = temp / (std::string(category) + ".png");
      photo.extension = "png";
      report.photos.push_back(photo);
    }
    return report;
  };
  Home& h = showHome();
  DialogSeam seam;
  HomeProbe(h).gates().unlock(100000);
  drainNotices(&h);

  // Reports are built by a function when the case runs. Findings are chosen by row number as text,
  // photographs by category.
  struct Case {
    const char* name;
    std::function<LibraryAuditReport()> report;
    std::set<std::string> findings, photos;
    QString notice;
  };
  const std::vector<Case> cases = {
      {"gone",
       [&] {
         auto r = reportFor(plant.id);
         r.plantId = "missing";
         return r;
       },
       {"10"},
       {},
       "Plant no longer exists."},
      {"saved since",
       [&] {
         auto r = reportFor(plant.id);
         // Shifting the report's time by one stands for an entry saved after the research, without
         // touching the store.
         r.originalUpdatedAt -= 1;
         return r;
       },
       {"10"},
       {},
       "Plant changed since verification. Rerun the audit before applying results."},
      {"field changed",
       [&] {
         auto r = reportFor(plant.id);
         // The timestamp still matches here, so the refusal must come from comparing the finding's
         // original text with the stored "Full sun".
         r.findings[0].original = "Shade";
         return r;
       },
       {"10"},
       {},
       "A field changed since research. Rerun the audit."},
      {"photo added",
       [&] { return reportFor(withPhoto.id); },
       {},
       {"whole"},
       "A photograph was added since the report. No existing photos will be replaced."},
      {"temporary photo gone",
       [&] { return reportFor(plant.id); },
       {},
       {"whole"},
       "Temporary photo is missing; please rerun research."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty until the callback runs, which keeps "not answered yet" apart from an answer of
    // false.
    std::optional<bool> result;
    workflow(h)._applyAuditSelections(c.report(), c.findings, c.photos, [&](bool saved) { result = saved; });
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_EQ(drainNotices(&h), std::vector<QString>{c.notice});
    EXPECT_EQ(h.findChild<PlantEditor*>("verificationEditor"), nullptr);
  }
  EXPECT_EQ(store.byId(plant.id)->field(10), "Full sun");

  // Only the flower chosen: the rights question, then the editor with the
  // photograph pending and no field changed.
  DialogSeam::answerNext(DialogAnswer::accept());
  std::optional<bool> result;
  // The report still proposes "Partial shade" for row 10, but with no finding selected that
  // proposal must not reach the editor.
  workflow(h)._applyAuditSelections(reportFor(plant.id), {}, {"flower"}, [&](bool saved) { result = saved; });
  PlantEditor* editor = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (editor = h.findChild<PlantEditor*>("verificationEditor")) != nullptr; }));
  EXPECT_EQ(editor->inputPlant.field(10), "Full sun");
  EXPECT_EQ(*editor->inputPlant.fields.find("_photo_origin_flower"), "ai");
  EXPECT_FALSE(result.has_value());  // nothing is stored before the editor saves
}

}  // namespace
}  // namespace hvl::test

namespace hvl::test {
namespace {

// A whole batch through the batch manager against the Responses and photo
// stand-ins: one linked entry researched, the other four slots retained
// without a request, and the review recorded once.
TEST_F(VerificationWorkflowTest, ABatchRunsEndToEndAgainstTheStandIns) {
  photos.sources->enableDemo();
  Json fields = Json::object();
  fields["10"] = "Full sun";
  Json out = Json::object();
  out["verified"] = true;
  out["accepted_name"] = "Achillea millefolium";
  out["name_status"] = "accepted";
  out["fields"] = fields;
  out["traits"] = Json::object();
  // One answer is scripted because one slot leads to research: slot 1, matched by exactly one
  // library entry.
  responses->script(peers::ScriptedAnswer::structured(
      out, {"https://" + PhotoSourceHosts::edition().toolbox + "/plants/achillea-millefolium/"}));
  saveKey(responses->apiKey());
  PlantStorage& store = library.storage();
  Plant linked = Plant::empty(newToken(), store.deviceId());
  linked.setField(2, "Achillea millefolium");
  store.save(linked, "create");
  // The two spellings differ only by a hyphen and both count as matches, so the slot is ambiguous
  // and is left for the user instead of being researched.
  for (const char* name : {"Amsonia hubrichtii", "Amsonia-hubrichtii"}) {  // slot 3 matches twice
    Plant twin = Plant::empty(newToken(), store.deviceId());
    twin.setField(2, name);
    store.save(twin, "create");
  }

  Home& h = showHome();
  DialogSeam seam;
  openAdmin(h);
  drainNotices(&h);
  DialogSeam::answerNext(DialogAnswer::accept());  // batch 1, through its Continue button
  DialogSeam::answerNext(DialogAnswer::accept());  // the paid authorisation
  workflow(h)._startLibraryAudit();
  ASSERT_TRUE(waitUntil([&] { return flags().auditMessage == "Five review windows ready"; }, 30000))
      << flags().auditMessage;
  // Exactly two dialogs: with no earlier queue there is no question about resuming.
  EXPECT_EQ(dialogTitles(),
            (std::vector<QString>{"NC CPP Library Verification Batches", "Authorize paid library verification"}));
  EXPECT_FALSE(flags().auditRunning);
  EXPECT_EQ(flags().auditPercent, 100);
  EXPECT_FALSE(responses->accepted().empty());
  // A completed run empties the queue, whereas an interrupted or declined one leaves its tasks in
  // place.
  EXPECT_TRUE(LibraryAudit::queued(annex()).empty());
  EXPECT_EQ(LibraryAudit::reports(annex()).size(), 1u);
  EXPECT_TRUE(fs::exists(LibraryAudit::reportDir(annex()) / LibraryAudit::reportFileName(linked.id)));
  // The reviewed key is waited for separately, as it need not be stored yet when the message
  // changes.
  ASSERT_TRUE(waitUntil([&] { return store.setting(VerificationWorkflow::lastReviewedKey).has_value(); }));
  EXPECT_TRUE(store.setting(VerificationWorkflow::lastReviewedKey)->starts_with("1:"));
  EXPECT_EQ(store.setting(VerificationWorkflow::selectedBatchKey), "1");
}

}  // namespace
}  // namespace hvl::test
