/*
 * Checks that plant and photograph records survive conversion to JSON and to database rows, and
 * covers the readers and maps for stored data. A sample plant goes through both forms and back,
 * while hand-written JSON and rows probe what is tolerated, normalised or refused. The direct
 * readers of stored JSON are held against the general parser, which is the reference. The map
 * tests edit and iterate small maps, where insertion order matters because it is part of equality.
 */
#include <gtest/gtest.h>

#include "app/core/plant.h"
#include "app/core/traits.h"
#include "app/core/type_error.h"
#include "tests/support/failures.h"

namespace hvl {
namespace {

using test::failureOf;

// The outer spaces in field 2 matter to the row test, which expects them trimmed in one place and
// kept in another. The push to Light dereferences find unchecked, so it relies on Plant::empty
// supplying that list.
Plant sample() {
  Plant p = Plant::empty("0123456789abcdef0123456789abcdef", "device", 100);
  p.setField(2, "  Acer rubrum ");
  p.setField(4, "red maple");
  p.setField(5, "Tree");
  p.fields.set("_entry_kind", "Weed");
  p.traits.find("Light")->push_back("Full sun");
  p.updated_at = 200;
  return p;
}

TEST(PlantRecord, JsonFormHasFixedKeyOrderAndRoundTrips) {
  const Plant p = sample();
  const Json j = p.toJson();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The order id, latin, common is not alphabetical, so this holds only while Json keeps keys as
  // they were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "latin", "common", "fields", "traits", "updated_at", "created_at",
                                            "updated_by", "deleted"}));
  EXPECT_EQ(j["latin"], "  Acer rubrum ");
  EXPECT_EQ(jsonText(j["fields"]), R"({"2":"  Acer rubrum ","4":"red maple","5":"Tree","_entry_kind":"Weed"})");
  EXPECT_EQ(Plant::fromJson(j), p);
  EXPECT_EQ(p.copy(), p);
}

// Field values of other types become text, and null becomes the word null rather than an empty
// field. Light keeps one Full sun and loses the repeat, the unknown Sunny and the number 3. Bogus
// is dropped, yet there are 14 traits, because the absent ones are filled in.
TEST(PlantRecord, FromJsonToleratesAbsentPartsAndConvertsValues) {
  const Plant p = Plant::fromJson(parseJson(
      R"({"id":"a","fields":{"5":12,"6":null,"7":true,"8":1.5},"traits":{"Light":["Full sun","Full sun","Sunny",3],)"
      R"("Bogus":["x"]},"updated_at":1,"created_at":2,"updated_by":"d","deleted":"true"})"));
  EXPECT_EQ(p.latin, "");
  EXPECT_EQ(p.field(5), "12");
  EXPECT_EQ(p.field(6), "null");
  EXPECT_EQ(p.field(7), "true");
  EXPECT_EQ(p.field(8), "1.5");
  EXPECT_EQ(p.traits.size(), 14u);
  EXPECT_EQ(*p.traits.find("Light"), std::vector<std::string>{"Full sun"});
  EXPECT_FALSE(p.traits.contains("Bogus"));
  EXPECT_FALSE(p.deleted);

  const Plant bare = Plant::fromJson(parseJson(R"({"id":"a","updated_at":1,"created_at":2,"updated_by":"d"})"));
  EXPECT_TRUE(bare.fields.empty());
  EXPECT_EQ(bare.traits, Traits::empty());
  EXPECT_FALSE(
      Plant::fromJson(parseJson(R"({"id":"a","updated_at":1,"created_at":2,"updated_by":"d","deleted":1})")).deleted);
}

TEST(PlantRecord, FromJsonRefusesMistypedRequiredKeys) {
  // Each object breaks one rule. The ID, both times and updated_by must be present; latin, fields
  // and traits may be absent, as the previous test shows, but are refused when present with the
  // wrong type. A time of 1.5 is not rounded.
  const char* cases[] = {
      R"({"updated_at":1,"created_at":2,"updated_by":"d"})",
      R"({"id":5,"updated_at":1,"created_at":2,"updated_by":"d"})",
      R"({"id":"a","updated_at":1.5,"created_at":2,"updated_by":"d"})",
      R"({"id":"a","updated_at":1,"updated_by":"d"})",
      R"({"id":"a","updated_at":1,"created_at":2})",
      R"({"id":"a","latin":3,"updated_at":1,"created_at":2,"updated_by":"d"})",
      R"({"id":"a","fields":[],"updated_at":1,"created_at":2,"updated_by":"d"})",
      R"({"id":"a","traits":"Tree","updated_at":1,"created_at":2,"updated_by":"d"})",
  };
  for (const char* c : cases) EXPECT_THROW(Plant::fromJson(parseJson(c)), TypeError) << c;
}

// The latin column is trimmed while the fields JSON keeps the spaces, so a plant read back differs
// from the original in latin. Comparing whole plants would therefore fail, and the parts are
// compared one by one.
TEST(PlantRecord, RowFormTrimsNameColumnsOnly) {
  const Plant p = sample();
  const SqlRow row = p.toRow();
  std::vector<std::string> columns;
  for (const auto& c : row.columns()) columns.push_back(c.first);
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "latin", "common", "fields_json", "traits_json", "updated_at",
                                               "created_at", "updated_by", "deleted"}));
  EXPECT_EQ(std::get<std::string>(*row.find("latin")), "Acer rubrum");
  EXPECT_EQ(std::get<int64_t>(*row.find("deleted")), 0);
  const Plant back = Plant::fromRow(row);
  EXPECT_EQ(back.latin, "Acer rubrum");
  EXPECT_EQ(back.field(2), "  Acer rubrum ");
  EXPECT_EQ(back.fields, p.fields);
  EXPECT_EQ(back.traits, p.traits);
}

SqlRow plantRow(SqlValue deleted, std::string fields = "{}", std::string traits = "{}") {
  SqlRow row;
  row.add("id", std::string("a"));
  row.add("latin", std::string("L"));
  row.add("common", std::string("C"));
  row.add("fields_json", fields);
  row.add("traits_json", traits);
  row.add("updated_at", int64_t(1));
  row.add("created_at", int64_t(2));
  row.add("updated_by", std::string("d"));
  row.add("deleted", deleted);
  return row;
}

// The integer 1 means deleted and 2 does not; the text 1 is refused, not converted. JSON that
// parses to the wrong shape gives TypeError, while text that does not parse gives FormatError.
TEST(PlantRecord, FromRowReadsDeletedOnlyAsOneAndChecksTypes) {
  EXPECT_TRUE(Plant::fromRow(plantRow(int64_t(1))).deleted);
  EXPECT_FALSE(Plant::fromRow(plantRow(int64_t(2))).deleted);
  EXPECT_FALSE(Plant::fromRow(plantRow(int64_t(0))).deleted);
  EXPECT_THROW(Plant::fromRow(plantRow(std::string("1"))), TypeError);
  EXPECT_THROW(Plant::fromRow(plantRow(int64_t(0), "[]")), TypeError);
  EXPECT_THROW(Plant::fromRow(plantRow(int64_t(0), "{}", "[1]")), TypeError);
  EXPECT_THROW(Plant::fromRow(plantRow(int64_t(0), "{broken")), FormatError);
  // Non-text values in stored JSON still read through the general parser.
  const Plant p = Plant::fromRow(
      plantRow(int64_t(0), R"({"5":12,"6":"caf\u00e9 \ud83c\udf3f"})", R"({"Light":["Full sun",3,"Full sun"]})"));
  EXPECT_EQ(p.field(5), "12");
  // The escapes d83c and df3f are two halves of one character outside the basic plane and must be
  // joined into a single 4-byte UTF-8 sequence.
  EXPECT_EQ(p.field(6), "café 🌿");
  EXPECT_EQ(*p.traits.find("Light"), std::vector<std::string>{"Full sun"});
}

// setField ignores number 18 without an error. Setting 2 or 4 also updates latin or common, with
// outer spaces kept. Reading 57 or 0 gives empty text rather than a failure.
TEST(PlantRecord, FieldAccessRules) {
  Plant p = Plant::empty("a", "d", 5);
  EXPECT_EQ(p.created_at, 5);
  EXPECT_EQ(p.traits, Traits::empty());
  p.setField(18, "ignored");
  EXPECT_TRUE(p.fields.empty());
  p.setField(2, " Quercus alba ");
  EXPECT_EQ(p.latin, " Quercus alba ");
  EXPECT_EQ(p.field(2), " Quercus alba ");
  p.setField(4, "white oak");
  EXPECT_EQ(p.common, "white oak");
  EXPECT_EQ(p.field(57), "");
  EXPECT_EQ(p.field(0), "");
}

TEST(PhotoRecord, AttributionLimitCountsUtf16Units) {
  const std::string limit(4096, 'x');
  EXPECT_NO_THROW(Photo("p", "a", "leaf", "p.jpg", 1, limit, limit));
  EXPECT_EQ(failureOf([&] { Photo("p", "a", "leaf", "p.jpg", 1, limit + "x"); }),
            "FormatException: Photograph attribution exceeds 4096 characters.");
  // 2048 characters outside the basic plane are 4096 UTF-16 units (and 8192 bytes).
  std::string astral;
  // One such character is 4 bytes but 2 units. Counting bytes would refuse this text at 8192, and
  // counting whole characters would let it through with the added x, at 2049.
  for (int i = 0; i < 2048; ++i) astral += "🌿";
  EXPECT_NO_THROW(Photo("p", "a", "leaf", "p.jpg", 1, "", astral));
  EXPECT_THROW(Photo("p", "a", "leaf", "p.jpg", 1, "", astral + "x"), FormatError);
}

// A source alone is enough to write both keys, the empty credit included. The row form has 7
// columns even without attribution, the 5 basic ones plus credit and source.
TEST(PhotoRecord, JsonCarriesAttributionOnlyWhenPresent) {
  EXPECT_EQ(jsonText(Photo("p", "a", "leaf", "p.jpg", 7).toJson()),
            R"({"id":"p","plant_id":"a","category":"leaf","file_name":"p.jpg","updated_at":7})");
  EXPECT_EQ(
      jsonText(Photo("p", "a", "leaf", "p.jpg", 7, "", "web").toJson()),
      R"({"id":"p","plant_id":"a","category":"leaf","file_name":"p.jpg","updated_at":7,"credit":"","source":"web"})");
  EXPECT_EQ(Photo("p", "a", "leaf", "p.jpg", 7).toRow().size(), 7u);
}

TEST(PhotoRecord, FromRowReadsAttributionByItsOwnRule) {
  const auto row = [](SqlValue credit, SqlValue source) {
    SqlRow r = Photo("p", "a", "leaf", "p.jpg", 7).toRow();
    SqlRow out;
    for (const auto& [name, value] : r.columns())
      out.add(name, name == "credit" ? credit : name == "source" ? source : value);
    return out;
  };
  // NULL reads as empty text, but a number is refused. A credit of 4097 characters fails with the
  // message for bad metadata, not the one the constructor gives for the same length.
  EXPECT_EQ(Photo::fromRow(row(std::monostate{}, std::string("s"))).credit(), "");
  EXPECT_EQ(failureOf([&] { Photo::fromRow(row(std::string(), int64_t(3))); }),
            "FormatException: Invalid photograph source metadata.");
  EXPECT_EQ(failureOf([&] { Photo::fromRow(row(std::string(4097, 'c'), std::string())); }),
            "FormatException: Invalid photograph credit metadata.");
  SqlRow noUpdated;
  noUpdated.add("id", std::string("p"));
  EXPECT_THROW(Photo::fromRow(noUpdated), TypeError);
}

}  // namespace
}  // namespace hvl

#include "app/core/fast_json.h"

namespace hvl {
namespace {

// The direct reader of stored rows must agree with the general parser on
// everything it accepts, and decline (never misread) everything else.
TEST(StoredJsonReader, AgreesWithTheGeneralParser) {
  const char* texts[] = {
      R"({})",
      R"( { "1" : "a" , "2":"b" } )",
      R"({"1":"quote \" slash \/ back \\ tab \t nl \n cr \r ff \f bs \b"})",
      R"({"1":"\u00e9\u4e2d\ud83c\udf3f"})",
      "{\"1\":\"caf\xc3\xa9\"}",
      R"({"1":"a","1":"b","2":"c"})",
      R"({"1":"unpaired \ud83c"})",
      R"({"1":"lone \udf3f"})",
      "{\"1\":\"raw\ttab\"}",
      "{\"1\":\"bad \xff byte\"}",
      R"({"1":5})",
      R"({"1":"a",})",
      R"({"1":"a"} x)",
      R"({"1":"\x"})",
      R"(["1"])",
  };
  // The check is one-sided: declining a text passes, but accepting one that the general parser
  // refuses, or reading it differently, fails. For the repeated key 1 the expected map follows
  // whatever the general parser keeps.
  for (const char* text : texts) {
    FieldMap fast;
    const bool accepted = fastjson::readTextObject(text, fast);
    Json general;
    bool parses = true;
    try {
      general = Json::parse(text);
    } catch (const std::exception&) {
      parses = false;
    }
    if (!accepted) continue;  // the general parser decides
    ASSERT_TRUE(parses) << text;
    FieldMap expected;
    for (auto it = general.begin(); it != general.end(); ++it) expected.set(it.key(), it.value().get<std::string>());
    EXPECT_EQ(fast, expected) << text;
  }
  // Traits are cleaned while they are read: the result is what cleaning the
  // general parser's value gives, whenever the direct reader accepts.
  const char* traitTexts[] = {
      R"({})",
      R"({"Light":["Full sun","Bogus","Full sun","Partial shade"],"X":["Tree"]})",
      R"({"Light":["Full sun"],"Light":["Full shade"]})",
      R"({"Soil moisture":[],"Growth habit":["Vine","Tree","Vine"],"Flower color":["Other","white"]})",
      R"({"Light":["Full sun",3]})",
      R"({"Light":"Full sun"})",
      R"({"Light":[["Full sun"]]})",
  };
  for (const char* text : traitTexts) {
    TraitMap fast;
    const bool accepted = fastjson::readCleanTraits(text, fast);
    // Both readers must accept the same texts, although only one cleans. This call also fills fast
    // with uncleaned lists, so the clean reader runs again below before the comparison; without
    // that second run, repeated values such as the second Full sun would remain in the map.
    EXPECT_EQ(accepted, fastjson::readTextListObject(text, fast)) << text;
    if (!accepted) continue;
    fastjson::readCleanTraits(text, fast);
    EXPECT_EQ(fast, Traits::clean(Json::parse(text))) << text;
  }

  TraitMap traits;
  EXPECT_TRUE(fastjson::readTextListObject(R"({"Light":["Full sun","Full sun"],"X":[]})", traits));
  EXPECT_EQ(*traits.find("Light"), (std::vector<std::string>{"Full sun", "Full sun"}));
  EXPECT_FALSE(fastjson::readTextListObject(R"({"Light":["Full sun",3]})", traits));
  EXPECT_FALSE(fastjson::readTextListObject(R"({"Light":"Full sun"})", traits));
}

}  // namespace
}  // namespace hvl

namespace hvl {
namespace {

// The direct readers never recurse: nesting far past anything stored is
// declined at once and left to the general parser.
TEST(StoredJsonReader, DeclinesDeepNestingWithoutRecursing) {
  // The brackets balance, so this is well-formed JSON and the refusal below is not due to a syntax
  // error.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  FieldMap fields;
  EXPECT_FALSE(fastjson::readTextObject("{\"1\":" + deep + "}", fields));
  TraitMap traits;
  EXPECT_FALSE(fastjson::readCleanTraits("{\"Light\":" + deep + "}", traits));
  EXPECT_FALSE(fastjson::readTextListObject("{\"Light\":" + deep + "}", traits));
}

TEST(InsertionMapRules, OrderReplacementRemovalAndIteration) {
  InsertionMap<std::string> map;
  map.set("2", "b");
  map.set("_entry_kind", "Weed");
  map.set("_some_key_of_its_own", "x");
  map.set("2", "B");  // keeps its place
  EXPECT_TRUE(map.erase("_entry_kind"));
  EXPECT_FALSE(map.erase("_entry_kind"));
  map.set("_entry_kind", "Insect");  // goes last
  std::vector<std::pair<std::string, std::string>> seen(map.begin(), map.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"2", "B"}, {"_some_key_of_its_own", "x"}, {"_entry_kind", "Insect"}}));
  EXPECT_EQ(map.begin()->first, "2");
  EXPECT_EQ((--map.end())->second, "Insect");
  EXPECT_EQ(map.end() - map.begin(), 3);

  // Values can be changed through find and through iteration.
  *map.find("2") = "changed";
  for (auto&& [key, value] : map)
    if (key == "_some_key_of_its_own") value = "y";
  EXPECT_EQ(*map.find("2"), "changed");
  EXPECT_EQ(*map.find("_some_key_of_its_own"), "y");
  EXPECT_EQ(map.find("3"), nullptr);

  // Equality is by keys, values and order, whichever map a key came from.
  InsertionMap<std::string> same;
  same.set(std::string("2"), "changed");
  same.set(std::string("_some_key_of_its_own"), "y");
  same.set(std::string("_entry_kind"), "Insect");
  EXPECT_EQ(map, same);
  // An erased key that is set again goes to the end, so the same three pairs now stand in another
  // order and compare unequal.
  same.erase("2");
  same.set("2", "changed");
  EXPECT_NE(map, same);
}

// The fields' one buffer keeps every value's bytes through replacements and
// removals around it, NULs and self-references included.
TEST(FieldMapRules, ValuesSurviveEditsAroundThem) {
  FieldMap map;
  map.set("2", "Acer rubrum");
  map.set("_entry_kind", "Weed");
  map.set("12", "");
  // The explicit length 10 keeps the part after the NUL; without it the string would end after
  // nul.
  map.set("_some_key_of_its_own", std::string("nul\0inside", 10));
  map.set("2", "A longer name than the one before it");  // keeps its place
  EXPECT_TRUE(map.erase("_entry_kind"));
  EXPECT_FALSE(map.erase("_entry_kind"));
  map.set("_entry_kind", "Insect");  // goes last
  // The source lies in the buffer that this call changes, so set must not lose those bytes while
  // it makes room. The next line then shortens field 2, and 12 must still hold the long text.
  map.set("12", *map.find("2"));     // a view into the map's own buffer
  map.set("2", "short");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Pairs(map.begin(), map.end()), (Pairs{{"2", "short"},
                                                  {"12", "A longer name than the one before it"},
                                                  {"_some_key_of_its_own", std::string("nul\0inside", 10)},
                                                  {"_entry_kind", "Insect"}}));
  EXPECT_EQ(map.size(), 4u);
  EXPECT_FALSE(map.find("3"));
  // The values stand in map order, each followed by a NUL, with nothing left of replaced or erased
  // ones such as Weed. The NUL inside the third value looks like a terminator, so a value's end
  // cannot be found by searching for one.
  static constexpr char kText[] = "short\0A longer name than the one before it\0nul\0inside\0Insect";
  EXPECT_EQ(map.text(), std::string_view(kText, sizeof kText));  // the literal's own NUL ends "Insect"

  // Equality is by keys, values and order, however each map was edited.
  FieldMap same;
  for (const auto& [key, value] : map) same.set(std::string(key), value);
  EXPECT_EQ(map, same);
  same.erase("2");
  same.set("2", "short");
  EXPECT_NE(map, same);
  FieldMap empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.begin(), empty.end());
}

}  // namespace
}  // namespace hvl
