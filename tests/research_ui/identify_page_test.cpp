/*
 * Checks the identify page by clicking its chips and reading the result cards back as plain text.
 * The fixture gives the page three hooks: the loaded library entries, a reference to a trait
 * selection it owns, and a callback that notes which entry was opened. The usual order is to store
 * entries, call reload(), build the page and settle it before clicking, because the list is
 * prepared in the background. Clicks write through the reference into homeSelection, so both the
 * ranking and that map are checked, and a test may also change the map itself and call rebuild().
 */
#include "app/research/ui/identify_page.h"

#include <QPushButton>
#include <QTest>

#include "app/core/ui/detail_widgets.h"
#include "app/ui/chip.h"
#include "tests/research_ui/research_ui_fixture.h"

namespace hvl::test {
namespace {

// One result card as the user reads it.
struct Card {
  QString rank, latin, common, matches, conflicts, score;
  // Compares all six texts, so one EXPECT_EQ can check a whole list of cards, rank and order
  // included.
  bool operator==(const Card&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Card.
// Without it a failed comparison would print the raw bytes of the strings.
void PrintTo(const Card& c, std::ostream* os) {
  *os << "{" << c.rank.toStdString() << " " << c.latin.toStdString() << " | " << c.common.toStdString() << " | "
      << c.matches.toStdString() << " | " << c.conflicts.toStdString() << " | " << c.score.toStdString() << "}";
}

class IdentifyPageTest : public ResearchUiFixture {
 protected:
  std::unique_ptr<IdentifyPage> makePage() {
    IdentifyPageHooks hooks;
    hooks.entries = [this] { return loaded; };
    // The explicit reference return type is needed: without it the lambda would return a copy
    // instead of homeSelection itself.
    hooks.selection = [this]() -> TraitMap& { return homeSelection; };
    hooks.openDetail = [this](const Plant& entry) { opened.push_back(entry); };
    auto page = std::make_unique<IdentifyPage>(std::move(hooks));
    page->resize(900, 1400);
    page->show();
    return page;
  }

  static std::vector<Card> cards(const IdentifyPage& page) {
    std::vector<Card> out;
    // findChildren also returns hidden widgets, so an empty result means that no card is left in
    // the page at all, not that the cards are merely out of sight.
    for (auto* card : page.findChildren<TapCard*>(QStringLiteral("identifyResult")))
      out.push_back({textOf(card, "identifyRank"), textOf(card, "identifyLatin"), textOf(card, "identifyCommon"),
                     textOf(card, "identifyMatches"), textOf(card, "identifyConflicts"),
                     textOf(card, "identifyScore")});
    return out;
  }

  static ui::Chip* chip(const IdentifyPage& page, const std::string& group, const std::string& value) {
    // The object name joins group and value as they are spelled in the vocabulary, for example
    // "identifyChip-Leaf margin-Serrated".
    return named<ui::Chip>(&page, QString::fromStdString("identifyChip-" + group + "-" + value));
  }

  // Clicks a chip and waits for the page to show the new ranking.
  static void click(const IdentifyPage& page, const std::string& group, const std::string& value) {
    ui::Chip* c = chip(page, group, value);
    // A failed ASSERT returns from this helper only, and the calling test goes on. Callers read
    // the cards right after the click, so they rely on the page ranking again before mouseClick
    // returns.
    ASSERT_NE(c, nullptr) << group << " " << value;
    QTest::mouseClick(c, Qt::LeftButton);
  }

  // Waits until the list of the last reload has been indexed and ranked.
  static void settle(const IdentifyPage& page) {
    // The order matters: the background work has to finish first, then the event loop can deliver
    // what it posted to the page.
    ui::Background::waitForIdle(10000);
    QApplication::processEvents();
    (void)page;
  }

  // Owned by the fixture and not by the page, so it keeps its values when a page is destroyed and
  // another is built over it.
  TraitMap homeSelection = Traits::empty();
  std::vector<Plant> opened;
};

TEST_F(IdentifyPageTest, ShowsTheBestFourWithTheirScoresAndGroups) {
  stored("Acer rubrum", "red maple", {{"Leaf arrangement", {"Opposite"}}, {"Leaf margin", {"Serrated"}}});
  stored("Cornus florida", "flowering dogwood",
         {{"Leaf arrangement", {"Opposite"}}, {"Flower season", {"Spring"}}, {"Leaf margin", {"Entire"}}});
  stored("Quercus alba", "white oak", {{"Leaf arrangement", {"Alternate"}}, {"Leaf margin", {"Lobed"}}});
  stored("Viburnum dentatum", "arrowwood", {{"Leaf arrangement", {"Opposite"}}});
  stored("Ilex opaca", "American holly", {});
  stored("Fraxinus americana", "white ash", {{"Leaf arrangement", {"Opposite"}}, {"Flower season", {"Spring"}}});
  // The disease shares the trait of the arrowwood and its Latin name sorts before it, so its
  // absence from the four cards below shows that diseases are not ranked.
  stored("Puccinia graminis", "stem rust", {{"Leaf arrangement", {"Opposite"}}}, "Disease");
  reload();
  auto page = makePage();
  settle(*page);

  EXPECT_TRUE(cards(*page).empty());
  EXPECT_TRUE(named(page.get(), "identifyEmpty")->isVisible());
  EXPECT_EQ(textOf(page.get(), "identifyEmpty"), "Select plant characteristics to see your four closest matches.");

  click(*page, "Leaf arrangement", "Opposite");
  click(*page, "Flower season", "Spring");
  // The dogwood and the ash match both chosen groups. The maple and the arrowwood record no flower
  // season, which lowers their score to 83% but is not listed as a conflict. Equal scores stand in
  // order of Latin name, and the holly and the oak fall outside the four.
  const std::vector<Card> expected = {
      {"1", "Cornus florida", "flowering dogwood", "Matches: Leaf arrangement, Flower season", "Conflicts: None",
       "100%"},
      {"2", "Fraxinus americana", "white ash", "Matches: Leaf arrangement, Flower season", "Conflicts: None", "100%"},
      {"3", "Acer rubrum", "red maple", "Matches: Leaf arrangement", "Conflicts: None", "83%"},
      {"4", "Viburnum dentatum", "arrowwood", "Matches: Leaf arrangement", "Conflicts: None", "83%"},
  };
  EXPECT_EQ(cards(*page), expected);
  EXPECT_FALSE(named(page.get(), "identifyEmpty")->isVisible());

  // A conflict: the oak records a margin, but not the one chosen.
  click(*page, "Leaf margin", "Lobed");
  // Two values are now chosen in one group, and one of them is enough for a match: the maple is
  // Serrated and not Lobed. The dogwood records Entire, which is neither, so the group becomes its
  // conflict.
  click(*page, "Leaf margin", "Serrated");
  std::vector<Card> now = cards(*page);
  ASSERT_EQ(now.size(), 4u);
  EXPECT_EQ(now[0], (Card{"1", "Acer rubrum", "red maple", "Matches: Leaf arrangement, Leaf margin", "Conflicts: None",
                          "90%"}));
  EXPECT_EQ(now[1], (Card{"2", "Cornus florida", "flowering dogwood", "Matches: Leaf arrangement, Flower season",
                          "Conflicts: Leaf margin", "60%"}));
  EXPECT_EQ(now[2].latin, "Fraxinus americana");
  EXPECT_EQ(now[2].score, "60%");
  EXPECT_EQ(now[3].latin, "Viburnum dentatum");
  EXPECT_EQ(now[3].score, "50%");

  // "Unknown" empties one group; the selection is the home screen's.
  QTest::mouseClick(named<QPushButton>(page.get(), "identifyUnknown-Leaf margin"), Qt::LeftButton);
  EXPECT_FALSE(chip(*page, "Leaf margin", "Lobed")->isChecked());
  EXPECT_FALSE(chip(*page, "Leaf margin", "Serrated")->isChecked());
  EXPECT_TRUE(chip(*page, "Leaf arrangement", "Opposite")->isChecked());
  // The emptied group can still be looked up and yields an empty list, while the other groups keep
  // their values.
  EXPECT_EQ(*homeSelection.find("Leaf margin"), std::vector<std::string>{});
  EXPECT_EQ(*homeSelection.find("Flower season"), std::vector<std::string>{"Spring"});
  EXPECT_EQ(cards(*page), expected);

  QTest::mouseClick(named<QPushButton>(page.get(), "identifyClearAll"), Qt::LeftButton);
  EXPECT_EQ(homeSelection, Traits::empty());
  EXPECT_FALSE(chip(*page, "Leaf arrangement", "Opposite")->isChecked());
  EXPECT_TRUE(cards(*page).empty());
  EXPECT_TRUE(named(page.get(), "identifyEmpty")->isVisible());
}

TEST_F(IdentifyPageTest, FewerEntriesThanFourAreAllRankedAndDeselectingUndoes) {
  stored("Zelkova serrata", "Japanese zelkova", {{"Light", {"Full shade"}}});
  stored("Acer rubrum", "red maple", {});
  // This would be the one entry matching "Full sun", so if erasing it did not take it out of the
  // ranking, it would show up among the cards.
  Plant deleted = stored("Betula nigra", "river birch", {{"Light", {"Full sun"}}});
  storage().erase(deleted);
  reload();
  auto page = makePage();
  settle(*page);
  click(*page, "Light", "Full sun");
  // Entries that match nothing are still listed when there is room. The maple records no light, so
  // it has neither match nor conflict; the zelkova records another value and conflicts. Both score
  // 0%, and the maple leads although it was stored second.
  const std::vector<Card> expected = {
      {"1", "Acer rubrum", "red maple", "Matches: None", "Conflicts: None", "0%"},
      {"2", "Zelkova serrata", "Japanese zelkova", "Matches: None", "Conflicts: Light", "0%"},
  };
  EXPECT_EQ(cards(*page), expected);
  click(*page, "Light", "Full sun");
  EXPECT_TRUE(cards(*page).empty());
  EXPECT_EQ(*homeSelection.find("Light"), std::vector<std::string>{});
}

TEST_F(IdentifyPageTest, AReloadedListIsRankedAndTheSelectionOutlivesThePage) {
  stored("Acer rubrum", "red maple", {{"Light", {"Full sun"}}});
  reload();
  {
    auto page = makePage();
    settle(*page);
    click(*page, "Light", "Full sun");
    ASSERT_EQ(cards(*page).size(), 1u);

    // The library changes; the home screen reloads and tells the page.
    stored("Quercus alba", "white oak", {{"Light", {"Full sun"}}});
    // reload() changes the list behind the hook, and rebuild() then makes the page read it again.
    // That starts new background work, so the page must be settled once more.
    reload();
    page->rebuild();
    settle(*page);
    std::vector<Card> now = cards(*page);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[1].latin, "Quercus alba");
  }
  // A page made again over the home screen's selection shows it.
  auto again = makePage();
  settle(*again);
  // Nothing was clicked on this page: the checked chip and the two cards come from the selection
  // that the destroyed page left in homeSelection.
  EXPECT_TRUE(chip(*again, "Light", "Full sun")->isChecked());
  EXPECT_EQ(cards(*again).size(), 2u);

  // The home screen changes its selection itself and asks for a redraw.
  homeSelection = Traits::empty();
  // No settling follows, because with an empty selection the chips and cards must be cleared by
  // the time rebuild() returns.
  again->rebuild();
  EXPECT_FALSE(chip(*again, "Light", "Full sun")->isChecked());
  EXPECT_TRUE(cards(*again).empty());
}

TEST_F(IdentifyPageTest, ClickingAResultOpensThatEntry) {
  Plant maple = stored("Acer rubrum", "red maple", {{"Light", {"Full sun"}}});
  stored("Quercus alba", "white oak", {{"Light", {"Full shade"}}});
  reload();
  auto page = makePage();
  settle(*page);
  // The maple matches and comes first; the oak conflicts but is still listed, which gives two
  // cards to open, one by mouse and one by keyboard.
  click(*page, "Light", "Full sun");
  auto results = page->findChildren<TapCard*>(QStringLiteral("identifyResult"));
  ASSERT_EQ(results.size(), 2);
  QTest::mouseClick(results[0], Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !opened.empty(); }));
  EXPECT_EQ(opened[0].id, maple.id);
  results[1]->setFocus();
  QTest::keyClick(results[1], Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return opened.size() == 2; }));
  EXPECT_EQ(opened[1].latin, "Quercus alba");
}

TEST_F(IdentifyPageTest, EveryGroupHasItsCardUnknownAndChips) {
  auto page = makePage();
  for (const TraitGroup& group : Traits::vocabulary()) {
    SCOPED_TRACE(group.name);
    auto* card = named(page.get(), QString::fromStdString("identifyGroup-" + group.name));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(textOf(card, "identifyGroupName"), QString::fromStdString(group.name));
    EXPECT_NE(named<QPushButton>(card, QString::fromStdString("identifyUnknown-" + group.name)), nullptr);
    QStringList chips;
    for (auto* c : card->findChildren<ui::Chip*>()) chips << c->text();
    QStringList values;
    for (const std::string& v : group.values) values << QString::fromStdString(v);
    // Compares text and order with the vocabulary. "Unknown" is looked up as a push button and
    // does not appear among the chips, so the two lists must be equal.
    EXPECT_EQ(chips, values);
  }
  EXPECT_EQ(textOf(page.get(), "identifyNote"),
            "Percent = observed-trait agreement and record coverage, not scientific identification confidence.");
  EXPECT_EQ(named(page.get(), "identifyNote")->font().pixelSize(), 12);
}

}  // namespace
}  // namespace hvl::test
