/*
 * Shows the audit report page, the batch review page and the plant detail view as real widgets,
 * then clicks, ticks and resizes them to check what they display and pass to their callbacks. The
 * fixture supplies one report with known contents, and many expected counts, widget names and keys
 * derive from it. Widgets are found by object name, so those names are part of what is tested.
 * Apply, push and pop are callbacks played by the tests, which lets them hold a page busy, fail an
 * apply or keep their own page stack. Thumbnails and stored reports load in the background, so
 * checks on them wait first.
 */
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QUrlQuery>

#include <cstdlib>
#include <fstream>

#include "app/core/catalog.h"
#include "app/core/library_annex.h"
#include "app/core/ui/detail_widgets.h"
#include "app/core/ui/plant_detail.h"
#include "app/research/library_audit.h"
#include "app/research/ui/audit_report_page.h"
#include "app/research/ui/batch_review_page.h"
#include "app/ui/collapsible_section.h"
#include "app/ui/theme.h"
#include "tests/peers/photo_sources.h"
#include "tests/research_ui/research_ui_fixture.h"

namespace hvl::test {
namespace {

class AuditReportScreens : public ResearchUiFixture {
 protected:
  // Loads the batch and catalogue data that the pages read, then swaps the process-wide address
  // opener for a recorder, so a click adds to opened instead of starting a browser.
  void SetUp() override {
    NcCppBatches::load(HVL_ASSETS_DIR);
    Catalog::load(HVL_ASSETS_DIR);
    opened.clear();
    audit_text::urlOpener() = [this](const QUrl& url) { opened.push_back(url); };
  }
  // The recorder captures this fixture, so it is replaced before the fixture goes away. A later
  // click in the process would otherwise reach a destroyed object.
  void TearDown() override {
    audit_text::urlOpener() = [](const QUrl&) {};
    ResearchUiFixture::TearDown();
  }

  // Writes a generated picture into the storage root. The stream is a temporary that closes at the
  // end of its statement, so the bytes are on disk when the path is returned.
  std::filesystem::path photoFile(const std::string& name, int hue) {
    const auto path = storage().root() / name;
    std::ofstream(path, std::ios::binary) << photographBytes(hue);
    return path;
  }

  // The shared report: one conflict, one missing value, one photo, one warning and two sources.
  // Expected texts such as "1 conflicts · 1 missing fields · 1 photo candidates" count these, so
  // adding an item here changes several tests.
  LibraryAuditReport richReport(const std::string& plantId = "p1") {
    LibraryAuditReport report;
    report.plantId = plantId;
    report.latin = "Acer rubrum";
    report.originalUpdatedAt = 1;
    // Microseconds since the epoch, with a remainder below the millisecond.
    report.checkedAt = 1740837909123456;
    report.taxonStatus = "NC State research reported a match (verify sources)";
    // The order matters: the position becomes the suffix of the open button's name, so _0 is the
    // https address and _1 the http one.
    report.sources = {"https://plants.example.org/acer-rubrum", "http://plain.example.org/acer"};
    report.warnings = {
        "Photography rights must be reviewed before redistribution. An unknown license is not "
        "permission."};
    // The leading number is the row. It returns as the suffix of the checkbox name and, as a
    // string, in the set given to apply. Row 4 has no current value and counts as missing; row 5
    // has both values and counts as a conflict.
    report.findings = {{4, "", "red maple", "missing_value", "", ""},
                       {5, "Shrub", "Tree", "possible_conflict", "", ""}};
    ResearchPhoto photo;
    photo.category = "leaf";
    photo.sourceUrl = "https://images.example.org/leaf.png";
    photo.pageUrl = "https://images.example.org/page/leaf";
    photo.author = "A. Walker";
    photo.license = "CC BY 4.0";
    photo.file = photoFile("leaf.png", 120);
    photo.extension = "png";
    report.photos = {photo};
    return report;
  }

  std::vector<QUrl> opened;
};

// Follows a choice through the whole cycle: tick, apply, editor cancelled, apply again, saved. The
// callback stores the completion function instead of calling it, which keeps the page busy for as
// long as the test wants.
TEST_F(AuditReportScreens, TickingChoosesFindingsAndPhotosAndApplyHandsThemOver) {
  std::set<std::string> gotKeys, gotCategories;
  AuditApplyDone finish;
  AuditReportPage page(richReport(), [&](const LibraryAuditReport& report, std::set<std::string> keys,
                                         std::set<std::string> categories, AuditApplyDone done, AuditApplyFailed) {
    EXPECT_EQ(report.plantId, "p1");
    gotKeys = keys;
    gotCategories = categories;
    finish = done;
  });
  page.show();
  auto* apply = named<QPushButton>(&page, "auditReportApply");
  ASSERT_NE(apply, nullptr);
  EXPECT_FALSE(apply->isEnabled());

  auto* finding = named<QCheckBox>(&page, "auditReportFinding_5");
  ASSERT_NE(finding, nullptr);
  EXPECT_EQ(finding->text().toStdString(), "Growth Habit · Potential conflict");
  finding->setChecked(true);
  EXPECT_TRUE(apply->isEnabled());
  // Unticking has to disable the button again, so the page must follow the current selection and
  // not merely that something was once ticked.
  finding->setChecked(false);
  EXPECT_FALSE(apply->isEnabled()) << "ticking and unticking leaves nothing chosen";

  finding->setChecked(true);
  named<QCheckBox>(&page, "auditReportPhoto_leaf")->setChecked(true);
  // The outer optional tells whether closed was emitted at all, the inner one holds the value it
  // carried. A plain optional could not separate "not closed" from "closed without a result".
  std::optional<std::optional<bool>> result;
  QObject::connect(&page, &AuditReportPage::closed, [&](std::optional<bool> r) { result = r; });
  apply->click();
  EXPECT_EQ(gotKeys, std::set<std::string>{"5"});
  EXPECT_EQ(gotCategories, std::set<std::string>{"leaf"});
  EXPECT_TRUE(page.busy());
  EXPECT_FALSE(apply->isEnabled()) << "disabled while the editor is open";

  // False ends the busy state but leaves the page open with its ticks, so the next click can apply
  // the same choice.
  finish(false);  // the editor closed without saving
  EXPECT_FALSE(page.busy());
  EXPECT_TRUE(apply->isEnabled());
  EXPECT_FALSE(result.has_value());

  // Hands the choice over a second time and replaces finish with the completion function of this
  // round. Calling that with true closes the page and reports true.
  apply->click();
  finish(true);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::optional<bool>(true));
}

// The callback fails before it returns, so everything can be checked right after apply(). The tick
// survives the failure: the button is enabled again and the user can retry.
TEST_F(AuditReportScreens, AFailedApplyClearsBusyAndIsPassedOn) {
  AuditReportPage page(
      richReport(), [](const LibraryAuditReport&, std::set<std::string>, std::set<std::string>, AuditApplyDone,
                       AuditApplyFailed failed) { failed(std::make_exception_ptr(std::runtime_error("disk full"))); });
  page.show();
  bool passedOn = false;
  QObject::connect(&page, &AuditReportPage::applyFailed, [&](std::exception_ptr) { passedOn = true; });
  named<QCheckBox>(&page, "auditReportFinding_4")->setChecked(true);
  page.apply();
  EXPECT_TRUE(passedOn);
  EXPECT_FALSE(page.busy());
  EXPECT_TRUE(named<QPushButton>(&page, "auditReportApply")->isEnabled());
}

// Compares a report of failed research with a good one. The failed one has neither findings nor
// photos, gets the error icon and opens its warnings by itself; the good one gets the normal icon
// and keeps its warnings folded.
TEST_F(AuditReportScreens, EmptyAndFailedReportsShowTheirStates) {
  LibraryAuditReport failed;
  failed.plantId = "p2";
  failed.latin = "Ilex opaca";
  failed.checkedAt = 1740837909000000;
  failed.taxonStatus = "Research failed";
  failed.warnings = {"Research failed: Bad state: offline. Requeue this plant to retry."};
  AuditReportPage page(failed, {});
  page.show();
  EXPECT_NE(named(&page, "auditReportNoFindings"), nullptr);
  EXPECT_NE(named(&page, "auditReportNoPhotos"), nullptr);
  EXPECT_NE(named(&page, "auditReportTaxonErrorIcon"), nullptr);
  EXPECT_EQ(textOf(&page, "auditReportTaxonStatus").toStdString(), "Research failed");
  auto* warnings = named<ui::CollapsibleSection>(&page, "auditReportWarnings");
  ASSERT_NE(warnings, nullptr);
  EXPECT_TRUE(warnings->isExpanded());
  // The stored warning keeps the failure's type; the screen does not.
  QStringList shown;
  // Collects the texts of all labels in the section, since the warning has no object name to look
  // for here.
  for (auto* label : warnings->findChildren<QLabel*>()) shown << label->text();
  EXPECT_TRUE(shown.contains("Research failed: offline. Requeue this plant to retry."))
      << shown.join('|').toStdString();
  // With nothing to tick the button can't become enabled, so the empty apply callback is never
  // reached.
  EXPECT_FALSE(named<QPushButton>(&page, "auditReportApply")->isEnabled());

  AuditReportPage ok(richReport(), {});
  EXPECT_NE(named(&ok, "auditReportTaxonIcon"), nullptr);
  EXPECT_FALSE(named<ui::CollapsibleSection>(&ok, "auditReportWarnings")->isExpanded());
}

// Research photographs arrive as JPEG, PNG or WebP; a WebP shows, and a file
// that cannot be decoded names its type instead of a broken picture.
TEST_F(AuditReportScreens, AWebpPhotoShowsAndAnUndecodableOneNamesItsType) {
  LibraryAuditReport report = richReport();
  report.photos[0].file = storage().root() / "leaf.webp";
  report.photos[0].extension = "webp";
  std::ofstream(report.photos[0].file, std::ios::binary) << peers::makeWebp(320, 240, 5);
  // Copied after the switch to WebP, so this photo claims the extension "webp", has a file name
  // ending in .jpg and holds HEIC bytes. The expected "HEIC" can therefore come only from the
  // content.
  ResearchPhoto flower = report.photos[0];
  flower.category = "flower";
  flower.file = storage().root() / "flower.jpg";
  std::ofstream(flower.file, std::ios::binary) << heicBytes();
  report.photos.push_back(flower);
  AuditReportPage page(report, {});
  page.show();
  auto* leaf = named<QLabel>(&page, "auditReportPhotoImage_leaf");
  auto* bad = named<QLabel>(&page, "auditReportPhotoImage_flower");
  ASSERT_TRUE(leaf && bad);
  // Both pictures are decoded in the background. The wait ends when the good one is loaded and the
  // bad one has its broken property set, whatever its value; the checks below then look at the
  // outcome.
  ASSERT_TRUE(
      waitUntil([&] { return leaf->property("thumbnailLoaded").toBool() && bad->property("broken").isValid(); }));
  EXPECT_FALSE(leaf->property("broken").toBool());
  EXPECT_EQ(bad->property("placeholderType").toString(), "HEIC");
  EXPECT_EQ(bad->toolTip(), "HEIC image — cannot be shown here");
}

TEST_F(AuditReportScreens, OnlyHttpsAddressesOpenAndImageSearchUsesNameAndCaption) {
  AuditReportPage page(richReport(), {});
  page.show();
  auto* plain = named<QToolButton>(&page, "auditReportSourceOpen_1");  // http
  EXPECT_FALSE(plain->isEnabled());
  // Qt ignores click() on a disabled button, so no address may be recorded here.
  plain->click();
  EXPECT_TRUE(opened.empty());
  named<QToolButton>(&page, "auditReportSourceOpen_0")->click();
  // Checked with an assertion that stops the test, because the next line indexes the list.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].toString().toStdString(), "https://plants.example.org/acer-rubrum");

  named<QPushButton>(&page, "auditReportSearch_leaf")->click();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].scheme(), "https");
  EXPECT_EQ(opened[1].path(), "/search");
  const QUrlQuery query(opened[1]);
  EXPECT_EQ(query.queryItemValue("tbm"), "isch");
  // Decoded fully, since the name and the caption are joined by a space that may be encoded in the
  // address.
  EXPECT_EQ(query.queryItemValue("q", QUrl::FullyDecoded).toStdString(),
            "Acer rubrum " + audit_text::categoryCaption("Plant", "leaf").toStdString());

  const struct {
    const char* text;
    bool opens;
  } cases[] = {{"https://a.example/x", true},  {"http://a.example/x", false}, {"ftp://a.example", false},
               {"javascript:alert(1)", false}, {"not a url", false},          {"https://", false}};
  for (const auto& c : cases) EXPECT_EQ(audit_text::openableUrl(c.text).has_value(), c.opens) << c.text;
}

TEST_F(AuditReportScreens, CheckedAtShowsMillisecondsAndMicrosecondsOnlyWhenSet) {
  // Built in local time, as the page shows it, so the expected text holds in whatever time zone
  // the test runs.
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(1740837909123);
  const QString base = local.toString("yyyy-MM-dd HH:mm:ss");
  // 1740837909123456 splits into 1740837909123 milliseconds and 456 microseconds, giving
  // ".123456". With a remainder of 0 the last three digits are dropped, giving ".123", while the
  // millisecond digits stay even when they are ".000".
  EXPECT_EQ(audit_text::checkedAtText(1740837909123456), base + ".123456");
  EXPECT_EQ(audit_text::checkedAtText(1740837909123000), base + ".123");
  EXPECT_EQ(audit_text::checkedAtText(1740837909000000), base + ".000");
}

// Makes one item for each slot of the batch, then sets up the first three: 0 has a status but no
// entry, 1 has an entry and the given report, 2 has an entry without a report. The rest stay
// blank. The batch must have at least three slots.
std::vector<BatchReviewItem> batchItems(int batchNumber, const std::optional<LibraryAuditReport>& report) {
  const NcCppBatch batch = NcCppBatches::batch(batchNumber);
  std::vector<BatchReviewItem> items;
  for (const NcCppSlot& slot : batch.batchSlots) items.push_back({slot, std::nullopt, std::nullopt, ""});
  items[0].status = "Multiple entries matched — resolve manually";
  Plant linked = Plant::empty("p1", "dev");
  linked.setField(2, "Acer rubrum");
  items[1].entry = linked;
  items[1].report = report;
  // Set even when no report is passed in, so a test can show that the window goes by the report
  // itself and not by this text.
  items[1].status = "Verification report ready";
  items[2].entry = linked;
  items[2].status = "Awaiting verification";
  return items;
}

// The widths jump back and forth over the limit, so the change of layout is tested in both
// directions, with 1099 and 1100 pinning the exact edge.
TEST_F(AuditReportScreens, BatchReviewShowsTabsBelow1100AndColumnsFrom1100) {
  BatchReviewPage page(NcCppBatches::batch(3), batchItems(3, richReport()), {});
  page.show();
  const struct {
    int width;
    bool wide;
  } cases[] = {{1099, false}, {1100, true}, {800, false}, {1600, true}};
  for (const auto& c : cases) {
    page.resize(c.width, 700);
    // Lets the resize and the layout change it causes take effect before the page is asked about
    // them.
    QApplication::processEvents();
    EXPECT_EQ(page.wide(), c.wide) << c.width;
    EXPECT_EQ(page.tabs()->isVisible(), !c.wide) << c.width;
    // With tabs, the windows behind the current one are hidden, so visibility is demanded only in
    // the wide layout, where all five stand side by side.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(page.window(i)->isVisibleTo(&page) || !c.wide) << c.width;
  }
  page.resize(1099, 700);
  QApplication::processEvents();
  ASSERT_EQ(page.tabs()->count(), 5);
  const NcCppBatch batch = NcCppBatches::batch(3);
  // Positions are numbered through all batches. At five to a batch, batch 3 begins at (3 - 1) * 5
  // + 1 = 11.
  EXPECT_EQ(page.tabs()->tabText(0).toStdString(), "#11 · " + batch.batchSlots[0].entry->scientificName);
  EXPECT_EQ(textOf(&page, "batchReviewTitle").toStdString(), "Batch 003 · 5 individual reviews");
  page.resize(1400, 700);
  QApplication::processEvents();
  for (int i = 1; i < 5; ++i) EXPECT_EQ(page.window(i)->width(), page.window(0)->width()) << "equal columns";
}

// Goes through the kinds of window a review can hold: a position without reference entry, a slot
// without library entry, an entry with a report and an entry still without one.
TEST_F(AuditReportScreens, BatchReviewWindowsShowEachSlotKind) {
  // Batch 54 ends in positions with no reference entry.
  std::vector<BatchReviewItem> items = batchItems(54, richReport());
  items[4].status = "Reserved unused position";
  std::vector<std::string> openedIds;
  std::function<void()> closeReport;
  BatchReviewPage page(NcCppBatches::batch(54), items,
                       [&](const LibraryAuditReport& report, std::function<void()> closed) {
                         openedIds.push_back(report.plantId);
                         closeReport = closed;
                       });
  page.show();

  QWidget* unused = page.window(4);
  EXPECT_EQ(textOf(unused, "batchReviewName").toStdString(), "Unused reference slot");
  EXPECT_EQ(textOf(unused, "batchReviewMessage").toStdString(),
            "This numbered position has no reference entry. It stays reserved.");
  // Without a report there is nothing to open, so the button must be absent, not merely disabled.
  EXPECT_EQ(named<QPushButton>(unused, "batchReviewOpenReport"), nullptr);

  QWidget* ambiguous = page.window(0);
  EXPECT_EQ(textOf(ambiguous, "batchReviewStatus").toStdString(), "Multiple entries matched — resolve manually");
  EXPECT_TRUE(textOf(ambiguous, "batchReviewMessage").startsWith("Not in Library. No placeholder record was created."));

  QWidget* reported = page.window(1);
  // Taken from richReport(): row 5 is the conflict, row 4 the missing field and the leaf picture
  // the photo.
  EXPECT_EQ(textOf(reported, "batchReviewCounts").toStdString(), "1 conflicts · 1 missing fields · 1 photo candidates");
  EXPECT_FALSE(named<ui::CollapsibleSection>(reported, "batchReviewWarnings")->isExpanded());
  auto* thumb = named<QLabel>(reported, "batchReviewThumb_leaf");
  ASSERT_NE(thumb, nullptr);
  EXPECT_TRUE(waitUntil([&] { return thumb->property("thumbnailLoaded").toBool(); }));
  auto* open = named<QPushButton>(reported, "batchReviewOpenReport");
  ASSERT_NE(open, nullptr);
  open->click();
  EXPECT_EQ(openedIds, std::vector<std::string>{"p1"});

  BatchReviewPage unreported(NcCppBatches::batch(3), batchItems(3, std::nullopt), {});
  // Window 1 carries the status "Verification report ready" but has no report here, and must still
  // say so and offer no button, just like window 2.
  for (int i : {1, 2}) {
    EXPECT_TRUE(textOf(unreported.window(i), "batchReviewMessage").startsWith("No report for this entry yet.")) << i;
    EXPECT_EQ(named<QPushButton>(unreported.window(i), "batchReviewOpenReport"), nullptr) << i;
  }
}

// The test acts as the navigator: push adds a page to the stack and pop takes it off, which shows
// the order in which the review and its report open and close.
TEST_F(AuditReportScreens, PushedReviewOpensReportPagesOverItAndPopsThem) {
  std::vector<QWidget*> stack;
  auto push = [&](QWidget* page) { stack.push_back(page); };
  auto pop = [&](QWidget* page) {
    ASSERT_FALSE(stack.empty());
    EXPECT_EQ(stack.back(), page) << "only the top page closes";
    stack.pop_back();
    // Deleted later, not at once, because pop is reached from a click handler of the page itself,
    // which is still running.
    page->deleteLater();
  };
  std::set<std::string> applied;
  bool reviewClosed = false;
  pushBatchReview(
      push, pop, NcCppBatches::batch(3), batchItems(3, richReport()),
      [&](const LibraryAuditReport&, std::set<std::string> findings, std::set<std::string>,
          std::function<void(bool)> done) {
        // Reports success before returning, so the report page closes while apply() is still on
        // the call stack.
        applied = findings;
        done(true);
      },
      [&] { reviewClosed = true; });
  ASSERT_EQ(stack.size(), 1u);
  stack[0]->show();
  named<QPushButton>(stack[0], "batchReviewOpenReport")->click();
  ASSERT_EQ(stack.size(), 2u);
  auto* report = qobject_cast<AuditReportPage*>(stack[1]);
  ASSERT_NE(report, nullptr);
  report->show();
  named<QCheckBox>(report, "auditReportFinding_4")->setChecked(true);
  report->apply();
  EXPECT_EQ(applied, std::set<std::string>{"4"});
  ASSERT_EQ(stack.size(), 1u) << "a saved apply closes the report page";
  // Once the report page is gone, the review below must be usable again.
  EXPECT_TRUE(named<QPushButton>(stack[0], "batchReviewOpenReport")->isEnabled());
  named<QToolButton>(stack[0], "batchReviewBack")->click();
  EXPECT_TRUE(stack.empty());
  EXPECT_TRUE(reviewClosed);
  QApplication::processEvents();
}

// Follows a stored report from disk to the card in the detail view, then to the report page and
// back. It also covers an entry without a report and one whose report lies in the wrong folder.
TEST_F(AuditReportScreens, DetailViewCardCountsTheStoredReportAndOpensIt) {
  Plant entry = stored("Acer rubrum", "red maple");
  LibraryAuditReport report = richReport(entry.id);
  // Row 10 joins row 4 as a second missing value, hence the count of 2 in the card's text.
  report.findings.push_back({10, "", "Deciduous", "missing_value", "", ""});
  // Where the audit run keeps it: the annex, never the library folder.
  const std::filesystem::path annex = LibraryAnnex::require(storage().root());
  // The folder is created before the report is saved into it.
  std::filesystem::create_directories(LibraryAudit::reportDir(annex));
  LibraryAudit::_saveReport(annex, report);
  // A report in the library folder is no report of this library.
  Plant misplaced = stored("Quercus alba", "white oak");
  std::filesystem::create_directories(LibraryAudit::reportDir(storage().root()));
  // Saved under the library root with a matching entry id, so the place is the one thing wrong
  // with it. The last view in this test must not find it.
  LibraryAudit::_saveReport(storage().root(), richReport(misplaced.id));

  std::vector<QWidget*> pushed;
  int popped = 0;
  PlantDetail detail(storage(), entry, {},
                     auditDetailReportReader([&](QWidget* page) { pushed.push_back(page); },
                                             [&](QWidget* page) {
                                               ++popped;
                                               page->deleteLater();
                                             },
                                             {}));
  detail.show();
  // The report is read in the background, and the card is waited for separately after it.
  ASSERT_TRUE(waitUntil([&] { return detail.hasReport(); }));
  ASSERT_TRUE(waitUntil([&] { return named(&detail, "detailReportCounts") != nullptr; }));
  EXPECT_EQ(textOf(&detail, "detailReportCounts").toStdString(),
            "1 potential conflicts · 2 missing values · 1 photo candidates");
  named<TapCard>(&detail, "detailReportCard")->click();
  ASSERT_EQ(pushed.size(), 1u);
  auto* page = qobject_cast<AuditReportPage*>(pushed[0]);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->report.plantId, entry.id);
  bool reloaded = false;
  // Connected after the first load has finished, so the signal seen below belongs to the read that
  // follows the closing of the report.
  QObject::connect(&detail, &PlantDetail::reloaded, [&] { reloaded = true; });
  named<QToolButton>(page, "auditReportBack")->click();
  EXPECT_EQ(popped, 1);
  EXPECT_TRUE(waitUntil([&] { return reloaded; })) << "the view reads again after the report closes";

  Plant without = stored("Ilex opaca", "holly");
  // Empty callbacks are enough, since without a card no page is ever pushed.
  PlantDetail plain(storage(), without, {}, auditDetailReportReader({}, {}, {}));
  bool done = false;
  // Connected before show(), so the end of the load can't be missed. With no card to wait for,
  // this signal is the only sign that the absence of a report is final and not just early.
  QObject::connect(&plain, &PlantDetail::reloaded, [&] { done = true; });
  plain.show();
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_FALSE(plain.hasReport());
  EXPECT_EQ(named(&plain, "detailReportCard"), nullptr);

  PlantDetail elsewhere(storage(), misplaced, {}, auditDetailReportReader({}, {}, {}));
  // Still true from the previous view. Without the reset the wait would end at once, before this
  // view has read anything.
  done = false;
  QObject::connect(&elsewhere, &PlantDetail::reloaded, [&] { done = true; });
  elsewhere.show();
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_FALSE(elsewhere.hasReport());
}

// Run on demand: HVL_SCREENSHOT_DIR=<dir> test_research_ui --gtest_also_run_disabled_tests
// --gtest_filter='AuditReportScreens.DISABLED_*'
TEST_F(AuditReportScreens, DISABLED_SavesScreenshots) {
  const char* dir = std::getenv("HVL_SCREENSHOT_DIR");
  // Skips instead of failing when no target folder is given. The folder has to exist already,
  // because saving a picture does not create it.
  if (!dir) GTEST_SKIP() << "HVL_SCREENSHOT_DIR is not set";
  ui::applyTheme(ui::ThemeMode::light, "Green");
  auto file = [dir](const char* name) { return QString::fromUtf8(dir) + "/" + name; };
  std::vector<BatchReviewItem> items = batchItems(54, richReport());
  items[4].status = "Reserved unused position";
  {
    BatchReviewPage page(NcCppBatches::batch(54), items, {});
    page.resize(1400, 760);
    page.show();
    // Waits for background loading to end so that thumbnails appear in the picture, then lets the
    // widgets repaint. The result is not asserted, so a slow load does not stop the run here.
    waitUntil([&] { return ui::Background::activeCount() == 0; });
    QApplication::processEvents();
    ASSERT_TRUE(page.grab().save(file("reports-batch-wide.png")));
    // 760 lies below the limit of 1100, so the page switches to tabs. Tab 1 is chosen because its
    // slot is the one with a report.
    page.resize(760, 760);
    page.tabs()->setCurrentIndex(1);
    QApplication::processEvents();
    ASSERT_TRUE(page.grab().save(file("reports-batch-narrow.png")));
  }
  {
    AuditReportPage page(richReport(), {});
    page.resize(720, 1200);
    page.show();
    named<QCheckBox>(&page, "auditReportFinding_5")->setChecked(true);
    named<ui::CollapsibleSection>(&page, "auditReportSources")->setExpanded(true);
    waitUntil([&] { return ui::Background::activeCount() == 0; });
    QApplication::processEvents();
    ASSERT_TRUE(page.grab().save(file("reports-report-page.png")));
  }
  {
    Plant entry = stored("Acer rubrum", "red maple");
    LibraryAuditReport report = richReport(entry.id);
    const std::filesystem::path annex = LibraryAnnex::require(storage().root());
    std::filesystem::create_directories(LibraryAudit::reportDir(annex));
    LibraryAudit::_saveReport(annex, report);
    PlantDetail detail(storage(), entry, {}, auditDetailReportReader({}, {}, {}));
    detail.resize(720, 700);
    detail.show();
    // The card has to exist before the wait for background work. Otherwise a count of 0 could
    // simply mean that loading had not begun, and the picture would lack the card.
    ASSERT_TRUE(waitUntil([&] { return named(&detail, "detailReportCard") != nullptr; }));
    waitUntil([&] { return ui::Background::activeCount() == 0; });
    QApplication::processEvents();
    ASSERT_TRUE(detail.grab().save(file("reports-detail-card.png")));
  }
}

}  // namespace
}  // namespace hvl::test
