/*
 * Checks the gate that turns a stage manifest into a short summary of counts. One consistent
 * manifest is the starting point; the tests read it as it is, empty it, or spoil it and expect a
 * FormatError with a set message. The rules run in order, from the stage's identity and disabled
 * flags through the types of the summary and its counts to the single photographs and the number
 * of distinct files. Cases that break two rules fix this order, so moving a check can change the
 * expected message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/sync/revision_stage_review.h"
#include "tests/sync/sync_fixture.h"

namespace hvl::test {
namespace {

// The metadata argument sets three fields together, so they cannot contradict each other, while
// review is set apart from it. The digit repeated 64 times stands in for a digest; photographs
// given the same digit share a file.
Json photo(const std::string& id, char digit, int64_t bytes, bool metadata, bool review) {
  return Json{{"id", id},
              {"plant_id", "p1"},
              {"category", "habit"},
              {"sha256", std::string(64, digit)},
              {"bytes", bytes},
              {"metadata", metadata ? Json{{"credit", "A"}} : Json(nullptr)},
              {"metadata_available", metadata},
              {"provenance_status", metadata ? "credit_recorded" : "metadata_unavailable"},
              {"attribution_review_required", review}};
}

// Three plants (one a tombstone) and three photographs, two of which share
// one file.
Json manifest() {
  // The three entries are copies with deleted false, so the deleted count of 1 is taken from
  // server_counts and not tallied from the plants. The media figures count the shared file once:
  // digests 1 and 2 make two files, and 10 + 5 bytes make 15.
  Json plant = Json{{"id", "p"}, {"revision", 1}, {"deleted", false}, {"plant", Json::object()}};
  return Json{{"format", "tvn-v046-nas-stage-4e1"},
              {"kind", "read-only-test-snapshot"},
              {"created_utc", "2026-12-19T03:00:00.000Z"},
              {"source_sha256", std::string(64, 'a')},
              {"latest_event_id", 6},
              {"server_counts", Json{{"plants", 3}, {"deleted", 1}, {"photos", 3}}},
              {"changes", Json::array()},
              {"plants", Json::array({plant, plant, plant})},
              {"photos", Json::array({photo("a", '1', 10, true, false), photo("b", '1', 10, false, true),
                                      photo("c", '2', 5, true, true)})},
              {"provenance_review", Json::object()},
              {"unique_media_files", 2},
              {"media_bytes", 15},
              {"attribution_complete", false},
              {"apply_enabled", false},
              {"publish_enabled", false}};
}

TEST(RevisionStageReview, ReadsTheCountsOfAConsistentStage) {
  RevisionStageReview review = RevisionStageReview::fromVerifiedManifest(manifest());
  // The first five numbers are the manifest's own counts in order; the last two are tallied from
  // the flags on the photographs.
  EXPECT_EQ(review, (RevisionStageReview{3, 1, 3, 2, 15, 2, 1}));
}

// Zero is a valid count everywhere in the summary, although a single photograph of zero bytes is
// refused further down.
TEST(RevisionStageReview, AnEmptyStagePasses) {
  Json m = manifest();
  m["server_counts"] = Json{{"plants", 0}, {"deleted", 0}, {"photos", 0}};
  m["plants"] = Json::array();
  m["photos"] = Json::array();
  m["unique_media_files"] = 0;
  m["media_bytes"] = 0;
  EXPECT_EQ(RevisionStageReview::fromVerifiedManifest(m), RevisionStageReview{});
}

// Each case breaks one thing; several break a later rule too, to show the
// first failing rule is the one reported.
TEST(RevisionStageReview, RefusesEachFaultWithItsMessage) {
  struct Case {
    const char* label;
    std::function<void(Json&)> change;
    const char* message;
  };
  // Both flags must be present as the boolean false; a missing flag or the number 0 does not pass
  // for disabled.
  const char* notStage = "Not a disabled, read-only NAS stage.";
  const char* summary = "Invalid NAS stage summary.";
  const char* disagree = "NAS stage counts disagree.";
  const char* entry = "Invalid or duplicate photo entry.";
  const Case cases[] = {
      {"not an object", [](Json& m) { m = Json::array(); }, notStage},
      {"other format version",
       [](Json& m) {
         // The counts are broken as well, yet the stage message is expected: format is judged
         // before the summary is looked at.
         m["format"] = "tvn-v045-nas-stage-4e1";
         m["server_counts"] = 7;
       },
       notStage},
      {"other kind", [](Json& m) { m["kind"] = "snapshot"; }, notStage},
      {"apply enabled",
       [](Json& m) {
         m["apply_enabled"] = true;
         m["plants"] = Json::array();
       },
       notStage},
      {"publish flag missing", [](Json& m) { m.erase("publish_enabled"); }, notStage},
      {"publish flag a number", [](Json& m) { m["publish_enabled"] = 0; }, notStage},
      {"counts not an object",
       [](Json& m) {
         // The right numbers in the right order still fail, because the counts are looked up by
         // name.
         m["server_counts"] = Json::array({3, 1, 3});
       },
       summary},
      {"plants not a list", [](Json& m) { m["plants"] = Json::object(); }, summary},
      {"photos missing", [](Json& m) { m.erase("photos"); }, summary},
      {"unique files negative", [](Json& m) { m["unique_media_files"] = -1; }, summary},
      {"media bytes a real", [](Json& m) { m["media_bytes"] = 15.0; }, summary},
      {"media bytes a text", [](Json& m) { m["media_bytes"] = "15"; }, summary},
      {"plant count missing", [](Json& m) { m["server_counts"].erase("plants"); }, "Invalid NAS stage count: plants."},
      {"deleted negative, photos too",
       [](Json& m) {
         // Both counts are bad, and deleted is the one reported because it is checked before
         // photos.
         m["server_counts"]["deleted"] = -1;
         m["server_counts"]["photos"] = "3";
       },
       "Invalid NAS stage count: deleted."},
      {"photo count a real", [](Json& m) { m["server_counts"]["photos"] = 3.0; }, "Invalid NAS stage count: photos."},
      {"plant count off by one", [](Json& m) { m["server_counts"]["plants"] = 4; }, disagree},
      {"photo count off by one", [](Json& m) { m["server_counts"]["photos"] = 2; }, disagree},
      {"deleted above plants", [](Json& m) { m["server_counts"]["deleted"] = 4; }, disagree},
      {"unique files above photos", [](Json& m) { m["unique_media_files"] = 4; }, disagree},
      {"photo not an object", [](Json& m) { m["photos"][1] = "b"; }, "Invalid NAS stage photograph."},
      {"photo id empty", [](Json& m) { m["photos"][0]["id"] = ""; }, entry},
      {"photo id repeated", [](Json& m) { m["photos"][2]["id"] = "a"; }, entry},
      {"digest in capitals", [](Json& m) { m["photos"][0]["sha256"] = std::string(64, 'A'); }, entry},
      {"digest short", [](Json& m) { m["photos"][0]["sha256"] = std::string(63, '1'); }, entry},
      {"zero bytes", [](Json& m) { m["photos"][2]["bytes"] = 0; }, entry},
      {"bytes a real", [](Json& m) { m["photos"][2]["bytes"] = 5.0; }, entry},
      {"metadata flag missing", [](Json& m) { m["photos"][0].erase("metadata_available"); },
       "Missing photograph metadata flag."},
      {"metadata flag a text", [](Json& m) { m["photos"][0]["metadata_available"] = "true"; },
       "Missing photograph metadata flag."},
      {"review flag null", [](Json& m) { m["photos"][1]["attribution_review_required"] = nullptr; },
       "Invalid photograph review flag."},
      {"shared digest counted twice", [](Json& m) { m["unique_media_files"] = 3; }, "Distinct media count disagrees."},
      {"distinct digests counted once",
       [](Json& m) {
         // Gives c the digest of the other two, leaving one distinct file against a stated 2. Its
         // size is set to 10 as well, so that one digest does not appear with two sizes.
         m["photos"][2]["sha256"] = std::string(64, '1');
         m["photos"][2]["bytes"] = 10;
       },
       "Distinct media count disagrees."},
  };
  for (const auto& c : cases) {
    Json m = manifest();
    c.change(m);
    // Copied after the change, so the comparison below shows that the refused call left the
    // manifest as it was.
    const Json before = m;
    expectFailure<FormatError>([&] { RevisionStageReview::fromVerifiedManifest(m); }, c.message, c.label);
    EXPECT_EQ(m, before) << c.label;
  }
}

TEST(RevisionStageReview, MediaBytesNeedOnlyBeACount) {
  // Agreement with the files on disk is proven where the stage is verified.
  Json m = manifest();
  // The photographs still add up to 15 bytes, yet 0 is accepted and passed on as it stands.
  m["media_bytes"] = 0;
  EXPECT_EQ(RevisionStageReview::fromVerifiedManifest(m).mediaBytes, 0);
  m.erase("attribution_complete");
  EXPECT_NO_THROW(RevisionStageReview::fromVerifiedManifest(m));
}

}  // namespace
}  // namespace hvl::test
