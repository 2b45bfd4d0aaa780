// A verification run against the Responses and photo-source stand-ins over
// real HTTPS: the batch it accepts, what it reports while it runs, the files
// it leaves, and how a resumed run counts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app/base/errors.h"
#include "app/core/catalog.h"
#include "app/core/entry_types.h"
#include "app/platform/fs.h"
#include "app/research/library_audit.h"
#include "app/research/photo_research.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_clock.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using peers::ScriptedAnswer;
using Progress = std::vector<std::pair<int, std::string>>;

// The instant both clocks in the fixture report. Because it is fixed, checkedAt and the "at" stamp
// can be compared exactly instead of within a tolerance.
constexpr Micros kNow = test::TestClock::kJanuary2026;
// Matched word for word against the last warning of a successful report, so a change to the
// wording or to its place at the end fails the batch test.
constexpr const char* kRights =
    "Photography rights must be reviewed before redistribution. An unknown license is not permission.";

// Returns the keys in the object's own iteration order. The expected lists are not alphabetical,
// so comparing against them also pins the order in which the members were written.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Builds a stored entry that agrees with researchedOutput() except where that function overrides a
// row. Row 2 is replaced after the loop has filled it. updated_at is assigned last, so the
// setField calls cannot affect it, and it differs by 777 from the time given to Plant::empty,
// which shows that a report copied the right value.
Plant entryNamed(const std::string& id, const std::string& latin) {
  Plant plant = Plant::empty(id, "device-1", 1700000000000000);
  for (int row : Catalog::textRows()) plant.setField(row, "row " + std::to_string(row));
  plant.setField(2, latin);
  plant.updated_at = 1700000000000777;
  return plant;
}

// An empty skip reason marks a slot to be researched. A non-empty one makes the run pass over it,
// whether or not a plant is attached.
AuditTask task(int slot, std::optional<Plant> plant, std::string skip = {}) {
  AuditTask t;
  t.slotNumber = slot;
  t.plant = std::move(plant);
  t.skipReason = std::move(skip);
  return t;
}

// Every text row filled so the research makes one pass; the stored entry
// differs from it only where the test says.
Json researchedOutput() {
  // These overrides must follow the loop or it would overwrite them. Rows 5 and 7 differ from the
  // stored text. Row 8 becomes "row 8" once case, repeated spaces and the final semicolon are
  // ignored, so it must not count as a difference. The accepted name differs from the stored Acer
  // rubrum to provoke the name warning, and the spaces around "synonym" check that the status is
  // trimmed.
  Json fields = Json::object();
  for (int row : Catalog::textRows()) fields[std::to_string(row)] = "row " + std::to_string(row);
  fields["2"] = "Acer saccharum";
  fields["5"] = "Moist clay";
  fields["7"] = "Up to 30 m";
  fields["8"] = "ROW   8;";
  Json out = Json::object();
  out["verified"] = true;
  out["accepted_name"] = "Acer rubrum var. trilobum";
  out["name_status"] = " synonym ";
  out["fields"] = fields;
  out["traits"] = Json::object();
  return out;
}

class AuditRunnerTest : public ::testing::Test {
 protected:
  // entryNamed() and researchedOutput() walk Catalog::textRows(), so the catalogue has to be
  // loaded before a test body uses them.
  static void SetUpTestSuite() { Catalog::load(HVL_ASSETS_DIR); }

  void SetUp() override {
    responses = &standin.addResponses();
    standin.start();
    photos.start();
    options.endpoint.clock = &clock;
    options.clock = &clock;
  }
  void TearDown() override { EXPECT_EQ(responses->problems(), std::vector<std::string>{}); }

  // The callback appends to progress and nothing here clears it, so a test that runs twice has to
  // empty the list in between.
  void run() {
    LibraryAudit::run(
        responses->apiKey(), "device-7", "gpt-5.5",
        [this](int percent, const std::string& stage) { progress.emplace_back(percent, stage); }, root(), options);
  }
  std::vector<int> percents() const {
    std::vector<int> out;
    for (const auto& [percent, stage] : progress) out.push_back(percent);
    return out;
  }
  fs::path root() const { return dir.path() / "HVL_LibraryAnnex"; }
  // Directory iteration has no specified order, so the names are sorted before they are compared
  // with a fixed list.
  std::vector<std::string> folderNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(LibraryAudit::reportDir(root())))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::StandinFixture standin;
  test::PhotoStandin photos;
  peers::ResponsesService* responses = nullptr;
  test::TestClock clock{kNow};
  LibraryAuditOptions options;
  Progress progress;
  test::TempDir dir;
};

// Batch b covers slots 5(b-1)+1 to 5b, so batch 2 is 6 to 10 and batch 54 is 266 to 270. Both the
// numbers and their order have to fit.
TEST_F(AuditRunnerTest, StartRefusesAnythingButFiveConsecutiveSlotsOfABatch) {
  auto slots = [](std::vector<int> numbers) {
    std::vector<AuditTask> tasks;
    for (int n : numbers) tasks.push_back(task(n, std::nullopt, "Unused position"));
    return tasks;
  };
  struct Case {
    std::vector<AuditTask> tasks;
    int batch;
  };
  // In turn: too few slots, the slots of batch 2 offered as batch 1, a batch past the last, slots
  // out of order, too many slots, and batch 0. Batches 55 and 0 fit the arithmetic (5 x 54 + 1 =
  // 271 and 5 x -1 + 1 = -4), so they are refused for the batch number itself.
  const std::vector<Case> cases = {
      {slots({1, 2, 3, 4}), 1},    {slots({6, 7, 8, 9, 10}), 1},   {slots({271, 272, 273, 274, 275}), 55},
      {slots({1, 2, 3, 5, 4}), 1}, {slots({1, 2, 3, 4, 5, 6}), 1}, {slots({-4, -3, -2, -1, 0}), 0},
  };
  for (const Case& c : cases) {
    try {
      LibraryAudit::start(root(), c.tasks, c.batch);
      ADD_FAILURE() << "batch " << c.batch << " accepted";
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.message(), "Verification must include exactly five consecutive NC CPP slots.");
    }
  }
  // The refusals must come before anything is written. A queue file left behind would also make
  // the valid start below fail.
  EXPECT_TRUE(platform::isAbsent(LibraryAudit::queueFile(root())));

  LibraryAudit::start(root(), slots({266, 267, 268, 269, 270}), 54);
  const std::string queue = platform::readFile(LibraryAudit::queueFile(root()));
  const Json started = parseJson(platform::readFile(LibraryAudit::progressFile(root())));
  // The record written by start() has its own key order and no "at" member; a finished run writes
  // batchNumber first and "at" last.
  EXPECT_EQ(jsonText(started), R"({"status":"queued","total":5,"completed":0,"latestFailure":"","batchNumber":54})");
  EXPECT_EQ(keysOf(parseJson(queue)[0]),
            (std::vector<std::string>{"slotNumber", "plant", "missingPhotos", "skipReason"}));

  // These five slots are valid for batch 1, so the refusal can come only from the queue already on
  // disk.
  try {
    LibraryAudit::start(root(), slots({1, 2, 3, 4, 5}), 1);
    ADD_FAILURE() << "a second queue was accepted";
  } catch (const StateError& error) {
    EXPECT_EQ(error.message(), "An audit queue already exists. Resume the pending audit first.");
  }
  // The refused start must leave the pending queue byte for byte as it was, and the progress
  // record still on batch 54.
  EXPECT_EQ(platform::readFile(LibraryAudit::queueFile(root())), queue);
  EXPECT_EQ(LibraryAudit::status(root())["batchNumber"], 54);
}

// Slots 6 and 8 carry a plant and no skip reason, so they are researched, one succeeding and one
// failing. Slots 7, 9 and 10 are skipped, and slot 9 shows that a skip reason wins even when a
// plant is attached.
TEST_F(AuditRunnerTest, AWholeBatchResearchesOnlyLinkedSlotsAndWritesTheirReports) {
  const Plant linked = entryNamed("0123456789abcdef0123456789abcdef", "Acer rubrum");
  Plant failing = entryNamed("fedcba9876543210fedcba9876543210", "Quercus alba");
  const Plant reported = entryNamed("11111111111111111111111111111111", "Ilex opaca");
  AuditTask first = task(6, linked);
  // Asks for a leaf photo alone, which is why any photo in the report must have that category.
  first.missingPhotos = {"leaf"};
  LibraryAudit::start(root(),
                      {first, task(7, std::nullopt, "Not in Library"), task(8, failing),
                       task(9, reported, "Existing report"), task(10, std::nullopt, "Unused position")},
                      2);
  // Answers are scripted in slot order: this one serves slot 6 and the HTTP 500 below serves slot
  // 8. The skipped slots need none.
  responses->script(
      ScriptedAnswer::structured(researchedOutput(), {"https://plants.ces.ncsu.edu/plants/acer-rubrum/"}));
  ScriptedAnswer refused;
  refused.httpStatus = 500;
  responses->script(refused);

  run();

  // Each slot reports twice, first with the percentage done before it and then with the count
  // including it. Slot 8 starts at 2 / 5 = 40 and ends at 3 / 5 = 60 although its research failed.
  // The first label names the plant if there is one, even for the skipped slot 9, and otherwise
  // gives the skip reason.
  EXPECT_EQ(progress, (Progress{{0, "NC CPP #6 — Acer rubrum"},
                                {20, "Library verification: 1 / 5 plants processed"},
                                {20, "Not in Library"},
                                {40, "Library verification: 2 / 5 plants processed"},
                                {40, "NC CPP #8 — Quercus alba"},
                                {60, "Library verification: 3 / 5 plants processed"},
                                {60, "NC CPP #9 — Ilex opaca"},
                                {80, "Library verification: 4 / 5 plants processed"},
                                {80, "Unused position"},
                                {100, "Library verification: 5 / 5 plants processed"}}));
  // A failed slot leaves the queue like a finished one and counts as completed; it is not retried
  // by itself.
  EXPECT_EQ(LibraryAudit::queued(root()).size(), 0u);
  const Json status = LibraryAudit::status(root());
  EXPECT_EQ(keysOf(status),
            (std::vector<std::string>{"batchNumber", "status", "total", "completed", "latestFailure", "at"}));
  EXPECT_EQ(status["batchNumber"], 2);
  EXPECT_EQ(status["status"], "completed");
  EXPECT_EQ(status["total"], 5);
  EXPECT_EQ(status["completed"], 5);
  // The failure of slot 8 stays recorded after slots 9 and 10 have gone through. Only the start of
  // the message is compared.
  EXPECT_TRUE(status["latestFailure"].get<std::string>().starts_with(
      "Quercus alba: HttpException: Research API returned HTTP 500."))
      << status["latestFailure"];
  EXPECT_EQ(status["at"], formatIso8601Local(kNow));

  // No report for the skipped entry; one per researched slot, failed or not.
  EXPECT_FALSE(LibraryAudit::report(root(), reported.id));
  std::optional<LibraryAuditReport> good = LibraryAudit::report(root(), linked.id);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->latin, "Acer rubrum");
  EXPECT_EQ(good->originalUpdatedAt, linked.updated_at);
  EXPECT_EQ(good->checkedAt, kNow);
  EXPECT_EQ(good->taxonStatus, "NC State research reported a match (verify sources)");
  EXPECT_EQ(good->entryKind, "Plant");
  ASSERT_FALSE(good->sources.empty());
  // Other warnings may stand between the second and the last, so the count is a minimum and the
  // rights notice is looked up from the back.
  ASSERT_GE(good->warnings.size(), 3u);
  EXPECT_EQ(good->warnings[0], "Taxonomic name status reported: synonym");
  EXPECT_EQ(good->warnings[1],
            "POTENTIAL NAME CONFLICT — current: Acer rubrum; source-reported accepted name: Acer rubrum var. trilobum. "
            "This is a suggestion only; no scientific name will be changed automatically.");
  EXPECT_EQ(good->warnings.back(), kRights);
  // Rows 2 (the name) and 8 (equal once normalised) give nothing.
  ASSERT_EQ(good->findings.size(), 2u);
  // Stored "row 5" and researched "Moist clay" are both filled and differ, which makes a possible
  // conflict and not a missing value.
  EXPECT_EQ(good->findings[0].row, 5);
  EXPECT_EQ(good->findings[0].kind, "possible_conflict");
  EXPECT_EQ(good->findings[1].row, 7);
  // The test does not require a photo to be found. Any that was saved must be of the requested
  // category and lie inside the report folder.
  for (const ResearchPhoto& photo : good->photos) {
    EXPECT_EQ(photo.category, "leaf");
    EXPECT_TRUE(platform::isWithin(LibraryAudit::reportDir(root()), photo.file)) << photo.file;
  }

  std::optional<LibraryAuditReport> bad = LibraryAudit::report(root(), failing.id);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->taxonStatus, "Research failed");
  EXPECT_TRUE(bad->sources.empty());
  EXPECT_TRUE(bad->findings.empty());
  // A failed slot carries its failure message alone, without the rights notice that closes a
  // successful report.
  ASSERT_EQ(bad->warnings.size(), 1u);
  EXPECT_TRUE(bad->warnings[0].starts_with("Research failed: HttpException: Research API returned HTTP 500."));
  EXPECT_TRUE(bad->warnings[0].ends_with(". Requeue this plant to retry.")) << bad->warnings[0];

  EXPECT_EQ(LibraryAudit::reports(root()).size(), 2u);
}

TEST_F(AuditRunnerTest, AQueueOfSkippedSlotsCompletesWithoutARequestOrAReport) {
  std::vector<AuditTask> tasks;
  for (int slot = 1; slot <= 5; ++slot) tasks.push_back(task(slot, std::nullopt, "Unused position"));
  // Slot 3 has both a plant and a skip reason, so it is named by its plant in the progress but
  // still not researched.
  tasks[2] = task(3, entryNamed("22222222222222222222222222222222", "Ilex opaca"), "Ambiguous library match");
  LibraryAudit::start(root(), tasks, 1);

  run();

  EXPECT_EQ(percents(), (std::vector<int>{0, 20, 20, 40, 40, 60, 60, 80, 80, 100}));
  // With two events per slot, index 4 is the opening event of the third slot.
  EXPECT_EQ(progress[4].second, "NC CPP #3 — Ilex opaca");
  // The queue file stays on disk after the last slot, emptied rather than deleted, and no report
  // file appears beside it.
  EXPECT_EQ(folderNames(), (std::vector<std::string>{"pending_queue.json", "progress.json"}));
  EXPECT_EQ(LibraryAudit::status(root())["status"], "completed");
  EXPECT_EQ(LibraryAudit::status(root())["latestFailure"], "");

  // An empty queue writes nothing at all.
  const std::string before = platform::readFile(LibraryAudit::progressFile(root()));
  progress.clear();
  run();
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(platform::readFile(LibraryAudit::progressFile(root())), before);
}

// The files are written by hand because start() accepts nothing but a full batch of five, while an
// interrupted run leaves fewer. Three slots remain and the record says two are done.
TEST_F(AuditRunnerTest, AResumedRunCountsFromTheRecordedProgress) {
  fs::create_directories(LibraryAudit::reportDir(root()));
  Json queue = Json::array();
  for (int slot = 3; slot <= 5; ++slot) queue.push_back(task(slot, std::nullopt, "Unused position").toJson());
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // run() reads it.
  std::ofstream(LibraryAudit::queueFile(root())) << jsonText(queue);
  std::ofstream(LibraryAudit::progressFile(root()))
      << R"({"batchNumber":1,"status":"running","total":5,"completed":2,"latestFailure":"","at":"x"})";

  run();

  ASSERT_GE(progress.size(), 2u);
  // The percentage starts from the recorded count: 2 / 5 is 40, then 3 / 5 is 60. Counting from
  // the three queued slots would start at 0.
  EXPECT_EQ(progress[0].first, 40);
  EXPECT_EQ(progress[1], (std::pair<int, std::string>{60, "Library verification: 3 / 5 plants processed"}));
  EXPECT_EQ(progress.back().first, 100);
  EXPECT_EQ(LibraryAudit::status(root())["completed"], 5);
  EXPECT_EQ(LibraryAudit::status(root())["batchNumber"], 1);
}

TEST_F(AuditRunnerTest, AnUnreadableProgressRecordStopsTheRunBeforeAnythingChanges) {
  fs::create_directories(LibraryAudit::reportDir(root()));
  Json queue = Json::array({task(1, std::nullopt, "Unused position").toJson()});
  std::ofstream(LibraryAudit::queueFile(root())) << jsonText(queue);
  // Three ways to be unreadable: cut-off JSON, a count stored as text, and an array where an
  // object belongs.
  for (const std::string body : {"{\"completed\":", R"({"completed":"2"})", "[]"}) {
    std::ofstream(LibraryAudit::progressFile(root())) << body;
    try {
      run();
      ADD_FAILURE() << "ran over " << body;
    } catch (...) {
      EXPECT_TRUE(LibraryAudit::couldNotStart(std::current_exception()).starts_with("Audit could not start: "));
    }
    // The record and the one queued task must both survive. The next round of the loop also relies
    // on that task still being there.
    EXPECT_EQ(platform::readFile(LibraryAudit::progressFile(root())), body);
    EXPECT_EQ(LibraryAudit::queued(root()).size(), 1u);
  }
}

}  // namespace
}  // namespace hvl
