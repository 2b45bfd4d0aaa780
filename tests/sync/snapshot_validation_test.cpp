/*
 * Checks how PublicationSnapshot validates a snapshot of plants and photographs and derives its
 * fingerprint, the SHA-256 of a canonical text. Small builders make valid records, and each test
 * damages or reorders a copy and looks at the fingerprint or the refusal that follows. Two forms
 * are tested side by side, inline and file-backed, which share the record rules but differ in
 * their limits. Further tests cover what is remembered between calls, both inside a ValidationMemo
 * scope and outside one, and the record index.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/sync/publication_snapshot.h"
#include "tests/support/failures.h"

namespace hvl::test {
namespace {

using Publication = PublicationSnapshot;

// The id and the deleted flag are written twice, in the record and in its plant, and validation
// demands that they agree. Nested braces build JSON: a pair starting with a text is a member, so
// fields becomes {"Leaf margin":["Serrated"]}.
Json plantRecord(const std::string& id, int64_t revision = 1, bool deleted = false) {
  Json plant = {{"id", id},
                {"deleted", deleted},
                {"latin", "Acer " + id},
                {"fields", {{"Leaf margin", {"Serrated"}}}},
                {"traits", Json::object()}};
  return {{"id", id}, {"revision", revision}, {"deleted", deleted}, {"plant", plant}};
}

// The digest is made from the id, which gives different photographs different, well-formed digests
// without any image data. The length is just a number here, and its default lies within the limits
// of both forms.
Json photoRecord(const std::string& id, const std::string& plantId, int64_t bytes = 2048) {
  return {{"id", id},       {"plant_id", plantId},     {"category", "leaf"}, {"sha256", sha256Hex("bytes of " + id)},
          {"bytes", bytes}, {"file_name", id + ".jpg"}};
}

// Two plants (one a tombstone) and two photographs of the living one.
Json sampleSnapshot() {
  // Tests reach records by position: plants[0] is the living p2 and plants[1] the tombstone p1.
  // Both lists run against the order of their identifiers, so a result that was not sorted is
  // noticed.
  return {{"plants", {plantRecord("p2"), plantRecord("p1", 3, true)}},
          {"photos", {photoRecord("ph2", "p2"), photoRecord("ph1", "p2")}}};
}

// Each photograph refers to p0, so at least one plant is needed as soon as there are photographs.
Json snapshotOf(size_t plants, size_t photos, int64_t photoBytes = 2048) {
  Json s = {{"plants", Json::array()}, {"photos", Json::array()}};
  for (size_t i = 0; i < plants; ++i) s["plants"].push_back(plantRecord("p" + std::to_string(i)));
  for (size_t i = 0; i < photos; ++i) s["photos"].push_back(photoRecord("ph" + std::to_string(i), "p0", photoBytes));
  return s;
}

// Gives the refusal of the inline form as text, or "(passed)" when there is none.
std::string inlineFailure(const Json& snapshot) {
  return failureOf([&] { Publication::snapshotFingerprint(snapshot); });
}
// The same for the file-backed form, so that one expected text can be held against both.
std::string fileBackedFailure(const Json& snapshot) {
  return failureOf([&] { Publication::fileBackedSnapshotFingerprint(snapshot); });
}

// The expected text is written out by hand, which fixes the canonical form itself: keys sorted at
// each level, no spaces, and the top-level note left out. Revision 0 is valid.
TEST(SnapshotValidation, FingerprintIsTheDigestOfTheSortedCanonicalText) {
  Json snapshot = {{"plants", {plantRecord("p1", 0)}}, {"photos", Json::array()}, {"note", "dropped"}};
  // An empty map keeps the text below short; it replaces the leaf margin that plantRecord adds.
  snapshot["plants"][0]["plant"]["fields"] = Json::object();
  const std::string text =
      R"({"photos":[],"plants":[{"deleted":false,"id":"p1","plant":{"deleted":false,"fields":{},"id":"p1",)"
      R"("latin":"Acer p1","traits":{}},"revision":0}]})";
  EXPECT_EQ(Publication::snapshotFingerprint(snapshot), sha256Hex(text));
  // The form is not part of the digested text, so a snapshot within both limits has one
  // fingerprint.
  EXPECT_EQ(Publication::fileBackedSnapshotFingerprint(snapshot), sha256Hex(text));
}

// The fingerprint is written from the records' own texts, not from the normal
// form: both must agree for values whose text could drift on a second pass
// (reals, large unsigned numbers, keys outside ASCII, nested members in any
// order), in both forms.
TEST(SnapshotValidation, FingerprintAgreesWithTheNormalFormsCanonicalText) {
  Json snapshot = sampleSnapshot();
  // Added last but sorted first, so the normal form has to move it. The photograph ph0 below
  // refers to it.
  snapshot["plants"].push_back(plantRecord("p0"));
  Json& plant = snapshot["plants"][0]["plant"];
  plant["fields"] = {{"z", {{"b", 2.5}, {"a", -0.0}}}, {"\u00e9t\u00e9", 1e21}, {"\U0001F33F", "leaf"}, {"A", nullptr}};
  // The count is the largest unsigned 64-bit number, too big for a signed one, and 1.0 sits next
  // to an integer in the list so that a change of number type would alter the text.
  plant["traits"] = {{"height", 0.1}, {"count", uint64_t(18446744073709551615ull)}, {"list", {3, 1.0, "x"}}};
  snapshot["photos"][1]["caption"] = "\u00c5ngstr\u00f6m \"quoted\" \\ line\nbreak";
  // 52428800 bytes is 50 MiB, the most the file-backed form accepts.
  snapshot["photos"].push_back(photoRecord("ph0", "p0", 52428800));
  // The file-backed form has to come first: the next line lowers the length to 1 MiB for the
  // inline form and does not restore it.
  for (bool fileBacked : {true, false}) {
    if (!fileBacked) snapshot["photos"][2]["bytes"] = 1048576;
    const std::string text =
        canonicalText(Publication::validatedSnapshot(snapshot, fileBacked), CanonicalForm::publication);
    const std::string fingerprint =
        fileBacked ? Publication::fileBackedSnapshotFingerprint(snapshot) : Publication::snapshotFingerprint(snapshot);
    EXPECT_EQ(fingerprint, sha256Hex(text)) << fileBacked;
    // The fingerprint returned with the validated snapshot must be the same as the one from the
    // direct call.
    EXPECT_EQ(Publication::validated(snapshot, fileBacked).fingerprint, fingerprint) << fileBacked;
  }
}

// Outside a run a fingerprint is remembered by the exact text it came from,
// so whatever could change the answer is validated afresh: the other form
// (whose limits differ), 1.0 for 1, another value. Refusals stay refusals.
TEST(SnapshotValidation, AFingerprintOutsideARunAnswersOnlyForTheSameText) {
  Json snapshot = sampleSnapshot();
  // 2 MiB is 2097152 bytes, between the inline limit of 1048576 and the file-backed limit of
  // 52428800. One snapshot is thus accepted in one form and refused in the other.
  snapshot["photos"][0]["bytes"] = 2 * 1048576;  // past the inline limit only
  const std::string expected = Publication::validated(snapshot, true).fingerprint;
  Json floating = snapshot;
  // Equal to 1 as a number but different as text, and refused because a revision must be an
  // integer.
  floating["plants"][0]["revision"] = 1.0;
  Json edited = snapshot;
  edited["plants"][0]["plant"]["latin"] = "Acer edited";
  struct Case {
    const char* name;
    std::function<std::string()> outcome;
    std::string expected;
  };
  // The order of the rows matters, since each call may find what earlier ones left behind. The
  // second row passes a copy, so an answer tied to the address of the object would not be enough.
  // The last row repeats the refusal to show that no fingerprint was remembered for it.
  const std::vector<Case> cases = {
      {"the file-backed form", [&] { return Publication::fileBackedSnapshotFingerprint(snapshot); }, expected},
      {"the same text again", [&] { return Publication::fileBackedSnapshotFingerprint(Json(snapshot)); }, expected},
      {"the inline form", [&] { return inlineFailure(snapshot); },
       "FormatException: Invalid photograph digest or length"},
      {"1.0 for 1", [&] { return fileBackedFailure(floating); }, "FormatException: Invalid plant revision"},
      {"another value", [&] { return Publication::fileBackedSnapshotFingerprint(edited); },
       Publication::validated(edited, true).fingerprint},
      {"the refusal again", [&] { return inlineFailure(snapshot); },
       "FormatException: Invalid photograph digest or length"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The calls are made only here, one row after another; building the table just stores them.
    EXPECT_EQ(row.outcome(), row.expected);
  }
}

// Within a run a snapshot of the same text is validated once. Whatever could
// change the answer validates again: another value, another form (whose
// limits differ), and a snapshot that was refused.
TEST(SnapshotValidation, ARunValidatesTheSameTextOnce) {
  Json snapshot = sampleSnapshot();
  snapshot["photos"][0]["bytes"] = 2 * 1048576;  // past the inline limit only
  // Computed before the scope opens. The first call inside it is still counted as a validation, so
  // the run does not lean on this earlier result.
  const std::string expected = Publication::fileBackedSnapshotFingerprint(snapshot);

  Publication::ValidationMemo memo;
  // From here to the end of the test, calls use this memo. It is declared after the memo and
  // therefore ends before it.
  Publication::ValidationMemo::Scope scope(memo);
  EXPECT_EQ(Publication::fileBackedSnapshotFingerprint(snapshot), expected);
  EXPECT_EQ(Publication::fileBackedSnapshotFingerprint(Json(snapshot)), expected);
  // Two calls, the second with a copy, but one validation: the memo goes by the text.
  EXPECT_EQ(memo.validations, 1);

  const std::string refused = "FormatException: Invalid photograph digest or length";
  EXPECT_EQ(inlineFailure(snapshot), refused);
  EXPECT_EQ(inlineFailure(snapshot), refused);
  // Both refusals were validated, 1 + 2 = 3, because a failure is not kept.
  EXPECT_EQ(memo.validations, 3);

  Json edited = snapshot;
  edited["plants"][0]["plant"]["latin"] = "Acer edited";
  const std::string changed = Publication::fileBackedSnapshotFingerprint(edited);
  EXPECT_NE(changed, expected);
  EXPECT_EQ(Publication::fileBackedSnapshotFingerprint(snapshot), expected);
  // Only the edited snapshot adds to the count, 3 + 1 = 4. The original is still held, so a new
  // entry does not push out the earlier one.
  EXPECT_EQ(memo.validations, 4);

  // A revision of 1.0 is not the revision 1 the memo holds.
  Json real = snapshot;
  real["plants"][0]["revision"] = 1.0;
  EXPECT_EQ(fileBackedFailure(real), "FormatException: Invalid plant revision");
}

// Identifiers sort by their character codes and not alphabetically: - is 45, 9 is 57, B is 66, _
// is 95 and b is 98.
TEST(SnapshotValidation, NormalFormKeepsOnlyTheListsSortedByIdentifier) {
  Json snapshot = {
      {"extra", 1},
      {"plants", {plantRecord("b"), plantRecord("_x"), plantRecord("B"), plantRecord("9"), plantRecord("-a")}},
      {"photos", Json::array()}};
  Json normal = Publication::validatedSnapshot(snapshot);
  // Checked first, as the extra member must be gone and just the two lists remain.
  ASSERT_EQ(normal.size(), 2u);
  std::vector<std::string> ids;
  for (const Json& plant : normal.at("plants")) ids.push_back(plant.at("id").get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"-a", "9", "B", "_x", "b"}));
  EXPECT_TRUE(normal.at("photos").empty());
}

// The order of records, the order of members inside a record and unknown top-level members do not
// count. Unknown members inside a record do.
TEST(SnapshotValidation, FingerprintIgnoresOrderAndTopLevelExtrasButNotRecordContent) {
  const std::string base = Publication::fileBackedSnapshotFingerprint(sampleSnapshot());

  Json reordered = {{"photos", {photoRecord("ph1", "p2"), photoRecord("ph2", "p2")}},
                    {"server", "ignored"},
                    {"plants", {plantRecord("p1", 3, true), plantRecord("p2")}}};
  // A reference into the list, so the assignment below replaces the record inside the snapshot.
  Json& record = reordered["plants"][1];
  Json rebuilt = Json::object();  // the same members, inserted in reverse order
  for (const char* key : {"plant", "deleted", "revision", "id"}) rebuilt[key] = record[key];
  record = rebuilt;
  EXPECT_EQ(Publication::fileBackedSnapshotFingerprint(reordered), base);

  struct Change {
    const char* name;
    std::function<void(Json&)> apply;
  };
  // Each change leaves the snapshot valid. Otherwise the call would throw and the row would show a
  // refusal instead of a changed fingerprint.
  const Change changes[] = {
      {"revision", [](Json& s) { s["plants"][0]["revision"] = 2; }},
      {"extra record member", [](Json& s) { s["photos"][0]["file_name"] = "other.jpg"; }},
      {"new record member", [](Json& s) { s["photos"][0]["caption"] = "x"; }},
      {"document field", [](Json& s) { s["plants"][0]["plant"]["fields"]["Leaf margin"] = {"Entire"}; }},
      {"photograph removed", [](Json& s) { s["photos"].erase(1); }},
  };
  for (const Change& change : changes) {
    // Starts afresh for each row, so that one change cannot hide behind another.
    Json changed = sampleSnapshot();
    change.apply(changed);
    EXPECT_NE(Publication::fileBackedSnapshotFingerprint(changed), base) << change.name;
  }
}

// Both lists must be present but may be empty. In the canonical text photos comes before plants,
// as keys are sorted.
TEST(SnapshotValidation, EmptyListsAreAValidSnapshot) {
  Json normal = Publication::validatedSnapshot({{"plants", Json::array()}, {"photos", Json::array()}});
  EXPECT_EQ(canonicalText(normal, CanonicalForm::publication), R"({"photos":[],"plants":[]})");
}

// These faults break rules that both forms share, so each row expects the same message from both.
TEST(SnapshotValidation, RefusesEachMalformedRecordWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(Json&)> apply;
    std::string failure;
  };
  // The rows about a plant without traits or with fields that are not a map expect a message
  // without this prefix, so it belongs in the rows and cannot move into the loop.
  const std::string f = "FormatException: ";
  // Positions refer to sampleSnapshot. Altering plants[1] touches the tombstone, and a photograph
  // moved to p1 is refused because that plant exists but is deleted. An identifier has 1 to 128
  // characters, so 129 and the empty plant_id both fail.
  const Case cases[] = {
      {"no photos list", [](Json& s) { s.erase("photos"); }, f + "Missing record collection"},
      {"plants not a list", [](Json& s) { s["plants"] = Json::object(); }, f + "Missing record collection"},
      {"record not an object", [](Json& s) { s["photos"][0] = "ph"; }, f + "Expected publication JSON object"},
      {"NaN inside a record", [](Json& s) { s["photos"][0]["score"] = std::nan(""); }, f + "Unsupported JSON value"},
      {"identifier of 129 characters", [](Json& s) { s["photos"][0]["id"] = std::string(129, 'a'); },
       f + "Invalid record identifier"},
      {"identifier with a dot", [](Json& s) { s["photos"][0]["id"] = "ph.1"; }, f + "Invalid record identifier"},
      {"numeric identifier", [](Json& s) { s["plants"][0]["id"] = 7; }, f + "Invalid record identifier"},
      {"duplicate identifier", [](Json& s) { s["photos"][1]["id"] = "ph2"; }, f + "Duplicate record identifier"},
      {"negative revision", [](Json& s) { s["plants"][0]["revision"] = -1; }, f + "Invalid plant revision"},
      {"real revision", [](Json& s) { s["plants"][0]["revision"] = 1.0; }, f + "Invalid plant revision"},
      {"deleted as 0", [](Json& s) { s["plants"][0]["deleted"] = 0; }, f + "Missing explicit tombstone state"},
      {"deleted absent", [](Json& s) { s["plants"][0].erase("deleted"); }, f + "Missing explicit tombstone state"},
      {"plant without traits", [](Json& s) { s["plants"][0]["plant"].erase("traits"); },
       "Invalid remote plant payload."},
      {"fields not a map", [](Json& s) { s["plants"][0]["plant"]["fields"] = Json::array(); },
       "Invalid remote plant payload."},
      {"document id differs", [](Json& s) { s["plants"][0]["plant"]["id"] = "p9"; },
       f + "Plant identity or tombstone mismatch"},
      {"document tombstone differs", [](Json& s) { s["plants"][1]["plant"]["deleted"] = false; },
       f + "Plant identity or tombstone mismatch"},
      {"document without deleted", [](Json& s) { s["plants"][0]["plant"].erase("deleted"); },
       f + "Plant identity or tombstone mismatch"},
      {"latin of spaces", [](Json& s) { s["plants"][0]["plant"]["latin"] = "   "; },
       f + "Missing plant identity fields"},
      {"latin absent", [](Json& s) { s["plants"][0]["plant"].erase("latin"); }, f + "Missing plant identity fields"},
      {"bad plant_id", [](Json& s) { s["photos"][0]["plant_id"] = ""; }, f + "Invalid record identifier"},
      {"photo of a tombstone", [](Json& s) { s["photos"][0]["plant_id"] = "p1"; },
       f + "Photograph references missing or deleted plant"},
      {"photo of no plant", [](Json& s) { s["photos"][0]["plant_id"] = "p7"; },
       f + "Photograph references missing or deleted plant"},
      {"empty category", [](Json& s) { s["photos"][0]["category"] = ""; }, f + "Invalid photograph category"},
      {"upper-case digest",
       [](Json& s) {
         std::string d = s["photos"][0]["sha256"];
         // The cast matters because toupper is undefined for negative char values. The row works
         // only if the digest has a letter from a to f, as digits have no upper case.
         for (char& c : d) c = char(std::toupper(static_cast<unsigned char>(c)));
         s["photos"][0]["sha256"] = d;
       },
       f + "Invalid photograph digest or length"},
      {"zero bytes", [](Json& s) { s["photos"][0]["bytes"] = 0; }, f + "Invalid photograph digest or length"},
      {"bytes as text", [](Json& s) { s["photos"][0]["bytes"] = "2048"; }, f + "Invalid photograph digest or length"},
  };
  for (const Case& c : cases) {
    Json snapshot = sampleSnapshot();
    c.apply(snapshot);
    EXPECT_EQ(inlineFailure(snapshot), c.failure) << c.name;
    EXPECT_EQ(fileBackedFailure(snapshot), c.failure) << c.name;
  }
}

// Each row plants two faults, and the expected message names the one that has to be found first.
TEST(SnapshotValidation, ReportsTheFirstFailureInCheckingOrder) {
  struct Case {
    const char* name;
    std::function<void(Json&)> apply;
    std::string message;
  };
  const Case cases[] = {
      // Both lists are indexed before any plant is checked.
      {"photo index before plant checks",
       [](Json& s) {
         s["plants"][0]["plant"].erase("latin");
         // Repeats the identifier of photos[0], which is found while the list is indexed, ahead of
         // the missing Latin name.
         s["photos"][1]["id"] = "ph2";
       },
       "Duplicate record identifier"},
      // Every plant is checked before any photograph.
      {"plants before photos",
       [](Json& s) {
         s["photos"][0]["category"] = "";
         // The bad revision is in the second plant, so the whole plant list must be gone through
         // before the empty category is noticed.
         s["plants"][1]["revision"] = -4;
       },
       "Invalid plant revision"},
      // Within one plant the revision comes before the tombstone state.
      {"revision before tombstone",
       [](Json& s) {
         s["plants"][0]["deleted"] = "no";
         s["plants"][0]["revision"] = "1";
       },
       "Invalid plant revision"},
  };
  for (const Case& c : cases) {
    Json snapshot = sampleSnapshot();
    c.apply(snapshot);
    EXPECT_EQ(fileBackedFailure(snapshot), "FormatException: " + c.message) << c.name;
  }
}

// Limits are tested on both sides. Inline allows 32 plants, 160 photographs and 1 MiB each;
// file-backed allows 50 MiB each and takes at least 6000 plants with 12000 photographs. Neither
// accepts an empty photograph.
TEST(SnapshotValidation, EachFormKeepsItsOwnLimits) {
  struct Case {
    const char* name;
    Json snapshot;
    std::string inlineResult;
    std::string fileBackedResult;
  };
  const std::string passed = "(passed)";
  const std::string limit = "FormatException: Synthetic record limit exceeded";
  const std::string size = "FormatException: Invalid photograph digest or length";
  // Too many records and too long a photograph have different messages, so a row also shows which
  // limit was hit.
  const Case cases[] = {
      {"32 plants", snapshotOf(32, 0), passed, passed},
      {"33 plants", snapshotOf(33, 0), limit, passed},
      {"160 photographs", snapshotOf(1, 160), passed, passed},
      {"161 photographs", snapshotOf(1, 161), limit, passed},
      {"1 MiB photograph", snapshotOf(1, 1, 1048576), passed, passed},
      {"1 MiB + 1 photograph", snapshotOf(1, 1, 1048577), size, passed},
      {"50 MiB photograph", snapshotOf(1, 1, 52428800), size, passed},
      {"50 MiB + 1 photograph", snapshotOf(1, 1, 52428801), size, size},
      {"1-byte photograph", snapshotOf(1, 1, 1), passed, passed},
      {"empty photograph", snapshotOf(1, 1, 0), size, size},
      {"6000 plants and 12000 photographs", snapshotOf(6000, 12000), limit, passed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inlineFailure(c.snapshot), c.inlineResult) << c.name;
    EXPECT_EQ(fileBackedFailure(c.snapshot), c.fileBackedResult) << c.name;
  }
}

// 128 is the longest identifier allowed; 129 is refused above. The photograph's identifier covers
// the other kinds of character: a small letter, a hyphen, an underscore and a digit.
TEST(SnapshotValidation, IdentifiersOf128CharactersPass) {
  const std::string id(128, 'Z');
  Json snapshot = {{"plants", {plantRecord(id)}}, {"photos", {photoRecord("a-_9", id)}}};
  EXPECT_EQ(inlineFailure(snapshot), "(passed)");
}

// Unlike the normal form, the index keeps the order of the list, so ph2 stays ahead of ph1.
TEST(SnapshotValidation, IndexHoldsDeepCopiesInListOrder) {
  Json snapshot = sampleSnapshot();
  PublicationRecordIndex photos = Publication::index(snapshot, "photos", true);
  ASSERT_EQ(photos.size(), 2u);
  EXPECT_EQ(photos.records()[0].at("id"), "ph2");
  EXPECT_EQ(photos.records()[1].at("id"), "ph1");
  // Has to be an assertion that stops the test, because the next check dereferences the pointer.
  ASSERT_NE(photos.find("ph1"), nullptr);
  EXPECT_EQ(canonicalText(*photos.find("ph1"), CanonicalForm::publication),
            canonicalText(snapshot["photos"][1], CanonicalForm::publication));
  // An unknown identifier gives a null pointer, not an exception.
  EXPECT_EQ(photos.find("ph3"), nullptr);
  // Changing the source after indexing must leave the indexed record at "leaf", which proves that
  // it is a copy.
  snapshot["photos"][1]["category"] = "bark";
  EXPECT_EQ(photos.find("ph1")->at("category"), "leaf");
}

}  // namespace
}  // namespace hvl::test
