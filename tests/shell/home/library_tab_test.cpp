/*
 * Fills a temporary library with plants, opens a home screen on it and checks what the plant list
 * shows, mostly by reading label texts found by object name. A test collects plants with add(),
 * and showHome() then stores them, signs in and waits for the list, so later checks run on a
 * finished screen. The same list is exercised as wide rows, as foldable sections on a narrow
 * window and under search queries. Two tests store photographs as well and therefore do the steps
 * of showHome() themselves.
 */
#include <QAbstractButton>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QtTest/QTest>

#include "app/core/ui/library_tab.h"
#include "app/core/ui/plant_detail.h"
#include "app/ui/collapsible_section.h"
#include "tests/shell/home/home_fixture.h"

namespace hvl::test {
namespace {

class LibraryTabTest : public HomeFixture {
 protected:
  // Only collects the plant in entries; nothing is stored until insertBulk() runs. The id derives
  // from the Latin name ("id-Acer rubrum"), which lets tests predict it, so two plants of one test
  // need different names. An empty argument leaves its field unset rather than set to an empty
  // text.
  Plant add(const std::string& latin, const std::string& habit, const std::string& foliage = {},
            const std::string& kind = {}, const std::string& common = {}) {
    Plant p = Plant::empty("id-" + latin, library.storage().deviceId());
    p.setField(2, latin);
    if (!common.empty()) p.setField(4, common);
    if (!habit.empty()) p.setField(5, habit);
    if (!foliage.empty()) p.setField(6, foliage);
    if (!kind.empty()) p.fields.set("_entry_kind", kind);
    entries.push_back(p);
    return p;
  }
  // Stores the collected entries before the home screen is made and waits until that many are
  // listed. The wait is an EXPECT because the fatal form needs a function returning void.
  Home& showHome(int width) {
    insertBulk(library.storage(), entries, {});
    signIn();
    Home& h = makeHome();
    h.resize(width, 760);
    h.show();
    EXPECT_TRUE(waitUntil([&] { return listsEntries(h, entries.size()); }));
    QApplication::processEvents();
    return h;
  }
  // Visibility is asked relative to root, so labels inside a closed section or a hidden row are
  // left out even though findChildren still returns them.
  static std::vector<QString> texts(QWidget& root, const char* objectName) {
    std::vector<QString> out;
    for (QLabel* label : root.findChildren<QLabel*>(objectName))
      if (label->isVisibleTo(&root)) out.push_back(label->text());
    return out;
  }
  // The sections shown (a redraw hides, rather than deletes, those a query leaves out).
  static std::vector<ui::CollapsibleSection*> sections(QWidget& root) {
    // The search is recursive but excludes root itself: called on the screen it also returns
    // subgroups inside an opened group, called on a group it returns just the nested ones.
    std::vector<ui::CollapsibleSection*> shown;
    for (auto* s : root.findChildren<ui::CollapsibleSection*>())
      if (s->isVisibleTo(&root)) shown.push_back(s);
    return shown;
  }
  static void type(Home& h, const QString& text) { typeSearch(h, text); }
  // The entry whose detail page is shown over the screen, once it is.
  static std::optional<std::string> detailShown(Home& h) {
    std::optional<std::string> id;
    // The result of the wait is dropped on purpose: on a timeout id stays empty, and the caller's
    // comparison with the expected id fails.
    waitUntil([&] {
      if (auto* detail = qobject_cast<PlantDetail*>(h.currentPage())) id = detail->shown().id;
      return id.has_value();
    });
    return id;
  }

  // Serves both as the input of insertBulk() and as the count showHome() waits for, so it must
  // match what the library holds.
  std::vector<Plant> entries;
};

// The four entries cover the grouping rules. Phytophthora has a kind but no habit and lands under
// Other with the subgroup Diseases. Evergreen is expected twice, since Trees and Shrubs each have
// their own subgroup of that name.
TEST_F(LibraryTabTest, WideLayoutShowsGroupHeadingsSubgroupsAndRows) {
  add("Acer rubrum", "Tree", "Deciduous", "", "Red maple");
  add("Ilex opaca", "Shrub", "Evergreen");
  add("Magnolia grandiflora", "Tree", "Evergreen");
  add("Phytophthora", "", "", "Disease");
  Home& h = showHome(1000);
  auto* tab = h.findChild<LibraryTab*>();
  ASSERT_TRUE(tab->isWide());
  EXPECT_EQ(texts(h, "libraryCount"), std::vector<QString>{"4 library entries - Local search only"});
  EXPECT_TRUE(h.findChild<QWidget*>("libraryHeader")->isVisibleTo(&h));
  EXPECT_EQ(texts(h, "libraryGroupHeading"), (std::vector<QString>{"Trees (2)", "Shrubs (1)", "Other (1)"}));
  EXPECT_EQ(texts(h, "librarySubgroupHeading"),
            (std::vector<QString>{"Deciduous", "Evergreen", "Evergreen", "Diseases"}));
  EXPECT_EQ(texts(h, "rowLatin"),
            (std::vector<QString>{"Acer rubrum", "Magnolia grandiflora", "Ilex opaca", "Phytophthora"}));
  EXPECT_EQ(texts(h, "rowCommon"), (std::vector<QString>{"Red maple", "Not entered", "Not entered", "Not entered"}));
  EXPECT_TRUE(sections(h).empty());
  EXPECT_EQ(texts(h, "tabHeading"), std::vector<QString>{"Plant Library"});

  // A row opens the entry's detail view.
  QWidget* row = h.findChildren<QWidget*>("libraryRow").at(1);
  QTest::mouseClick(row, Qt::LeftButton);
  EXPECT_EQ(detailShown(h), std::optional<std::string>("id-Magnolia grandiflora"));
}

TEST_F(LibraryTabTest, NarrowLayoutFoldsSectionsAndAQueryOpensThemAll) {
  add("Acer rubrum", "Tree", "Deciduous");
  add("Quercus alba", "Tree", "Deciduous");
  add("Sabal palmetto", "Palm");
  add("Carex pensylvanica", "Sedge", "", "", "Oak sedge");
  Home& h = showHome(600);
  auto* tab = h.findChild<LibraryTab*>();
  ASSERT_FALSE(tab->isWide());
  EXPECT_FALSE(h.findChild<QWidget*>("libraryHeader")->isVisibleTo(&h));
  std::vector<ui::CollapsibleSection*> groups = sections(h);
  ASSERT_EQ(groups.size(), 3u);  // Trees, Palms, Grasses; the subgroups are made on opening
  std::vector<QString> titles, subtitles;
  // The sections start closed, and each subtitle counts the entries of its group: the two trees
  // give "2 entries". The sedge is filed under Grasses.
  for (auto* s : groups) {
    EXPECT_FALSE(s->isExpanded());
    titles.push_back(s->header()->text());
    subtitles.push_back(s->findChild<QLabel*>("sectionSubtitle")->text());
  }
  EXPECT_EQ(titles, (std::vector<QString>{"Trees", "Palms", "Grasses"}));
  EXPECT_EQ(subtitles, (std::vector<QString>{"2 entries", "1 entries", "1 entries"}));

  // Opened by the user, it stays open across a redraw with the same query.
  groups[0]->setExpanded(true);
  // Opening Trees creates its contents; both trees are Deciduous, so one subgroup appears, itself
  // closed.
  std::vector<ui::CollapsibleSection*> inside = sections(*groups[0]);
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0]->header()->text(), "Deciduous");
  EXPECT_FALSE(inside[0]->isExpanded());
  // The open state is kept in the tab under a key made from the group, not just in the widget,
  // which is how it can outlast the redraw below.
  EXPECT_EQ(tab->sectionStates().at("group-Trees-"), true);
  tab->rebuild();
  // The sections are looked up again because a redraw may change which of them are shown.
  groups = sections(h);
  EXPECT_TRUE(groups[0]->isExpanded());
  EXPECT_FALSE(groups[1]->isExpanded());

  // A query opens every section; only matching entries are listed.
  type(h, "  OAK ");
  // The query has outer spaces and capitals, yet matches "Oak sedge": it is trimmed and compared
  // without regard to case. Quercus alba does not match, as none of its entered texts contains
  // "oak".
  groups = sections(h);
  ASSERT_EQ(groups.size(), 1u);  // "Oak sedge" is the only match
  EXPECT_TRUE(groups[0]->isExpanded());
  EXPECT_EQ(texts(h, "rowLatin"), std::vector<QString>{"Carex pensylvanica"});
  type(h, "e");
  for (auto* s : sections(h)) EXPECT_TRUE(s->isExpanded()) << s->header()->text().toStdString();
  // The letter "e" occurs in all four Latin names, so nothing is filtered out. Palms and Grasses
  // add no subgroup because their entries have no foliage value.
  EXPECT_EQ(sections(h).size(), 4u);  // Trees, its Deciduous, Palms, Grasses

  // A query of spaces is no query: all entries, sections closed but the one opened.
  type(h, "   ");
  EXPECT_EQ(texts(h, "libraryCount"), std::vector<QString>{"4 library entries - Local search only"});
  // The sections a query opened fall back to the remembered states. Trees was opened by hand and
  // stays open, which makes its closed Deciduous section visible too, so index 1 can be that one
  // rather than Palms.
  EXPECT_TRUE(sections(h)[0]->isExpanded());
  EXPECT_FALSE(sections(h)[1]->isExpanded());

  // Crossing the breakpoint changes the layout.
  h.resize(1000, 760);
  // Lets the resize and any redraw it queued take effect before the layout is read.
  QApplication::processEvents();
  EXPECT_TRUE(tab->isWide());
  EXPECT_TRUE(sections(h).empty());
}

TEST_F(LibraryTabTest, EmptyLibraryAndNoMatchHaveTheirOwnTexts) {
  Home& h = showHome(1000);
  EXPECT_EQ(texts(h, "libraryEmpty"), std::vector<QString>{"No entries yet. Use + to add your first plant."});
  EXPECT_EQ(texts(h, "libraryCount"), std::vector<QString>{"0 library entries - Local search only"});
  // Ends the first home screen before a second one is made on the same library; the reference h
  // must not be used from here on.
  home.reset();
  entries.clear();
  add("Acer rubrum", "Tree");
  Home& again = showHome(1000);
  type(again, "zzz");
  EXPECT_EQ(texts(again, "libraryEmpty"), std::vector<QString>{"No matching plants."});
  type(again, "");
  EXPECT_TRUE(texts(again, "libraryEmpty").empty());
}

TEST_F(LibraryTabTest, ThumbnailsShowThePrimaryWholePhotoElseThePlaceholder) {
  Plant withPhoto = add("Acer rubrum", "Tree");
  add("Ilex opaca", "Shrub");
  // Photographs belong to a stored plant, so the entries go in first, then the photos, and the
  // home screen is made last so that it finds both.
  insertBulk(library.storage(), entries, {});
  QImage image(800, 400, QImage::Format_RGB32);
  image.fill(Qt::darkGreen);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  // Two photos of one plant in different categories: the checks below expect a single thumbnail
  // for it, the "whole" one.
  library.storage().addPhoto(withPhoto, "whole", std::string_view(png.constData(), png.size()), "png", "");
  library.storage().addPhoto(withPhoto, "leaf", std::string_view(png.constData(), png.size()), "png", "");
  entries.clear();  // already stored
  signIn();
  Home& h = makeHome();
  h.show();
  // The count is written out, since entries has been emptied and its size would be 0.
  ASSERT_TRUE(waitUntil([&] { return listsEntries(h, 2); }));
  EXPECT_EQ(HomeProbe(h).thumbnails().size(), 1u);
  EXPECT_EQ(HomeProbe(h).thumbnails().at(withPhoto.id).category(), "whole");
  auto* tab = h.findChild<LibraryTab*>();
  // Pictures are decoded after the rows are listed. The wait covers the decoding, and the event
  // pass lets the finished pictures reach their widgets.
  ASSERT_TRUE(waitUntil([&] { return tab->thumbnails()->pending() == 0; }));
  QApplication::processEvents();
  std::vector<bool> shown;
  for (auto* t : h.findChildren<LibraryThumbnail*>()) {
    EXPECT_EQ(t->size(), QSize(60, 60));
    shown.push_back(t->showsPhoto());
    if (t->showsPhoto()) {
      // The longer side is brought down to 144 and the shape is kept: 400 * 144 / 800 = 72. The
      // widget itself measures 60 x 60.
      EXPECT_EQ(t->pictureSize(), QSize(144, 72));  // decoded small, not at 800 x 400
    }
  }
  // Acer rubrum is listed first, under Trees, and has the photo; Ilex opaca shows the placeholder.
  EXPECT_EQ(shown, (std::vector<bool>{true, false}));
}

// A keystroke refills the rows already made instead of making new ones; a
// refilled row shows all of its new entry, its photograph or the placeholder.
TEST_F(LibraryTabTest, AKeystrokeRefillsTheMadeRowsWithTheirNewEntries) {
  Plant maple = add("Acer rubrum", "Tree", "Deciduous", "", "Red maple");
  add("Acer saccharum", "Tree", "Deciduous");
  add("Betula nigra", "Tree", "Deciduous", "", "River birch");
  insertBulk(library.storage(), entries, {});
  QImage image(200, 100, QImage::Format_RGB32);
  image.fill(Qt::darkGreen);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  library.storage().addPhoto(maple, "whole", std::string_view(png.constData(), png.size()), "png", "");
  entries.clear();  // already stored
  signIn();
  Home& h = makeHome();
  h.show();
  ASSERT_TRUE(waitUntil([&] { return listsEntries(h, 3); }));
  auto* tab = h.findChild<LibraryTab*>();
  ASSERT_TRUE(waitUntil([&] { return tab->thumbnails()->pending() == 0; }));
  QApplication::processEvents();

  struct Shown {
    // Kept as a pointer so that a later snapshot can tell a reused widget from a new one with the
    // same content.
    QWidget* row;
    QString id, latin, common;
    bool photo;
  };
  auto shown = [&] {
    std::vector<Shown> out;
    for (QWidget* row : h.findChildren<QWidget*>("libraryRow"))
      if (row->isVisibleTo(&h))
        out.push_back({row, row->property("plantId").toString(), row->findChild<QLabel*>("rowLatin")->text(),
                       row->findChild<QLabel*>("rowCommon")->text(),
                       row->findChild<LibraryThumbnail*>()->showsPhoto()});
    return out;
  };
  std::vector<Shown> before = shown();
  ASSERT_EQ(before.size(), 3u);
  EXPECT_TRUE(before[0].photo);

  type(h, "birch");  // the maple's row now shows the birch
  std::vector<Shown> after = shown();
  ASSERT_EQ(after.size(), 1u);
  // The same address as the maple's row proves the reuse. The checks that follow make sure that
  // nothing of the maple stays behind, neither its id, its texts nor its photo.
  EXPECT_EQ(after[0].row, before[0].row);
  EXPECT_EQ(after[0].id, "id-Betula nigra");
  EXPECT_EQ(after[0].latin, "Betula nigra");
  EXPECT_EQ(after[0].common, "River birch");
  EXPECT_FALSE(after[0].photo);
  // The click must open the birch, so the refilled row has to act on its new id and not on the one
  // it was made with.
  QTest::mouseClick(after[0].row, Qt::LeftButton);
  EXPECT_EQ(detailShown(h), std::optional<std::string>("id-Betula nigra"));
  h.findChild<QAbstractButton*>("detailBack")->click();
  // The detail page has to be gone before typing goes on in the list underneath.
  ASSERT_TRUE(waitUntil([&] { return h.currentPage() == nullptr; }));

  type(h, "");
  after = shown();
  ASSERT_EQ(after.size(), 3u);
  // With the query cleared, each widget shows the entry it had at first, in the same order, and
  // the maple's photo is back in its row.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(after[i].row, before[i].row);
    EXPECT_EQ(after[i].id, before[i].id);
    EXPECT_EQ(after[i].common, before[i].common);
    EXPECT_EQ(after[i].photo, before[i].photo);
  }
}

TEST_F(LibraryTabTest, AddButtonBackButtonAndTabsMoveBetweenViews) {
  add("Acer rubrum", "Tree");
  Home& h = showHome(1000);
  auto* back = h.findChild<QToolButton*>("backButton");
  EXPECT_FALSE(back->isVisibleTo(&h));
  auto shown = [&](const char* name) { return h.findChild<QWidget*>(name)->isVisibleTo(&h); };
  auto selected = [&](const char* name) { return h.findChild<QToolButton*>(name)->isChecked(); };
  h.findChild<QToolButton*>("libraryAddButton")->click();
  EXPECT_TRUE(shown("addView"));
  EXPECT_FALSE(shown("libraryTab"));
  EXPECT_EQ(texts(h, "tabHeading"), std::vector<QString>{"Add / Research"});
  EXPECT_TRUE(back->isVisibleTo(&h));
  // Leaves the add view by way of another tab instead of the back button, which must hide both the
  // view and the button.
  h.findChild<QToolButton*>("navQuiz")->click();
  EXPECT_TRUE(selected("navQuiz"));
  EXPECT_FALSE(selected("navLibrary"));
  EXPECT_TRUE(shown("quizTab"));
  EXPECT_FALSE(shown("addView"));
  EXPECT_FALSE(back->isVisibleTo(&h));
  EXPECT_EQ(texts(h, "tabHeading"), std::vector<QString>{"Quiz"});
  // A tab change left the add view: the Library tab shows the list again.
  h.findChild<QToolButton*>("navLibrary")->click();
  EXPECT_TRUE(shown("libraryTab"));
  EXPECT_FALSE(shown("addView"));
  h.findChild<QToolButton*>("libraryAddButton")->click();
  // The second way out of the add view: back returns to the list and its heading.
  back->click();
  EXPECT_TRUE(shown("libraryTab"));
  EXPECT_EQ(texts(h, "tabHeading"), std::vector<QString>{"Plant Library"});

  // Each tab shows its own page.
  const std::pair<const char*, const char*> tabs[] = {
      {"navIdentify", "identifyTab"}, {"navQuiz", "quizTab"}, {"navSettings", "settingsTab"}};
  for (auto [button, page] : tabs) {
    h.findChild<QToolButton*>(button)->click();
    // Compares pointers, not texts. That works because both loops read the same array, so equal
    // pointers mean the same page. Each round checks that one page is shown and the other two are
    // hidden.
    for (auto [otherButton, other] : tabs) EXPECT_EQ(shown(other), other == page) << button << " " << other;
  }
}

}  // namespace
}  // namespace hvl::test
