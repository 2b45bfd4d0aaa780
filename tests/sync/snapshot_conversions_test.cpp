/*
 * Pins down how StageReconciliation converts server data into stored records and back: timestamps,
 * plant rows, image types, photo entries and whole manifests. The tables give one input per row
 * with the value, output text or error message expected of it, and SCOPED_TRACE names the row that
 * failed. Refusals go through formatMessage, which turns the outcome of a call into text that can
 * be compared like any other result. Plant tests start from validDocument and photo tests from
 * stagedPhoto, so a row spells out just what differs from a good record. Converted records are
 * compared as JSON text, which makes key order and number form count as well as the values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "app/base/errors.h"
#include "app/sync/stage_reconciliation.h"

namespace hvl {
namespace {

using Reconciliation = StageReconciliation;

// Turns the outcome of a step into text. A FormatError gives its bare message, while another
// exception gets a prefix, so the right message thrown as the wrong type still fails the
// comparison.
template <typename Step>
std::string formatMessage(Step step) {
  try {
    step();
  } catch (const FormatError& e) {
    return e.message();
  } catch (...) {
    // The exception can be fetched only while its handler runs, so the description has to be made
    // here and not after the try block.
    return "(other failure) " + describeFailure(std::current_exception());
  }
  // A step that should have been refused but succeeded ends here, and the test then fails by
  // comparing this text with the expected message.
  return "(passed)";
}

// Microseconds since 1970 in UTC: 1714521600 s to midnight of that day, plus 10 * 3600 + 20 * 60 +
// 30 = 37230 s, gives 1714558830 s, times one million.
constexpr int64_t kMay1 = 1714558830000000;  // 2024-05-01T10:20:30Z

// An unreadable value gives an empty optional, not an exception. Numbers must be whole and fit 64
// bits. A text is either an integer, decimal or hexadecimal, or a date with at least an hour.
TEST(SnapshotConversionsTest, TimestampsReadIntegersNumbersAndIsoTexts) {
  struct Case {
    const char* name;
    Json value;
    // Empty means the value is refused, which keeps a refusal apart from a real time of 0 or -1.
    std::optional<int64_t> micros;
  };
  // An offset is subtracted: 12:20:30+02:00 is 10:20:30 UTC, and 10:20:30 -05:30 is 15:50:30 UTC,
  // 19800 s after kMay1. Fractions are cut, not rounded: .1234567 gives 123456, and a long run of
  // nines stays at 999999 without carrying into the next second. The five-digit compact year is
  // 12024, which lies 3652425 days after kMay1.
  const Case cases[] = {
      {"integer", 1714558830000000, kMay1},
      {"negative integer", -5, -5},
      {"whole real number", 1.0, 1},
      {"fractional real number", 1.5, std::nullopt},
      {"real number beyond 64 bits", 1e300, std::nullopt},
      {"not a number", std::nan(""), std::nullopt},
      {"boolean", true, std::nullopt},
      {"null", nullptr, std::nullopt},
      {"list", Json::array({1}), std::nullopt},
      {"digits with spaces", "  42 ", 42},
      {"signed digits", "-17", -17},
      {"hexadecimal", "0x1F", 31},
      {"negative hexadecimal", "-0x10", -16},
      {"smallest integer", "-9223372036854775808", INT64_MIN},
      {"integer beyond 64 bits", "9223372036854775808", std::nullopt},
      {"UTC time", "2024-05-01T10:20:30Z", kMay1},
      {"lower-case zone", "2024-05-01 10:20:30z", kMay1},
      {"time without zone counts as UTC", "2024-05-01T10:20:30", kMay1},
      {"offset with colon", "2024-05-01T12:20:30+02:00", kMay1},
      {"offset without colon", "2024-05-01T12:20:30+0200", kMay1},
      {"offset after a space", "2024-05-01T10:20:30 -05:30", 1714578630000000},
      {"compact form", "20240501T102030Z", kMay1},
      {"hour only", "2024-05-01T10", 1714557600000000},
      {"fraction with comma", "2024-05-01T10:20:30,5Z", kMay1 + 500000},
      {"digits beyond microseconds ignored", "2024-05-01T10:20:30.1234567Z", kMay1 + 123456},
      {"six-digit signed year", "+002024-05-01T10:20:30Z", kMay1},
      {"before the epoch", "1969-12-31T23:59:59.999999Z", -1},
      {"leap day", "2024-02-29T00:00Z", 1709164800000000},
      {"date without time", "2024-05-01", std::nullopt},
      {"zone without time", "2024-05-01Z", std::nullopt},
      {"month 13", "2024-13-01T00:00:00Z", std::nullopt},
      {"day past the month", "2023-02-29T00:00:00Z", std::nullopt},
      {"hour 25", "2024-05-01T25:00:00Z", std::nullopt},
      {"minute 60", "2024-05-01T10:60:00Z", std::nullopt},
      {"words", "yesterday", std::nullopt},
      {"empty text", "", std::nullopt},
      // Read by a scanner: a backtracking matcher recursed once per digit here.
      {"thirty thousand fraction digits", "2024-05-01T10:20:30." + std::string(30000, '1') + "Z", kMay1 + 111111},
      {"thirty thousand digits without a zone", "2024-05-01T10:20:30." + std::string(30000, '9'), kMay1 + 999999},
      {"thirty thousand digits then a letter", "2024-05-01T10:20:30." + std::string(30000, '1') + "x", std::nullopt},
      {"seven-digit year", "1002024-05-01T10:20:30Z", std::nullopt},
      {"five-digit compact year", "120240501T102030Z", 317284078830000000},
      {"offset hour only", "2024-05-01T12:20:30+02", std::nullopt},
      {"dangling colon in the offset", "2024-05-01T12:20:30+02:", std::nullopt},
      {"fraction without digits", "2024-05-01T10:20:30.Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Reconciliation::parseServerTimestamp(c.value), c.micros);
  }
}

// The id and the deleted flag stand both in the document and in its plant, and the names stand
// both in latin and common and in fields 2 and 4. Changing one copy alone makes the copies
// disagree. The field keys 4, 2, 9 are out of order on purpose of comparison: sorting them would
// show up in the round trip below.
Json validDocument() {
  return parseJson(R"({"id":"p1","revision":3,"deleted":false,"plant":{
    "id":"p1","latin":"Salvia officinalis","common":"Sage",
    "fields":{"4":"Sage","2":"Salvia officinalis","9":"sun"},
    "traits":{"uses":["tea","kitchen"],"soil":[]},
    "created_at":5,"updated_at":9,"updated_by":"device-a","deleted":false}})");
}

// The message lists each failed check, not just the first. One bad value can fail several:
// created_at as the text "5" fails its type, its sign and the comparison with updated_at, since it
// is not an integer to compare.
TEST(SnapshotConversionsTest, PlantRowNamesEveryFailingCheckInOrder) {
  struct Case {
    const char* name;
    // Both the plant and the whole document are passed, because some checks compare the two and a
    // row must be able to alter either side.
    std::function<void(Json& plant, Json& document)> change;
    const char* message;
  };
  const std::string prefix = "Invalid application plant record ";
  // The integer 0 does not count as false, so it fails the agreement with the document as well as
  // the type check. Likewise updated_at 9.0 fails the comparison with created_at 5 although 9 is
  // larger.
  const Case cases[] = {
      {"updated before created",
       [](Json& p, Json&) {
         p["created_at"] = 5;
         p["updated_at"] = 4;
       },
       "(updated_at not before created_at)"},
      {"deleted as the integer 0", [](Json& p, Json&) { p["deleted"] = 0; },
       "(deleted flag agreement, deleted flag type)"},
      {"document and plant disagree on deletion", [](Json&, Json& d) { d["deleted"] = true; },
       "(deleted flag agreement)"},
      {"ids differ", [](Json& p, Json&) { p["id"] = "p2"; }, "(record/plant identity)"},
      {"Latin name blank",
       [](Json& p, Json& d) {
         p["latin"] = "   ";
         // With field 2 gone, the blank name has no second Latin name to disagree with, and the
         // missing name is the one fault left.
         d["plant"]["fields"].erase("2");
       },
       "(Latin name present)"},
      {"Latin name a number", [](Json& p, Json&) { p["latin"] = 5; }, "(Latin name type, Latin name present)"},
      {"common name and device missing",
       [](Json& p, Json&) {
         p.erase("common");
         p["updated_by"] = 3;
         // Field 4 repeats the common name, so it goes together with it.
         p["fields"].erase("4");
       },
       "(common name type, updated_by type)"},
      {"created_at a text", [](Json& p, Json&) { p["created_at"] = "5"; },
       "(created_at type, created_at nonnegative, updated_at not before created_at)"},
      {"created_at negative", [](Json& p, Json&) { p["created_at"] = -1; }, "(created_at nonnegative)"},
      {"updated_at a real number", [](Json& p, Json&) { p["updated_at"] = 9.0; },
       "(updated_at type, updated_at not before created_at)"},
      {"field value a number", [](Json& p, Json&) { p["fields"]["9"] = 1; }, "(field values are strings)"},
      {"trait value a text", [](Json& p, Json&) { p["traits"]["soil"] = "loam"; }, "(trait values are string lists)"},
      {"trait list holding a number",
       [](Json& p, Json&) {
         // One wrong element is enough to refuse the list, even after a good one.
         p["traits"]["soil"] = Json::array({"loam", 2});
       },
       "(trait values are string lists)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json document = validDocument();
    // The first argument refers into the second, so a change made through either is seen by the
    // conversion.
    c.change(document["plant"], document);
    EXPECT_EQ(formatMessage([&] { Reconciliation::_plantRowOf(document); }), prefix + c.message);
  }
}

// Faults of shape and disagreeing names have messages of their own, without the prefix and the
// list of checks used in the test above.
TEST(SnapshotConversionsTest, PlantRowRefusesMisshapenRecordsAndDisagreeingNames) {
  struct Case {
    const char* name;
    std::function<void(Json& document)> change;
    const char* message;
  };
  // The last two rows keep valid types and a valid main name. Only the copy in the fields differs,
  // which shows that the two places are compared and neither silently wins.
  const Case cases[] = {
      {"plant missing", [](Json& d) { d.erase("plant"); }, "Expected record object"},
      {"fields a list", [](Json& d) { d["plant"]["fields"] = Json::array(); }, "Expected record object"},
      {"traits missing", [](Json& d) { d["plant"].erase("traits"); }, "Expected record object"},
      {"field 2 another Latin name", [](Json& d) { d["plant"]["fields"]["2"] = "Salvia rosmarinus"; },
       "Plant name fields disagree"},
      {"field 4 another common name", [](Json& d) { d["plant"]["fields"]["4"] = "Rosemary"; },
       "Plant name fields disagree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json document = validDocument();
    c.change(document);
    EXPECT_EQ(formatMessage([&] { Reconciliation::_plantRowOf(document); }), c.message);
  }
  // The same refusal holds for the outermost value, which must itself be an object.
  EXPECT_EQ(formatMessage([] { Reconciliation::_plantRowOf(Json::array()); }), "Expected record object");
}

// A row stores fields and traits as JSON texts and the deleted flag as 0 or 1. Converting back
// must undo both.
TEST(SnapshotConversionsTest, PlantRowAndDocumentConvertBothWays) {
  for (bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted" : "live");
    Json document = validDocument();
    document["deleted"] = deleted;
    // Both flags have to change together, or the row conversion refuses the document for
    // disagreeing on deletion.
    document["plant"]["deleted"] = deleted;

    const Json row = Reconciliation::_plantRowOf(document);
    // Fields and traits keep their own key order in the stored texts.
    EXPECT_EQ(jsonText(row), std::string(R"({"id":"p1","latin":"Salvia officinalis","common":"Sage",)") +
                                 R"("fields_json":"{\"4\":\"Sage\",\"2\":\"Salvia officinalis\",\"9\":\"sun\"}",)" +
                                 R"("traits_json":"{\"uses\":[\"tea\",\"kitchen\"],\"soil\":[]}",)" +
                                 R"("created_at":5,"updated_at":9,"updated_by":"device-a","deleted":)" +
                                 (deleted ? "1" : "0") + "}");
    // The row has no revision, so the caller supplies it; 3 is the revision in validDocument.
    // Comparing texts also proves that the flag returns as true or false and that the members
    // regain their order.
    EXPECT_EQ(jsonText(Reconciliation::_plantDocumentOf(row, 3)), jsonText(document));
  }
}

// Two different faults in the stored columns: a value that is not a text at all, and a text that
// does not parse. Each starts from its own copy of a good row.
TEST(SnapshotConversionsTest, PlantDocumentNeedsStoredJsonTexts) {
  const Json row = Reconciliation::_plantRowOf(validDocument());
  Json numeric = row;
  numeric["fields_json"] = 5;
  Json torn = row;
  // The text stops after "tea", leaving both the list and the object open.
  torn["traits_json"] = R"({"uses":["tea")";
  EXPECT_EQ(formatMessage([&] { Reconciliation::_plantDocumentOf(numeric, 3); }), "Expected record object");
  EXPECT_EQ(formatMessage([&] { Reconciliation::_plantDocumentOf(torn, 3); }), "Invalid JSON.");
}

// The format is decided from the signature alone. JPEG needs three bytes, PNG eight, and WebP
// twelve: RIFF, four bytes of size, then WEBP.
TEST(SnapshotConversionsTest, ImageTypeComesFromTheLeadingBytes) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    // The s suffix in the rows keeps zero bytes. A plain literal converted to std::string would
    // end at the first one and cut the PNG and RIFF samples short.
    std::string bytes;
    const char* result;  // none: refused
  };
  // The size inside the RIFF header is not compared with the data: it says 16 in the row that has
  // just four bytes after it, and that row passes. The GIF sample is twelve bytes long, so it is
  // refused for its content and not for its length.
  const Case cases[] = {
      {"JPEG", "\xFF\xD8\xFF\xE0rest"s, "jpg"},
      {"JPEG marker alone", "\xFF\xD8\xFF"s, "jpg"},
      {"two JPEG bytes", "\xFF\xD8"s, nullptr},
      {"PNG", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "png"},
      {"PNG signature cut short", "\x89PNG\r\n\x1A"s, nullptr},
      {"WebP", "RIFF\x10\0\0\0WEBPVP8 "s, "webp"},
      {"WebP header exactly", "RIFF\x10\0\0\0WEBP"s, "webp"},
      {"RIFF of another format", "RIFF\x10\0\0\0AVI "s, nullptr},
      {"RIFF cut short", "RIFF\x10\0\0\0WEB"s, nullptr},
      {"GIF", "GIF89a......"s, nullptr},
      {"nothing", ""s, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.result)
      EXPECT_EQ(Reconciliation::_imageExtension(c.bytes), c.result);
    else
      EXPECT_EQ(formatMessage([&] { Reconciliation::_imageExtension(c.bytes); }), "Unsupported remote image format");
  }
}

// Members are given in another order than the output uses, with bytes first, and server_note is an
// extra one. The expected texts thus prove both the fixed order and the dropping of unknown
// members.
Json stagedPhoto(const Json& metadata, bool reviewRequired) {
  Json photo = {{"bytes", 12},
                {"id", "f1"},
                {"plant_id", "p1"},
                {"category", "leaf"},
                {"sha256", std::string(64, 'a')},
                {"metadata_available", true},
                {"attribution_review_required", reviewRequired},
                {"server_note", "dropped"}};
  // A discarded value means the member is left out altogether, which differs from metadata that is
  // present but null.
  if (!metadata.is_discarded()) photo["metadata"] = metadata;
  return photo;
}

// In review mode a photo needs review if it was staged so or if its metadata is incomplete. In
// plain mode incomplete metadata does not raise the flag. A citation is kept only when the flag
// ends up true and the citation is a text; the unknown member x is dropped in either mode.
TEST(SnapshotConversionsTest, StagedPhotosBecomeRecordsOfTheReviewMode) {
  const Json complete = parseJson(R"({"credit":"A. Gardener","source":"own","updated_at":7,"citation":"c","x":1})");
  Json legacy = complete;
  legacy["updated_at"] = -1;
  Json longCredit = complete;
  // One more than the 4096 units that a complete credit may have.
  longCredit["credit"] = std::string(4097, 'c');
  Json objectCitation = legacy;
  // Built on the negative time, which already calls for review, so the row shows the fate of the
  // citation alone: an object is dropped.
  objectCitation["citation"] = Json::object();
  // Serves as the marker for no metadata, which stagedPhoto checks for.
  const Json absent(Json::value_t::discarded);

  // The part that is the same for each row. The tail of a row continues this object and closes it.
  const std::string head = R"({"id":"f1","plant_id":"p1","category":"leaf","sha256":")" + std::string(64, 'a') +
                           R"(","bytes":12,"metadata_available":true,)";
  struct Case {
    const char* name;
    Json metadata;
    bool staged;
    bool prepare;
    std::string tail;  // attribution_review_required and metadata
  };
  // Metadata that is not an object passes through unchanged, and missing metadata becomes null. An
  // object without the expected keys gets all three of them as null.
  const Case cases[] = {
      {"complete metadata, review mode", complete, false, true,
       R"("attribution_review_required":false,"metadata":{"credit":"A. Gardener","source":"own","updated_at":7}})"},
      {"complete metadata, plain mode", complete, false, false,
       R"("attribution_review_required":false,"metadata":{"credit":"A. Gardener","source":"own","updated_at":7}})"},
      {"complete metadata staged for review", complete, true, true,
       R"("attribution_review_required":true,"metadata":{"credit":"A. Gardener","source":"own","updated_at":7,"citation":"c"}})"},
      {"negative time, review mode", legacy, false, true,
       R"("attribution_review_required":true,"metadata":{"credit":"A. Gardener","source":"own","updated_at":-1,"citation":"c"}})"},
      {"negative time, plain mode", legacy, false, false,
       R"("attribution_review_required":false,"metadata":{"credit":"A. Gardener","source":"own","updated_at":-1}})"},
      {"credit too long, review mode", longCredit, false, true,
       R"("attribution_review_required":true,"metadata":{"credit":")" + std::string(4097, 'c') +
           R"(","source":"own","updated_at":7,"citation":"c"}})"},
      {"citation not a text", objectCitation, false, true,
       R"("attribution_review_required":true,"metadata":{"credit":"A. Gardener","source":"own","updated_at":-1}})"},
      {"metadata a text, review mode", "by hand", false, true,
       R"("attribution_review_required":true,"metadata":"by hand"})"},
      {"metadata absent, plain mode", absent, false, false, R"("attribution_review_required":false,"metadata":null})"},
      {"metadata without its keys", Json::object(), false, true,
       R"("attribution_review_required":true,"metadata":{"credit":null,"source":null,"updated_at":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json manifest = {{"format", "f"}, {"plants", Json::array()}, {"photos", {stagedPhoto(c.metadata, c.staged)}}};
    // The format member of the manifest is gone from the expected text: the snapshot holds just
    // the two lists.
    EXPECT_EQ(jsonText(Reconciliation::snapshotFromVerifiedManifest(manifest, c.prepare)),
              R"({"plants":[],"photos":[)" + head + c.tail + "]}");
  }
}

// Times are replaced where they stand, so created_at stays ahead of id in the first plant. An
// unreadable time such as "soon" becomes null instead of failing the manifest, 3.0 becomes 3, and
// a missing updated_at is added at the end as null.
TEST(SnapshotConversionsTest, ManifestPlantsGetTheirTimesInPlace) {
  const Json manifest = parseJson(R"({"latest_event_id":4,"photos":[],"plants":[
    {"id":"p2","revision":1,"deleted":false,"plant":{"created_at":"2024-05-01T10:20:30Z","id":"p2","updated_at":"soon"}},
    {"id":"p1","revision":2,"deleted":false,"plant":{"id":"p1","created_at":3.0}}]})");
  EXPECT_EQ(
      jsonText(Reconciliation::snapshotFromVerifiedManifest(manifest, false)),
      R"({"plants":[{"id":"p2","revision":1,"deleted":false,"plant":{"created_at":1714558830000000,"id":"p2","updated_at":null}},)"
      R"({"id":"p1","revision":2,"deleted":false,"plant":{"id":"p1","created_at":3,"updated_at":null}}],"photos":[]})");
}

// When both lists are faulty, the message must be the one for the photos.
TEST(SnapshotConversionsTest, ManifestCollectionsAreCheckedPhotosFirst) {
  const Json plant = validDocument();
  const Json photo = stagedPhoto(Json::object(), false);
  struct Case {
    const char* name;
    Json manifest;
    const char* message;
  };
  // The repeated photo is the row that proves the order, because broken plants could not report a
  // repeated identity. The row with no photos cannot tell, as both lists share the message for a
  // missing collection.
  const Case cases[] = {
      {"photos missing, plants broken", Json{{"plants", "none"}}, "Missing record collection"},
      {"repeated photo, plants broken", Json{{"plants", "none"}, {"photos", {photo, photo}}},
       "Invalid or repeated record identity"},
      {"photo not a map", Json{{"plants", Json::array()}, {"photos", {"f1"}}}, "Expected record object"},
      {"photo with empty id", Json{{"plants", Json::array()}, {"photos", {Json{{"id", ""}}}}},
       "Invalid or repeated record identity"},
      {"plants missing", Json{{"photos", Json::array()}}, "Missing record collection"},
      {"repeated plant", Json{{"plants", {plant, plant}}, {"photos", Json::array()}},
       "Invalid or repeated record identity"},
      {"plant without a plant map", Json{{"plants", {Json{{"id", "p1"}, {"plant", 1}}}}, {"photos", Json::array()}},
       "Expected record object"},
      {"manifest not a map", Json::array(), "Expected record object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatMessage([&] { Reconciliation::snapshotFromVerifiedManifest(c.manifest, true); }), c.message);
  }
}

// Credit and source must be texts of at most 4096 units and may be empty. The time must be an
// integer of at least 0, so 1.0 is refused although it is whole.
TEST(SnapshotConversionsTest, CompletePhotoMetadataNeedsBoundedTextsAndATime) {
  struct Case {
    const char* name;
    Json value;
    bool complete;
  };
  // Exactly at the limit; one more letter makes the refused case.
  const std::string longest(4096, 's');
  const Case cases[] = {
      {"complete", Json{{"credit", ""}, {"source", longest}, {"updated_at", 0}}, true},
      {"credit of 4097 units", Json{{"credit", longest + "s"}, {"source", ""}, {"updated_at", 0}}, false},
      // Four bytes of UTF-8 count as two UTF-16 units.
      {"source of 4096 units in emoji",
       Json{{"credit", ""},
            {"source",
             [] {
               std::string s;
               // The loop yields 8192 bytes but 2048 * 2 = 4096 units, just within the limit.
               // Counting bytes would refuse it.
               for (int i = 0; i < 2048; ++i) s += "\xF0\x9F\x8C\xBF";
               return s;
             }()},
            {"updated_at", 0}},
       true},
      {"credit missing", Json{{"source", ""}, {"updated_at", 0}}, false},
      {"time a real number", Json{{"credit", ""}, {"source", ""}, {"updated_at", 1.0}}, false},
      {"negative time", Json{{"credit", ""}, {"source", ""}, {"updated_at", -1}}, false},
      {"not a map", "credit", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Reconciliation::_completePhotoMetadata(c.value), c.complete);
  }
}

}  // namespace
}  // namespace hvl
