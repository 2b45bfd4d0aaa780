// A research job against the Responses and photo-source stand-ins over real
// HTTPS: what it reports, what it writes into its root, and what a failure
// leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/base/errors.h"
#include "app/core/catalog.h"
#include "app/core/entry_types.h"
#include "app/research/photo_research.h"
#include "app/research/research.h"
#include "app/research/research_job.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_clock.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using peers::ScriptedAnswer;
using Progress = std::vector<std::pair<int, std::string>>;

// The fixture's clock starts at this value and a first job never moves it, so the photo folder
// name can be predicted as "ai-images-" followed by this number.
constexpr Micros kNow = test::TestClock::kJanuary2026;

// Used on both sides of a check: as the source attached to the scripted answer and as the value
// expected from researchSourcesOf(). Building both here keeps them identical, down to the trailing
// slash.
std::string toolboxPage(const std::string& slug) {
  return "https://" + PhotoSourceHosts::edition().toolbox + "/plants/" + slug + "/";
}

// Pass 1 with every text row filled, the text naming full sun and a
// deciduous habit so the trait auto-fill has something to add.
Json plantOutput() {
  // Keys are row numbers written as decimal strings, so row 6 is "6". Needs a loaded Catalog,
  // which SetUpTestSuite() provides.
  Json fields = Json::object();
  for (int row : Catalog::textRows()) fields[std::to_string(row)] = "row " + std::to_string(row);
  // Assigned after the loop so that no filler text can replace it. The "[1]" and the address are
  // there to be stripped, and "Deciduous" is there to be picked up as a trait.
  fields["6"] = "Deciduous [1], red in autumn, see https://example.test/a.";
  Json out = Json::object();
  out["verified"] = true;
  out["accepted_name"] = "Acer rubrum L.";
  out["name_status"] = "accepted";
  out["fields"] = fields;
  // Foliage habit is left out on purpose: when it turns up in the finished draft, it can have come
  // only from the row text.
  out["traits"] = Json{{"Light", {"Full sun"}}};
  return out;
}

class ResearchJobTest : public ::testing::Test {
 protected:
  // Runs once, before the first test, because plantOutput() asks the Catalog for its text rows.
  static void SetUpTestSuite() { Catalog::load(HVL_ASSETS_DIR); }

  // The Responses service is added before its server starts. Research and photo search get the
  // same clock, so one advance() moves both.
  void SetUp() override {
    responses = &standin.addResponses();
    standin.start();
    photos.start();
    options.endpoint.clock = &clock;
    options.photoClock = &clock;
  }
  // Runs after each test, including those that expect a failure: a problem recorded by the
  // Responses service fails a test whose own checks passed.
  void TearDown() override { EXPECT_EQ(responses->problems(), std::vector<std::string>{}); }

  // Queues the answer for one job, so it has to come before run(). A test that runs two jobs
  // queues a second answer.
  void scriptPlant() { responses->script(ScriptedAnswer::structured(plantOutput(), {toolboxPage("acer-rubrum")})); }

  // Runs one job with a fixed entry id, device and plant, and returns its draft or lets its
  // exception through. Stages are appended to progress, which nothing clears between two calls in
  // the same test.
  ResearchDraft run(const fs::path& root) {
    return ResearchJobs::run(
        responses->apiKey(), "device-7", "0123456789abcdef0123456789abcdef", "Acer rubrum", NewPlantResearch::kModel,
        [this](int percent, const std::string& stage) { progress.emplace_back(percent, stage); }, root, options);
  }

  // Gives the path without creating the folder. Tests that call run() on it straight away also
  // cover a job whose root does not exist yet.
  fs::path root() const { return dir.path() / "HVL_LibraryAnnex"; }
  // Lists the top level of the root and does not descend into photo folders. A missing root gives
  // an empty list, where directory_iterator would throw. Names are sorted because the iteration
  // order is unspecified.
  std::vector<std::string> rootNames() const {
    std::vector<std::string> names;
    if (!fs::exists(root())) return names;
    for (const auto& entry : fs::directory_iterator(root())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::StandinFixture standin;
  test::PhotoStandin photos;
  // Points into standin, which owns the service. Set in SetUp().
  peers::ResponsesService* responses = nullptr;
  // options keeps the address of this clock, so it has to outlive the jobs run with them.
  test::TestClock clock{kNow};
  ResearchJobOptions options;
  test::TempDir dir;
  Progress progress;
};

// The full successful path: progress, entry, photographs and files on disk. The demo pictures are
// switched on before the job, and a failure file is planted so that the listing at the end shows
// that success removes it.
TEST_F(ResearchJobTest, AFirstJobWritesADraftWithTheFoundPhotographsAndReportsEachStage) {
  photos.sources->enableDemo();
  fs::create_directories(root());
  ResearchJobs::writeFailure(root(), "Bad state: an earlier job");
  scriptPlant();

  ResearchDraft draft = run(root());

  // Compared whole, so a missing, repeated or reordered stage fails. The six photo categories
  // advance by 3 from 80: the first gives 83, the sixth 80 + 6 * 3 = 98.
  const Progress expected = {{3, "Checking NC State Extension Plant Toolbox"},
                             {8, "Researching NC State plant data"},
                             {55, "NC State research completed"},
                             {78, "Botanical field research completed"},
                             {80, "Collecting botanical photographs"},
                             {83, "Photographs: 1 of 6 checked"},
                             {86, "Photographs: 2 of 6 checked"},
                             {89, "Photographs: 3 of 6 checked"},
                             {92, "Photographs: 4 of 6 checked"},
                             {95, "Photographs: 5 of 6 checked"},
                             {98, "Photographs: 6 of 6 checked"},
                             {99, "Preparing draft for review"},
                             {100, "New plant entry ready for review!"}};
  EXPECT_EQ(progress, expected);

  // The entry: researched, its citations cleaned, traits filled from its text.
  EXPECT_EQ(draft.plant.id, "0123456789abcdef0123456789abcdef");
  // The name stays as requested, although the answer's accepted name is "Acer rubrum L.".
  EXPECT_EQ(draft.plant.latin, "Acer rubrum");
  EXPECT_EQ(draft.plant.field(6).find("[1]"), std::string::npos);
  EXPECT_EQ(draft.plant.field(6).find("https://"), std::string::npos);
  EXPECT_EQ(ResearchJobs::researchSourcesOf(draft.plant), std::vector<std::string>{toolboxPage("acer-rubrum")});
  // An assertion that stops the test, because the next line dereferences the pointer.
  ASSERT_NE(draft.plant.traits.find("Foliage habit"), nullptr);
  EXPECT_EQ(*draft.plant.traits.find("Foliage habit"), std::vector<std::string>{"Deciduous"});
  EXPECT_EQ(*draft.plant.traits.find("Light"), std::vector<std::string>{"Full sun"});

  // The photographs: in the draft's own folder inside the root, each marked
  // as found by research.
  ASSERT_FALSE(draft.photos.empty());
  EXPECT_EQ(draft.temporaryPhotos, root() / ("ai-images-" + std::to_string(kNow)));
  for (const ResearchPhoto& photo : draft.photos) {
    SCOPED_TRACE(photo.category);
    EXPECT_EQ(photo.file.parent_path(), draft.temporaryPhotos);
    EXPECT_TRUE(fs::is_regular_file(photo.file));
    EXPECT_TRUE(draft.plant.fields.contains("_photo_origin_" + photo.category));
    EXPECT_EQ(*draft.plant.fields.find("_photo_origin_" + photo.category), "ai");
    // Research marks the origin but fills in no credit field of the entry.
    EXPECT_FALSE(draft.plant.fields.contains("_photo_credit_" + photo.category));
  }

  // On disk: the draft as returned, no failure file, no temporary file, and
  // the key nowhere.
  std::optional<ResearchDraft> loaded = ResearchJobs::load(root());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->plant, draft.plant);
  EXPECT_EQ(loaded->photos, draft.photos);
  EXPECT_EQ(loaded->warnings, draft.warnings);
  EXPECT_EQ(rootNames(), (std::vector<std::string>{"ai-images-" + std::to_string(kNow), ResearchJobs::draftName}));
  EXPECT_EQ(test::readFile(ResearchJobs::draftFile(root())).find(responses->apiKey()), std::string::npos);
}

// The demo pictures stay off, so the search comes back empty. That is no failure: the draft is
// still written. Warnings are one string, hence a substring search for each category.
TEST_F(ResearchJobTest, APhotoSearchThatFindsNothingStillWritesADraftWithOneWarningPerCategory) {
  scriptPlant();
  ResearchDraft draft = run(root());
  EXPECT_TRUE(draft.photos.empty());
  for (std::string category : {"whole", "leaf", "bark_stem", "flower", "fruit", "propagation"})
    EXPECT_NE(draft.warnings.find("No suitable " + category + " photograph found. Add one manually if available."),
              std::string::npos)
        << category;
  std::optional<ResearchDraft> loaded = ResearchJobs::load(root());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->photos.empty());
  EXPECT_EQ(loaded->warnings, draft.warnings);
}

TEST_F(ResearchJobTest, APhotoSearchThatFailsOutrightLeavesTheEntryWithoutPhotographs) {
  photos.sources->enableDemo();
  // The folder the search would make is taken by a file.
  test::writeFile(root() / ("ai-images-" + std::to_string(kNow)), "in the way");
  scriptPlant();

  ResearchDraft draft = run(root());

  EXPECT_TRUE(draft.photos.empty());
  // Only the two ends are compared, since the middle carries the error text of the failed folder
  // creation.
  EXPECT_TRUE(draft.warnings.starts_with("Photograph collection failed: ")) << draft.warnings;
  EXPECT_TRUE(draft.warnings.ends_with(". Add photos manually.")) << draft.warnings;
  // The draft still needs a folder path, so it gets one that is never created. It does not name
  // the file in the way, which is why discard() leaves that file alone.
  EXPECT_EQ(draft.temporaryPhotos, root() / "unused-ai-images");
  EXPECT_FALSE(draft.plant.fields.contains("_photo_origin_whole"));
  EXPECT_FALSE(fs::exists(root() / "unused-ai-images"));
  // Discarding it deletes no folder: there is none.
  ResearchJobs::discard(root());
  EXPECT_EQ(rootNames(), std::vector<std::string>{"ai-images-" + std::to_string(kNow)});
}

// An HTTP 500 from the research call must surface as a Failure, with the API key kept out of its
// text.
TEST_F(ResearchJobTest, AResearchFailureEndsTheJobBeforeAnythingIsWritten) {
  peers::ScriptedAnswer refused;
  refused.httpStatus = 500;
  responses->script(refused);
  fs::create_directories(root());
  ResearchJobs::writeFailure(root(), "Bad state: an earlier job");

  try {
    run(root());
    FAIL() << "the job succeeded";
  } catch (const Failure&) {
    // Has to be called inside the handler, because std::current_exception() is null once the
    // handler has ended.
    const std::string text = describeFailure(std::current_exception());
    EXPECT_TRUE(text.starts_with("HttpException: Research API returned HTTP 500.")) << text;
    EXPECT_EQ(text.find(responses->apiKey()), std::string::npos);
  }
  std::vector<int> percents;
  for (const auto& [percent, stage] : progress) percents.push_back(percent);
  // Stops at 8, the research stage. Reaching 55 would mean that the job had treated the refusal as
  // a result.
  EXPECT_EQ(percents, (std::vector<int>{3, 8}));
  // The earlier failure stays for the workflow to replace; nothing else appears.
  EXPECT_EQ(rootNames(), std::vector<std::string>{ResearchJobs::failureName});
}

TEST_F(ResearchJobTest, ASecondJobReplacesTheFirstDraft) {
  photos.sources->enableDemo();
  scriptPlant();
  ResearchDraft first = run(root());
  // The folder name comes from the clock. One second later it differs by 1,000,000 microseconds,
  // so the second job does not land in the first one's folder.
  clock.advance(kMicrosPerSecond);
  responses->script(ScriptedAnswer::structured(plantOutput(), {toolboxPage("acer-rubrum")}));
  // Called directly instead of through run(), because this job needs another entry id. The
  // progress callback is left empty, which the job has to accept.
  ResearchDraft second = ResearchJobs::run(responses->apiKey(), "device-7", "fedcba9876543210fedcba9876543210",
                                           "Acer rubrum", NewPlantResearch::kModel, {}, root(), options);

  std::optional<ResearchDraft> loaded = ResearchJobs::load(root());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->plant.id, "fedcba9876543210fedcba9876543210");
  EXPECT_EQ(loaded->temporaryPhotos, second.temporaryPhotos);
  EXPECT_NE(second.temporaryPhotos, first.temporaryPhotos);
  EXPECT_FALSE(fs::exists(root() / ResearchJobs::draftTemporaryName));
}

}  // namespace
}  // namespace hvl

namespace hvl {
namespace {

// What the next start clears after an interrupted job: only photo folders no
// draft names, never through a link, nothing at all while the draft is torn.
TEST(ResearchJobOrphans, OnlyPhotoFoldersNoDraftNamesAreRemoved) {
  test::TempDir dir;
  const fs::path root = dir.path() / "HVL_LibraryAnnex";
  const fs::path outside = dir.path() / "elsewhere";
  test::writeFile(outside / "keep.png", "outside");
  test::writeFile(root / "ai-images-1/whole.png", "orphan");
  test::writeFile(root / "ai-images-2/whole.png", "drafted");
  test::writeFile(root / "unused-ai-images/x.png", "not a job folder");
  test::writeFile(root / "library_audits/ai-images-5/x.png", "an audit's");
  // Named like a job folder but pointing outside the root. Following it while deleting would take
  // keep.png with it.
  fs::create_directory_symlink(outside, root / "ai-images-3");
  ResearchDraft draft;
  draft.plant = Plant::empty("0123456789abcdef0123456789abcdef", "device-7");
  // This path is what protects ai-images-2. The otherwise similar ai-images-1 is named by no draft
  // and goes.
  draft.temporaryPhotos = root / "ai-images-2";
  ResearchJobs::writeDraft(root, draft);

  ResearchJobs::removeOrphanedPhotos(root);
  EXPECT_FALSE(test::present(root / "ai-images-1"));
  EXPECT_EQ(test::readFile(root / "ai-images-2/whole.png"), "drafted");
  EXPECT_TRUE(fs::is_symlink(root / "ai-images-3"));
  EXPECT_EQ(test::readFile(outside / "keep.png"), "outside");
  EXPECT_TRUE(test::present(root / "unused-ai-images/x.png"));
  EXPECT_TRUE(test::present(root / "library_audits/ai-images-5/x.png"));

  // A torn draft names no folder for sure: everything stays.
  test::writeFile(root / "ai-images-4/whole.png", "unknown");
  // JSON cut off after the first key, replacing the valid draft. Even ai-images-4, which no draft
  // ever named, must now survive, because what the torn draft referred to can't be known.
  test::writeFile(ResearchJobs::draftFile(root), "{\"plant\":");
  ResearchJobs::removeOrphanedPhotos(root);
  EXPECT_TRUE(test::present(root / "ai-images-4/whole.png"));
  EXPECT_TRUE(test::present(root / "ai-images-2/whole.png"));
}

}  // namespace
}  // namespace hvl
