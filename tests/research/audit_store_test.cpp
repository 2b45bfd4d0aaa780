// The audit report store and the field comparison: file names, key order,
// lenient and strict reading, and which researched values become findings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/catalog.h"
#include "app/core/entry_types.h"
#include "app/platform/fs.h"
#include "app/research/library_audit.h"
#include "tests/support/temp_home.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;

// Keeps the object's iteration order, so comparing the result checks the order of the saved
// members as well as their names.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A small valid report with one missing-value finding. The status, kind and photos keep their
// defaults. checkedAt is a parameter because the listing is sorted by it.
LibraryAuditReport reportFor(const std::string& id, int64_t checkedAt) {
  LibraryAuditReport report;
  report.plantId = id;
  report.latin = "Acer rubrum";
  report.originalUpdatedAt = 1700000000000001;
  report.checkedAt = checkedAt;
  report.sources = {"https://example.test/a"};
  report.warnings = {"first", "second"};
  report.findings.push_back(LibraryAuditFinding{5, "", "Clay", LibraryAuditFinding::kMissingValue, "", ""});
  return report;
}

// Gives each test an empty report folder in a temporary library, so files can be placed there
// directly as well as through _saveReport.
class AuditStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Catalog::load(HVL_ASSETS_DIR); }
  // Opening a stream does not create missing directories, so writeText would silently write
  // nothing if the folder were not made first.
  void SetUp() override { fs::create_directories(LibraryAudit::reportDir(root())); }
  fs::path root() const { return dir.path() / "HVL_LibraryAnnex"; }
  // Binary mode keeps the bytes as given on platforms that translate line ends, and the temporary
  // stream closes the file before the caller reads it.
  void writeText(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  test::TempDir dir;
};

TEST(AuditReportName, IsTheUrlSafeBase64OfTheIdWithoutPadding) {
  struct Case {
    std::string id, name;
  };
  // Base64 turns three bytes into four characters, and a remainder of one or two bytes into two or
  // three. The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, which the URL-safe
  // alphabet writes as "-_-_" where the ordinary one would use "+" and "/". A slash would break
  // the file name.
  const std::vector<Case> cases = {
      {"a", "YQ.json"},                       // would end in "=="
      {"ab", "YWI.json"},                     // would end in "="
      {"abc", "YWJj.json"},                   // no padding at all
      {"\xfb\xff\xbf", "-_-_.json"},          // the URL-safe letters
      {"\xc3\xa9t\xc3\xa9", "w6l0w6k.json"},  // UTF-8 bytes of the id
  };
  for (const Case& c : cases) EXPECT_EQ(LibraryAudit::reportFileName(c.id), c.name) << c.id;
  // Of 32 bytes, 30 give 40 characters and the last two give 3, which makes 43, plus five for
  // ".json".
  EXPECT_EQ(LibraryAudit::reportFileName(std::string(32, 'f')).size(), 43u + 5u);
}

// Follows one report through saving, the raw JSON on disk and reading it back, so both the layout
// of the file and the round trip are pinned.
TEST_F(AuditStoreTest, ASavedReportKeepsItsKeyOrderAndReadsBack) {
  const LibraryAuditReport saved = reportFor("0123456789abcdef0123456789abcdef", 1700000000000500);
  LibraryAudit::_saveReport(root(), saved);
  const fs::path file = LibraryAudit::reportFile(root(), saved.plantId);
  EXPECT_EQ(file.filename().string(), "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY.json");
  // No temporary file may remain next to the report after a successful save.
  EXPECT_TRUE(platform::isAbsent(fs::path(file.string() + ".tmp")));

  const Json json = parseJson(platform::readFile(file));
  EXPECT_EQ(keysOf(json), (std::vector<std::string>{"plantId", "latin", "originalUpdatedAt", "checkedAt", "taxonStatus",
                                                    "entryKind", "sources", "warnings", "findings", "photos"}));
  EXPECT_EQ(keysOf(json["findings"][0]),
            (std::vector<std::string>{"row", "original", "proposed", "kind", "fieldKey", "label"}));

  std::optional<LibraryAuditReport> loaded = LibraryAudit::report(root(), saved.plantId);
  ASSERT_TRUE(loaded);
  // Comparing the JSON forms covers all the saved members at once, including those reportFor()
  // left at their defaults.
  EXPECT_EQ(loaded->toJson(), saved.toJson());
  EXPECT_EQ(loaded->additions(), 1);
  EXPECT_EQ(loaded->conflicts(), 0);
  // A finding with an empty fieldKey is selected by its row number as text; one with a fieldKey
  // uses that key instead.
  EXPECT_EQ(loaded->findings[0].selectionKey(), "5");
}

TEST_F(AuditStoreTest, APhotoWhoseFileWasDeletedIsDroppedOnReading) {
  LibraryAuditReport saved = reportFor("p1", 10);
  const fs::path kept = LibraryAudit::reportDir(root()) / "ai-images-1" / "leaf.jpg";
  fs::create_directories(kept.parent_path());
  // The content is not a real image. Reading a report depends on the file being there, not on what
  // it holds.
  writeText(kept, "jpeg");
  ResearchPhoto photo{"leaf", "https://a.test/l.jpg", "https://a.test/l", "Ann", "CC BY", "", kept, "jpg"};
  // push_back stores a copy, so the changes below make a second photo and leave the first
  // untouched.
  saved.photos.push_back(photo);
  photo.category = "fruit";
  photo.file = kept.parent_path() / "fruit.jpg";  // never written: gone
  saved.photos.push_back(photo);
  LibraryAudit::_saveReport(root(), saved);

  std::optional<LibraryAuditReport> loaded = LibraryAudit::report(root(), "p1");
  ASSERT_TRUE(loaded);
  // The missing file costs the report that one photo; the report itself stays readable.
  ASSERT_EQ(loaded->photos.size(), 1u);
  EXPECT_EQ(loaded->photos[0].category, "leaf");
}

TEST_F(AuditStoreTest, ReportsListsReadableReportsNewestFirstAndSkipsTheRest) {
  // Saved neither in ascending nor in descending order of time, so the expected order can come
  // only from sorting by checkedAt.
  LibraryAudit::_saveReport(root(), reportFor("old", 100));
  LibraryAudit::_saveReport(root(), reportFor("new", 300));
  LibraryAudit::_saveReport(root(), reportFor("mid", 200));
  const fs::path folder = LibraryAudit::reportDir(root());
  // Not reports: the run's own files, a torn report, a mistyped one, a folder
  // and a name whose ending differs in case.
  writeText(folder / LibraryAudit::queueName, "[]");
  writeText(folder / LibraryAudit::progressName, R"({"status":"completed"})");
  writeText(folder / "torn.json", R"({"plantId":"torn","lat)");
  // The fractional originalUpdatedAt makes this report unreadable. Its checkedAt of 400 would put
  // it first if it were let through, so a mistake shows at once.
  writeText(folder / "typed.json", R"({"plantId":"typed","latin":"X","originalUpdatedAt":1.5,"checkedAt":400})");
  // The content is a valid report and the newest of all. It is left out because of the upper-case
  // ending alone.
  writeText(folder / "upper.JSON", jsonText(reportFor("upper", 500).toJson()));
  fs::create_directories(folder / "folder.json");

  std::vector<std::string> ids;
  for (const LibraryAuditReport& report : LibraryAudit::reports(root())) ids.push_back(report.plantId);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "mid", "old"}));
  // A plant without a report file gives an empty optional, not an exception.
  EXPECT_FALSE(LibraryAudit::report(root(), "missing"));
}

TEST_F(AuditStoreTest, AReportViolatingItsShapeIsUnreadableAsAWhole) {
  // Each body breaks a single rule and is otherwise well formed. The last two show that one bad
  // finding rejects the whole report instead of being dropped from it.
  const std::vector<std::string> bodies = {
      R"({"latin":"X","originalUpdatedAt":1,"checkedAt":2})",                  // no id
      R"({"plantId":"v","latin":"X","originalUpdatedAt":"1","checkedAt":2})",  // text time
      R"({"plantId":"v","latin":"X","originalUpdatedAt":1,"checkedAt":2,"findings":[{"row":"5","original":"",)"
      R"("proposed":"a","kind":"missing_value"}]})",  // text row
      R"({"plantId":"v","latin":"X","originalUpdatedAt":1,"checkedAt":2,"findings":[{"row":5,"original":"",)"
      R"("proposed":"a"}]})",  // no kind
  };
  for (const std::string& body : bodies) {
    writeText(LibraryAudit::reportFile(root(), "v"), body);
    EXPECT_FALSE(LibraryAudit::report(root(), "v")) << body;
  }
  // The defaults of the lenient members.
  writeText(LibraryAudit::reportFile(root(), "v"),
            R"({"plantId":"v","latin":"X","originalUpdatedAt":1,"checkedAt":2,"sources":["a",3],)"
            R"("findings":[{"row":0,"original":"","proposed":"a","kind":"missing_value"}]})");
  // Absent members take their defaults, and the number among the sources is dropped while the text
  // beside it stays. Row 0 is accepted in a finding, as entries of the other kinds use it.
  std::optional<LibraryAuditReport> loaded = LibraryAudit::report(root(), "v");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->taxonStatus, "Unconfirmed");
  EXPECT_EQ(loaded->entryKind, "Plant");
  EXPECT_EQ(loaded->sources, std::vector<std::string>{"a"});
  EXPECT_EQ(loaded->findings[0].fieldKey, "");
}

// Wrong types inside a queue item are tolerated member by member, but text that is not JSON is an
// error. For the progress file, the two readers differ in whether they report that error.
TEST_F(AuditStoreTest, TheQueueIsReadLenientlyAndTheProgressStatusHidesAnUnreadableFile) {
  writeText(LibraryAudit::queueFile(root()),
            R"([{"slotNumber":7.9,"plant":"not an entry","missingPhotos":["leaf",3,"fruit"]},)"
            R"({"skipReason":"Unused position"}])");
  const std::vector<AuditTask> tasks = LibraryAudit::queued(root());
  ASSERT_EQ(tasks.size(), 2u);
  // The fraction is cut off, not rounded: 7.9 becomes 7. A slot number that is absent reads as -1,
  // which the second task shows.
  EXPECT_EQ(tasks[0].slotNumber, 7);
  // A plant member of the wrong type leaves the task without a plant and does not reject it.
  EXPECT_FALSE(tasks[0].plant);
  EXPECT_EQ(tasks[0].missingPhotos, (std::vector<std::string>{"leaf", "fruit"}));
  EXPECT_EQ(tasks[0].skipReason, "");
  EXPECT_EQ(tasks[1].slotNumber, -1);
  EXPECT_EQ(tasks[1].skipReason, "Unused position");

  writeText(LibraryAudit::queueFile(root()), "[{");
  EXPECT_THROW(LibraryAudit::queued(root()), FormatError);

  writeText(LibraryAudit::progressFile(root()), "{");
  // status() turns a broken file into an empty object, whereas readProgress() throws, so a caller
  // that must not go on over a damaged record needs the second.
  EXPECT_EQ(LibraryAudit::status(root()), Json::object());
  EXPECT_THROW(LibraryAudit::readProgress(root()), FormatError);
}

// Which stored/researched pairs become findings, and of which kind.
TEST(AuditCompare, NormalisedEqualValuesGiveNoFindingAndOthersAreClassified) {
  // These tests use no fixture, so each loads the catalogue itself and can be run alone.
  Catalog::load(HVL_ASSETS_DIR);
  struct Case {
    std::string stored, researched;
    std::optional<std::string> kind;  // none: no finding
  };
  // Values are compared with case folded, outer space trimmed, inner whitespace collapsed and a
  // final run of ".", ";" and "," removed. "Full sun ." still differs because removing the dot
  // leaves "Full sun " with its space. An empty researched value gives no finding, so research can
  // never propose clearing a field; an empty stored value with a researched one is missing, and
  // two different filled values conflict.
  const std::vector<Case> cases = {
      {"Full sun", "full SUN", std::nullopt},
      {"Full  sun\tor\n part shade", "Full sun or part shade", std::nullopt},
      {"  Full sun ", "Full sun", std::nullopt},
      {"Full sun", "Full sun.;,", std::nullopt},
      {"Full sun,", "Full sun...", std::nullopt},
      {"Full sun", "Full sun .", LibraryAuditFinding::kPossibleConflict},  // the space before the run stays
      {"", "Clay", LibraryAuditFinding::kMissingValue},
      {"  \t", " Clay ", LibraryAuditFinding::kMissingValue},
      {"Sand", "Clay", LibraryAuditFinding::kPossibleConflict},
      {"Sand", "", std::nullopt},
      {"Sand", "   ", std::nullopt},
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", std::nullopt},  // Unicode case
  };
  for (const Case& c : cases) {
    Plant stored = Plant::empty("id", "dev", 1);
    Plant researched = Plant::empty("id", "dev", 1);
    // Row 9 is an ordinary text row, and its value is stored under the row number as text.
    stored.fields.set("9", c.stored);
    researched.fields.set("9", c.researched);
    const std::vector<LibraryAuditFinding> findings = LibraryAudit::compare(stored, researched);
    SCOPED_TRACE("stored '" + c.stored + "' researched '" + c.researched + "'");
    // No expected kind means no finding at all; the checks below would index an empty list.
    if (!c.kind) {
      EXPECT_TRUE(findings.empty());
      continue;
    }
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].row, 9);
    EXPECT_EQ(findings[0].kind, *c.kind);
    // The finding keeps the trimmed text as written, not the folded form used for comparing, so
    // case and punctuation survive in what is shown.
    EXPECT_EQ(findings[0].original, text::trim(c.stored));
    EXPECT_EQ(findings[0].proposed, text::trim(c.researched));
  }
}

TEST(AuditCompare, TheLatinNameRowAndPhotoRowsNeverGiveFindingsAndRowsComeInOrder) {
  Catalog::load(HVL_ASSETS_DIR);
  Plant stored = Plant::empty("id", "dev", 1);
  Plant researched = Plant::empty("id", "dev", 1);
  stored.setField(2, "Acer rubrum");
  researched.fields.set("2", "Acer saccharum");
  // Row 18 is a photo row and must be left out. Rows 40 and 3 are set in that order, so the
  // expected 3, 40 shows that findings follow row order and not the order of insertion.
  researched.fields.set("18", "a photo row");
  researched.fields.set("40", "forty");
  researched.fields.set("3", "three");
  std::vector<int> rows;
  for (const LibraryAuditFinding& finding : LibraryAudit::compare(stored, researched)) rows.push_back(finding.row);
  EXPECT_EQ(rows, (std::vector<int>{3, 40}));
}

TEST(AuditCompare, OtherKindsAreComparedOverTheirOwnFieldsByKey) {
  Catalog::load(HVL_ASSETS_DIR);
  Plant stored = Plant::empty("id", "dev", 1);
  EntryTypes::setKind(stored, "Disease");
  // Copying after the kind is set gives both sides the same kind, so the two fields set below are
  // their only differences.
  Plant researched = stored.copy();
  researched.fields.set("_other_causal_organism_pathogen", "Phytophthora ramorum");
  // Filled to show that compareOther() ignores plant rows: a difference here must not add a second
  // finding.
  researched.fields.set("7", "a plant row is not a disease field");
  const std::vector<LibraryAuditFinding> findings = LibraryAudit::compareOther(stored, researched);
  ASSERT_EQ(findings.size(), 1u);
  // Fields of the other kinds have no row number. The row stays 0 and the key identifies the
  // finding, also when it is selected.
  EXPECT_EQ(findings[0].row, 0);
  EXPECT_EQ(findings[0].fieldKey, "_other_causal_organism_pathogen");
  EXPECT_EQ(findings[0].label, "Causal organism / pathogen");
  EXPECT_EQ(findings[0].kind, LibraryAuditFinding::kMissingValue);
  EXPECT_EQ(findings[0].selectionKey(), "_other_causal_organism_pathogen");
}

}  // namespace
}  // namespace hvl
