/*
 * Checks how plant descriptions are reduced to fixed vocabularies: free text in numbered fields
 * becomes trait values, trait JSON is cut down to permitted values, and entry kinds select their
 * extra fields and photo labels. Trait maps carry each group even when it has no values, so the
 * tests look groups up directly and also check that unrelated ones stay empty. The label catalog
 * is shared static state, which its test loads first and then tries to replace with invalid files.
 */
#include <gtest/gtest.h>

#include "app/core/catalog.h"
#include "app/core/entry_types.h"
#include "app/core/trait_inference.h"
#include "app/core/traits.h"
#include "app/core/type_error.h"
#include "tests/support/failures.h"
#include "tests/support/temp_home.h"

namespace hvl {
namespace {

using Values = std::vector<std::string>;

// The field number becomes the text key of a FieldMap. One field can feed several groups, so field
// 21 has a row for leaf complexity and another for leaf shape.
struct InferenceCase {
  int field;
  std::string text;
  std::string group;
  Values expected;
};

TEST(TraitInference, FillsWholePhrasesInRuleOrder) {
  // Expected values are in rule order, not text order: "tree/shrub" gives Shrub before Tree. A
  // slash separates words, but the plurals in "Trees and shrubs" match nothing, while "Nuts" does
  // give Nut, so plurals depend on the rule. "Unknown" and "N/A" count as no answer, with or
  // without a leading space.
  const InferenceCase cases[] = {
      {6, "Semi-evergreen shrub", "Foliage habit", {"Evergreen", "Semi-evergreen"}},
      {6, "semi deciduous", "Foliage habit", {"Deciduous", "Semi-evergreen"}},
      {5, "Trees and shrubs", "Growth habit", {}},
      {5, "tree/shrub", "Growth habit", {"Shrub", "Tree"}},
      {5, "Herbaceous perennial", "Growth habit", {"Perennial"}},
      {36, "White, other colors", "Flower color", {"White", "Other"}},
      {12, "N/A", "Light", {}},
      {12, "Unknown", "Light", {}},
      {12, " unknown", "Light", {}},
      {12, "Full sun to part shade", "Light", {"Full sun", "Partial shade"}},
      {21, "Pinnately compound, lanceolate leaflets", "Leaf complexity", {"Pinnately compound"}},
      {21, "Pinnately compound, lanceolate leaflets", "Leaf shape", {"Lanceolate"}},
      {22, "alternately arranged", "Leaf arrangement", {"Alternate"}},
      {47, "Nuts in 2nd year", "Fruit type", {"Nut"}},
      {31, "Spiny", "Stem features", {"Spines"}},
      {35, "SPRING", "Flower season", {"Spring"}},
  };
  for (const InferenceCase& c : cases) {
    FieldMap fields;
    fields.set(std::to_string(c.field), c.text);
    const TraitMap result = inferTraits(fields, Traits::empty());
    EXPECT_EQ(*result.find(c.group), c.expected) << c.field << " '" << c.text << "'";
    for (const auto& [group, values] : result) {
      // Any other group that receives a value is a failure, except that field 21 may fill both of
      // its leaf groups whichever one the row names.
      const bool sourceOfGroup =
          group == c.group || (c.field == 21 && (group == "Leaf shape" || group == "Leaf complexity"));
      if (!sourceOfGroup) {
        EXPECT_TRUE(values.empty()) << group << " filled from " << c.text;
      }
    }
  }
}

TEST(TraitInference, KeepsChosenValuesFirstAndLeavesInputsAlone) {
  FieldMap fields;
  fields.set("36", "white and red");
  fields.set("13", "wet");  // soil moisture has no rule
  TraitMap traits = Traits::empty();
  // Red is already chosen and the text mentions white and red. The result is Red, White: chosen
  // values keep their place, new ones follow, and the repeated Red is not added again.
  traits.find("Flower color")->push_back("Red");
  traits.find("Soil moisture")->push_back("Dry");
  const TraitMap before = traits;
  const TraitMap result = inferTraits(fields, traits);
  EXPECT_EQ(*result.find("Flower color"), (Values{"Red", "White"}));
  EXPECT_EQ(*result.find("Soil moisture"), Values{"Dry"});
  EXPECT_EQ(traits, before);
}

TEST(TraitsClean, KeepsAllowedListMembersInInputOrder) {
  struct Case {
    const char* input;
    const char* group;
    Values expected;
  };
  // In the first row the repeated "Full sun", the unlisted "Sunny" and the number 3 are dropped,
  // leaving one value. Matching is case-sensitive, a plain string or null in place of a list
  // counts as empty, and an unknown group is ignored.
  const Case cases[] = {
      {R"({"Light":["Full sun","Full sun","Sunny",3]})", "Light", {"Full sun"}},
      {R"({"Growth habit":"Tree"})", "Growth habit", {}},
      {R"({"Leaf shape":["Needle","Ovate"]})", "Leaf shape", {"Needle", "Ovate"}},
      {R"({"Flower color":["white","White"]})", "Flower color", {"White"}},
      {R"({"Light":null,"Other":["Full sun"]})", "Light", {}},
  };
  for (const Case& c : cases) {
    const TraitMap cleaned = Traits::clean(parseJson(c.input));
    // The result has all 14 groups whatever the input holds. This must be an ASSERT because the
    // loop uses the position as an index into the vocabulary.
    ASSERT_EQ(cleaned.size(), 14u);
    size_t i = 0;
    for (const auto& [group, values] : cleaned) {
      EXPECT_EQ(group, Traits::vocabulary()[i++].name);
      EXPECT_EQ(values, group == c.group ? c.expected : Values{}) << c.input << " " << group;
    }
  }
}

TEST(EntryTypes, KindsAndTheirFields) {
  Plant p = Plant::empty("a", "d", 0);
  // An unrecognised kind already stored in an entry reads as Plant, whereas setKind refuses the
  // same word below.
  p.fields.set("_entry_kind", "Tree");
  EXPECT_EQ(EntryTypes::kind(p), "Plant");
  EntryTypes::setKind(p, "Weed");
  EXPECT_EQ(EntryTypes::kind(p), "Weed");
  EXPECT_FALSE(EntryTypes::isPlant(p));
  p.fields.set(EntryTypes::otherKey("Plant family"), "Poaceae");
  EntryTypes::setKind(p, "Plant");
  // Plant is represented by the absence of the key. Changing the kind leaves the text of the other
  // kind's fields in place, so it is not lost.
  EXPECT_FALSE(p.fields.contains("_entry_kind"));
  EXPECT_EQ(*p.fields.find("_other_plant_family"), "Poaceae");
  EXPECT_EQ(test::failureOf([&] { EntryTypes::setKind(p, "Tree"); }).rfind("Invalid argument(s): kind", 0), 0u);

  // Letters become lower case and a run of other characters becomes a single underscore, so " / "
  // does not produce three.
  EXPECT_EQ(EntryTypes::otherKey("Causal organism / pathogen"), "_other_causal_organism_pathogen");
  EXPECT_EQ(EntryTypes::otherKey("Look-alike disorders"), "_other_look_alike_disorders");
  EXPECT_EQ(EntryTypes::otherKey("Roots / rhizomes / spread"), "_other_roots_rhizomes_spread");
  EXPECT_EQ(EntryTypes::otherFields("Disease").size(), 12u);
  EXPECT_EQ(EntryTypes::otherFields("Insect").size(), 13u);
  EXPECT_EQ(EntryTypes::otherFields("Weed").size(), 13u);
  EXPECT_TRUE(EntryTypes::otherFields("Plant").empty());

  EXPECT_EQ(*EntryTypes::photoLabels("Insect").find("bark_stem"), "Eggs");
  EXPECT_EQ(EntryTypes::photoLabels("Plant"), EntryTypes::photoLabels("Shrub"));
  EXPECT_EQ(*EntryTypes::photoLabels("Shrub").find("whole"), "Whole plant");
}

TEST(Catalog, LoadsTheShippedLabelsAndRefusesOthers) {
  Catalog::load(HVL_ASSETS_DIR);
  ASSERT_EQ(Catalog::labels().size(), 56u);
  EXPECT_EQ(Catalog::label(2), "Latin Name");
  // Only 50 of the 56 labels are text rows. Rows are numbered from 1, so label(2) is the element
  // at index 1 in the JSON list edited below.
  EXPECT_EQ(Catalog::textRows().size(), 50u);
  EXPECT_EQ(Catalog::textRows().front(), 2);
  EXPECT_EQ(Catalog::textRows().back(), 56);

  test::TempDir dir;
  Json labels = parseJson(test::readFile(std::filesystem::path(HVL_ASSETS_DIR) / "original_fields.json"));
  labels[1] = "Botanical Name";
  test::writeFile(dir / "original_fields.json", jsonText(labels));
  EXPECT_EQ(test::stateMessage([&] { Catalog::load(dir.path()); }), "Original Morvessa field mapping is invalid.");
  // The correct name goes back in so that the missing last label is the only fault, which tests
  // the length separately from the wording.
  labels.erase(labels.size() - 1);
  labels[1] = "Latin Name";
  test::writeFile(dir / "original_fields.json", jsonText(labels));
  EXPECT_EQ(test::stateMessage([&] { Catalog::load(dir.path()); }), "Original Morvessa field mapping is invalid.");
  test::writeFile(dir / "original_fields.json", R"({"labels":[]})");
  EXPECT_THROW(Catalog::load(dir.path()), TypeError);
  // A failed load keeps the labels already loaded.
  EXPECT_EQ(Catalog::label(2), "Latin Name");
}

}  // namespace
}  // namespace hvl
