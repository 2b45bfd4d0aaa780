// The review dialog's gating and the settings tab's import and export actions,
// over real libraries and real bundle files.
#include "tests/support/qt_helpers.h"

#include <QAbstractButton>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>

#include <cstdlib>

#include "app/base/text.h"
#include "app/bundles/import_preview.h"
#include "app/bundles/sync_service.h"
#include "app/bundles/ui/library_transfer.h"
#include "app/bundles/ui/library_transfer_review.h"
#include "app/bundles/zip_import_workflow.h"
#include "app/bundles/zip_writer.h"
#include "app/core/catalog.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/sync/library_sync_record.h"
#include "app/ui/background.h"
#include "app/ui/dialog_seam.h"
#include "app/ui/theme.h"
#include "tests/support/library_fixture.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

// Drives the review dialog and the import and export actions as a user would, finding widgets by
// object name and clicking them. The dialog tests build a preview by hand; the transfer tests give
// LibraryTransfer hooks that record each call in the fixture and answer from its fields. Dialog
// answers are queued before an action starts, since the dialogs open while settle() alternates
// between background work and the event loop. Derived fixtures add a bundle from a second library,
// or the marked folders that lead to the large-library import.
template <class T = QAbstractButton>
T* child(QWidget* root, const QString& name) {
  // Searches the whole tree below root and gives null when no widget has both this name and this
  // type.
  return root->findChild<T*>(name);
}

// The deleted entries come first and still count in newCount. With (31, 1, 0), n0 is deleted, n1
// to n30 are live, and newCount is 31. Changes get the ids c0, c1 and so on, which sharedChoices()
// later returns.
ImportPreview previewWith(int newEntries, int deletedAmongThem, int changes) {
  ImportPreview preview;
  for (int i = 0; i < newEntries; ++i) {
    Plant p = Plant::empty("n" + std::to_string(i), "d", 1);
    p.latin = "New species " + std::to_string(i);
    p.deleted = i < deletedAmongThem;
    preview.newPlants.push_back(p);
  }
  preview.newCount = newEntries;
  for (int i = 0; i < changes; ++i)
    preview.changes.push_back({"c" + std::to_string(i),
                               "Changed species " + std::to_string(i),
                               {{"Common name", "old " + std::to_string(i), "new " + std::to_string(i)}}});
  return preview;
}

// The "(none)" result tells a label that was never created from one whose text is empty.
QString labelText(QWidget* root, const char* name) {
  auto* label = child<QLabel>(root, QString::fromLatin1(name));
  return label ? label->text() : QStringLiteral("(none)");
}

TEST(ImportReview, ImportIsEnabledOnlyOnceEveryChangeHasADecision) {
  const ImportPreview preview = previewWith(0, 0, 2);
  ImportReviewDialog dialog(preview, nullptr);
  auto* import = child<QPushButton>(&dialog, "importSelectedButton");
  ASSERT_NE(import, nullptr);
  EXPECT_FALSE(import->isEnabled());
  // One of the two changes is now decided, which is not yet enough.
  child<QRadioButton>(&dialog, "useShared_0")->click();
  EXPECT_FALSE(import->isEnabled());
  // An accept that bypasses the button still does not close the dialog.
  dialog.accept();
  // Rejected is also the result a QDialog starts with, so this shows that accept() left it
  // untouched.
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  child<QRadioButton>(&dialog, "keepDevice_1")->click();
  EXPECT_TRUE(import->isEnabled());
  // Switches the first change from shared to device. It stays decided, so the button stays
  // enabled, but its id drops out of the shared choices.
  child<QRadioButton>(&dialog, "keepDevice_0")->click();
  EXPECT_TRUE(import->isEnabled());
  EXPECT_TRUE(dialog.sharedChoices().empty());
  child<QRadioButton>(&dialog, "useShared_1")->click();
  EXPECT_EQ(dialog.sharedChoices(), (std::vector<std::string>{"c1"}));
}

TEST(ImportReview, AnsweredThroughTheSeamItReturnsTheSharedChoices) {
  ui::DialogSeam seam;
  const ImportPreview preview = previewWith(0, 0, 2);
  // Accepts without touching a radio button, so both changes are still open and review() returns
  // no value.
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  EXPECT_FALSE(ImportReviewDialog::review(preview, nullptr)) << "undecided changes cannot be imported";
  ui::DialogSeam::answerNext(ui::DialogAnswer::act([](QDialog& d) {
    child<QRadioButton>(&d, "useShared_0")->click();
    child<QRadioButton>(&d, "useShared_1")->click();
    child<QPushButton>(&d, "importSelectedButton")->click();
  }));
  EXPECT_EQ(ImportReviewDialog::review(preview, nullptr), (std::vector<std::string>{"c0", "c1"}));
  // Both answers are meant for the single review call below: the dialog is not dismissable, so it
  // takes the cancel to end it.
  ui::DialogSeam::answerNext(ui::DialogAnswer::dismiss());
  ui::DialogSeam::answerNext(ui::DialogAnswer::cancel());
  EXPECT_FALSE(ImportReviewDialog::review(preview, nullptr));
  EXPECT_EQ(ui::DialogSeam::opened().back().title, QStringLiteral("Review imported changes"));
  EXPECT_FALSE(ui::DialogSeam::opened().back().dismissable);
}

TEST(ImportReview, WithoutChangesImportIsEnabledAtOnce) {
  ImportReviewDialog dialog(previewWith(0, 0, 0), nullptr);
  EXPECT_TRUE(child<QPushButton>(&dialog, "importSelectedButton")->isEnabled());
  EXPECT_EQ(labelText(&dialog, "reviewSummary"),
            QStringLiteral("0 new shared records · 0 local-only records · 0 changed records · 0 shared photo "
                           "references."));
  // With nothing to add, the additions label is not created at all, rather than left empty.
  EXPECT_EQ(labelText(&dialog, "reviewAdditions"), QStringLiteral("(none)"));
}

// Thirty names plus the closing line make 31 lines. With one deleted entry the list skips species
// 0 and shows 1 to 30, yet the last line still says one more, because the remainder comes from the
// total of 31 and not from the 30 live entries.
TEST(ImportReview, ListsThirtyAdditionsAndCountsTheRest) {
  for (int deleted : {0, 1}) {
    ImportReviewDialog dialog(previewWith(31, deleted, 0), nullptr);
    const QStringList lines = labelText(&dialog, "reviewAdditions").split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 31) << deleted;
    EXPECT_EQ(lines.first(), QStringLiteral("• New species %1").arg(deleted));
    EXPECT_EQ(lines.last(), QStringLiteral("… and 1 more additions"));
  }
}

// The workflow over a real library, with the home screen's part as plain values.
class TransferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Catalog::load(HVL_ASSETS_DIR); }

  // The hooks capture this fixture and the storage pointer refers to its library, so both must
  // outlive the transfer object. The authorize hook answers at once, within the call, with the
  // value of grant at that time.
  void SetUp() override {
    screen = std::make_unique<QWidget>();
    LibraryTransferHooks hooks;
    hooks.storage = &library.storage();
    hooks.shown = [this] { return shown; };
    hooks.authorize = [this](std::function<void(bool)> done) {
      ++authorizations;
      done(grant);
    };
    hooks.setBusy = [this](bool b) { busyChanges.push_back(b); };
    hooks.refresh = [this] { ++refreshes; };
    hooks.notice = [this](const QString& text) { notices.push_back(text); };
    hooks.dialogParent = [this] { return screen.get(); };
    // An empty saveAnswer or openAnswer plays a user who cancels the file dialog, which is the
    // default for both.
    hooks.files.save = [this](QWidget*, const QString& suggested) {
      suggestedNames.push_back(suggested);
      return saveAnswer;
    };
    hooks.files.open = [this](QWidget*) {
      ++opens;
      return openAnswer;
    };
    transfer = std::make_unique<LibraryTransfer>(std::move(hooks));
  }
  // Work still running may use the library or call a hook, so it has to finish before the members
  // are destroyed. The event pass then delivers results that are already waiting.
  void TearDown() override {
    ui::Background::waitForIdle(20000);
    QApplication::processEvents();
  }
  // Each step's result starts the next step's work: wait until none is left.
  void settle() {
    // One round finishes the running job and then handles its result, which may start another job.
    // Six rounds cover the chains in these tests; a flow with more steps would need a higher
    // count.
    for (int i = 0; i < 6; ++i) {
      ui::Background::waitForIdle(20000);
      QApplication::processEvents();
    }
  }
  std::filesystem::path backups() const { return library.workspace() / "HVL_LibraryAnnex" / "backups"; }

  // Members are destroyed in reverse order, so the transfer goes before the screen it uses as
  // dialog parent, and both go before the library.
  LibraryFixture library;
  std::unique_ptr<QWidget> screen;
  std::unique_ptr<LibraryTransfer> transfer;
  bool shown = true;
  bool grant = true;
  int authorizations = 0, refreshes = 0, opens = 0;
  std::vector<bool> busyChanges;
  std::vector<QString> notices;
  std::vector<QString> suggestedNames;
  std::optional<std::filesystem::path> saveAnswer, openAnswer;
  TempDir out;
};

TEST_F(TransferTest, ExportAfterACancelledSaveDialogDoesNothing) {
  transfer->exportLibrary();
  settle();
  ASSERT_EQ(suggestedNames.size(), 1u);
  EXPECT_EQ(suggestedNames[0], LibraryTransfer::suggestedExportName());
  EXPECT_TRUE(suggestedNames[0].startsWith(QStringLiteral("Halvenor-")));
  EXPECT_TRUE(suggestedNames[0].endsWith(QStringLiteral(".talvin.zip")));
  // The date changes from day to day, so only its width is checked, against a sample name of the
  // same form.
  EXPECT_EQ(suggestedNames[0].size(), QStringLiteral("Halvenor-2026-01-01.talvin.zip").size());
  EXPECT_TRUE(notices.empty());
  // The busy state starts only once a path has been chosen, so a cancelled dialog never shows it.
  EXPECT_TRUE(busyChanges.empty());
  EXPECT_TRUE(platform::listNames(out.path()).empty());
  EXPECT_EQ(authorizations, 0);
}

TEST_F(TransferTest, ExportWritesTheBundleWhereTheUserChose) {
  EntryGenerator generator;
  const auto saved = library.saveEntries(generator, 3);
  library.addPhoto(saved[0], "leaf", "Ann");
  saveAnswer = out / "mine.talvin.zip";
  transfer->exportLibrary();
  settle();
  EXPECT_EQ(notices, (std::vector<QString>{QStringLiteral("Export package prepared. Check the save location.")}));
  EXPECT_EQ(busyChanges, (std::vector<bool>{true, false}));
  EXPECT_EQ(authorizations, 0) << "export needs no Edit Mode";
  // An exact listing also proves that no temporary file stays beside the bundle.
  EXPECT_EQ(platform::listNames(out.path()), (std::vector<std::string>{"mine.talvin.zip"}));
  // Reading the bundle back against its own library must find nothing new, since each exported
  // entry is already there.
  EXPECT_EQ(SyncService(library.storage()).inspect(readFile(*saveAnswer)).newCount, 0);
}

TEST_F(TransferTest, AFailedExportSaysWhyAndLeavesNoFile) {
  EntryGenerator generator;
  const auto saved = library.saveEntries(generator, 1);
  const Photo photo = library.addPhoto(saved[0], "whole");
  // Deletes the image while its record stays, so the export meets a photo it can't read. It must
  // still clear the busy state and leave nothing in the target folder.
  std::filesystem::remove(library.storage().photoFile(photo));
  saveAnswer = out / "mine.talvin.zip";
  transfer->exportLibrary();
  settle();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], QStringLiteral("Export error: Cannot export: whole photo for ") +
                            QString::fromStdString(saved[0].id) +
                            QStringLiteral(" is missing. Restore or replace it before syncing."));
  EXPECT_EQ(busyChanges, (std::vector<bool>{true, false}));
  EXPECT_TRUE(platform::listNames(out.path()).empty());
}

TEST_F(TransferTest, ImportDoesNothingWhenEditModeIsRefused) {
  grant = false;
  transfer->importLibrary();
  settle();
  EXPECT_EQ(authorizations, 1);
  // Permission comes before the file dialog, so a refusal means the user is never asked for a
  // file.
  EXPECT_EQ(opens, 0);
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(busyChanges.empty());
}

// A bundle from another library: one entry that is new here and one that
// changes an entry this library shares with it.
class ImportTest : public TransferTest {
 protected:
  // Both libraries hold an entry with the same id, but only the other one fills in field 4, which
  // the import later shows as the common name. That gives one change to decide, and the generated
  // entry with its photo gives one addition. The other library ends with this function, so the
  // exported file is all that remains of it.
  void SetUp() override {
    TransferTest::SetUp();
    shared = Plant::empty(std::string(32, 'a'), library.storage().deviceId(), 10);
    shared.setField(2, "Acer rubrum");
    library.storage().save(shared, "create");
    // Declared before the library that uses it, so the clock is destroyed after it.
    TestClock otherClock(TestClock::kJanuary2026);
    LibraryFixture other(otherClock);
    Plant copy = shared;
    copy.setField(4, "red maple");
    other.storage().save(copy, "create");
    EntryGenerator generator(3);
    const auto added = other.saveEntries(generator, 1);
    other.addPhoto(added[0], "leaf", "Bea");
    openAnswer = out / "from-other.talvin.zip";
    SyncService(other.storage()).exportBundle(*openAnswer);
  }
  Plant shared;
};

TEST_F(ImportTest, ReviewedChangesAreAppliedAfterABackup) {
  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::act([](QDialog& d) {
    child<QRadioButton>(&d, "useShared_0")->click();
    child<QPushButton>(&d, "importSelectedButton")->click();
  }));
  transfer->importLibrary();
  settle();
  // Two records: the changed entry, for which the shared version was chosen, and the new one.
  EXPECT_EQ(notices, (std::vector<QString>{QStringLiteral("Synchronized 2 plant records.")}));
  EXPECT_EQ(busyChanges, (std::vector<bool>{true, false}));
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(library.storage().byId(shared.id)->common, "red maple");
  EXPECT_EQ(library.storage().allPlants().size(), 2u);
  const auto names = platform::listNames(backups());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(text::startsWith(names[0], "before-import-")) << names[0];
  // The backup holds the library as it was before the import.
  const ImportPreview before = SyncService(library.storage()).inspect(readFile(backups() / names[0]));
  ASSERT_EQ(before.plants.size(), 1u);
  // The shared entry was saved here without a common name, so an empty value proves that the
  // backup was taken before "red maple" was written.
  EXPECT_EQ(before.plants[0].common, "");
}

TEST_F(ImportTest, ACancelledReviewWritesNothingAndSaysNothing) {
  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::cancel());
  transfer->importLibrary();
  settle();
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(busyChanges, (std::vector<bool>{true, false}));
  // No backup folder appears either, because the backup is made only after the review has been
  // accepted.
  EXPECT_FALSE(present(backups()));
  EXPECT_EQ(library.storage().allPlants().size(), 1u);
}

TEST_F(ImportTest, AnUnreadableFileIsReportedAsAnImportError) {
  writeFile(*openAnswer, "not a bundle");
  transfer->importLibrary();
  settle();
  EXPECT_EQ(notices, (std::vector<QString>{QStringLiteral("Import error: The file is damaged or incomplete.")}));
  // A failure must also end the busy state, or the screen would stay blocked after the error
  // notice.
  EXPECT_EQ(busyChanges, (std::vector<bool>{true, false}));
  EXPECT_FALSE(present(backups()));
}

TEST_F(ImportTest, ABundleCutShortReadsAsDamaged) {
  const std::string whole = readFile(*openAnswer);
  // Keeps the first half of a real bundle, so the file begins correctly but its end is gone. The
  // user gets the same message as for a file that was never a bundle.
  writeFile(*openAnswer, whole.substr(0, whole.size() / 2));
  transfer->importLibrary();
  settle();
  EXPECT_EQ(notices, (std::vector<QString>{QStringLiteral("Import error: The file is damaged or incomplete.")}));
  EXPECT_EQ(library.storage().allPlants().size(), 1u);
}

TEST_F(ImportTest, TheProgressBoxIsGoneBeforeTheReviewOpens) {
  ui::DialogSeam seam;
  std::vector<int> boxes;
  ui::DialogSeam::answerNext(ui::DialogAnswer::act([&](QDialog& d) {
    // Counted while the review is open. The search also finds hidden children, so the progress box
    // must have been destroyed, not merely hidden.
    boxes.push_back(int(screen->findChildren<QProgressDialog*>().size()));
    child<QRadioButton>(&d, "useShared_0")->click();
    child<QPushButton>(&d, "importSelectedButton")->click();
  }));
  transfer->importLibrary();
  settle();
  EXPECT_EQ(boxes, std::vector<int>{0});
  EXPECT_EQ(notices, (std::vector<QString>{QStringLiteral("Synchronized 2 plant records.")}));
  EXPECT_TRUE(screen->findChildren<QProgressDialog*>().empty());
}

// Beside the marked production library the large-library road runs: the
// folder prompt, extraction and review, the confirmation naming the backup,
// and the activation of the merged copy.
class LargeRoadTest : public TransferTest {
 protected:
  // Builds what the large road looks for: sync metadata, recorded server revisions and a marked
  // ZIP folder. The archive is written in a separate folder and moved in when finished.
  void SetUp() override {
    TransferTest::SetUp();
    ZipImportWorkflow::setExtractorForTesting(std::filesystem::path(HVL_ZIP_EXTRACT));
    LibrarySyncRecord::initializeDisposableSyncMetadata(library.storage());
    // The fingerprint is computed from the same revision 0 and empty set that are passed beside
    // it, so the three arguments agree. The metadata is initialized first.
    LibrarySyncRecord::recordDisposableServerRevisions(library.storage(),
                                                       LibrarySyncRecord::revisionEvidenceFingerprint(0, {}), 0, {});
    zipFolder = library.workspace() / "TVN_X18C7_mine";
    std::filesystem::create_directories(zipFolder);
    writeFile(zipFolder / "X18C7_ZIP_ONLY.txt", "TVN_X18C7_DISPOSABLE_ZIP_V1");
    // Two new entries, one with a photograph.
    Json plants = Json::array();
    for (const char* latin : {"Quercus alba", "Ilex opaca"}) {
      Json p = Json::object();
      // The oak gets the id of 32 a's, which the photo below names as its plant; the holly gets 32
      // b's and has no photo.
      p["id"] = std::string(latin) == "Ilex opaca" ? std::string(32, 'b') : std::string(32, 'a');
      p["latin"] = latin;
      p["common"] = "";
      p["fields"] = Json::object({{"2", latin}});
      p["traits"] = Json::object();
      p["created_at"] = 1000;
      p["updated_at"] = 1000;
      p["updated_by"] = std::string(32, 'c');
      p["deleted"] = false;
      plants.push_back(p);
    }
    Json photo = Json::object({{"id", std::string(32, 'd')},
                               {"plant_id", std::string(32, 'a')},
                               {"category", "leaf"},
                               {"file_name", "q.png"},
                               {"updated_at", 2000}});
    Json manifest = Json::object({{"format", "Halvenor"},
                                  {"schema", 1},
                                  {"from_device", std::string(32, 'c')},
                                  {"plants", plants},
                                  {"photos", Json::array({photo})}});
    ZipWriter writer(out / "backup.zip", TestClock::kJanuary2026);
    writer.addBytes("manifest.json", jsonText(manifest));
    writer.addBytes("photos/q.png", tinyPng());
    writer.finish();
    std::filesystem::rename(out / "backup.zip", zipFolder / "backup.zip");
  }
  // The base class waits for background work first. Resetting the extractor earlier could take the
  // program away from an import still running.
  void TearDown() override {
    TransferTest::TearDown();
    ZipImportWorkflow::setExtractorForTesting({});
  }

  // The base fixture's library already exists when this member is built. Its workspace becomes the
  // temporary folder, so the ZIP folder made in SetUp lies directly inside it.
  platform::TemporaryFolderScope scope{library.workspace()};
  std::filesystem::path zipFolder;
};

TEST_F(LargeRoadTest, NoProgressBoxIsLeftUnderTheReviewOrTheConfirmation) {
  ui::DialogSeam seam;
  std::vector<int> boxes;
  auto count = [&] { boxes.push_back(int(screen->findChildren<QProgressDialog*>().size())); };
  // The answers are used in the order the dialogs open: folder prompt, review, confirmation.
  ui::DialogSeam::answerNext(ui::DialogAnswer::text(QString::fromStdString(zipFolder.string())));
  ui::DialogSeam::answerNext(ui::DialogAnswer::act([&](QDialog& d) {
    count();
    // Nothing in this archive changes an existing entry, so the review can be accepted without any
    // decision.
    d.accept();
  }));
  ui::DialogSeam::answerNext(ui::DialogAnswer::act([&](QDialog& d) {
    count();
    d.reject();
  }));
  transfer->importLibrary();
  settle();
  EXPECT_EQ(boxes, (std::vector<int>{0, 0}));
  EXPECT_TRUE(screen->findChildren<QProgressDialog*>().empty());
}

TEST_F(LargeRoadTest, ImportsTheArchiveAfterTheUserConfirmsTheBackup) {
  ui::DialogSeam seam;
  // The spaces around the path must be trimmed before the folder is looked up.
  ui::DialogSeam::answerNext(ui::DialogAnswer::text(QString::fromStdString("  " + zipFolder.string() + " ")));
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());  // the review: nothing to decide
  QString confirmation;
  ui::DialogSeam::answerNext(ui::DialogAnswer::act([&](QDialog& dialog) {
    for (QLabel* label : dialog.findChildren<QLabel*>()) confirmation += label->text() + "\n";
    // The dialog carries the object name of its accept button in a property, so the test finds the
    // button without knowing its caption.
    dialog.findChild<QAbstractButton*>(dialog.property("hvlAcceptButton").toString())->click();
  }));
  transfer->importLibrary();
  settle();
  EXPECT_EQ(opens, 0) << "no file dialog on this road";
  EXPECT_EQ(authorizations, 1);
  ASSERT_EQ(ui::DialogSeam::opened().size(), 3u);
  EXPECT_EQ(ui::DialogSeam::opened()[0].title, "Disposable large-library import");
  EXPECT_EQ(ui::DialogSeam::opened()[2].title, "Confirm prepared local import");
  // Only the beginning of the backup path is compared: it lies in the workspace and its name
  // starts with TVN_X14_.
  EXPECT_TRUE(confirmation.contains("Backup: " + QString::fromStdString(library.workspace().string()) + "/TVN_X14_"))
      << confirmation.toStdString();
  EXPECT_EQ(notices,
            (std::vector<QString>{QStringLiteral("Disposable local import completed. Pre-import backup retained.")}));
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(busyChanges, (std::vector<bool>{true, false}));
  EXPECT_EQ(library.storage().allPlants().size(), 2u);
  EXPECT_EQ(library.storage().photos(std::string(32, 'a')).size(), 1u);
}

// Unlike a cancelled review of an ordinary bundle, which ends without a notice, declining here is
// reported as an error. The archive has been extracted and reviewed by then, but the library stays
// empty.
TEST_F(LargeRoadTest, ACancelledConfirmationIsReportedAndChangesNothing) {
  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::text(QString::fromStdString(zipFolder.string())));
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  ui::DialogSeam::answerNext(ui::DialogAnswer::cancel());
  transfer->importLibrary();
  settle();
  EXPECT_EQ(
      notices,
      (std::vector<QString>{QStringLiteral("Disposable import error: Prepared import activation was not approved")}));
  EXPECT_EQ(busyChanges, (std::vector<bool>{true, false}));
  EXPECT_TRUE(library.storage().allPlants().empty());
}

TEST_F(LargeRoadTest, AnEmptyFolderAnswerEndsSilently) {
  ui::DialogSeam seam;
  // Spaces alone count as no answer, so the import ends before the busy state is set.
  ui::DialogSeam::answerNext(ui::DialogAnswer::text("   "));
  transfer->importLibrary();
  settle();
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(busyChanges.empty());
}

// On demand, as the review dialog's below: the folder prompt and the confirmation.
TEST_F(LargeRoadTest, DISABLED_SavesThePromptAndTheConfirmation) {
  const char* dir = std::getenv("HVL_SCREENSHOT_DIR");
  if (!dir) GTEST_SKIP() << "HVL_SCREENSHOT_DIR is not set";
  ui::applyTheme(ui::ThemeMode::light, "Green");
  // Wraps another answer: the dialog is shown and saved as an image first, and then the wrapped
  // answer closes it. The captures are by value because the inner function runs after grab() has
  // returned.
  auto grab = [dir](const char* name, ui::DialogAnswer then) {
    return ui::DialogAnswer::act([dir, name, then](QDialog& dialog) {
      dialog.resize(560, dialog.sizeHint().height());
      dialog.show();
      // The condition never holds, so this waits the full 200 ms and gives the dialog time to
      // paint.
      waitUntil([] { return false; }, 200);
      dialog.grab().save(QString::fromUtf8(dir) + "/" + name);
      then.applyTo(dialog);
    });
  };
  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(
      grab("bundles-large-prompt.png", ui::DialogAnswer::text(QString::fromStdString(zipFolder.string()))));
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  // The confirmation is cancelled once its picture is taken, so the run does not activate the
  // import.
  ui::DialogSeam::answerNext(grab("bundles-large-confirm.png", ui::DialogAnswer::cancel()));
  transfer->importLibrary();
  settle();
}

// On demand: HVL_SCREENSHOT_DIR=<dir> QT_QPA_PLATFORM=xcb xvfb-run -a test_bundles_ui
//   --gtest_also_run_disabled_tests --gtest_filter='*Screenshot*'
TEST(ImportReviewScreenshot, DISABLED_SavesTheReviewDialog) {
  const char* dir = std::getenv("HVL_SCREENSHOT_DIR");
  if (!dir) GTEST_SKIP() << "HVL_SCREENSHOT_DIR is not set";
  ui::applyTheme(ui::ThemeMode::light, "Green");
  ImportPreview preview = previewWith(3, 0, 0);
  preview.newPlants[0].latin = "Cercis canadensis";
  preview.newPlants[1].latin = "Asclepias tuberosa";
  preview.newPlants[2].latin = "Ilex opaca";
  // Seven identical photos are enough, since they are there for the number in the summary line.
  preview.photos.assign(7, Photo("p", "e", "leaf", "a.jpg", 1));
  preview.changes = {{"c0",
                      "Acer rubrum",
                      {{"Common name", "red maple", "swamp maple"},
                       {"Bloom time", "Late winter", "Late winter to early spring"},
                       {"Photo: leaf (3f2a9c0d1b7e4a6f8c5d2e1f0a9b8c7d)", "(none)", "New image"}}},
                     {"c1",
                      "Ilex vomitoria",
                      {{"Record identity", "Local record 0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e",
                        "Different shared record 9f8e7d6c5b4a39281706f5e4d3c2b1a0"},
                       {"Latin name", "Ilex vomitoria", "ILEX vomitoria"}}}};
  ImportReviewDialog dialog(preview, nullptr);
  // Only the first change is decided, so the picture shows a chosen and an open change together,
  // with the import button still disabled.
  child<QRadioButton>(&dialog, "useShared_0")->setChecked(true);
  dialog.resize(680, 760);
  dialog.show();
  waitUntil([] { return false; }, 300);
  ASSERT_TRUE(dialog.grab().save(QString::fromUtf8(dir) + "/bundles-review.png"));
}

}  // namespace
}  // namespace hvl::test
