/*
 * Runs the snapshot viewer against a throwaway copy of plant records and checks its widgets for
 * loading, expanding an entry, searching, failing and closing. The viewer gets no path: the
 * fixture points the temporary folder at its own directory, and the copy has to be written there
 * before a viewer is created. Loading runs in the background, so the tests wait for pending() to
 * turn false before they read data or look up widgets by object name. Background work must also
 * have ended before the fixture removes its directory.
 */
#include "tests/support/qt_helpers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QToolButton>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/platform/folders.h"
#include "app/publication/ui/snapshot_viewer.h"
#include "app/ui/background.h"
#include "tests/support/snapshot_copy_fixture.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {
namespace fs = std::filesystem;

// The copy with real small photographs, except one file that is no image.
constexpr int kNotAnImage = 95;

class SnapshotViewerPageTest : public ::testing::Test {
 protected:
  fs::path copy() const { return dir.path() / "TVN_L6_DesktopPreview_20251201"; }
  void writeCopy() {
    // The index picks the bytes of each photograph. The 240 by 180 size matters, as the expansion
    // test expects a displayed height of 180.
    SnapshotCopy::write(copy(), [](int i) {
      return i == kNotAnImage ? std::string("not an image") : photographBytes(i * 37, "PNG", QSize(240, 180));
    });
  }
  // Runs after the test's local viewers are gone but before the fixture's members are destroyed,
  // so a job still reading the copy ends while its folder exists. The event pass then delivers
  // what those jobs queued.
  void TearDown() override {
    ui::Background::waitForIdle(10000);
    QApplication::processEvents();
  }
  // A timeout here fails the test but returns from this helper alone; the calling test carries on,
  // which is why the first test asserts data() again before using it.
  static void waitForLoad(SnapshotViewer& viewer) {
    ASSERT_TRUE(waitUntil([&] { return !viewer.pending(); }));
  }
  // Searches the whole subtree below parent. A missing widget is recorded as a failure under its
  // name and null is returned, which textOf turns into an empty string.
  template <class T>
  static T* child(QWidget& parent, const QString& name) {
    T* found = parent.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
  }
  static QString textOf(QWidget& parent, const QString& name) {
    auto* label = child<QLabel>(parent, name);
    return label ? label->text() : QString();
  }
  // Keeps the order in which findChildren returns the labels, so comparing with a vector checks
  // order as well as content.
  static std::vector<std::string> texts(QWidget& parent, const char* name) {
    std::vector<std::string> out;
    for (QLabel* label : parent.findChildren<QLabel*>(QString::fromLatin1(name)))
      out.push_back(label->text().toStdString());
    return out;
  }
  static std::string id(int i) { return SnapshotCopy::entryId(i); }

  // Must stay declared before scope, which is built from its path and, by reverse destruction,
  // ends before the directory object does.
  TempDir dir{"hvl-snapshot-ui"};
  platform::TemporaryFolderScope scope{dir.path()};
};

TEST_F(SnapshotViewerPageTest, ShowsProgressThenTheEntriesAndExpandsOneWithItsPhotographs) {
  writeCopy();
  SnapshotViewer viewer;
  viewer.resize(720, 900);
  viewer.show();
  // Checked before anything waits, while the outcome of the load is still outstanding.
  EXPECT_TRUE(viewer.pending());
  EXPECT_TRUE(child<QProgressBar>(viewer, "snapshotViewerProgress")->isVisible());
  waitForLoad(viewer);
  ASSERT_NE(viewer.data(), nullptr);
  EXPECT_FALSE(child<QProgressBar>(viewer, "snapshotViewerProgress")->isVisible());
  EXPECT_EQ(viewer.windowTitle(), QString::fromUtf8("NAS library — disposable read-only preview"));
  EXPECT_EQ(textOf(viewer, "snapshotViewerSummary"),
            QString::fromUtf8("TEST COPY ONLY · 94 plant records · 97 photo references · all photograph attribution "
                              "requires review · no apply or publish"));
  EXPECT_EQ(viewer.shownEntries().size(), 94u);

  // Labels such as the subtitle share one object name across entries, so they are looked up inside
  // the entry's own widget, whose name carries the id.
  auto* deleted = child<QWidget>(viewer, QString::fromStdString("snapshotEntry_" + id(0)));
  EXPECT_EQ(textOf(*deleted, "snapshotEntrySubtitle"), QString::fromUtf8("Oak 0 · Deleted record"));
  EXPECT_EQ(textOf(*deleted, "snapshotEntryCount"), "2 photos");

  auto* entry = child<QWidget>(viewer, QString::fromStdString("snapshotEntry_" + id(1)));
  auto* content = child<QWidget>(*entry, QString::fromStdString("snapshotEntryContent_" + id(1)));
  EXPECT_EQ(textOf(*entry, "snapshotEntryTitle"), "Acer sp. 01");
  EXPECT_EQ(textOf(*entry, "snapshotEntrySubtitle"), "Maple 1");
  EXPECT_FALSE(content->isVisible());
  EXPECT_TRUE(texts(*entry, "snapshotPhotoCredit").empty());  // nothing decoded before it opens
  // The content opens within the click itself, so visibility and texts are checked at once; the
  // pictures arrive later and need the wait below.
  child<QToolButton>(*entry, QString::fromStdString("snapshotEntryHeader_" + id(1)))->click();
  EXPECT_TRUE(content->isVisible());

  EXPECT_EQ(texts(*entry, "snapshotPhotoCategory"),
            (std::vector<std::string>{"whole · Attribution review required", "leaf · Attribution review required"}));
  EXPECT_EQ(texts(*entry, "snapshotPhotoCredit"),
            (std::vector<std::string>{"Credit: R. Field", "Credit: Not recorded"}));
  EXPECT_EQ(texts(*entry, "snapshotPhotoSource"),
            (std::vector<std::string>{"Source: Herbarium scan 12", "Source: Not recorded"}));
  // Entry 1 holds photos 1 and 95, one valid PNG and the one that is no image, so a single entry
  // covers both outcomes.
  auto* good = child<QLabel>(*entry, QString::fromStdString("snapshotPhotoImage_" + SnapshotCopy::photoId(1)));
  auto* bad = child<QLabel>(*entry, QString::fromStdString("snapshotPhotoImage_" + SnapshotCopy::photoId(kNotAnImage)));
  ASSERT_TRUE(
      waitUntil([&] { return good->property("photoLoaded").toBool() && bad->property("photoBroken").toBool(); }));
  EXPECT_EQ(good->height(), 180);
  // Measured in device-independent pixels, so the expected 180 does not depend on the screen's
  // scale factor.
  EXPECT_EQ(good->pixmap().deviceIndependentSize().height(), 180);

  const Plant* plant = nullptr;
  for (const Plant& p : viewer.data()->entries)
    if (p.id == id(1)) plant = &p;
  ASSERT_NE(plant, nullptr);
  EXPECT_EQ(textOf(*entry, "snapshotEntryRecordHeading"), "Plant information and traits (read-only)");
  // The record text has to equal the plant's JSON exactly, indented by two spaces.
  EXPECT_EQ(textOf(*entry, "snapshotEntryRecord").toStdString(), plant->toJson().dump(2));
  EXPECT_TRUE(child<QLabel>(*entry, "snapshotEntryRecord")->textInteractionFlags() & Qt::TextSelectableByMouse);
}

struct Search {
  const char* typed;
  std::vector<int> entries;  // by fixture index, in list order
};

TEST_F(SnapshotViewerPageTest, SearchMatchesLatinAndCommonNamesWithoutRegardToCase) {
  writeCopy();
  SnapshotViewer viewer;
  viewer.show();
  waitForLoad(viewer);
  auto* field = child<QLineEdit>(viewer, "snapshotViewerSearch");
  EXPECT_EQ(field->placeholderText(), "Search plants");
  // Numbers in the names are padded to two digits, as in "Acer sp. 01", so "sp. 7" matches the
  // start of 71 and 79, and "sp. 0" that of 00 and 08.
  const Search cases[] = {
      {"SALIX SP. 7", {71, 79}},                             // upper case finds what lower case finds
      {"salix sp. 7", {71, 79}}, {"QUERCUS SP. 0", {0, 8}},  // a name stored in lower case
      {"willow 15", {15}},                                   // common name only
      {"sp. 87 willow", {87}},                               // across the blank between the two names
      {"no such plant", {}},
  };
  for (const Search& search : cases) {
    field->clear();
    // Typed key by key, so the filter also passes through each shorter prefix; the result is read
    // without waiting.
    QTest::keyClicks(field, QString::fromUtf8(search.typed));
    std::vector<std::string> expected;
    for (int i : search.entries) expected.push_back(id(i));
    EXPECT_EQ(viewer.shownEntries(), expected) << search.typed;
    EXPECT_EQ(viewer.search(), QString::fromUtf8(search.typed).toLower());
    for (int i : search.entries)
      EXPECT_TRUE(child<QWidget>(viewer, QString::fromStdString("snapshotEntry_" + id(i)))->isVisible());
    // Entry 20 is in none of the expected lists, so it must be hidden in each case, yet still be
    // found as a widget.
    EXPECT_FALSE(child<QWidget>(viewer, QString::fromStdString("snapshotEntry_" + id(20)))->isVisible());
  }
  field->clear();
  EXPECT_EQ(viewer.shownEntries().size(), 94u);
}

TEST_F(SnapshotViewerPageTest, AFailedLoadShowsOnlyTheFailureText) {
  SnapshotCopy::write(copy());
  // A second folder beside the first makes the choice ambiguous, and the load fails instead of
  // picking one.
  SnapshotCopy::write(dir.path() / "TVN_L6_DesktopPreview_second");
  SnapshotViewer viewer;
  viewer.show();
  waitForLoad(viewer);
  auto* failure = child<QLabel>(viewer, "snapshotViewerFailure");
  EXPECT_EQ(failure->text(),
            "Preview unavailable: Expected exactly one guarded disposable desktop "
            "preview in Temp.");
  EXPECT_TRUE(failure->isVisible());
  EXPECT_TRUE(failure->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_FALSE(child<QLineEdit>(viewer, "snapshotViewerSearch")->isVisible());
  EXPECT_FALSE(child<QLabel>(viewer, "snapshotViewerSummary")->isVisible());
}

TEST_F(SnapshotViewerPageTest, StaysOpenWhenItsOpenerIsRemovedAndClosesWithBack) {
  writeCopy();
  QWidget window;
  window.resize(800, 600);
  auto* panel = new QWidget(&window);
  window.show();
  // The viewer is a window of its own that deletes itself on closing; QPointer turns null at that
  // moment, which lets the test observe it.
  QPointer<SnapshotViewer> viewer = openSnapshotViewer(panel);
  ASSERT_TRUE(viewer);
  EXPECT_TRUE(viewer->isWindow());
  delete panel;  // the settings tab left while the load runs
  ASSERT_TRUE(viewer);
  waitForLoad(*viewer);
  EXPECT_NE(viewer->data(), nullptr);
  child<QToolButton>(*viewer, "snapshotViewerBack")->click();
  EXPECT_TRUE(waitUntil([&] { return viewer.isNull(); }));
}

TEST_F(SnapshotViewerPageTest, ClosingBeforeTheLoadEndsDropsItsOutcome) {
  writeCopy();
  QPointer<SnapshotViewer> viewer = openSnapshotViewer(nullptr);
  // Closes without waiting for the load. Once the viewer is gone, the job is allowed to finish and
  // its events are processed, so an outcome delivered to the deleted viewer would show up here.
  viewer->close();
  EXPECT_TRUE(waitUntil([&] { return viewer.isNull(); }));
  EXPECT_TRUE(ui::Background::waitForIdle(10000));
  QApplication::processEvents();
}

// Pictures for the record, only when asked for: HVL_SHOTS=<folder>.
TEST_F(SnapshotViewerPageTest, Screenshots) {
  const char* shots = std::getenv("HVL_SHOTS");
  if (!shots) GTEST_SKIP() << "HVL_SHOTS not set";
  writeCopy();
  {
    SnapshotViewer viewer;
    viewer.resize(760, 980);
    viewer.show();
    waitForLoad(viewer);
    viewer.grab().save(QString::fromLocal8Bit(shots) + "/viewer-list.png");
    auto* entry = child<QWidget>(viewer, QString::fromStdString("snapshotEntry_" + id(1)));
    child<QToolButton>(*entry, QString::fromStdString("snapshotEntryHeader_" + id(1)))->click();
    // Opening the entry starts decoding in the background; waiting and then processing events gets
    // the pictures into the labels before the grab.
    ui::Background::waitForIdle(10000);
    QApplication::processEvents();
    viewer.grab().save(QString::fromLocal8Bit(shots) + "/viewer-loaded.png");
  }
  // The first viewer is already destroyed by the end of its block. The next one loads the copy
  // without this file, for the picture of the failure state.
  fs::remove(copy() / "NO_PRODUCTION_APPLY.txt");
  SnapshotViewer failed;
  failed.resize(760, 300);
  failed.show();
  waitForLoad(failed);
  failed.grab().save(QString::fromLocal8Bit(shots) + "/viewer-failed.png");
}

}  // namespace
}  // namespace hvl::test
