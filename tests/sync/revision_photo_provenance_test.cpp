/*
 * Checks how a photograph's origin data is judged and when an older record of it may be kept.
 * Metadata is first sorted into a status, then cut down to the three fields credit, source and
 * updated_at, with defaults for whatever does not fit. The last two tests pair a preserved record
 * with a local one: if nothing relevant differs the preserved record comes back whole, otherwise a
 * FormatError is thrown. Each refusal case starts from a matching pair and spoils it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/sync/revision_photo_provenance.h"
#include "tests/sync/sync_fixture.h"

namespace hvl::test {
namespace {

using Provenance = RevisionPhotoProvenance;

// Blank text and null count as not given, so a blank credit lets the source decide. A wrong type
// in a provenance field outweighs a good credit, as with credit "A" beside source_type false. The
// types of updated_at and license are not judged: numbers there still give legacy_unknown.
TEST(RevisionPhotoProvenance, ClassifiesMetadata) {
  struct Case {
    const char* metadata;  // JSON text; empty for no metadata at all
    const char* expected;
  };
  const Case cases[] = {
      {"", "metadata_unavailable"},
      {"null", "metadata_unavailable"},
      {"{}", "legacy_unknown"},
      {R"({"credit":"A. Grower"})", "credit_recorded"},
      {R"({"credit":" \t ","source":"own photograph"})", "source_only"},
      {R"({"credit":7,"source":"own photograph"})", "malformed_provenance_fields"},
      {R"({"credit":"A","source_type":false})", "malformed_provenance_fields"},
      {R"({"added_by":{"name":"x"}})", "malformed_provenance_fields"},
      {R"({"credit":null,"source":null,"citation":"Flora 12"})", "citation_only"},
      {R"({"source":"","citation":"Flora 12","credit":""})", "citation_only"},
      {R"({"source_type":"scan"})", "contributor_metadata_only"},
      {R"({"added_by":"grower","citation":"  "})", "contributor_metadata_only"},
      {R"({"added_by":"  ","updated_at":5,"license":7})", "legacy_unknown"},
      {R"({"credit":"\u00a0"})", "legacy_unknown"},
  };
  for (const auto& c : cases) {
    std::optional<Json> metadata;
    // Empty text leaves the optional unset, which is a different input from JSON null although
    // both expect metadata_unavailable.
    if (*c.metadata) metadata = parseJson(c.metadata);
    EXPECT_EQ(Provenance::classify(metadata), c.expected) << c.metadata;
  }
}

// A value that does not fit is replaced by its default and not shortened or converted: 4097
// characters of credit become "", and "17", 17.0 and -5 all become 0. One bad field leaves the
// others as they are.
TEST(RevisionPhotoProvenance, LocalReviewFieldsKeepOnlyWhatFits) {
  const std::string longest(4096, 'c');
  const std::string tooLong(4097, 'c');
  // 2,048 characters above U+FFFF are 4,096 UTF-16 units.
  std::string astral;
  // Each round adds one character of four UTF-8 bytes and two UTF-16 units. The case below appends
  // "a", giving 4097 units in only 2049 characters, so a limit counted in characters would let it
  // through.
  for (int i = 0; i < 2048; ++i) astral += "\xF0\x9F\x8C\xB1";
  struct Case {
    const char* label;
    Json photo;
    Json expected;
  };
  const Case cases[] = {
      {"all present", Json{{"metadata", Json{{"updated_at", 12}, {"source", "own"}, {"credit", "A"}, {"x", 1}}}},
       Json{{"credit", "A"}, {"source", "own"}, {"updated_at", 12}}},
      {"longest credit", Json{{"metadata", Json{{"credit", longest}}}},
       Json{{"credit", longest}, {"source", ""}, {"updated_at", 0}}},
      {"credit too long", Json{{"metadata", Json{{"credit", tooLong}, {"source", "s"}}}},
       Json{{"credit", ""}, {"source", "s"}, {"updated_at", 0}}},
      {"long in UTF-16 units", Json{{"metadata", Json{{"source", astral + "a"}}}},
       Json{{"credit", ""}, {"source", ""}, {"updated_at", 0}}},
      {"negative time", Json{{"metadata", Json{{"updated_at", -5}}}},
       Json{{"credit", ""}, {"source", ""}, {"updated_at", 0}}},
      {"time as text", Json{{"metadata", Json{{"updated_at", "17"}, {"credit", 3}}}},
       Json{{"credit", ""}, {"source", ""}, {"updated_at", 0}}},
      {"time a real", Json{{"metadata", Json{{"updated_at", 17.0}}}},
       Json{{"credit", ""}, {"source", ""}, {"updated_at", 0}}},
      {"metadata null", Json{{"metadata", nullptr}}, Json{{"credit", ""}, {"source", ""}, {"updated_at", 0}}},
      {"no metadata", Json::object(), Json{{"credit", ""}, {"source", ""}, {"updated_at", 0}}},
      {"not an object", Json("photo"), Json{{"credit", ""}, {"source", ""}, {"updated_at", 0}}},
  };
  for (const auto& c : cases) {
    Json fields = Provenance::localReviewFields(c.photo);
    // Key order is part of the record.
    EXPECT_EQ(jsonText(fields), jsonText(c.expected)) << c.label;
  }
}

// The fuller of the two records. It agrees with localRecord() in the five identifying fields and
// in the metadata values, and adds the availability, status and review fields that the local one
// lacks.
Json preserved() {
  return Json{{"id", "ph1"},
              {"plant_id", "p1"},
              {"category", "habit"},
              {"sha256", std::string(64, 'b')},
              {"bytes", 40},
              {"metadata", Json{{"source", "herbarium"}, {"credit", ""}, {"updated_at", 9}}},
              {"metadata_available", true},
              {"provenance_status", "source_only"},
              {"attribution_review_required", true}};
}

Json localRecord() {
  return Json{{"id", "ph1"},         {"plant_id", "p1"},
              {"category", "habit"}, {"sha256", std::string(64, 'b')},
              {"bytes", 40},         {"metadata", Json{{"credit", ""}, {"source", "herbarium"}, {"updated_at", 9}}}};
}

TEST(RevisionPhotoProvenance, AnUnchangedReviewedPhotographKeepsItsPreservedRecord) {
  EXPECT_EQ(Provenance::preservedLocalReviewRecord(preserved(), localRecord()), preserved());
  // No metadata at the stage: the library holds the empty defaults.
  Json none = preserved();
  // Null here must match the defaults set below, empty credit and source and time 0, and the
  // result still carries the null and not the defaults.
  none["metadata"] = nullptr;
  Json local = localRecord();
  local["metadata"] = Json{{"credit", ""}, {"source", ""}, {"updated_at", 0}};
  EXPECT_EQ(Provenance::preservedLocalReviewRecord(none, local), none);
}

// The review flag must be the boolean true, the local metadata must be an object, and the
// identifying fields and three metadata values must match in type as well: 40 and "40" differ. All
// cases share one message, so only the label tells which one failed.
TEST(RevisionPhotoProvenance, AChangedOrUnreviewedPhotographIsRefused) {
  struct Case {
    const char* label;
    std::function<void(Json& preserved, Json& local)> change;
  };
  const Case cases[] = {
      {"review flag false", [](Json& p, Json&) { p["attribution_review_required"] = false; }},
      {"review flag a text", [](Json& p, Json&) { p["attribution_review_required"] = "true"; }},
      {"local metadata missing", [](Json&, Json& l) { l.erase("metadata"); }},
      {"local metadata null", [](Json&, Json& l) { l["metadata"] = nullptr; }},
      {"other plant", [](Json&, Json& l) { l["plant_id"] = "p2"; }},
      {"other category", [](Json&, Json& l) { l["category"] = "flower"; }},
      {"other file", [](Json&, Json& l) { l["sha256"] = std::string(64, 'c'); }},
      {"other size", [](Json&, Json& l) { l["bytes"] = 41; }},
      {"size as text", [](Json&, Json& l) { l["bytes"] = "40"; }},
      {"id missing in both",
       [](Json& p, Json& l) {
         // Two absent ids would compare as equal, so this case shows that equality is not enough:
         // the field must be present.
         p.erase("id");
         l.erase("id");
       }},
      {"credit edited", [](Json&, Json& l) { l["metadata"]["credit"] = "A. Grower"; }},
      {"source edited", [](Json&, Json& l) { l["metadata"]["source"] = "own"; }},
      {"time moved", [](Json&, Json& l) { l["metadata"]["updated_at"] = 10; }},
      {"time missing", [](Json&, Json& l) { l["metadata"].erase("updated_at"); }},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one change cannot carry over into the next.
    Json p = preserved();
    Json l = localRecord();
    c.change(p, l);
    expectFailure<FormatError>([&] { Provenance::preservedLocalReviewRecord(p, l); },
                               "Legacy photograph changed; attribution review required", c.label);
  }
}

}  // namespace
}  // namespace hvl::test
