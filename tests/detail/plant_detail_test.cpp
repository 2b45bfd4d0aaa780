/*
 * Checks the plant detail page against a stored library by reading its widgets through their
 * object names. A test saves an entry, opens a page on it, waits for a reload and then compares
 * labels, strip cards and sections with what was saved. The page reads asynchronously: before the
 * first reload it shows the entry it was handed, afterwards what storage returned, and card
 * pictures settle later still, so they need a wait of their own. Dialog tests queue their reaction
 * before the click, because the click returns only once the modal viewer has closed.
 */
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLayout>
#include <QScrollArea>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <QUrl>
#include <cstring>
#include <memory>

#include "app/core/entry_types.h"
#include "app/core/ui/detail_widgets.h"
#include "app/core/ui/gallery_viewer.h"
#include "app/core/ui/plant_detail.h"
#include "app/ui/chip.h"
#include "app/ui/dialog_seam.h"
#include "tests/detail/detail_fixture.h"

namespace hvl::test {

// Receives the addresses the page sends to the system browser.
class UrlCatcher : public QObject {
  Q_OBJECT

 public:
  // Kept as text in order of arrival, so a test can compare the whole list and notice an extra
  // call.
  std::vector<QString> opened;

 public slots:
  // QDesktopServices finds this by the name "open" through the meta-object system, so it has to
  // stay a slot taking one QUrl, and a rename must also change the setUrlHandler call.
  void open(const QUrl& url) { opened.push_back(url.toString()); }
};

namespace {

class PlantDetailView : public DetailFixture {
 protected:
  // The page works on storage(), so it is destroyed before the base fixture takes the library
  // down.
  void TearDown() override {
    page.reset();
    DetailFixture::TearDown();
  }

  // Replaces a page opened earlier, which ends references to that one. The page is sized but not
  // shown; tests that need focus or painting call show() themselves.
  PlantDetail& openPage(const Plant& entry, DetailEditAction edit = {}, DetailReportReader report = {}) {
    page = std::make_unique<PlantDetail>(storage(), entry, std::move(edit), std::move(report));
    page->resize(1000, 900);
    return *page;
  }
  // Waits for the next reload to finish.
  void awaitReload() {
    // Only a signal that arrives after the connect below counts. Call this straight after the
    // action that starts the reload, with no event processing in between, or the signal may
    // already have passed.
    bool done = false;
    auto connection = QObject::connect(page.get(), &PlantDetail::reloaded, [&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    QObject::disconnect(connection);
  }
  // The object names of the photo strip's cards, left to right.
  std::vector<QString> stripCards() {
    std::vector<QString> names;
    auto* strip = page->findChild<QScrollArea*>("photoStrip");
    QLayout* row = strip->widget()->layout();
    // Layout items that hold no widget, such as stretches and spacers, are passed over, so the
    // result lists cards only.
    for (int i = 0; i < row->count(); ++i)
      if (QWidget* w = row->itemAt(i)->widget()) names.push_back(w->objectName());
    return names;
  }
  QString text(const char* name) {
    auto* label = page->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<none>");
  }
  // The parity of the hue picks the format: 81 stores a JPEG and 100 a PNG. Bytes and extension
  // are chosen by the same test and so agree.
  Photo addPhoto(const Plant& plant, const std::string& category, int hue, const std::string& credit = "") {
    return storage().addPhoto(plant, category, photographBytes(hue, hue % 2 ? "JPG" : "PNG"), hue % 2 ? "jpg" : "png",
                              credit);
  }

  std::unique_ptr<PlantDetail> page;
};

QString label(int n) { return QString::fromStdString(Catalog::label(n)); }

TEST_F(PlantDetailView, ShowsAPlantWithPhotographsCitationsSourcesAndTraits) {
  Plant plant = stored("Acer rubrum", "Red maple");
  plant.setField(3, "Sapindaceae");
  // Three spaces count as blank, so field 5 is absent from the General rows expected below, while
  // field 6 keeps its padding.
  plant.setField(5, "   ");
  plant.setField(6, "  Tree  ");
  plant.setField(20, "Opposite, palmately lobed");
  plant.traits.set("Growth habit", {"Tree", "Shrub"});
  plant.traits.set("Leaf arrangement", {"Opposite"});
  plant.fields.set("_photo_credit_whole", "Own photo by Ana");
  plant.fields.set("_photo_credit_leaf", "Found by research");
  // This origin key turns the leaf credit into a research credit. The whole-plant credit has no
  // origin key and therefore counts as the user's.
  plant.fields.set("_photo_origin_leaf", "ai");
  // Of the four elements only the two https addresses become rows; the number and the plain http
  // address are dropped without losing the rest of the list.
  plant.fields.set("_research_sources",
                   R"(["https://a.example/maple", 5, "http://plain.example/", "https://b.example/x"])");
  storage().save(plant, "edit");
  const Photo w1 = addPhoto(plant, "whole", 100);
  const Photo w2 = addPhoto(plant, "whole", 140);
  const Photo l1 = addPhoto(plant, "leaf", 81, "Leaf by Bo");
  // The primary is the second photograph on purpose: the strip must mark it where it stands and
  // not move it to the front.
  storage().setPrimaryPhoto(plant.id, "whole", w2.id());

  PlantDetail& p = openPage(plant);
  // Before the first read: the handed-over entry, every category empty, no report.
  EXPECT_EQ(stripCards(),
            (std::vector<QString>{"emptyPhotoCard-whole", "emptyPhotoCard-leaf", "emptyPhotoCard-bark_stem",
                                  "emptyPhotoCard-flower", "emptyPhotoCard-fruit", "emptyPhotoCard-propagation"}));
  // Two whole-plant photographs are already stored, yet the count is 0 because the read has not
  // been delivered. This check has to come before the event loop runs.
  EXPECT_EQ(labelTexts(&p, "emptyPhotoCardLabel").front(), "Whole plant (0)");
  awaitReload();

  EXPECT_EQ(text("detailTitle"), "Acer rubrum");
  EXPECT_EQ(text("detailLatin"), "Acer rubrum");
  EXPECT_TRUE(p.findChild<QLabel*>("detailLatin")->font().italic());
  EXPECT_EQ(text("detailCommon"), "Red maple");
  EXPECT_EQ(p.findChild<ui::Chip*>("detailKindChip"), nullptr);
  // openPage was given no report reader, so even the finished reload adds no report card.
  EXPECT_EQ(p.findChild<QWidget*>("detailReportCard"), nullptr);
  EXPECT_EQ(p.findChild<QToolButton*>("detailEdit")->toolTip(), "Edit (password required)");
  EXPECT_EQ(text("detailPhotosHeading"), "Photographs");

  // Photographs in gallery order, the primary marked, the credit shown.
  EXPECT_EQ(stripCards(),
            (std::vector<QString>{"photoCard-" + QString::fromStdString(w1.id()),
                                  "photoCard-" + QString::fromStdString(w2.id()),
                                  "photoCard-" + QString::fromStdString(l1.id()), "emptyPhotoCard-bark_stem",
                                  "emptyPhotoCard-flower", "emptyPhotoCard-fruit", "emptyPhotoCard-propagation"}));
  EXPECT_EQ(p.findChild<QScrollArea*>("photoStrip")->height(), PlantDetail::stripHeight);
  auto* primaryCard = p.findChild<QWidget*>("photoCard-" + QString::fromStdString(w2.id()));
  EXPECT_NE(primaryCard->findChild<QWidget*>("photoCardPrimary"), nullptr);
  EXPECT_EQ(
      p.findChild<QWidget*>("photoCard-" + QString::fromStdString(w1.id()))->findChild<QWidget*>("photoCardPrimary"),
      nullptr);
  EXPECT_EQ(labelTexts(&p, "photoCardLabel"), (std::vector<QString>{"Whole plant", "Whole plant", "Leaves"}));
  // The two whole-plant photographs were stored with an empty credit and get no credit label,
  // which leaves one text for three cards.
  EXPECT_EQ(labelTexts(&p, "photoCardCredit"), std::vector<QString>{"Leaf by Bo"});
  // Whole plant and leaf now have photographs, so the first empty card left is the third category.
  EXPECT_EQ(labelTexts(&p, "emptyPhotoCardLabel").front(), "Bark / stems (0)");
  // Every picture decodes off the UI thread into its card.
  ASSERT_TRUE(waitUntil([&] {
    for (auto* picture : p.findChildren<QLabel*>("photoCardPicture"))
      if (picture->pixmap().isNull()) return false;
    return true;
  }));
  for (auto* picture : p.findChildren<QLabel*>("photoCardPicture")) EXPECT_FALSE(picture->property("broken").toBool());

  // Sections, in order, with their start states.
  EXPECT_EQ(sectionTitles(&p),
            (std::vector<QString>{"General", "Leaves", "Bark & stems", "Flowers", "Fruit", "Propagation",
                                  "User photograph citations", "Research sources (separate from plant information)",
                                  "Identification traits"}));
  // Only General starts expanded; the title is streamed into the message to show which section
  // failed.
  for (const auto& title : sectionTitles(&p))
    EXPECT_EQ(sectionTitled(&p, title)->isExpanded(), title == "General") << title.toStdString();
  // Blank fields are left out; surrounding spaces are kept.
  EXPECT_EQ(
      sectionRows(sectionTitled(&p, "General")),
      (std::vector<std::pair<QString, QString>>{
          {label(2), "Acer rubrum"}, {label(3), "Sapindaceae"}, {label(4), "Red maple"}, {label(6), "  Tree  "}}));
  EXPECT_EQ(sectionRows(sectionTitled(&p, "Leaves")),
            (std::vector<std::pair<QString, QString>>{{label(20), "Opposite, palmately lobed"}}));
  EXPECT_TRUE(sectionRows(sectionTitled(&p, "Fruit")).empty());
  // A credit from research is not a user citation.
  EXPECT_EQ(sectionRows(sectionTitled(&p, "User photograph citations")),
            (std::vector<std::pair<QString, QString>>{{"Whole plant", "Own photo by Ana"}}));
  EXPECT_EQ(labelTexts(&p, "sourceAddress"), (std::vector<QString>{"https://a.example/maple", "https://b.example/x"}));
  EXPECT_EQ(
      sectionRows(sectionTitled(&p, "Identification traits")),
      (std::vector<std::pair<QString, QString>>{{"Growth habit", "Tree · Shrub"}, {"Leaf arrangement", "Opposite"}}));

  // A source row opens its address in the browser.
  UrlCatcher catcher;
  QDesktopServices::setUrlHandler("https", &catcher, "open");
  p.findChildren<TapCard*>("sourceRow").back()->click();
  // The handler is registered for the whole process and points at a local object, so it is removed
  // before the catcher goes out of scope.
  QDesktopServices::unsetUrlHandler("https");
  EXPECT_EQ(catcher.opened, std::vector<QString>{"https://b.example/x"});

  // A photo card opens the viewer over its category, at that photograph.
  ui::DialogSeam seam;
  QString title, counter;
  bool primaryShown = false;
  // Queued before the click because the viewer is modal: this lambda runs inside click(), and its
  // reject() lets click() return. The values are copied out here since the dialog may be gone by
  // the time they are checked.
  ui::DialogSeam::answerNext(ui::DialogAnswer::act([&](QDialog& dialog) {
    title = dialog.windowTitle();
    counter = dialog.findChild<QLabel*>("viewerCounter")->text();
    // isHidden() looks at the widget's own flag, whereas isVisible() would also depend on the
    // dialog being on screen.
    primaryShown = !dialog.findChild<QWidget*>("primaryPhotograph")->isHidden();
    dialog.reject();
  }));
  static_cast<TapCard*>(primaryCard)->click();
  EXPECT_EQ(title, "Whole plant");
  // The counter covers the tapped category alone: w2 is the second of two whole-plant photographs,
  // and the leaf photograph is not counted.
  EXPECT_EQ(counter, "Photograph 2 of 2");
  EXPECT_TRUE(primaryShown);
}

TEST_F(PlantDetailView, OtherKindsShowTheirLabelledFieldsAndNoTraits) {
  // Each pass stores its own entry and replaces the page, so nothing shown for one kind carries
  // over to the next.
  for (const std::string kind : {"Disease", "Insect", "Weed"}) {
    SCOPED_TRACE(kind);
    const auto& names = EntryTypes::otherFields(kind);
    Plant entry = stored("Entry of " + kind, "Common " + kind, kind);
    entry.fields.set(EntryTypes::otherKey(names[0]), "First value");
    // The blank value sits between two filled ones, so the expected rows jump from names[0] to
    // names[2]. Each kind needs at least three fields for this.
    entry.fields.set(EntryTypes::otherKey(names[1]), "  ");
    entry.fields.set(EntryTypes::otherKey(names[2]), "Third value");
    // Traits are stored even though the kind does not use them; the traits section must still come
    // out empty below.
    entry.traits.set("Growth habit", {"Tree"});
    storage().save(entry, "edit");

    PlantDetail& p = openPage(entry);
    awaitReload();
    EXPECT_EQ(p.findChild<ui::Chip*>("detailKindChip")->text(), QString::fromStdString("Other · " + kind));
    const QString details = QString::fromStdString(kind + " details");
    EXPECT_EQ(sectionTitles(&p), (std::vector<QString>{details, "Identification traits"}));
    EXPECT_TRUE(sectionTitled(&p, details)->isExpanded());
    EXPECT_EQ(sectionRows(sectionTitled(&p, details)),
              (std::vector<std::pair<QString, QString>>{{QString::fromStdString(names[0]), "First value"},
                                                        {QString::fromStdString(names[2]), "Third value"}}));
    EXPECT_TRUE(sectionRows(sectionTitled(&p, "Identification traits")).empty());
    // The empty cards carry the kind's captions.
    const auto captions = EntryTypes::photoLabels(kind);
    EXPECT_EQ(labelTexts(&p, "emptyPhotoCardLabel").front(), QString::fromStdString(*captions.find("whole")) + " (0)");
  }
}

TEST_F(PlantDetailView, CitationsFromResearchOnlyLeaveTheSectionEmpty) {
  Plant plant = stored("Quercus alba", "White oak");
  plant.fields.set("_photo_credit_whole", "Research credit");
  plant.fields.set("_photo_origin_whole", "ai");
  plant.fields.set("_research_sources", "not a list [");
  storage().save(plant, "edit");
  PlantDetail& p = openPage(plant);
  awaitReload();
  // The section is present without rows because the entry does carry a credit. An entry with no
  // credits or sources gets neither section, as TabFollowsReadingOrder expects.
  ASSERT_NE(sectionTitled(&p, "User photograph citations"), nullptr);
  EXPECT_TRUE(sectionRows(sectionTitled(&p, "User photograph citations")).empty());
  // Undecodable sources: the section with no rows.
  ASSERT_NE(sectionTitled(&p, "Research sources (separate from plant information)"), nullptr);
  EXPECT_TRUE(p.findChildren<TapCard*>("sourceRow").isEmpty());
}

TEST_F(PlantDetailView, UnreadablePhotographShowsABrokenPicture) {
  Plant plant = stored("Cornus florida", "Dogwood");
  const Photo photo = addPhoto(plant, "flower", 20);
  // The file is overwritten after it was added, so the photograph's record stays intact and only
  // decoding can fail.
  writeFile(storage().photoFile(photo), "not an image");
  PlantDetail& p = openPage(plant);
  awaitReload();
  auto* picture = p.findChild<QLabel*>("photoCardPicture");
  ASSERT_NE(picture, nullptr);
  // The property stays unset until the picture settles, so its validity ends the wait and its
  // value then gives the outcome.
  ASSERT_TRUE(waitUntil([&] { return picture->property("broken").isValid(); }));
  EXPECT_TRUE(picture->property("broken").toBool());
  EXPECT_EQ(labelTexts(&p, "photoCardLabel"), std::vector<QString>{"Flowers"});
}

// Each card settles on its own: a WebP shows, a file that is there but cannot
// be decoded names its type, a missing one keeps the broken picture.
TEST_F(PlantDetailView, PhotoCardsShowWebpAndNameWhatTheyCannotShow) {
  Plant plant = stored("Cornus florida", "Dogwood");
  const Photo webp = storage().addPhoto(plant, "leaf", photographBytes(60, "WEBP"), "webp", "");
  const Photo heic = addPhoto(plant, "flower", 20);
  writeFile(storage().photoFile(heic), heicBytes());
  const Photo gone = addPhoto(plant, "fruit", 40);
  // Only the file goes; the photograph remains recorded, so its card still appears in the strip.
  std::filesystem::remove(storage().photoFile(gone));
  PlantDetail& p = openPage(plant);
  awaitReload();
  struct Case {
    const Photo* photo;
    bool broken;
    QString type;
    QString tip;
  };
  // A null QString equals an empty one, so {} also matches a card on which no placeholder type or
  // tooltip was set.
  for (const Case& c : {Case{&webp, false, {}, {}}, Case{&heic, true, "HEIC", "HEIC image — cannot be shown here"},
                        Case{&gone, true, {}, "Photograph unavailable"}}) {
    SCOPED_TRACE(c.photo->category());
    auto* card = p.findChild<QWidget*>("photoCard-" + QString::fromStdString(c.photo->id()));
    ASSERT_NE(card, nullptr);
    auto* picture = card->findChild<QLabel*>("photoCardPicture");
    ASSERT_TRUE(waitUntil([&] { return picture->property("broken").isValid(); }));
    EXPECT_EQ(picture->property("broken").toBool(), c.broken);
    EXPECT_EQ(picture->property("placeholderType").toString(), c.type);
    EXPECT_EQ(picture->toolTip(), c.tip);
  }
}

TEST_F(PlantDetailView, ReportCardGivesTheCountsAndReloadsAfterTheReport) {
  Plant plant = stored("Ilex opaca", "American holly");
  int reads = 0;
  std::function<void()> reportClosed;
  // Counts its calls and checks that the page asks about the entry it shows.
  DetailReportReader reader = [&](PlantStorage&, const std::string& id) -> std::optional<DetailReport> {
    ++reads;
    EXPECT_EQ(id, plant.id);
    DetailReport report;
    report.conflicts = 1;
    report.missingValues = 0;
    report.photoCandidates = 2;
    // The callback is stored instead of called, so the test decides when the report closes and can
    // show that the second read waits for it.
    report.open = [&](QWidget*, std::function<void()> closed) { reportClosed = std::move(closed); };
    return report;
  };
  PlantDetail& p = openPage(plant, {}, reader);
  // The card depends on the reader's result, so it cannot be there before the first reload.
  EXPECT_EQ(p.findChild<QWidget*>("detailReportCard"), nullptr);
  awaitReload();
  // A count of zero is written out like the others, not left out.
  EXPECT_EQ(text("detailReportCounts"), "1 potential conflicts · 0 missing values · 2 photo candidates");
  p.findChild<TapCard*>("detailReportCard")->click();
  ASSERT_TRUE(reportClosed);
  reportClosed();
  awaitReload();
  // One read came from opening the page and one from the closed report.
  EXPECT_EQ(reads, 2);
}

TEST_F(PlantDetailView, EditStartsFromTheShownEntryAndReloads) {
  Plant plant = stored("Magnolia grandiflora", "Southern magnolia");
  std::vector<std::string> handed;
  // Stands in for the editor: it saves a changed common name (field 4) and calls done() at once,
  // which makes the page reload. The result arrives through the event loop, so awaitReload after
  // the click is in time.
  DetailEditAction edit = [&](const Plant& entry, std::function<void()> done) {
    handed.push_back(entry.common);
    Plant changed = entry.copy();
    changed.setField(4, entry.common + " (edited)");
    storage().save(changed, "edit");
    done();
  };
  PlantDetail& p = openPage(plant, edit);
  awaitReload();
  // Both sections are put into the opposite of their start state, so a redraw that fell back to
  // the defaults would fail on either one.
  sectionTitled(&p, "Bark & stems")->setExpanded(true);
  sectionTitled(&p, "General")->setExpanded(false);
  p.findChild<QToolButton*>("detailEdit")->click();
  awaitReload();
  EXPECT_EQ(text("detailCommon"), "Southern magnolia (edited)");
  // The sections stay as the user left them.
  EXPECT_TRUE(sectionTitled(&p, "Bark & stems")->isExpanded());
  EXPECT_FALSE(sectionTitled(&p, "General")->isExpanded());
  p.findChild<QToolButton*>("detailEdit")->click();
  awaitReload();
  // The second value shows that the edit gets the reloaded entry and not the one the page was
  // opened with.
  EXPECT_EQ(handed, (std::vector<std::string>{"Southern magnolia", "Southern magnolia (edited)"}));
  EXPECT_EQ(text("detailCommon"), "Southern magnolia (edited) (edited)");

  // Deleted in the editor: the page still shows the stored entry.
  Plant current = *storage().byId(plant.id);
  // A reload after the entry was erased still has to end in reloaded, because awaitReload accepts
  // nothing else.
  storage().erase(current);
  p.reload();
  awaitReload();
  EXPECT_EQ(text("detailLatin"), "Magnolia grandiflora");

  // A failed read leaves the page as it was.
  bool failed = false;
  QObject::connect(&p, &PlantDetail::reloadFailed, [&](std::exception_ptr) { failed = true; });
  // With the library closed the next read throws, and the page passes the exception on through
  // reloadFailed.
  storage().close();
  p.reload();
  ASSERT_TRUE(waitUntil([&] { return failed; }));
  EXPECT_EQ(text("detailCommon"), "Southern magnolia (edited) (edited)");
  // Opened again so that teardown finds the library in its usual state.
  library.reopen();
}

TEST_F(PlantDetailView, AReloadDuringTheViewerRedrawsAfterItCloses) {
  Plant plant = stored("Nyssa sylvatica", "Black gum");
  const Photo photo = addPhoto(plant, "fruit", 210);
  PlantDetail& p = openPage(plant);
  awaitReload();
  // The QPointer turns null when the card is destroyed, which lets the test tell a card that was
  // kept from one that was rebuilt.
  QPointer<TapCard> card = p.findChild<TapCard*>("photoCard-" + QString::fromStdString(photo.id()));
  ASSERT_TRUE(card);
  // The new name is saved behind the page's back, so "Tupelo" can only appear through a reload
  // followed by a redraw.
  Plant renamed = *storage().byId(plant.id);
  renamed.setField(4, "Tupelo");
  storage().save(renamed, "edit");

  ui::DialogSeam seam;
  bool cardLived = false;
  ui::DialogSeam::answerNext(ui::DialogAnswer::act([&](QDialog& dialog) {
    // The reload finishes while the card's own click is still on the call stack. Redrawing now
    // would delete that card, so it has to be alive when the viewer is rejected.
    p.reload();
    awaitReload();
    cardLived = !card.isNull();
    dialog.reject();
  }));
  card->click();
  EXPECT_TRUE(cardLived);
  ASSERT_TRUE(waitUntil([&] { return text("detailCommon") == "Tupelo"; }));
  // The old card is gone, which shows that the postponed redraw rebuilt the strip.
  EXPECT_TRUE(card.isNull());
}

// The page is removed while its viewer runs in its real modal loop, as when a
// session ends under it; the viewer's clean-up must leave the deleted page
// alone. The page's memory is handed out again at once, filled, so that a
// use of it fails without a sanitizer.
TEST_F(PlantDetailView, RemovedWhileItsViewerRunsThePageIsLeftAlone) {
  Plant plant = stored("Asimina triloba", "Pawpaw");
  const Photo photo = addPhoto(plant, "fruit", 40);
  PlantDetail& p = openPage(plant);
  p.show();
  awaitReload();
  auto* card = p.findChild<TapCard*>("photoCard-" + QString::fromStdString(photo.id()));
  ASSERT_NE(card, nullptr);
  // The fixture gives up ownership because the timer below deletes the page; otherwise TearDown
  // would delete it a second time.
  PlantDetail* doomed = page.release();
  QPointer<PlantDetail> watch(doomed);
  // Declared outside the lambda so the filled blocks stay allocated until the viewer has unwound
  // and click() has returned.
  std::vector<std::unique_ptr<char[]>> reused;
  bool viewerRan = false;
  // The timer is set before the click and fires in the viewer's own event loop, since click()
  // blocks there until the viewer is rejected.
  QTimer::singleShot(0, [&] {
    auto* viewer = qobject_cast<PhotoGalleryViewer*>(QApplication::activeModalWidget());
    ASSERT_NE(viewer, nullptr);
    viewerRan = true;
    // A reload finishing now leaves a redraw owed for when the viewer closes.
    bool reloaded = false;
    QObject::connect(doomed, &PlantDetail::reloaded, [&] { reloaded = true; });
    doomed->reload();
    EXPECT_TRUE(waitUntil([&] { return reloaded; }));
    delete doomed;
    // Blocks of exactly the page's size make it likely that the allocator returns the freed one,
    // and 64 of them raise the odds.
    for (int i = 0; i < 64; ++i) {
      reused.push_back(std::make_unique<char[]>(sizeof(PlantDetail)));
      std::memset(reused.back().get(), 0xA5, sizeof(PlantDetail));
    }
    // Comes last so that the viewer's clean-up runs with the page already deleted and its memory
    // overwritten.
    viewer->reject();
  });
  // The card and the page are destroyed during this call, so neither card nor p may be used after
  // it.
  card->click();
  // A failed assertion in the timer leaves only the lambda, so this confirms that the viewer was
  // found.
  EXPECT_TRUE(viewerRan);
  EXPECT_TRUE(watch.isNull());
  // Runs whatever is still queued, so that late work aimed at the deleted page would show up
  // inside this test.
  QApplication::processEvents();
}

// Tab goes from the bar through the photograph cards to the section headers,
// never stopping on the page's or the strip's scroll area.
TEST_F(PlantDetailView, TabFollowsReadingOrder) {
  Plant plant = stored("Ceanothus americanus", "New Jersey tea");
  const Photo photo = addPhoto(plant, "leaf", 70);
  PlantDetail& p = openPage(plant);
  p.show();
  awaitReload();
  std::vector<std::string> stops;
  // Section headers share one object name, so they are told apart by their text; other stops are
  // listed by name.
  for (const QWidget* now : tabStops(p))
    stops.push_back(now->objectName() == "sectionHeader" ? "section " + now->property("text").toString().toStdString()
                                                         : now->objectName().toStdString());
  std::vector<std::string> expected{"detailBack", "detailEdit", "photoCard-" + photo.id()};
  // The header's raw text doubles the ampersand, because Qt reads a single one as a shortcut mark.
  // Empty photo cards are not in the list, so they must not be tab stops.
  for (const char* section :
       {"General", "Leaves", "Bark && stems", "Flowers", "Fruit", "Propagation", "Identification traits"})
    expected.push_back(std::string("section ") + section);
  EXPECT_EQ(stops, expected);
}

// A photograph card the keyboard is on shows it with a ring in the accent colour.
TEST_F(PlantDetailView, AFocusedCardShowsAFocusMark) {
  Plant plant = stored("Clethra alnifolia", "Sweet pepperbush");
  const Photo photo = addPhoto(plant, "leaf", 300);
  PlantDetail& p = openPage(plant);
  p.show();
  awaitReload();
  auto* card = p.findChild<TapCard*>("photoCard-" + QString::fromStdString(photo.id()));
  ASSERT_NE(card, nullptr);
  const QColor accent = card->palette().color(QPalette::Highlight);
  // Counts the pixels near the accent colour in the second row of the card's image. The
  // differences of the three channels are summed: 20, 20 and 19 give 59 and count, 20 each gives
  // 60 and does not.
  auto ringPixels = [&] {
    const QImage image = card->grab().toImage();
    int count = 0;
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, 1);  // along the top edge
      if (std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green()) + std::abs(c.blue() - accent.blue()) <
          60)
        ++count;
    }
    return count;
  };
  // Measured before the window is activated, as the baseline that shows the accent colour comes
  // from focus.
  const int unfocused = ringPixels();
  // A widget has keyboard focus only in an active window, so activation must be complete before
  // setFocus.
  p.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&p));
  card->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(card->hasFocus());
  // For a card 200 pixels wide this means fewer than 20 accent pixels without focus and more than
  // 100 with it.
  EXPECT_LT(unfocused, card->width() / 10);
  EXPECT_GT(ringPixels(), card->width() / 2);
}

TEST_F(PlantDetailView, BackClosesThePage) {
  // No reload is awaited, so Back has to work before the first read is in, and closed must be
  // emitted during the click itself.
  PlantDetail& p = openPage(stored("Pinus taeda", "Loblolly pine"));
  bool closed = false;
  QObject::connect(&p, &PlantDetail::closed, [&] { closed = true; });
  p.findChild<QToolButton*>("detailBack")->click();
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace hvl::test

#include "plant_detail_test.moc"
