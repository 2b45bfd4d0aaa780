/*
 * Exercises the offline review of an application stage, from a folder on disk to the text shown on
 * screen. A stage is written and verified, then its manifest is read again, checked against the
 * verified digest and counts, and turned into review figures and display sections. The remaining
 * tests cover the lifecycle that owns the current display: begin hands out a generation number,
 * and a result is accepted only while its generation is the current one. The guard and the
 * workflow boundary build on that lifecycle, so late or failed work cannot replace a newer
 * display.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/platform/folders.h"
#include "app/sync/disk_verified_stage.h"
#include "app/sync/review_display.h"
#include "app/sync/review_lifecycle.h"
#include "app/sync/stage_application_review.h"
#include "tests/support/failures.h"
#include "tests/support/temp_home.h"
#include "tests/support/verified_stage_fixture.h"

namespace hvl::test {
namespace {
namespace fs = std::filesystem;

// Compared as a whole with the blockers of a presentation, so the order and the exact wording both
// count.
const std::vector<std::string> kBlockers = {
    "candidate evidence unavailable",
    "reconciliation evidence unavailable",
    "readiness evidence unavailable",
    "Independent evidence authenticity and freshness not established",
    "Transaction authorization not available",
    "No independently verified synthetic fixture attached",
    "Application and synthetic identities are not linked",
    "K2-Q/R reconciliation origin is not independently authenticated",
    "Transaction operations remain disabled",
};

// An application stage beside a stand-in executable folder, verified from disk
// as the review chain does before it reviews the manifest.
class OfflineReviewTest : public ::testing::Test {
 protected:
  fs::path appRoot() const { return home.root() / "install" / "HalvenorData"; }
  fs::path stageRoot() const { return appRoot() / "NAS_Phase4E1_Stage"; }
  // The folder that the stage is written to and reviewed from. It lies directly under stageRoot,
  // and all three paths are handed to the verification together.
  fs::path ready() const { return stageRoot() / "ready_1766113200000000_00aa11bb22cc33dd"; }

  // The folder must exist before the scope is set up, and the scope must be in place before a
  // stage is inspected, as appRoot lies inside that folder.
  void SetUp() override {
    fs::create_directories(home.root() / "install");
    executable = std::make_unique<platform::ExecutableFolderScope>(home.root() / "install");
  }

  // Writes the stage and returns the result of its verification. Padding is added after the JSON
  // text, where spaces do not alter the parsed manifest, so a test can set the file size exactly.
  // The verification runs after the padding, so its digest covers the padded file.
  DiskVerifiedStage writeAndVerify(const StageContent& content, const std::string& padding = {}) {
    content.write(ready());
    if (!padding.empty()) writeFile(ready() / "snapshot.json", content.manifestText() + padding);
    return DiskVerifiedStage::inspectApplicationStage(appRoot(), ready(), stageRoot());
  }

  // Reviews with the digest and counts held in the verification result but reads the manifest from
  // disk, so changes made in between show up here.
  std::string reviewFailure(const DiskVerifiedStage& verified) {
    return failureOf(
        [&] { StageApplicationReview::fromVerifiedStage(verified.manifestSha256, ready(), verified.review); });
  }

  // Declared before the executable scope and so destroyed after it; the scope ends while its
  // folder still exists.
  TempHome home;
  std::unique_ptr<platform::ExecutableFolderScope> executable;
};

TEST_F(OfflineReviewTest, VerifiedStageGivesTheReviewedCounts) {
  StageContent content = StageContent::sample();
  // A value set by the test itself, which must come back below as revisionCursor 17.
  content.manifest["latest_event_id"] = 17;
  auto verified = writeAndVerify(content);
  // Taken once the stage is written, so the comparison at the end shows that the review adds,
  // removes or alters nothing.
  auto before = treeOf(home.root());
  auto review = StageApplicationReview::fromVerifiedStage(verified.manifestSha256, ready(), verified.review);
  EXPECT_EQ(review.plantRecords, 3);
  EXPECT_EQ(review.tombstones, 1);
  EXPECT_EQ(review.photographRecords, 3);
  EXPECT_EQ(review.photosRequiringAttributionReview, 1);
  EXPECT_EQ(review.photosWithoutMetadata, 1);
  EXPECT_EQ(review.revisionCursor, 17);
  EXPECT_EQ(review.sourceSha256, sha256Hex("source database"));
  EXPECT_EQ(treeOf(home.root()), before);
}

TEST_F(OfflineReviewTest, ManifestWithinTheDiskLimitButAboveEightMebibytesIsOversized) {
  StageContent content = StageContent::sample();
  // Sizes the padding so that the file is manifestLimit + 1 bytes long. Removing one space below
  // brings it to exactly manifestLimit, which is accepted, so the limit itself is still allowed.
  std::string padding(StageApplicationReview::manifestLimit + 1 - content.manifestText().size(), ' ');
  auto verified = writeAndVerify(content, padding);  // passes the 15 MiB verification
  EXPECT_EQ(reviewFailure(verified), "FormatException: Oversized stage manifest");
  padding.pop_back();
  // Verified again because the shorter file has another digest; the old result would be refused as
  // a changed manifest.
  verified = writeAndVerify(content, padding);
  EXPECT_EQ(reviewFailure(verified), "(passed)");
}

TEST_F(OfflineReviewTest, ManifestReReadFromDiskMustBeTheVerifiedOne) {
  struct Case {
    const char* name;
    // Runs between verification and review. It may alter the files on disk or the verification
    // result in memory.
    std::function<void(DiskVerifiedStage&)> change;
    std::string failure;
  };
  const std::string f = "FormatException: ";
  const Case cases[] = {
      {"one byte changed after verification",
       [&](DiskVerifiedStage&) {
         std::string text = readFile(ready() / "snapshot.json");
         // Replaces one letter by its lower-case form, so the JSON stays well formed and the size
         // is unchanged. Only the digest can tell the two files apart.
         text[text.find("Quercus acer")] = 'q';
         writeFile(ready() / "snapshot.json", text);
       },
       f + "R2 verified manifest generation changed"},
      {"emptied after verification", [&](DiskVerifiedStage&) { writeFile(ready() / "snapshot.json", ""); },
       f + "R2 verified manifest generation changed"},
      {"digest in upper case",
       [](DiskVerifiedStage& v) {
         // The digest still names the right content, but only the lower-case form counts as valid
         // evidence, so this is refused as invalid and not as a changed manifest.
         for (char& c : v.manifestSha256) c = char(std::toupper(static_cast<unsigned char>(c)));
       },
       f + "R2 manifest evidence missing or invalid"},
      {"manifest replaced by a link",
       [&](DiskVerifiedStage&) {
         // The link leads to the verified bytes, so a check of the digest alone would pass; the
         // refusal is for the link.
         fs::rename(ready() / "snapshot.json", home.root() / "real.json");
         fs::create_symlink(home.root() / "real.json", ready() / "snapshot.json");
       },
       f + "Missing or linked stage manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, including the file that a link may have pointed to.
    // Removing real.json when it does not exist is no error.
    fs::remove_all(appRoot());
    fs::remove(home.root() / "real.json");
    auto verified = writeAndVerify(StageContent::sample());
    c.change(verified);
    auto before = treeOf(home.root());
    EXPECT_EQ(reviewFailure(verified), c.failure);
    EXPECT_EQ(treeOf(home.root()), before);
  }
}

TEST_F(OfflineReviewTest, ManifestThatIsNoObjectIsRefused) {
  StageContent content = StageContent::sample();
  content.write(ready());
  // Valid JSON of the wrong kind. The digest passed below is that of this very text, so the digest
  // check is met and the object check is reached.
  writeFile(ready() / "snapshot.json", "[1]");
  RevisionStageReview counts;
  EXPECT_EQ(failureOf([&] { StageApplicationReview::fromVerifiedStage(sha256Hex("[1]"), ready(), counts); }),
            "FormatException: Invalid stage manifest object");
}

TEST(OfflineManifestReview, RefusesEachInconsistencyWithItsMessage) {
  struct Case {
    const char* name;
    // Alters a copy of the sample manifest in memory; no files are involved in this test.
    std::function<void(Json&)> change;
    std::string failure;
  };
  const std::string f = "FormatException: ";
  const Case cases[] = {
      {"attribution marked complete", [](Json& m) { m["attribution_complete"] = true; },
       f + "Writable or unsupported manifest"},
      {"publish enabled", [](Json& m) { m["publish_enabled"] = true; }, f + "Writable or unsupported manifest"},
      {"another format", [](Json& m) { m["format"] = "tvn-v047-nas-stage-4e1"; },
       f + "Writable or unsupported manifest"},
      {"source digest in upper case", [](Json& m) { m["source_sha256"] = std::string(64, 'A'); },
       f + "Invalid source fingerprint"},
      {"negative cursor", [](Json& m) { m["latest_event_id"] = -1; }, f + "Invalid revision cursor"},
      {"cursor as text", [](Json& m) { m["latest_event_id"] = "3"; }, f + "Invalid revision cursor"},
      {"reviewed by an administrator", [](Json& m) { m["provenance_review"]["reviewed_by_admin"] = true; },
       f + "Unsupported provenance decision"},
      {"no provenance review", [](Json& m) { m.erase("provenance_review"); }, f + "Unsupported provenance decision"},
      {"one plant fewer than verified", [](Json& m) { m["plants"].erase(2); }, f + "Verified inventory mismatch"},
      {"server counts missing", [](Json& m) { m.erase("server_counts"); }, f + "Verified inventory mismatch"},
      {"repeated plant id", [](Json& m) { m["plants"][2]["id"] = "acer"; }, f + "Invalid plant revision evidence"},
      {"plant without document", [](Json& m) { m["plants"][0].erase("plant"); }, f + "Invalid plant revision evidence"},
      {"deleted as text", [](Json& m) { m["plants"][0]["deleted"] = "false"; }, f + "Invalid plant revision evidence"},
      {"server says two deleted", [](Json& m) { m["server_counts"]["deleted"] = 2; },
       f + "Plant/tombstone count mismatch"},
      {"second tombstone in the records", [](Json& m) { m["plants"][0]["deleted"] = true; },
       f + "Plant/tombstone count mismatch"},
      {"server photo count differs", [](Json& m) { m["server_counts"]["photos"] = 4; },
       f + "Plant/tombstone count mismatch"},
      {"photograph of no plant", [](Json& m) { m["photos"][1]["plant_id"] = "dryas"; },
       f + "Invalid photograph relationship"},
      {"repeated photograph id", [](Json& m) { m["photos"][1]["id"] = "ph-1"; }, f + "Invalid photograph relationship"},
      {"empty category", [](Json& m) { m["photos"][0]["category"] = ""; }, f + "Invalid photograph relationship"},
      {"photograph of a tombstone", [](Json& m) { m["photos"][1]["plant_id"] = "betula"; }, "(passed)"},
  };
  const StageContent content = StageContent::sample();
  // Counted once from the untouched manifest. A case that removes a plant therefore disagrees with
  // these counts, just as a manifest altered after verification would.
  const RevisionStageReview counts = RevisionStageReview::fromVerifiedManifest(content.manifest);
  for (const Case& c : cases) {
    // A fresh copy for each case, so one inconsistency cannot hide or cause another.
    Json manifest = content.manifest;
    c.change(manifest);
    EXPECT_EQ(failureOf([&] { StageApplicationReview::inspect(manifest, counts); }), c.failure) << c.name;
  }
}

TEST(OfflineReviewBoundary, AllowsOnlyPermittedReadyFoldersWithSaneCounts) {
  RevisionStageReview counts;
  counts.plants = 3;
  counts.photos = 2;
  // Equal to the number of photographs, which is the highest value still allowed. The other set of
  // counts has 3 under review out of 2 and must be turned down.
  counts.photosRequiringAttributionReview = 2;
  RevisionStageReview tooMany = counts;
  tooMany.photosRequiringAttributionReview = 3;
  struct Case {
    const char* name;
    bool permitted;
    std::string stage;
    RevisionStageReview counts;
    bool allowed;
  };
  // The first row is the allowed one. The others each break the rule they are named after: the
  // folder name, the permission or the counts.
  const Case cases[] = {
      {"ready folder", true, "ready_1766113200000000_00aa11bb22cc33dd", counts, true},
      {"name with a file extension", true, "ready_1766113200000000.json", counts, false},
      {"only the prefix", true, "ready_", counts, false},
      {"decision not permitted", false, "ready_1", counts, false},
      {"more photographs under review than photographs", true, "ready_1", tooMany, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(StageReviewBoundary::inspect(c.permitted, c.stage, c.counts).allowed, c.allowed) << c.name;
}

TEST(OfflineReviewDisplay, FourSectionsWithTheNineFixedBlockers) {
  // Each count is a different number, so a figure placed in the wrong sentence would show up in
  // the expected text.
  StageApplicationReview review;
  review.plantRecords = 12;
  review.tombstones = 2;
  review.photographRecords = 30;
  review.photosRequiringAttributionReview = 7;
  review.photosWithoutMetadata = 4;
  review.revisionCursor = 88;
  EXPECT_EQ(ReviewPresentation::fromApplicationReview(review).blockers, kBlockers);
  auto display = ReviewDisplay::fromApplicationReview(review);
  std::string blockers;
  // Joins the blockers as "- first", a line break, "- second" and so on, with no line break after
  // the last.
  for (const std::string& b : kBlockers) blockers += (blockers.empty() ? "- " : "\n- ") + b;
  const std::vector<ReviewSection> expected = {
      {"INVENTORY", "12 plants; 2 tombstones; 30 photographs. Revision cursor: 88."},
      {"ATTRIBUTION",
       "7 photograph records require attribution review. 4 photograph records have unavailable metadata."},
      {"VERIFIED EVIDENCE",
       "Some application evidence types are missing. No independently verified synthetic candidate attached. Source "
       "authenticity and common provenance have not been established. Synthetic evidence is not linked to the "
       "application stage."},
      {"OUTSTANDING BLOCKERS", blockers},
  };
  EXPECT_EQ(display.sections, expected);
}

// A display with a single section, so the tests can tell displays apart by the body of
// sections[0].
ReviewDisplay displayWith(const std::string& inventory) { return {{{"INVENTORY", inventory}}}; }

TEST(OfflineReviewLifecycle, OnlyTheCurrentGenerationChangesTheDisplay) {
  ReviewLifecycle lifecycle;
  std::vector<std::string> told;
  // Notes what the listener is told: the body of the display, or "(none)" when there is none.
  // Registering by itself tells it nothing, as the list at the end has entries only for later
  // calls.
  lifecycle.listen([&](const std::optional<ReviewDisplay>& d) { told.push_back(d ? d->sections[0].body : "(none)"); });
  EXPECT_EQ(lifecycle.generation(), 0);
  EXPECT_FALSE(lifecycle.display());

  int64_t first = lifecycle.begin();
  int64_t second = lifecycle.begin();  // a second review while the first runs
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  // Generation 1 was overtaken by generation 2, so its result is dropped and the return value says
  // so.
  EXPECT_FALSE(lifecycle.complete(first, displayWith("first")));
  EXPECT_TRUE(lifecycle.complete(second, displayWith("second")));
  // A late failure of the old generation must not clear the display of the newer one.
  EXPECT_FALSE(lifecycle.fail(first));
  ASSERT_TRUE(lifecycle.display());
  EXPECT_EQ(lifecycle.display()->sections[0].body, "second");
  // The current generation may still fail after it has completed, and that takes its display away
  // again.
  EXPECT_TRUE(lifecycle.fail(second));
  EXPECT_FALSE(lifecycle.display());
  // Two calls to begin, one accepted complete and one accepted fail give four notices. The two
  // refused calls give none.
  EXPECT_EQ(told, (std::vector<std::string>{"(none)", "(none)", "second", "(none)"}));
}

TEST(OfflineReviewLifecycle, DisposeDropsEverythingAfterIt) {
  ReviewLifecycle lifecycle;
  ReviewScreenGuard guard(lifecycle);
  int told = 0;
  lifecycle.listen([&](const std::optional<ReviewDisplay>&) { ++told; });
  int64_t generation = lifecycle.begin();
  EXPECT_TRUE(lifecycle.complete(generation, displayWith("shown")));
  EXPECT_TRUE(guard.isCurrent(generation));
  lifecycle.dispose();
  lifecycle.dispose();  // a second call does nothing
  // Disposing moves the generation on from 1 to 2, and the second call does not move it again.
  // Work still holding number 1 is out of date from then on.
  EXPECT_EQ(lifecycle.generation(), generation + 1);
  EXPECT_FALSE(lifecycle.display());
  // Uses the number that is now current, so the refusal comes from the lifecycle being disposed
  // and not from an old generation.
  EXPECT_FALSE(lifecycle.complete(generation + 1, displayWith("late")));
  EXPECT_FALSE(guard.isCurrent(generation + 1));
  EXPECT_EQ(told, 2);  // begin and complete; dispose tells no one
  EXPECT_EQ(stateMessage([&] { lifecycle.begin(); }), "Review lifecycle already disposed");
}

TEST(OfflineReviewGuard, CommitsOnlyForTheCurrentGeneration) {
  ReviewLifecycle lifecycle;
  ReviewScreenGuard guard(lifecycle);
  int changes = 0;
  // The lifecycle also starts at generation 0, so a comparison of numbers alone would let this
  // through. The guard must treat 0 as no review.
  EXPECT_FALSE(guard.isCurrent(0));  // no review yet
  EXPECT_FALSE(guard.commit(0, [&] { ++changes; }));
  int64_t first = lifecycle.begin();
  EXPECT_TRUE(guard.commit(first, [&] { ++changes; }));
  int64_t second = lifecycle.begin();
  // The same number was accepted two steps earlier; the second begin made it old. The callback
  // must not run at all, which is why changes ends at 2 and not 3.
  EXPECT_FALSE(guard.commit(first, [&] { ++changes; }));
  EXPECT_TRUE(guard.commit(second, [&] { ++changes; }));
  EXPECT_EQ(changes, 2);
}

TEST(OfflineReviewWorkflow, FailingStepClearsItsDisplayAndPassesTheFailureOn) {
  ReviewLifecycle lifecycle;
  ReviewWorkflowBoundary boundary(lifecycle);
  // Keeps the finish callback beyond the step that received it, which lets the test end a step
  // later, as asynchronous work would.
  ReviewWorkflowBoundary::Finish pending;
  std::vector<std::string> outcomes;
  // The boundary reports each outcome here; a null exception pointer means success.
  auto record = [&](std::exception_ptr failure) { outcomes.push_back(failure ? describeFailure(failure) : "done"); };

  // A step that completes its display and finishes later.
  boundary.run(
      [&](int64_t generation, ReviewWorkflowBoundary::Finish finish) {
        // The boundary begins the generation itself and passes the number to the step, which needs
        // it to complete its display.
        EXPECT_EQ(generation, 1);
        lifecycle.complete(generation, displayWith("first"));
        pending = finish;
      },
      record);
  EXPECT_TRUE(lifecycle.display());
  // Finishing without a failure leaves the completed display in place and reports "done".
  pending(nullptr);
  pending(std::make_exception_ptr(FormatError("late")));  // a second finish is ignored
  EXPECT_TRUE(lifecycle.display());

  // A step that fails synchronously.
  boundary.run([](int64_t, ReviewWorkflowBoundary::Finish) { throw FormatError("Oversized stage manifest"); }, record);
  // The step threw, yet nothing escaped from run: the failure went to the callback, and the first
  // step's display is gone.
  EXPECT_FALSE(lifecycle.display());

  // A step that fails later: its generation is cleared.
  boundary.run(
      [&](int64_t generation, ReviewWorkflowBoundary::Finish finish) {
        lifecycle.complete(generation, displayWith("third"));
        pending = finish;
      },
      record);
  EXPECT_TRUE(lifecycle.display());
  // The step had already shown its display; the later failure of the same generation clears it.
  pending(std::make_exception_ptr(StateError("Read-only review decision denied")));
  EXPECT_FALSE(lifecycle.display());
  // One outcome for each of the three steps. The failure "late" is missing, because that step had
  // already finished.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"done", "FormatException: Oversized stage manifest",
                                                "Bad state: Read-only review decision denied"}));

  lifecycle.dispose();
  // After dispose no generation can begin, so run itself throws instead of handing the failure to
  // the callback.
  EXPECT_EQ(stateMessage([&] { boundary.run([](int64_t, ReviewWorkflowBoundary::Finish) {}, record); }),
            "Review lifecycle already disposed");
}

}  // namespace
}  // namespace hvl::test
