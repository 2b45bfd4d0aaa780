#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest/QTest>

#include "app/core/ui/library_tab.h"
#include "app/core/ui/plant_detail.h"
#include "app/ui/collapsible_section.h"
#include "tests/shell/home/home_fixture.h"

namespace hvl::test {
namespace {

// A library larger than a screenful: rows are made as they come into view.
class LibraryTabScrollTest : public HomeFixture {
 protected:
  static constexpr size_t kEntries = 500;

  Home& showHome(int width) {
    EntryGenerator generator(3);
    std::vector<Plant> plants;
    for (size_t i = 0; i < kEntries; ++i) plants.push_back(generator.next(library.storage().deviceId()));
    insertBulk(library.storage(), plants, {});
    signIn();
    Home& h = makeHome();
    h.resize(width, 760);
    h.show();
    EXPECT_TRUE(waitUntil([&] { return listsEntries(h, kEntries); }));
    QApplication::processEvents();
    return h;
  }
  // Rows of the shown list (a replaced one is deleted a slice at a time).
  static std::vector<QWidget*> rows(Home& h) {
    std::vector<QWidget*> out;
    for (QWidget* row : h.findChildren<QWidget*>("libraryRow"))
      if (row->isVisibleTo(&h)) out.push_back(row);
    return out;
  }
  static std::vector<QString> latinNames(QWidget& root) {
    std::vector<QString> out;
    for (QLabel* label : root.findChildren<QLabel*>("rowLatin"))
      if (label->isVisibleTo(&root)) out.push_back(label->text());
    return out;
  }
  // The Latin names of a query's list, in list order.
  static std::vector<QString> expected(Home& h, const std::string& query) {
    std::vector<QString> out;
    for (const LibraryGroup& group : HomeProbe(h).shell().entries().index->list(query).groups)
      for (const LibrarySubgroup& subgroup : group.subgroups)
        for (const Plant* entry : subgroup.entries) out.push_back(QString::fromStdString(entry->latin));
    return out;
  }
  // Scrolls down a page at a time until every row is made; false if that never happens.
  static bool scrollToTheEnd(Home& h, size_t count) {
    QScrollBar* bar = h.findChild<QScrollArea*>("libraryScroll")->verticalScrollBar();
    return waitUntil([&] {
      bar->setValue(bar->value() + bar->pageStep());
      return rowCount(h) == count;
    });
  }
  static size_t rowCount(Home& h) { return rows(h).size(); }
};

TEST_F(LibraryTabScrollTest, WideListMakesAScreenfulThenTheRestInOrderAsItScrolls) {
  Home& h = showHome(1000);
  ASSERT_TRUE(h.findChild<LibraryTab*>()->isWide());
  const std::vector<QString> all = expected(h, "");
  ASSERT_EQ(all.size(), kEntries);
  EXPECT_GE(rowCount(h), 10u);  // at least what the viewport shows
  EXPECT_LT(rowCount(h), 80u);
  std::vector<QString> made = latinNames(h);
  EXPECT_EQ(made, std::vector<QString>(all.begin(), all.begin() + made.size()));

  ASSERT_TRUE(scrollToTheEnd(h, kEntries));
  EXPECT_EQ(latinNames(h), all);
  std::vector<QString> headings;
  for (const LibraryGroup& group : HomeProbe(h).shell().entries().index->list("").groups)
    headings.push_back(QString::fromStdString(group.name) + " (" + QString::number(group.count) + ")");
  std::vector<QString> shown;
  for (QLabel* label : h.findChildren<QLabel*>("libraryGroupHeading"))
    if (label->isVisibleTo(&h)) shown.push_back(label->text());
  EXPECT_EQ(shown, headings);

  // A keystroke starts again from a screenful; the last row made still opens on Enter.
  typeSearch(h, "e");
  QScrollBar* bar = h.findChild<QScrollArea*>("libraryScroll")->verticalScrollBar();
  EXPECT_EQ(bar->value(), 0);
  EXPECT_LT(bar->maximum(), 80 * 100);  // the rows left over take no room
  // They are hidden over the next turns.
  EXPECT_TRUE(waitUntil([&] { return rowCount(h) < 80u; }));
  // The rows left over are deleted soon after, but for a few spare ones
  // that wait hidden to be refilled.
  EXPECT_TRUE(waitUntil([&] {
    return h.findChildren<QWidget*>("libraryRow").size() <= qsizetype(rowCount(h)) + LibraryTab::spareRows + 48;
  }));
  QWidget* row = rows(h).back();
  const std::string id = row->property("plantId").toString().toStdString();
  row->setFocus();
  QTest::keyClick(row, Qt::Key_Return);
  PlantDetail* detail = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (detail = qobject_cast<PlantDetail*>(h.currentPage())) != nullptr; }));
  EXPECT_EQ(detail->shown().id, id);
}

TEST_F(LibraryTabScrollTest, NarrowSectionsMakeTheirRowsAsTheyComeIntoView) {
  Home& h = showHome(600);
  ASSERT_FALSE(h.findChild<LibraryTab*>()->isWide());
  EXPECT_EQ(rowCount(h), 0u);  // every section closed

  // A query opens every section: the first screenful is made, then the rest.
  typeSearch(h, "e");
  const std::vector<QString> matching = expected(h, "e");
  ASSERT_GT(matching.size(), 100u);
  EXPECT_GT(rowCount(h), 0u);
  EXPECT_LT(rowCount(h), 80u);
  ASSERT_TRUE(scrollToTheEnd(h, matching.size()));
  EXPECT_EQ(latinNames(h), matching);

  // Without a query, a section opened far down the list gets its rows at once.
  typeSearch(h, "");
  auto groups = h.findChildren<ui::CollapsibleSection*>();
  ASSERT_FALSE(groups.isEmpty());
  ui::CollapsibleSection* last = groups.back();
  last->setExpanded(true);
  QApplication::processEvents();
  for (auto* sub : last->findChildren<ui::CollapsibleSection*>()) sub->setExpanded(true);
  ASSERT_TRUE(waitUntil([&] { return !last->findChildren<QWidget*>("libraryRow").isEmpty(); }));
  EXPECT_LT(rowCount(h), 80u);
}

}  // namespace
}  // namespace hvl::test
