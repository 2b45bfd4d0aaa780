/*
 * Checks how a baseline snapshot, a result snapshot and the media of new photographs become a
 * publication batch, and how the batch becomes an ordered list of upload requests. The tests start
 * from a consistent set of inputs, change one aspect and compare either the payload or the exact
 * refusal. Two batch forms are covered: the file-backed one names its media by photograph id and
 * refers to files, the inline one names them by digest and carries the bytes. Their rules differ,
 * most visibly for plant revisions and removed photographs. The plan tests build a batch first,
 * because request ids are derived from its digest.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/base/encoding.h"
#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/publication/batch_builder.h"
#include "app/publication/publication_plan.h"
#include "app/sync/publication_snapshot.h"
#include "tests/publication/publication_fixture.h"
#include "tests/support/failures.h"

namespace hvl {
namespace {

using test::failureOf;
using test::PublicationFixture;

// Snapshots and media only; no folders are needed to build a batch.
struct Inputs {
  // The state the server is known to hold; the result below is the state to be published. The
  // batch consists of the differences between the two.
  Json baseline;
  Json result;
  Json media;
  int64_t cursor = PublicationFixture::kCursor;
  // Computed anew from the current baseline, so a test may edit the baseline and still pass the
  // fingerprint check. Such a case then reaches the rule it is meant to break.
  std::string fingerprint() const { return PublicationSnapshot::fileBackedSnapshotFingerprint(baseline); }
  PublicationBatch build() const {
    return BatchBuilder::prepareFileBacked(fingerprint(), baseline, cursor, result, media);
  }
};

class PublicationBatchTest : public ::testing::Test {
 protected:
  // Hands out a separate copy each time, so a test can alter its inputs and still compare them
  // with an unaltered set.
  Inputs inputs() const { return Inputs{fx.baseline, fx.result, fx.media}; }
  PublicationFixture fx;
};

TEST_F(PublicationBatchTest, FileBackedBatchListsPlantChangesThenNewPhotographs) {
  PublicationBatch batch = inputs().build();
  // The digest is taken over the exact payload text, so a single changed byte in it gives the
  // batch another identity.
  EXPECT_EQ(batch.batchSha256(), sha256Hex(batch.payload()));
  Json payload = parseJson(batch.payload());
  // Parsing the payload and writing it again must give the same text, which shows that it is
  // already in the canonical form.
  EXPECT_EQ(canonicalText(payload, CanonicalForm::publication), batch.payload());
  EXPECT_EQ(payload["format"], "tvn-x10a-file-backed-publication-v1");
  EXPECT_EQ(payload["production_authorized"], false);
  EXPECT_EQ(payload["expected_cursor"], PublicationFixture::kCursor);
  EXPECT_EQ(payload["baseline_sha256"], fx.baselineFingerprint());
  EXPECT_EQ(payload["result_sha256"], fx.resultFingerprint());

  // Reduces each change to one line of text, so that order, operation and whether the baseline
  // knew the record are checked together. A null expected_record means the record is new.
  std::vector<std::string> summary;
  for (const Json& change : payload["changes"])
    summary.push_back(change["kind"].get<std::string>() + ":" + change["id"].get<std::string>() + ":" +
                      change["operation"].get<std::string>() + ":" +
                      (change["expected_record"].is_null() ? "new" : "known"));
  // Plants come before photographs, and each group is sorted by id. A new photograph thus follows
  // the plant it belongs to, as yarrow-whole follows yarrow.
  EXPECT_EQ(summary, (std::vector<std::string>{"plant:aster:upsert:known", "plant:salvia:tombstone:known",
                                               "plant:yarrow:upsert:new", "photo:aster-flower:upsert:new",
                                               "photo:yarrow-whole:upsert:new"}));
  // The change carries both sides: the record expected on the server at revision 1 and its
  // replacement at revision 2.
  EXPECT_EQ(payload["changes"][0]["expected_record"]["revision"], 1);
  EXPECT_EQ(payload["changes"][0]["record"]["revision"], 2);
  EXPECT_EQ(payload["media"]["yarrow-whole"], (Json{{"bytes", PublicationFixture::kLargeBytes},
                                                    {"file_name", "yarrow-whole.jpg"},
                                                    {"sha256", sha256Hex(fx.large)}}));
  // Only the two new photographs have media. The unchanged aster-leaf needs none, and an entry for
  // it would be refused.
  EXPECT_EQ(payload["media"].size(), 2u);
}

// The digest identifies a batch, so the order in which plants, photographs or media happen to be
// listed must not influence it.
TEST_F(PublicationBatchTest, SameInputsInAnyOrderGiveTheSamePayload) {
  Inputs shuffled = inputs();
  std::reverse(shuffled.result["plants"].begin(), shuffled.result["plants"].end());
  std::reverse(shuffled.result["photos"].begin(), shuffled.result["photos"].end());
  std::reverse(shuffled.baseline["plants"].begin(), shuffled.baseline["plants"].end());
  // Builds every media entry again with its fields inserted as file_name, sha256 and bytes, so the
  // payload is shown not to depend on how the object was put together.
  Json reKeyed = Json::object();
  for (auto it = shuffled.media.items().begin(); it != shuffled.media.items().end(); ++it)
    reKeyed[it.key()] =
        Json{{"file_name", it.value()["file_name"]}, {"sha256", it.value()["sha256"]}, {"bytes", it.value()["bytes"]}};
  shuffled.media = reKeyed;
  EXPECT_EQ(shuffled.build().payload(), inputs().build().payload());
  EXPECT_EQ(shuffled.build().batchSha256(), inputs().build().batchSha256());
}

// File-backed media are keyed by photograph id, so equal content is not merged: the two usual
// entries and the twin make three, two of them with the same digest. The inline form, keyed by
// digest, would hold such bytes once.
TEST_F(PublicationBatchTest, TwoNewPhotographsWithTheSameBytesAreTwoMediaEntries) {
  Inputs twin = inputs();
  twin.result["photos"].push_back(PublicationFixture::newPhoto("yarrow-leaf", "yarrow", "leaf", fx.large));
  twin.media["yarrow-leaf"] = PublicationFixture::mediaEntry(fx.large, "yarrow-leaf.jpg");
  Json payload = parseJson(twin.build().payload());
  EXPECT_EQ(payload["media"].size(), 3u);
  EXPECT_EQ(payload["media"]["yarrow-leaf"]["sha256"], payload["media"]["yarrow-whole"]["sha256"]);
}

// The change is applied to a fresh copy of consistent inputs. The message leaves out the exception
// type, which the loop puts in front.
struct Refusal {
  const char* name;
  std::function<void(Inputs&)> change;
  const char* message;
};

// Replaces the whole record, not single fields. If no plant has the id, the snapshot stays as it
// was, so a plant that is to be added must be appended instead.
void setPlant(Json& snapshot, const std::string& id, const Json& record) {
  for (Json& plant : snapshot["plants"])
    if (plant["id"] == id) plant = record;
}

// Sets a single field and leaves the rest of the record alone, so the case differs from valid
// input in that field only.
void setPhotoField(Json& snapshot, const std::string& id, const std::string& key, const Json& value) {
  for (Json& photo : snapshot["photos"])
    if (photo["id"] == id) photo[key] = value;
}

TEST_F(PublicationBatchTest, FileBackedBuilderRefusesEachInconsistency) {
  using P = PublicationFixture;
  // In this form a changed plant must advance by exactly one revision, so 1 to 3 is refused, and a
  // new plant must start at revision 1 and not be deleted. Photographs the baseline already holds
  // can neither change nor disappear, and each new one needs settled attribution and a media entry
  // whose digest, length and file name fit.
  const Refusal cases[] = {
      {"negative cursor", [](Inputs& in) { in.cursor = -1; }, "Invalid expected cursor"},
      {"identical snapshots", [](Inputs& in) { in.result = in.baseline, in.media = Json::object(); },
       "Empty or inconsistent publication inventory"},
      {"plant dropped from the result", [](Inputs& in) { in.result["plants"].erase(1); },
       "Explicit plant tombstone required"},
      {"revision jumps by two", [](Inputs& in) { setPlant(in.result, "aster", P::plant("aster", 3, false, "Blue")); },
       "Invalid proposed plant revision or tombstone"},
      {"new plant at revision 2", [](Inputs& in) { setPlant(in.result, "yarrow", P::plant("yarrow", 2, false, "Y")); },
       "Invalid proposed plant revision or tombstone"},
      {"new plant already deleted",
       [](Inputs& in) { in.result["plants"].push_back(P::plant("tansy", 1, true, "Tansy")); },
       "Invalid proposed plant revision or tombstone"},
      {"tombstone resurrected",
       [](Inputs& in) {
         // Both snapshots are changed: the plant is deleted at revision 1 and alive at revision 2.
         // The step from 1 to 2 is itself correct, so the refusal is due to the revival.
         setPlant(in.baseline, "salvia", P::plant("salvia", 1, true, "Sage"));
         setPlant(in.result, "salvia", P::plant("salvia", 2, false, "Sage"));
       },
       "Invalid proposed plant revision or tombstone"},
      {"committed photograph changed",
       [](Inputs& in) { setPhotoField(in.result, "aster-leaf", "category", "bark_stem"); },
       "Committed photo replacement or removal unsupported"},
      {"committed photograph removed", [](Inputs& in) { in.result["photos"].erase(0); },
       "Committed photo replacement or removal unsupported"},
      {"metadata not an object", [](Inputs& in) { setPhotoField(in.result, "aster-flower", "metadata", "credit"); },
       "Expected publication JSON object"},
      {"metadata unavailable",
       [](Inputs& in) { setPhotoField(in.result, "aster-flower", "metadata_available", false); },
       "Photograph attribution is unresolved"},
      {"attribution under review",
       [](Inputs& in) { setPhotoField(in.result, "aster-flower", "attribution_review_required", true); },
       "Photograph attribution is unresolved"},
      {"source without credit",
       [](Inputs& in) {
         // Replaces the whole metadata object, so a source is the only attribution left.
         setPhotoField(in.result, "aster-flower", "metadata", Json{{"source", "a book"}});
       },
       "Photograph attribution is unresolved"},
      {"media entry missing", [](Inputs& in) { in.media.erase("aster-flower"); },
       "Invalid file-backed photograph reference"},
      {"media digest differs", [](Inputs& in) { in.media["aster-flower"]["sha256"] = std::string(64, 'a'); },
       "Invalid file-backed photograph reference"},
      {"media length differs", [](Inputs& in) { in.media["aster-flower"]["bytes"] = 39999; },
       "Invalid file-backed photograph reference"},
      {"file name of 256 characters", [](Inputs& in) { in.media["aster-flower"]["file_name"] = std::string(256, 'a'); },
       "Invalid file-backed photograph reference"},
      {"file name ..", [](Inputs& in) { in.media["aster-flower"]["file_name"] = ".."; },
       "Invalid file-backed photograph reference"},
      {"file name ending in a dot", [](Inputs& in) { in.media["aster-flower"]["file_name"] = "flower."; },
       "Invalid file-backed photograph reference"},
      {"file name with a separator", [](Inputs& in) { in.media["aster-flower"]["file_name"] = "a/b.png"; },
       "Invalid file-backed photograph reference"},
      {"media entry for an unchanged photograph",
       [](Inputs& in) { in.media["aster-leaf"] = PublicationFixture::mediaEntry("x", "leaf.png"); },
       "Empty or inconsistent publication inventory"},
  };
  for (const Refusal& c : cases) {
    Inputs in = inputs();
    c.change(in);
    EXPECT_EQ(failureOf([&] { in.build(); }), std::string("FormatException: ") + c.message) << c.name;
  }
  // Passes the fingerprint of the result in place of the baseline's. It is a well-formed digest of
  // a real snapshot, but not of the one handed over.
  Inputs other = inputs();
  EXPECT_EQ(failureOf([&] {
              BatchBuilder::prepareFileBacked(fx.resultFingerprint(), other.baseline, other.cursor, other.result,
                                              other.media);
            }),
            "FormatException: Approved file-backed baseline differs");
}

// Two rules meet here: a deleted plant may not keep photographs in the result, and removing
// committed photographs is not supported. A plant with committed photographs therefore has no
// valid tombstone in the file-backed form.
TEST_F(PublicationBatchTest, TombstoneOfAPlantWithCommittedPhotographsCannotBePublished) {
  Inputs in = inputs();
  // Revision 2 is the correct next step for a tombstone, so the revision rule does not get in
  // first.
  setPlant(in.result, "aster", PublicationFixture::plant("aster", 2, true, "Aster"));
  in.result["photos"].erase(0);  // the result may not keep photographs of a deleted plant
  in.result["photos"].erase(0);  // nor publish new ones for it
  // The photograph is no longer in the result, so its media entry has to go too; a leftover one
  // would be an inconsistency of its own.
  in.media.erase("aster-flower");
  EXPECT_EQ(failureOf([&] { in.build(); }), "FormatException: Committed photo replacement or removal unsupported");
}

// The inline form: read back only, with its own rules.
struct InlineInputs {
  Json baseline;
  Json result;
  // Keyed by the digest of the content, each value being the list of byte values. The file-backed
  // form uses the photograph id and a description of the file.
  Json media = Json::object();
  // The inline form has its own fingerprint function, and prepare checks the baseline against that
  // one.
  std::string fingerprint() const { return PublicationSnapshot::snapshotFingerprint(baseline); }
  PublicationBatch build() const { return BatchBuilder::prepare(fingerprint(), media, baseline, 3, result); }
};

// Going through unsigned char keeps every value between 0 and 255. With a signed char, the byte
// 0xFF would become -1.
Json byteValues(const std::string& bytes) {
  Json values = Json::array();
  for (unsigned char c : bytes) values.push_back(int(c));
  return values;
}

class InlineBatchTest : public ::testing::Test {
 protected:
  InlineInputs inputs() const {
    using P = PublicationFixture;
    InlineInputs in;
    in.baseline = Json{{"plants", Json::array({P::plant("aster", 1, false, "Aster")})},
                       {"photos", Json::array({P::photo("aster-leaf", "aster", "leaf", leaf)})}};
    // The result starts as a copy of the baseline, so only the plant and the photograph changed
    // below count as differences.
    in.result = in.baseline;
    // Jumps from revision 1 to 3, which the file-backed form refuses; here it is enough that the
    // revision grows.
    in.result["plants"][0] = P::plant("aster", 3, false, "Blue aster");
    in.result["photos"].push_back(P::newPhoto("aster-fruit", "aster", "fruit", fruit));
    in.media[sha256Hex(fruit)] = byteValues(fruit);
    return in;
  }
  std::string leaf = PublicationFixture::patterned(300, 4);
  std::string fruit = PublicationFixture::patterned(500, 5);
};

TEST_F(InlineBatchTest, AcceptsAnyRevisionIncreaseAndCarriesTheBytesInBase64) {
  InlineInputs in = inputs();
  // Removes aster-leaf, the only photograph in the baseline, and leaves the new aster-fruit.
  in.result["photos"].erase(0);  // a removal is an inline change
  Json payload = parseJson(in.build().payload());
  EXPECT_EQ(payload["format"], "tvn-x10a-disposable-publication-v1");
  EXPECT_EQ(payload["baseline_sha256"], in.fingerprint());
  // One plant change and two photograph changes. The photographs are sorted by id, not by
  // operation, so aster-fruit comes before the removed aster-leaf.
  ASSERT_EQ(payload["changes"].size(), 3u);
  EXPECT_EQ(payload["changes"][0]["record"]["revision"], 3);
  EXPECT_EQ(payload["changes"][1]["id"], "aster-fruit");
  EXPECT_EQ(payload["changes"][2]["operation"], "remove");
  // A removal has no new record; null takes its place.
  EXPECT_TRUE(payload["changes"][2]["record"].is_null());
  // The removed photograph contributes no media. The byte list of the new one has become base64
  // text under the same digest.
  EXPECT_EQ(payload["media"], (Json{{sha256Hex(fruit), base64Encode(fruit)}}));
}

TEST_F(InlineBatchTest, RefusesWhatTheInlineRulesForbid) {
  using P = PublicationFixture;
  // In the photograph cases index 1 is the new aster-fruit. The two cases with differing media
  // spoil its only entry: 256 does not fit in a byte, and erasing the first value leaves 499 of
  // 500 bytes, which no longer give the digest used as the key.
  const std::pair<std::function<void(InlineInputs&)>, const char*> cases[] = {
      {[](InlineInputs& in) { in.result = in.baseline; }, "No publication changes"},
      {[](InlineInputs& in) { in.result["plants"][0] = P::plant("aster", 1, false, "Other"); },
       "Modified plant revision must advance"},
      {[](InlineInputs& in) { in.result["plants"].push_back(P::plant("tansy", 1, true, "T")); },
       "Unknown plant tombstone rejected"},
      {[](InlineInputs& in) {
         // The baseline needs the tombstone as well; without it the plant would count as new and
         // not as revived.
         in.baseline["plants"].push_back(P::plant("tansy", 1, true, "T"));
         in.result["plants"].push_back(P::plant("tansy", 2, false, "T"));
       },
       "Tombstone resurrection not supported"},
      {[](InlineInputs& in) { in.result["photos"][1]["metadata_available"] = false; },
       "Changed photograph lacks resolved provenance"},
      {[](InlineInputs& in) {
         in.result["photos"][1]["metadata"] = Json{{"citation", "c"}};
       },
       "Changed photograph requires attribution review"},
      {[](InlineInputs& in) { in.media = Json::object(); }, "Selected photograph media missing"},
      {[](InlineInputs& in) { in.media.begin().value()[0] = 256; }, "Selected photograph media differs"},
      {[](InlineInputs& in) { in.media.begin().value().erase(0); }, "Selected photograph media differs"},
  };
  for (const auto& [change, message] : cases) {
    InlineInputs in = inputs();
    change(in);
    EXPECT_EQ(failureOf([&] { in.build(); }), std::string("FormatException: ") + message);
  }
  InlineInputs in = inputs();
  // Has the length of a digest but matches no fingerprint of this baseline, so the refusal
  // concerns the comparison with the approved baseline.
  EXPECT_EQ(failureOf([&] { BatchBuilder::prepare(std::string(64, 'A'), in.media, in.baseline, 3, in.result); }),
            "FormatException: Approved publication baseline differs");
}

TEST_F(InlineBatchTest, DistinctPhotographBytesAreCappedAtSixteenMebibytes) {
  InlineInputs in = inputs();
  in.result["photos"] = Json::array();
  in.media = Json::object();
  // 17 photographs of 1 MiB each with distinct bytes pass the snapshot's own
  // per-photograph cap but not the running total.
  in.result["plants"][0] = PublicationFixture::plant("aster", 2, false, "Aster");
  // The baseline loses its photograph too, so its absence from the result is not a removal and the
  // media size is the only thing wrong.
  in.baseline["photos"] = Json::array();
  // 17 times 1,048,576 is 17,825,792 bytes, one photograph more than the limit of 16,777,216.
  for (int i = 0; i < 17; ++i) {
    // The second argument differs for each photograph to give distinct bytes. Equal bytes would
    // share one digest and so a single media entry, and the total would not grow.
    std::string bytes = PublicationFixture::patterned(1048576, 100 + unsigned(i));
    in.result["photos"].push_back(PublicationFixture::newPhoto("p" + std::to_string(i), "aster", "leaf", bytes));
    in.media[sha256Hex(bytes)] = byteValues(bytes);
  }
  EXPECT_EQ(failureOf([&] { in.build(); }), "FormatException: Synthetic publication media limit exceeded");
}

TEST_F(PublicationBatchTest, PlanPutsPlantsFirstWithRequestIdsFromTheBatch) {
  PublicationBatch batch = inputs().build();
  std::vector<Json> plan = PublicationPlan::plan(batch);
  ASSERT_EQ(plan.size(), 5u);
  // Each id is the digest of the batch digest, a colon and the position, so planning the same
  // batch again gives the same ids, while another batch or position gives others.
  for (size_t i = 0; i < plan.size(); ++i)
    EXPECT_EQ(plan[i]["request_id"], sha256Hex(batch.batchSha256() + ":" + std::to_string(i)));
  // The request carries the plant's inner record and the revision the server should still be at.
  // The request id is copied from the plan because the loop above has already checked it.
  const Json aster{{"kind", "plant"},
                   {"id", "aster"},
                   {"expected_revision", 1},
                   {"plant", PublicationFixture::plant("aster", 2, false, "Blue aster")["plant"]},
                   {"request_id", plan[0]["request_id"]}};
  EXPECT_EQ(canonicalText(plan[0], CanonicalForm::storage), canonicalText(aster, CanonicalForm::storage));
  // Position 2 is yarrow, which the server does not know yet; an expected revision of 0 stands for
  // a plant that does not exist there.
  EXPECT_EQ(plan[2]["expected_revision"], 0);
  // The three plants take positions 0 to 2, so the photographs are at 3 and 4.
  EXPECT_EQ(plan[4]["kind"], "photo");
  EXPECT_EQ(plan[4]["id"], "yarrow-whole");
  EXPECT_EQ(plan[4]["plant_id"], "yarrow");
  EXPECT_EQ(plan[4]["bytes"], PublicationFixture::kLargeBytes);
  EXPECT_EQ(plan[4]["file_name"], "yarrow-whole.jpg");
  EXPECT_EQ(plan[4]["citation"], "A. Grower | own garden");
}

TEST_F(PublicationBatchTest, PlanRefusesAPhotographItCannotUpload) {
  // A null message marks input that must be accepted. There " Same " is trimmed, the equal source
  // is not repeated and the empty citation is dropped, which leaves "Same". A credit of 601
  // characters still builds a batch but gives no citation the plan accepts.
  const std::pair<Json, const char*> cases[] = {
      {Json{{"credit", " Same "}, {"source", "Same"}, {"citation", ""}}, nullptr},
      {Json{{"credit", std::string(601, 'c')}}, "Archived upload requires recorded citation"},
  };
  for (const auto& [metadata, message] : cases) {
    Inputs in = inputs();
    setPhotoField(in.result, "aster-flower", "metadata", metadata);
    if (!message) {
      EXPECT_EQ(PublicationPlan::plan(in.build())[3]["citation"], "Same");
      continue;
    }
    // Built outside the checked call, so the expected failure can only come from the plan.
    PublicationBatch batch = in.build();
    EXPECT_EQ(failureOf([&] { PublicationPlan::plan(batch); }), std::string("FormatException: ") + message);
  }
  // The batch builder accepts this category and only the plan refuses it, so a batch that was
  // built is not yet one that can be uploaded.
  Inputs propagation = inputs();
  setPhotoField(propagation.result, "aster-flower", "category", "propagation");
  PublicationBatch batch = propagation.build();
  EXPECT_EQ(failureOf([&] { PublicationPlan::plan(batch); }),
            "FormatException: Unsupported archived photograph category");
}

}  // namespace
}  // namespace hvl
