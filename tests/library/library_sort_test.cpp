/*
 * Pins how library entries are placed in groups, ordered, matched against a search and listed by
 * the index. The first tests check locate, compare and matchesLibraryQuery against hand-written
 * answers, on entries that entry() builds from a Spec. The LibraryIndex tests then take those same
 * functions as the reference: expectThePlainRules filters and sorts with them and asks the index
 * for the same pointers in the same order. A wrong plain rule must be caught by the first tests,
 * since both sides could share it. Listings point into the caller's vector, so plants are changed
 * only before an index is built.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "app/core/library_sort.h"
#include "app/core/traits.h"
#include "tests/support/library_fixture.h"

namespace hvl {
namespace {

// The texts one test entry is built from, in the order the tables write them: kind first, then
// habit. So {"", "Tree"} has the habit Tree and stores no kind, while {"Tree"} alone stores Tree
// as its kind. The defaulted constructor lets a case stop after the last text it needs.
struct Spec {
  Spec(std::string kind = {}, std::string habit = {}, std::string foliage = {}, std::string field8 = {},
       std::string field9 = {}, std::vector<std::string> habitTraits = {}, std::vector<std::string> foliageTraits = {})
      : kind(std::move(kind)),
        habit(std::move(habit)),
        foliage(std::move(foliage)),
        field8(std::move(field8)),
        field9(std::move(field9)),
        habitTraits(std::move(habitTraits)),
        foliageTraits(std::move(foliageTraits)) {}
  std::string kind;  // "", "Disease", "Insect", "Weed", or any stored text
  std::string habit, foliage, field8, field9;
  std::vector<std::string> habitTraits, foliageTraits;
};

// Habit goes to field 5 and foliage to field 6. An empty text sets no field, so such a case tests
// an entry without that value rather than one with a blank value.
Plant entry(const Spec& spec, std::string id = "id", std::string latin = "Latin") {
  Plant p = Plant::empty(std::move(id), "device", 1);
  p.setField(2, std::move(latin));
  if (!spec.kind.empty()) p.fields.set("_entry_kind", spec.kind);
  if (!spec.habit.empty()) p.fields.set("5", spec.habit);
  if (!spec.foliage.empty()) p.fields.set("6", spec.foliage);
  if (!spec.field8.empty()) p.fields.set("8", spec.field8);
  if (!spec.field9.empty()) p.fields.set("9", spec.field9);
  p.traits.set("Growth habit", spec.habitTraits);
  p.traits.set("Foliage habit", spec.foliageTraits);
  return p;
}

TEST(LibrarySort, PlacesEntriesByKeywords) {
  struct Case {
    const char* name;
    Spec spec;
    LibraryPlacement want;
  };
  // Many texts hold several keywords, and these cases fix which one wins. Brushy contains rush, so
  // Brushy shrub is a grass; Tree-like palm is a palm, yet Small tree or shrub is a tree. Ground
  // cover has no semi-evergreen subgroup, and although that word contains evergreen the entry must
  // not land in Evergreen (1) but in Other / Unspecified (2). Fields 8 and 9 can pick a subgroup,
  // as Cold hardy does for a perennial, but not a group: Succulent with tree and shrub there stays
  // Uncategorized.
  const std::vector<Case> cases = {
      {"brushy habit is a grass (rush before shrub)", {"", "Brushy shrub"}, {7, 0, "Grasses", ""}},
      {"street matches tree", {"", "Street planting"}, {0, 3, "Trees", "Other / Unspecified"}},
      {"tree and palm is a palm", {"", "Tree-like palm"}, {5, 0, "Palms", ""}},
      {"tree and shrub is a tree", {"", "Small tree or shrub", "Deciduous"}, {0, 0, "Trees", "Deciduous"}},
      {"semi-evergreen tree", {"", "Tree", "Semi-evergreen"}, {0, 1, "Trees", "Semi Evergreen"}},
      {"semi_evergreen shrub", {"", "Shrub", "semi_evergreen"}, {1, 1, "Shrubs", "Semi Evergreen"}},
      {"semi  evergreen with spaces", {"", "Bush", "SEMI   EVERGREEN"}, {1, 1, "Shrubs", "Semi Evergreen"}},
      {"semievergreen in one word", {"", "tree", "semievergreen"}, {0, 1, "Trees", "Semi Evergreen"}},
      {"semi-evergreen ground cover has no such subgroup",
       {"", "Ground cover", "Semi-evergreen"},
       {2, 2, "Ground Covers", "Other / Unspecified"}},
      {"evergreen ground cover", {"", "groundcover", "Evergreen"}, {2, 1, "Ground Covers", "Evergreen"}},
      {"habit from traits alone", Spec("", "", "", "", "", {"Tree"}, {"Evergreen"}), {0, 2, "Trees", "Evergreen"}},
      {"herbaceous perennial", {"", "Herbaceous perennial"}, {3, 0, "Perennials", "Herbaceous"}},
      {"hardy perennial from field 9", {"", "Perennial", "", "", "Cold hardy"}, {3, 1, "Perennials", "Hardy"}},
      {"perennial without subgroup", {"", "Perennial"}, {3, 2, "Perennials", "Other / Unspecified"}},
      {"cool-season annual from field 8", {"", "Annual", "", "Cool-season bedding"}, {4, 0, "Annuals", "Cool Season"}},
      {"summer annual", {"", "Summer annual"}, {4, 1, "Annuals", "Warm Season"}},
      {"interior plant", {"", "House plant"}, {6, 0, "Interior", ""}},
      {"climbing vine", {"", "Climbing"}, {8, 0, "Vines", ""}},
      {"nothing matches", {"", "Succulent", "Evergreen", "tree", "shrub"}, {10, 0, "Uncategorized", ""}},
      {"no fields at all", {}, {10, 0, "Uncategorized", ""}},
      {"unknown stored kind is a Plant", {"Tree"}, {10, 0, "Uncategorized", ""}},
      {"disease ignores its fields", {"Disease", "Tree", "Evergreen"}, {9, 0, "Other", "Diseases"}},
      {"insect", {"Insect", "palm"}, {9, 1, "Other", "Insects"}},
      {"weed", {"Weed", "Grass"}, {9, 2, "Other", "Weeds"}},
  };
  for (const Case& c : cases) EXPECT_EQ(LibrarySort::locate(entry(c.spec)), c.want) << c.name;
}

TEST(LibrarySort, NormalisesAndMatchesPlainSubstrings) {
  // Letters are lowered, each run of blanks, tabs, line ends, hyphens and underscores becomes one
  // space, and the ends are trimmed. That is how Semi-evergreen and semi_evergreen can meet the
  // same keyword, semi evergreen.
  EXPECT_EQ(LibrarySort::_norm("  Semi-Evergreen__Shrub\t\n TREE "), "semi evergreen shrub tree");
  EXPECT_EQ(LibrarySort::_norm("\u00c9RABLE\u00a0Rouge"), "\u00e9rable rouge");
  EXPECT_EQ(LibrarySort::_norm(" - _ "), "");
  // One match from the list is enough, and word borders play no part: brushy lacks shrub but
  // contains rush. The space in the next text breaks the run, so nothing is found there.
  EXPECT_TRUE(LibrarySort::_has("brushy", {"shrub", "rush"}));
  EXPECT_FALSE(LibrarySort::_has("bru shy", {"rush"}));
}

TEST(LibrarySort, OrdersByGroupSubgroupNameThenId) {
  // Given out of order, with a different rule deciding at each level. Zelkova precedes the
  // evergreen Aaa because Deciduous (0) ranks before Evergreen (2); acer precedes BETULA although
  // a capital B has the smaller byte; BETULA and Betula count as the same name, so the ids a and b
  // decide.
  std::vector<Plant> plants = {
      entry({"Weed"}, "w", "Aaa"),
      entry({"", "tree", "evergreen"}, "e", "Aaa"),
      entry({"", "tree", "deciduous"}, "d2", "Zelkova"),
      entry({"", "tree", "deciduous"}, "d1", "acer"),
      entry({"", "tree", "deciduous"}, "b", "Betula"),
      entry({"", "tree", "deciduous"}, "a", "BETULA"),
  };
  std::sort(plants.begin(), plants.end(),
            [](const Plant& a, const Plant& b) { return LibrarySort::compare(a, b) < 0; });
  std::vector<std::string> ids;
  for (const Plant& p : plants) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"d1", "a", "b", "d2", "e", "w"}));
  // std::sort needs a strict order, so an entry compared with itself must give 0; a negative
  // answer would make it come before itself.
  EXPECT_EQ(LibrarySort::compare(plants[0], plants[0]), 0);
}

TEST(LibraryFilter, MatchesNamesFieldsAndTraits) {
  Plant p = entry({"", "Tree", "Deciduous"}, "x", "Quercus Alba");
  p.setField(4, "White Oak");
  p.fields.set("30", "Acorns feed WILDLIFE");
  p.traits.set("Flower color", {"Yellow"});
  Plant disease = entry({"Disease"}, "y", "Phytophthora");
  struct Case {
    const char* search;
    bool passesOak;
    bool passesDisease;
  };
  // A blank search passes everything. Otherwise the whole query must appear inside a single value:
  // white oak is found in field 4, but oak white is not, since the words are not looked up one by
  // one. Matching covers the stored kind as well, which is how disease finds the second entry.
  const std::vector<Case> cases = {
      {"", true, true},
      {"   ", true, true},
      {"  QUERCUS ", true, false},
      {"white oak", true, false},
      {"wildlife", true, false},
      {"deciduous", true, false},   // field 6
      {"yellow", true, false},      // a trait value
      {"disease", false, true},     // the stored entry kind
      {"oak white", false, false},  // no value holds it
      {"maple", false, false},
  };
  for (const Case& c : cases) {
    std::string query = libraryQuery(c.search);
    EXPECT_EQ(matchesLibraryQuery(p, query), c.passesOak) << c.search;
    EXPECT_EQ(matchesLibraryQuery(disease, query), c.passesDisease) << c.search;
  }
}

// Every search lists what the plain filter and compare give for `plants`, in
// that order (and, with `eachFindsSome`, something).
void expectThePlainRules(const LibraryIndex& index, const std::vector<Plant>& plants,
                         const std::vector<std::string>& searches, bool eachFindsSome = false) {
  for (const std::string& search : searches) {
    const std::string query = libraryQuery(search);
    std::vector<const Plant*> want;
    for (const Plant& p : plants)
      if (matchesLibraryQuery(p, query)) want.push_back(&p);
    std::sort(want.begin(), want.end(),
              [](const Plant* a, const Plant* b) { return LibrarySort::compare(*a, *b) < 0; });
    std::vector<const Plant*> got;
    for (const auto& g : index.list(query).groups)
      for (const auto& s : g.subgroups) got.insert(got.end(), s.entries.begin(), s.entries.end());
    EXPECT_EQ(got, want) << search;
    // Two empty lists agree as well, so callers whose searches should all match ask for this extra
    // check.
    if (eachFindsSome) {
      EXPECT_FALSE(want.empty()) << search;
    }
  }
}

TEST(LibraryIndex, FiltersSortsAndGroupsLikeThePlainRules) {
  std::vector<Plant> plants = {
      entry({"", "Shrub", "Evergreen"}, "1", "Ilex"),
      entry({"", "Tree", "Deciduous"}, "2", "Acer"),
      entry({"", "Tree"}, "3", "Pinus"),
      entry({"", "Palm"}, "4", "Sabal"),
      entry({"Insect"}, "5", "Aphis"),
      entry({"", "Tree", "Deciduous"}, "6", "Betula"),
  };
  plants[1].setField(4, "Red maple");
  LibraryIndex index(plants);

  LibraryListing all = index.list(libraryQuery("  "));
  EXPECT_EQ(all.count, 6u);
  // Six entries fill four groups: three Trees, one Shrub, one Palm and the insect under Other.
  // Groups with no entries are left out, so the positions below count the filled ones and are not
  // the placement ranks; Palms has rank 5 but sits at index 2.
  ASSERT_EQ(all.groups.size(), 4u);
  EXPECT_EQ(all.groups[0].name, "Trees");
  EXPECT_EQ(all.groups[0].count, 3u);
  ASSERT_EQ(all.groups[0].subgroups.size(), 2u);
  EXPECT_EQ(all.groups[0].subgroups[0].name, "Deciduous");
  EXPECT_EQ(all.groups[0].subgroups[0].entries[0]->latin, "Acer");
  EXPECT_EQ(all.groups[0].subgroups[0].entries[1]->latin, "Betula");
  EXPECT_EQ(all.groups[0].subgroups[1].name, "Other / Unspecified");
  EXPECT_EQ(all.groups[1].name, "Shrubs");
  EXPECT_EQ(all.groups[2].name, "Palms");
  ASSERT_EQ(all.groups[2].subgroups.size(), 1u);
  EXPECT_EQ(all.groups[2].subgroups[0].name, "");
  EXPECT_EQ(all.groups[3].name, "Other");
  EXPECT_EQ(all.groups[3].subgroups[0].name, "Insects");

  LibraryListing maple = index.list(libraryQuery("MAPLE"));
  EXPECT_EQ(maple.count, 1u);
  EXPECT_EQ(maple.groups.at(0).subgroups.at(0).entries.at(0)->id, "2");
  // A query that would only match across two values finds nothing.
  EXPECT_EQ(index.list(libraryQuery("acer red")).count, 0u);
  EXPECT_EQ(index.list(libraryQuery("zzz")).groups.size(), 0u);

  // The index agrees with the plain filter and compare for every query,
  // including each entry's first and last value (the ends of its text).
  std::vector<std::string> searches = {"", "tree", "e", "insect", "a", "s\nt", "rubrum"};
  for (const Plant& p : plants) {
    searches.push_back(p.latin);
    // Taking the first and the last field needs a non-empty map, which holds because entry() gives
    // each of these plants a habit or a kind.
    searches.emplace_back(p.fields.begin()->second);
    searches.emplace_back((--p.fields.end())->second);
  }
  expectThePlainRules(index, plants, searches);
}

// A long list is indexed in parts on several threads and joined; the result
// must still agree with the plain rules everywhere, at the joins too. Fields
// 2 and 4 that differ from the names are still searched.
TEST(LibraryIndexRules, ALongListAgreesWithThePlainRules) {
  test::EntryGenerator generator(11);
  std::vector<Plant> plants;
  for (int i = 0; i < 7000; ++i) plants.push_back(generator.next("device"));
  plants[0].fields.set("2", "Only in field two");
  plants[3500].fields.set("4", "Only in field four");
  plants[6999].setField(2, "Ärtisch Öl");
  LibraryIndex index(plants);
  std::vector<std::string> searches = {"", "e", "only in field", "field four", "ärtisch", "öl", "tree"};
  // Both ends of the list and both sides of its quarters: 7000 / 4 = 1750, so 1749 and 1750, 3499
  // and 3500, 5249 and 5250 are neighbours across a cut. An entry lost or doubled at such a place
  // would appear in one of these searches.
  for (size_t i :
       {size_t(0), size_t(1749), size_t(1750), size_t(3499), size_t(3500), size_t(5249), size_t(5250), size_t(6999)}) {
    searches.push_back(plants[i].latin);
    searches.push_back(plants[i].common);
    searches.emplace_back((--plants[i].fields.end())->second);
  }
  expectThePlainRules(index, plants, searches);
}

// Trait values of the vocabulary are searched through its numbers, others as
// text: both must agree with the plain rules, in every part of a long list.
TEST(LibraryIndexRules, TraitValuesInAndOutOfTheVocabularyAgreeWithThePlainRules) {
  test::EntryGenerator generator(5);
  std::vector<Plant> plants;
  for (int i = 0; i < 7000; ++i) {
    plants.push_back(generator.next("device"));
    plants.back().traits = Traits::empty();
  }
  // The last value of the last group is the far end of the vocabulary, where numbering that is off
  // by one would show.
  const TraitGroup& group = Traits::vocabulary().back();
  const std::string& value = group.values.back();
  plants[0].traits.set(group.name, {group.values[1]});
  plants[3600].traits.set(group.name, {group.values.front(), value});
  plants[6999].traits.set(group.name, {"Zebra Stripes"});  // not in the vocabulary
  plants[5000].traits.set("Mood", {value});                // nor is this group
  std::string shouted = value;                             // the vocabulary compares letter case exactly
  for (char& c : shouted) c = char(std::toupper(static_cast<unsigned char>(c)));
  plants[5001].traits.set(group.name, {shouted});
  LibraryIndex index(plants);
  std::vector<std::string> searches = {
      value, value.substr(1, 3), group.values.front(), group.values[1], "zebra", "stripes", ""};
  expectThePlainRules(index, plants, searches, /*eachFindsSome=*/true);
  for (size_t i : {size_t(0), size_t(3600), size_t(5000), size_t(5001), size_t(6999)}) {
    const std::vector<std::string>* held = plants[i].traits.find(i == 5000 ? "Mood" : group.name);
    ASSERT_TRUE(held);
    bool listed = false;
    for (const auto& g : index.list(libraryQuery(held->back())).groups)
      for (const auto& s : g.subgroups)
        for (const Plant* p : s.entries) listed = listed || p == &plants[i];
    EXPECT_TRUE(listed) << i;
  }
}

// The filter folds ASCII letters in the entries' own texts and keeps lowered
// copies of the other values only: over names and fields in any case, with
// accents, letters whose lower case is ASCII or longer, and NULs, every query
// must pass exactly what lowering each value and searching it passes.
TEST(LibraryIndexRules, CaseAndAccentsAgreeWithLoweringEachValue) {
  std::vector<Plant> plants;
  auto add = [&](std::string latin, std::string common, std::vector<std::pair<std::string, std::string>> fields) {
    // The number of plants so far makes each id unique, and compare falls back on the id for equal
    // names, so the expected order is never left to chance.
    Plant p = Plant::empty("id" + std::to_string(plants.size()), "device", 1);
    p.setField(2, std::move(latin));
    p.setField(4, std::move(common));
    // These come after setField, so a key 2 or 4 given here replaces the field but not the name.
    // The Pinus taeda entry uses that to hold texts that differ from its names.
    for (auto& [key, value] : fields) p.fields.set(key, value);
    plants.push_back(std::move(p));
  };
  add("ACER RUBRUM", "Red Maple", {{"5", "Tree"}, {"10", "Tolerates CLAY soil"}});
  add("Magnolia \u00d7 soulangeana", "Saucer magnolia", {{"10", "Caf\u00e9 au lait PETALS"}});
  add("Ilex opaca", "\u00c4rtisch \u00d6l", {{"10", "Stra\u00dfe Park, \u00c9COLE"}});
  // U+212A, the Kelvin sign, lowers to a plain k and shrinks from three bytes to one. U+0130, the
  // dotted capital I, has the full lower case i plus U+0307 and grows from two bytes to three.
  // Positions in a lowered text therefore need not line up with the original.
  add("Quercus alba", "White oak", {{"10", "\u212Aelvin leaf"}, {"11", "\u0130stanbul garden"}});
  // The length of 11 is given because the NUL counts as a character: built from the bare literal,
  // the string would end after split.
  add("\u03a3\u039f\u03a6\u039f\u03a3 plant", "Sigma", {{"10", std::string("split\0Value", 11)}});
  add("Pinus taeda", "Loblolly pine", {{"2", "A different Latin in field two"}, {"4", "PINE \u00c9"}});
  LibraryIndex index(plants);
  const std::vector<std::string> searches = {"acer",
                                             "ACER R",
                                             "maple",
                                             "clay soil",
                                             "caf\u00e9",
                                             "CAF\u00c9",
                                             "cafe",
                                             "au lait",
                                             "petals",
                                             "\u00e4",
                                             "\u00f6l",
                                             "\u00c4R",
                                             "park",
                                             "stra\u00df",
                                             "\u00e9cole",
                                             "kelvin",
                                             "elvin",
                                             "stanbul",
                                             "istanbul",
                                             "i\u0307",
                                             "\u03c3\u03bf\u03c6\u03bf\u03c2",
                                             "\u03c3\u03bf",
                                             "\u00d7 soul",
                                             "split",
                                             "value",
                                             "latin in field",
                                             "pine \u00e9",
                                             "e",
                                             " ",
                                             "zzz"};
  expectThePlainRules(index, plants, searches);
  // Queries that do not come from the search field: capitals and a NUL.
  for (const std::string& query :
       {std::string("ACER"), std::string("Tree"), std::string("t\0v", 3), std::string("split\0value", 11)}) {
    // These queries skip libraryQuery, so the index may not count on lowered input. Only the
    // number of matches is compared here, not their order.
    size_t want = 0;
    for (const Plant& p : plants) want += matchesLibraryQuery(p, query) ? 1 : 0;
    EXPECT_EQ(index.list(query).count, want) << query;
  }
}

}  // namespace
}  // namespace hvl
