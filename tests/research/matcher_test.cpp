/*
 * Checks the ranking of library entries against a set of selected traits. Table cases turn short
 * records into entries, rank them with both identify() and a TraitIndex, and compare order, shown
 * percentage, matched weight and group lists. A seeded random test then holds the two paths to the
 * same results over a larger library. The remaining tests pin the exact ratio, the group weights
 * and the rounding that the table depends on.
 */
#include "app/research/matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/core/entry_types.h"
#include "tests/support/library_fixture.h"

namespace hvl {
namespace {

using Groups = std::vector<std::string>;

// The members are filled by position in the table, so their order matters. Kind and deleted come
// last because their defaults suit nearly all the records.
struct Record {
  std::string latin;
  TraitMap traits;
  std::string kind = "Plant";
  bool deleted = false;
};

// The id is derived from the Latin name, so records in one case need different names to stay
// distinct.
Plant entry(const Record& r) {
  Plant p = Plant::empty("id-" + r.latin, "device", 1);
  p.latin = r.latin;
  p.common = "common " + r.latin;
  for (const auto& [group, values] : r.traits) p.traits.set(group, values);
  if (r.kind != "Plant") EntryTypes::setKind(p, r.kind);
  p.deleted = r.deleted;
  return p;
}

// Sets the groups in the order they are written, which lets a case list them in an order unlike
// that of the vocabulary.
TraitMap traits(std::initializer_list<std::pair<std::string, std::vector<std::string>>> groups) {
  TraitMap map;
  for (const auto& [group, values] : groups) map.set(group, values);
  return map;
}

// One row of the expected ranking. matchedWeight is the sum of the weights of the matched groups,
// not a count of them.
struct Expected {
  std::string latin;
  long shown;  // the rounded percent
  int matchedWeight;
  Groups matched;
  Groups conflicts;
};

// The ranking lists the full result from best to worst, so an entry left out of it must not be
// returned.
struct Case {
  const char* name;
  TraitMap selected;
  std::vector<Record> entries;
  std::vector<Expected> ranking;
};

TEST(Identify, RanksByWeightedAgreementAndCoverage) {
  // The score is matched weight / judged weight x 100 x judged weight / selected weight, where
  // judged means matched or conflicting. With Growth habit (2) matching and Leaf margin (4)
  // conflicting it is 2/6 x 100 x 6/6, shown as 33. With Leaf arrangement (5) matching and Flower
  // season (1) unrecorded it is 5/5 x 100 x 5/6, shown as 83. Equal scores fall back to the Latin
  // name, and four results at most are kept.
  const std::vector<Case> cases = {
      {"no selection gives no results", Traits::empty(), {{"Acer rubrum", traits({{"Light", {"Full sun"}}})}}, {}},
      {"one group: agreeing, conflicting and unrecorded entries, ties at 0 by Latin name",
       traits({{"Light", {"Full sun"}}}),
       {{"Zelkova serrata", traits({{"Light", {"Full shade"}}})},
        {"Acer rubrum", {}},
        {"Quercus alba", traits({{"Light", {"Full sun"}}})}},
       {{"Quercus alba", 100, 1, {"Light"}, {}},
        {"Acer rubrum", 0, 0, {}, {}},
        {"Zelkova serrata", 0, 0, {}, {"Light"}}}},
      {"an unrecorded group lowers the score without conflicting",
       traits({{"Leaf arrangement", {"Opposite"}}, {"Flower season", {"Spring"}}}),
       {{"Acer rubrum", traits({{"Leaf arrangement", {"Opposite"}}})}},
       {{"Acer rubrum", 83, 5, {"Leaf arrangement"}, {}}}},
      {"a match and a conflict",
       traits({{"Growth habit", {"Tree"}}, {"Leaf margin", {"Entire"}}}),
       {{"Acer rubrum", traits({{"Growth habit", {"Tree"}}, {"Leaf margin", {"Lobed"}}})}},
       {{"Acer rubrum", 33, 2, {"Growth habit"}, {"Leaf margin"}}}},
      {"either of two selected values matches",
       traits({{"Flower color", {"White", "Pink"}}}),
       {{"Cornus florida", traits({{"Flower color", {"Pink"}}})},
        {"Magnolia virginiana", traits({{"Flower color", {"White", "Yellow"}}})}},
       {{"Cornus florida", 100, 3, {"Flower color"}, {}}, {"Magnolia virginiana", 100, 3, {"Flower color"}, {}}}},
      {"groups are listed in vocabulary order, not selection order",
       traits({{"Light", {"Full sun"}}, {"Growth habit", {"Tree"}}, {"Fruit type", {"Nut"}}}),
       {{"Quercus alba", traits({{"Fruit type", {"Nut"}}, {"Light", {"Full sun"}}, {"Growth habit", {"Shrub"}}})}},
       {{"Quercus alba", 71, 5, {"Fruit type", "Light"}, {"Growth habit"}}}},
      {"deleted entries and the other kinds never appear",
       traits({{"Light", {"Full sun"}}}),
       {{"Puccinia graminis", traits({{"Light", {"Full sun"}}}), "Disease"},
        {"Popillia japonica", traits({{"Light", {"Full sun"}}}), "Insect"},
        {"Digitaria sanguinalis", traits({{"Light", {"Full sun"}}}), "Weed"},
        {"Acer rubrum", traits({{"Light", {"Full sun"}}}), "Plant", true},
        {"Ilex opaca", {}}},
       {{"Ilex opaca", 0, 0, {}, {}}}},
      {"only the best four are kept",
       traits({{"Leaf margin", {"Serrated"}}, {"Light", {"Full sun"}}}),
       {{"E", traits({{"Leaf margin", {"Serrated"}}})},
        {"D", traits({{"Light", {"Full sun"}}})},
        {"C", traits({{"Leaf margin", {"Serrated"}}, {"Light", {"Full sun"}}})},
        {"B", {}},
        {"A", traits({{"Leaf margin", {"Lobed"}}})},
        {"F", traits({{"Leaf margin", {"Serrated"}}, {"Light", {"Full shade"}}})}},
       {{"C", 100, 5, {"Leaf margin", "Light"}, {}},
        {"E", 80, 4, {"Leaf margin"}, {}},
        {"F", 80, 4, {"Leaf margin"}, {"Light"}},
        {"D", 20, 1, {"Light"}, {}}}},
      {"equal scores: an upper-case initial sorts before a lower-case one",
       traits({{"Light", {"Full sun"}}}),
       {{"acer", traits({{"Light", {"Full sun"}}})},
        {"Zelkova", traits({{"Light", {"Full sun"}}})},
        {"Acer", traits({{"Light", {"Full sun"}}})}},
       {{"Acer", 100, 1, {"Light"}, {}}, {"Zelkova", 100, 1, {"Light"}, {}}, {"acer", 100, 1, {"Light"}, {}}}},
      // 1/1 x 100 x 1/8 is 12.5 exactly, 1/3 x 100 x 3/8 one step below it:
      // the order of evaluation decides both the rank and the rounding.
      {"the score is evaluated in the stated order",
       traits({{"Leaf arrangement", {"Opposite"}},
               {"Flower season", {"Spring"}},
               {"Light", {"Full sun"}},
               {"Soil moisture", {"Dry"}}}),
       {{"Aesculus", traits({{"Flower season", {"Spring"}}, {"Light", {"Full shade"}}, {"Soil moisture", {"Wet"}}})},
        {"Betula", traits({{"Flower season", {"Spring"}}})}},
       {{"Betula", 13, 1, {"Flower season"}, {}}, {"Aesculus", 12, 1, {"Flower season"}, {"Light", "Soil moisture"}}}},
      {"unknown groups and values in the selection are ignored",
       traits({{"Bark colour", {"Grey"}}, {"Light", {"Full sun", "Sunny"}}}),
       {{"Acer rubrum", traits({{"Light", {"Full sun"}}})}},
       {{"Acer rubrum", 100, 1, {"Light"}, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Plant> plants;
    // Entries go in as the table lists them, mostly not in ranked order, so the result has to come
    // from sorting.
    for (const Record& r : c.entries) plants.push_back(entry(r));
    std::vector<MatchResult> results = identify(plants, c.selected);
    // The index must give the same list as the plain pass, so each table case covers both ways of
    // ranking.
    EXPECT_EQ(TraitIndex(plants).identify(c.selected), results);
    // Stops here on a wrong length, because the loop below indexes the expected ranking by
    // position.
    ASSERT_EQ(results.size(), c.ranking.size());
    for (size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(c.ranking[i].latin);
      EXPECT_EQ(results[i].plant.latin, c.ranking[i].latin);
      // The table holds rounded percentages; the unrounded ratio is checked in a test of its own.
      EXPECT_EQ(roundedScore(results[i].score), c.ranking[i].shown);
      EXPECT_EQ(results[i].matchedWeight, c.ranking[i].matchedWeight);
      EXPECT_EQ(results[i].matchedGroups, c.ranking[i].matched);
      EXPECT_EQ(results[i].conflictGroups, c.ranking[i].conflicts);
    }
  }
}

// The index the tab re-ranks with agrees with the plain pass, also over
// entries whose traits hold values outside the vocabulary.
TEST(Identify, TheIndexRanksLikeThePlainPass) {
  // Both seeds are fixed, so a failing round comes back with the same entries and the same
  // selection.
  test::EntryGenerator generator(9);
  std::vector<Plant> plants;
  for (int i = 0; i < 400; ++i) {
    plants.push_back(generator.next("device"));
    // "Sunny" is not a vocabulary value. These entries have Light recorded but can match none of
    // its values, a case the index and the plain pass must treat alike.
    if (i % 7 == 0) plants.back().traits.set("Light", {"Sunny"});
    // Deleted entries are mixed in so that the index has to leave them out as the plain pass does.
    if (i % 11 == 0) plants.back().deleted = true;
  }
  // Built once and reused for the 200 selections, so a query that altered the index would show up
  // in a later round.
  const TraitIndex index(plants);
  std::mt19937 random(4);
  for (int round = 0; round < 200; ++round) {
    TraitMap selected;
    for (const TraitGroup& group : Traits::vocabulary())
      for (const std::string& value : group.values)
        if (random() % 12 == 0) {
          // The first value picked in a group creates its list and later ones are appended.
          // Calling set() each time would keep only the last.
          std::vector<std::string>* values = selected.find(group.name);
          if (!values)
            selected.set(group.name, {value});
          else
            values->push_back(value);
        }
    SCOPED_TRACE(round);
    // Compares the complete results, so unrounded scores and group lists must agree as well as the
    // order.
    EXPECT_EQ(index.identify(selected), identify(plants, selected));
  }
}

TEST(Identify, ScoresAreTheExactRatios) {
  std::vector<Plant> plants = {
      entry({"Acer rubrum", traits({{"Leaf arrangement", {"Opposite"}}})}),
  };
  auto results = identify(plants, traits({{"Leaf arrangement", {"Opposite"}}, {"Flower season", {"Spring"}}}));
  ASSERT_EQ(results.size(), 1u);
  // Leaf arrangement weighs 5 and the unrecorded Flower season 1, so the score is 5 of 6. It is
  // compared before rounding, since 83 alone would hide a small error.
  EXPECT_DOUBLE_EQ(results[0].score, 100.0 * 5 / 6);
  // The result carries the whole entry, not just its name.
  EXPECT_EQ(results[0].plant, plants[0]);
}

TEST(Identify, EveryVocabularyGroupHasItsWeight) {
  // Listed in vocabulary order. Adding, removing or moving a group means changing this list too,
  // and the percentages in the table above rest on these numbers.
  const std::vector<int> weights = {2, 2, 5, 5, 4, 3, 2, 3, 1, 4, 2, 3, 1, 1};
  // Both sizes are checked first because the loop indexes the vocabulary and this list with the
  // same counter.
  ASSERT_EQ(Traits::vocabulary().size(), weights.size());
  ASSERT_EQ(groupWeights().size(), weights.size());
  size_t i = 0;
  for (const auto& [group, weight] : groupWeights()) {
    EXPECT_EQ(group, Traits::vocabulary()[i].name);
    EXPECT_EQ(weight, weights[i]) << group;
    ++i;
  }
}

TEST(Identify, ShownScoresRoundHalvesAwayFromZero) {
  // 2.5 giving 3 rules out rounding halves to the even neighbour, which would give 2. The last
  // value is just below 12.5 and must go down to 12; the table case on evaluation order depends on
  // that difference.
  const std::vector<std::pair<double, long>> cases = {{0.0, 0},   {0.5, 1},      {2.5, 3},    {12.5, 13},
                                                      {62.5, 63}, {83.3333, 83}, {99.5, 100}, {12.499999999999998, 12}};
  for (const auto& [score, shown] : cases) EXPECT_EQ(roundedScore(score), shown) << score;
}

}  // namespace
}  // namespace hvl
