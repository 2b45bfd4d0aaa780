/*
 * Checks the numbered reference list that NcCppBatches loads from a folder and serves as batches
 * of five slots, and the rules that tie a user's library entries to it. The loaded list is static
 * state, so the fixture clears it around each test, and a test that needs a list loads the
 * packaged one or an altered copy. The later tests follow a name through normalizeName, standsFor
 * and matches: it is folded to plain words, compared together with the entry's kind, and the
 * matching plants come back in library order.
 */
#include "app/research/nc_cpp_batches.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/base/errors.h"
#include "tests/support/temp_home.h"

namespace hvl {
namespace {

// Not found through __FILE__: ccache's base folder makes that path relative.
std::filesystem::path assetsFolder() { return HVL_ASSETS_DIR; }

// Parses the packaged file anew on each call, so a case can damage its copy without affecting the
// next one.
Json realList() { return parseJson(test::readFile(assetsFolder() / NcCppBatches::assetName)); }

// Unloads on both sides of a test, so no list leaks in or out. Otherwise the checks for an
// unloaded list would depend on the order in which tests run.
class NcCppBatchesTest : public ::testing::Test {
 protected:
  void SetUp() override { NcCppBatches::unload(); }
  void TearDown() override { NcCppBatches::unload(); }

  // Writes a list into its own assets folder and loads it.
  void loadList(const Json& list) {
    test::writeFile(_dir / NcCppBatches::assetName, jsonText(list));
    NcCppBatches::load(_dir.path());
  }

  test::TempDir _dir{"hvl-nccpp"};
};

TEST_F(NcCppBatchesTest, LoadsThePackagedListIntoFixedBatchesOfFive) {
  NcCppBatches::load(assetsFolder());
  ASSERT_TRUE(NcCppBatches::isLoaded());

  auto first = NcCppBatches::batch(1);
  EXPECT_EQ(first.label(), "Batch 001");
  ASSERT_EQ(first.batchSlots.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(first.batchSlots[i].number, i + 1);
    ASSERT_TRUE(first.batchSlots[i].entry.has_value());
    EXPECT_EQ(first.batchSlots[i].entry->number, i + 1);
  }
  EXPECT_EQ(first.batchSlots[0].entry->scientificName, "Achillea millefolium");
  EXPECT_EQ(first.batchSlots[0].entry->commonName, "Common yarrow");

  EXPECT_EQ(NcCppBatches::batch(12).label(), "Batch 012");
  // Batches are consecutive runs of five, so batch n starts at (n - 1) * 5 + 1; for batch 12 that
  // is 11 * 5 + 1 = 56.
  EXPECT_EQ(NcCppBatches::batch(12).batchSlots.front().number, 56);

  // Every one of the 267 entries sits in exactly one slot.
  int seen = 0;
  // Equal numbers rule out an entry in the wrong slot, and the total rules out a lost one. Empty
  // slots are skipped.
  for (int n = 1; n <= NcCppBatches::batchCount; ++n)
    for (const auto& slot : NcCppBatches::batch(n).batchSlots)
      if (slot.entry) {
        EXPECT_EQ(slot.entry->number, slot.number);
        ++seen;
      }
  EXPECT_EQ(seen, 267);
}

TEST_F(NcCppBatchesTest, LastBatchHoldsThreeReservedSlots) {
  NcCppBatches::load(assetsFolder());
  // 54 batches of five give 270 slots for 267 entries, so 268 to 270 stay empty. The slots are
  // still present and keep their numbers.
  auto last = NcCppBatches::batch(54);
  EXPECT_EQ(last.label(), "Batch 054");
  ASSERT_EQ(last.batchSlots.size(), 5u);
  std::vector<int> numbers;
  for (const auto& slot : last.batchSlots) numbers.push_back(slot.number);
  EXPECT_EQ(numbers, (std::vector<int>{266, 267, 268, 269, 270}));
  EXPECT_TRUE(last.batchSlots[0].entry && last.batchSlots[1].entry);
  EXPECT_FALSE(last.batchSlots[2].entry || last.batchSlots[3].entry || last.batchSlots[4].entry);
  EXPECT_EQ(last.batchSlots[1].entry->section, "Weeds");
}

TEST_F(NcCppBatchesTest, BatchRefusesOutOfRangeNumbersAndAnUnloadedList) {
  // The range check comes before the loaded check: with no list, 0 and 55 already give RangeError,
  // while the valid number 1 gives StateError.
  EXPECT_THROW(NcCppBatches::batch(0), RangeError);
  EXPECT_THROW(NcCppBatches::batch(55), RangeError);
  try {
    NcCppBatches::batch(1);
    FAIL() << "batch before load";
  } catch (const StateError& e) {
    EXPECT_EQ(e.display(), "Bad state: NC CPP list must be loaded first.");
  }
  NcCppBatches::load(assetsFolder());
  EXPECT_THROW(NcCppBatches::batch(0), RangeError);
  EXPECT_THROW(NcCppBatches::batch(55), RangeError);
}

TEST_F(NcCppBatchesTest, RefusesIncompleteOrMisnumberedListsAndKeepsTheLoadedOne) {
  // Loaded first so that each refused load has something to preserve: load has to check the whole
  // new list before it replaces the old one.
  NcCppBatches::load(assetsFolder());
  struct Case {
    const char* name;
    std::function<void(Json&)> spoil;
  };
  // Index 266 is the last of the 267 entries. Changing its number keeps the count right, so only
  // the numbering check can object. The huge value is 2^32, which would become 0 if cut to 32
  // bits; it has to be refused as bad numbering, not as a format error.
  const Case cases[] = {
      {"266 entries", [](Json& l) { l["entries"].erase(l["entries"].begin() + 10); }},
      {"268 entries",
       [](Json& l) {
         Json extra = l["entries"][0];
         extra["number"] = 268;
         l["entries"].push_back(extra);
       }},
      {"number 0", [](Json& l) { l["entries"][266]["number"] = 0; }},
      {"number 268", [](Json& l) { l["entries"][266]["number"] = 268; }},
      {"duplicate number", [](Json& l) { l["entries"][266]["number"] = 3; }},
      {"huge number", [](Json& l) { l["entries"][266]["number"] = 4294967296ull; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json list = realList();
    // Makes the refused list differ from the loaded one in a name, so the two can be told apart
    // after the failed load.
    list["entries"][0]["scientificName"] = "Replaced name";
    c.spoil(list);
    try {
      loadList(list);
      ADD_FAILURE() << "loaded";
    } catch (const StateError& e) {
      EXPECT_EQ(e.message(), "NC CPP reference list is incomplete or has duplicate numbering.");
    }
    // Nothing of the refused list was installed.
    EXPECT_EQ(NcCppBatches::batch(1).batchSlots[0].entry->scientificName, "Achillea millefolium");
  }
}

TEST_F(NcCppBatchesTest, RefusesMalformedEntriesWithoutInstallingAnything) {
  struct Case {
    const char* name;
    std::function<void(Json&)> spoil;
  };
  // These changes damage types or structure, hence FormatError instead of the StateError for bad
  // numbering. A number of 5.5 must be refused, not cut to 5.
  const Case cases[] = {
      {"number as text", [](Json& l) { l["entries"][4]["number"] = "5"; }},
      {"number with fraction", [](Json& l) { l["entries"][4]["number"] = 5.5; }},
      {"missing section", [](Json& l) { l["entries"][4].erase("section"); }},
      {"common name null", [](Json& l) { l["entries"][4]["commonName"] = nullptr; }},
      {"entry not an object", [](Json& l) { l["entries"][4] = 5; }},
      {"entries not a list", [](Json& l) { l["entries"] = Json::object(); }},
      {"top level a list", [](Json& l) { l = l["entries"]; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json list = realList();
    c.spoil(list);
    EXPECT_THROW(loadList(list), FormatError);
    EXPECT_FALSE(NcCppBatches::isLoaded());
  }
  // Text that breaks off in mid-array is not JSON at all; it has to surface as the same
  // FormatError as a wrong structure.
  test::writeFile(_dir / NcCppBatches::assetName, "{\"entries\": [");
  EXPECT_THROW(NcCppBatches::load(_dir.path()), FormatError);
  EXPECT_FALSE(NcCppBatches::isLoaded());
}

TEST_F(NcCppBatchesTest, ExtraKeysAndFileOrderDoNotMatter) {
  Json list = realList();
  auto& entries = list["entries"];
  // With the order turned round, an entry can reach its slot only through its number field, not
  // through its position in the file.
  std::reverse(entries.begin(), entries.end());
  entries[0]["note"] = "ignored";
  list["version"] = 2025;
  loadList(list);
  EXPECT_EQ(NcCppBatches::batch(1).batchSlots[0].entry->scientificName, "Achillea millefolium");
  EXPECT_EQ(NcCppBatches::batch(54).batchSlots[1].entry->number, 267);
}

TEST(NcCppNormalizeName, FoldsCaseHybridSignAndPunctuation) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The bytes C3 97 are the UTF-8 multiplication sign, which becomes a separate word x even when
  // it touches its neighbours. Some literals are split after it because a hex escape takes in
  // every hex digit that follows, so the f of freemanii or the C of Cuprocyparis would be
  // swallowed. Other punctuation and spaces collapse into one space and vanish at the ends, so
  // "--" gives an empty string.
  const Case cases[] = {
      {"Acer \xC3\x97"
       "freemanii",
       "acer x freemanii"},
      {"\xC3\x97"
       "Cuprocyparis leylandii",
       "x cuprocyparis leylandii"},
      {"Acer\xC3\x97"
       "freemanii",
       "acer x freemanii"},
      {"Acer \xC3\x97 freemanii", "acer x freemanii"},
      {"ACER x Freemanii", "acer x freemanii"},
      {"acer x freemanii", "acer x freemanii"},
      {"Rhus typhina 'Laciniata'", "rhus typhina laciniata"},
      {"  Smilax spp.  ", "smilax spp"},
      {"Cl\xC3\xA9matis  armandii", "cl matis armandii"},  // accented letters separate
      {"Begonia \xC3\x97semperflorens-cultorum", "begonia x semperflorens cultorum"},
      {"Ilex 2-B", "ilex 2 b"},
      {"", ""},
      {"--", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NcCppBatches::normalizeName(c.in), c.out) << c.in;
}

// Every hybrid of the packaged list, written "Genus \u00d7epithet" there, links
// to the entry a user types as "Genus x epithet".
TEST_F(NcCppBatchesTest, HybridsOfThePackagedListLinkToTheirTypedEntries) {
  NcCppBatches::load(assetsFolder());
  const std::string sign = "\xC3\x97";
  bool intergeneric = false;  // the sign before the genus
  for (int n = 1; n <= 54; ++n)
    for (const NcCppSlot& slot : NcCppBatches::batch(n).batchSlots) {
      if (!slot.entry || slot.entry->scientificName.find(sign) == std::string::npos) continue;
      std::string typed = slot.entry->scientificName;
      intergeneric = intergeneric || typed.find(sign) == 0;
      // The sign is two bytes long, so its size is used here. The added space makes the x a word
      // of its own.
      typed.replace(typed.find(sign), sign.size(), "x ");
      Plant plant = Plant::empty("hybrid-" + std::to_string(slot.number), "device", 1);
      plant.setField(2, typed);
      EXPECT_EQ(NcCppBatches::matches(*slot.entry, {plant}).size(), 1u) << slot.entry->scientificName << " / " << typed;
    }
  // Guards the test itself: without a name that starts with the sign, the loop would pass without
  // trying that form.
  EXPECT_TRUE(intergeneric);
}

// A library entry with a Latin name, an optional `_entry_kind` and a deletion mark.
Plant entryNamed(const std::string& latin, std::optional<std::string> kind = std::nullopt, bool deleted = false) {
  // The counter lives across calls, so entries with the same name still get different ids and can
  // be told apart in the order check.
  static int counter = 0;
  Plant plant = Plant::empty("id" + std::to_string(++counter), "device", 1);
  plant.setField(2, latin);
  if (kind) plant.fields.set("_entry_kind", *kind);
  plant.deleted = deleted;
  return plant;
}

TEST(NcCppMatches, KeepsLiveEntriesOfTheSectionsKindWithTheSameNormalName) {
  NcCppEntry plant{1, "Acer x freemanii", "Freeman maple", "Trees"};
  NcCppEntry disease{200, "Venturia inaequalis", "Apple scab", "Diseases"};
  NcCppEntry insect{220, "Popillia japonica", "Japanese beetle", "Insects"};
  NcCppEntry weed{260, "Smilax spp.", "Greenbrier", "Weeds"};
  NcCppEntry lowerWeeds{261, "Smilax spp.", "Greenbrier", "weeds"};  // section words are exact
  struct Case {
    const char* name;
    NcCppEntry entry;
    Plant candidate;
    bool match;
  };
  // The section decides the kind needed: Diseases, Insects and Weeds want exactly Disease, Insect
  // and Weed, while Trees and the lower-case weeds want a plant. A missing or unknown kind counts
  // as a plant, and so does "disease", because the words are compared exactly. A deleted entry
  // fails even when name and kind agree.
  const Case cases[] = {
      {"hybrid sign equals x", plant, entryNamed("Acer \xC3\x97 freemanii"), true},
      {"case and spacing", plant, entryNamed("  ACER  X  FREEMANII "), true},
      {"explicit Plant kind", plant, entryNamed("Acer x freemanii", "Plant"), true},
      {"unknown kind is a plant", plant, entryNamed("Acer x freemanii", "Shrub"), true},
      {"kind compared exactly", plant, entryNamed("Acer x freemanii", "disease"), true},
      {"deleted never matches", plant, entryNamed("Acer x freemanii", std::nullopt, true), false},
      {"disease entry, plant section", plant, entryNamed("Acer x freemanii", "Disease"), false},
      {"other name", plant, entryNamed("Acer rubrum"), false},
      {"disease section, disease entry", disease, entryNamed("Venturia inaequalis", "Disease"), true},
      {"disease section, plant entry", disease, entryNamed("Venturia inaequalis"), false},
      {"disease section, weed entry", disease, entryNamed("Venturia inaequalis", "Weed"), false},
      {"insect section", insect, entryNamed("Popillia japonica", "Insect"), true},
      {"insect section, disease entry", insect, entryNamed("Popillia japonica", "Disease"), false},
      {"weed section", weed, entryNamed("Smilax spp", "Weed"), true},
      {"weed section, plant entry", weed, entryNamed("Smilax spp."), false},
      {"lower-case weeds is a plant section", lowerWeeds, entryNamed("Smilax spp."), true},
      {"lower-case weeds refuses a weed", lowerWeeds, entryNamed("Smilax spp.", "Weed"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(NcCppBatches::standsFor(c.entry, c.candidate), c.match) << c.name;
}

TEST(NcCppMatches, ReturnsEveryMatchInLibraryOrder) {
  NcCppEntry entry{1, "Acer x freemanii", "Freeman maple", "Trees"};
  // Positions 1 and 4 should match: 0 has another name, 2 is deleted and 3 is a disease.
  std::vector<Plant> library = {
      entryNamed("Acer rubrum"),
      entryNamed("Acer \xC3\x97 freemanii"),
      entryNamed("Acer x freemanii", std::nullopt, true),
      entryNamed("Acer x freemanii", "Disease"),
      entryNamed("ACER X FREEMANII"),
  };
  auto ids = [](const std::vector<Plant>& plants) {
    std::vector<std::string> out;
    for (const auto& p : plants) out.push_back(p.id);
    return out;
  };
  // Two live plants that normalise alike: the slot is ambiguous.
  EXPECT_EQ(ids(NcCppBatches::matches(entry, library)), (std::vector<std::string>{library[1].id, library[4].id}));
  library.erase(library.begin() + 4);
  EXPECT_EQ(ids(NcCppBatches::matches(entry, library)), (std::vector<std::string>{library[1].id}));  // linked
  EXPECT_TRUE(NcCppBatches::matches(entry, {}).empty());  // not in the library
  // The common name plays no part.
  Plant named = entryNamed("Acer rubrum");
  // The Latin name differs and field 4 holds the entry's own common name, so a match could come
  // only from there.
  named.setField(4, "Freeman maple");
  EXPECT_TRUE(NcCppBatches::matches(entry, {named}).empty());
}

}  // namespace
}  // namespace hvl
