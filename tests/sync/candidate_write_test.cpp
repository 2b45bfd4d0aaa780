/*
 * Checks how photographs and rows enter a candidate library, using real files and a SQLite
 * database. The single-file copy is driven by a table: a row's setup changes the arguments or the
 * disk, or arms a fault point, and one shared test body runs the copy and compares the refusal
 * text and the folder contents. The whole-run tests seed a library and a scene, change staged and
 * baseline records, call writeFolders and then run, and read the candidate back. Changes in
 * mid-operation go through a fault handler installed by a free function, so the fixtures hold a
 * FaultReset to stop it outliving its test.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/platform/fault.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/sync/stage_reconciliation.h"
#include "tests/support/library_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/sync/reconcile_fixture.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;
using R = StageReconciliation;

// Installs an empty handler on destruction, so a test that stops early at a failed ASSERT or an
// exception still leaves none behind. The handlers set here may capture test locals by reference,
// which are gone once the test body ends.
struct FaultReset {
  ~FaultReset() { platform::setFaultHandler({}); }
};

// Runs `action` once, the first time the named point is reached.
void onceAt(const std::string& point, std::function<void()> action) {
  // The flag lives on the heap because std::function may copy the lambda; with the shared pointer
  // all copies see the same "already ran" state.
  auto done = std::make_shared<bool>(false);
  platform::setFaultHandler([point, action, done](std::string_view reached) {
    if (reached == point && !*done) {
      *done = true;
      // The flag is set before this call, so an action that reaches the same point again, or
      // throws, is not run a second time.
      action();
    }
  });
}

// The arguments of one copy, which a case may change before it runs.
struct CopyArgs {
  std::string bytes;  // the source file's
  std::string target = "sync_0123456789abcdef0123456789abcdef.jpg";
  int64_t count = -1;  // the byte count given; -1: the source's length
  std::string sha256;  // the digest given; empty: the source's
  fs::path dir;        // the target folder
  // Already written to disk when setup runs, so a case can alter the file as well as the
  // arguments.
  fs::path source;
};

// One row of the table. A null setup leaves the defaults in place, and a non-empty refusal must
// equal the error text exactly.
struct CopyCase {
  std::string name;
  std::string bytes;
  std::function<void(CopyArgs&)> setup;
  std::string refusal;  // empty: the copy succeeds
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// a dump of the object.
void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.name; }

// Sized for the cases that alter the source beyond its first million bytes, at offsets 1200000 and
// 1400000, while a copy is under way.
std::string big(size_t size) { return jpegBytes(5, size); }

// The handlers capture paths and bytes by value, because they stay installed after setup returns.
// They take c.source, c.dir and c.target as they are at that moment, so a case that also renamed
// the target would have to do so before arming its handler.
std::vector<CopyCase> copyCases() {
  return {
      {"CopiesThroughAPartialName", jpegBytes(1), nullptr, ""},
      {"SourceLongerThanTheCount", jpegBytes(1), [](CopyArgs& c) { c.count = int64_t(c.bytes.size()) - 1; },
       "Selected photograph differs from approved media"},
      {"DigestOfOtherMedia", jpegBytes(1), [](CopyArgs& c) { c.sha256 = sha256Hex("other"); },
       "Selected photograph differs from approved media"},
      {"UpperCaseDigest", jpegBytes(1),
       [](CopyArgs& c) {
         std::string upper = sha256Hex(c.bytes);
         // The cast matters: std::toupper is undefined for negative char values. The media itself
         // is the right one in this case, so the refusal shows that digests are compared with
         // regard to case.
         for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
         c.sha256 = upper;
       },
       "Selected photograph differs from approved media"},
      {"UnsafeTargetName", jpegBytes(1), [](CopyArgs& c) { c.target = "sync copy.jpg"; },
       "Unsafe candidate media filename"},
      {"ExistingTargetIsNeverOverwritten", jpegBytes(1), [](CopyArgs& c) { writeFile(c.dir / c.target, "kept"); },
       "Candidate photograph destination already exists"},
      {"SourceGrowsWhileCopied", jpegBytes(1),
       [](CopyArgs& c) { onceAt("reconcile.media.block", [s = c.source] { appendFile(s, "x"); }); },
       "Selected media grew during copying"},
      {"SourceShrinksWhileCopied", big(1500000),
       [](CopyArgs& c) { onceAt("reconcile.media.block", [s = c.source] { fs::resize_file(s, 1200000); }); },
       "Selected media truncated"},
      {"SourceChangesWhileCopied", big(1500000),
       [](CopyArgs& c) {
         onceAt("reconcile.media.block", [s = c.source, bytes = c.bytes] {
           std::string changed = bytes;
           // XOR with a non-zero value always changes the byte, and the length stays the same.
           // Neither the growth nor the truncation refusal can therefore account for this row; the
           // file was removed and written anew at the same path.
           changed[1400000] = char(changed[1400000] ^ 0x55);
           fs::remove(s);
           writeFile(s, changed);
         });
       },
       "Selected media identity changed"},
      {"TargetAppearsBeforeTheRename", jpegBytes(1),
       [](CopyArgs& c) { onceAt("reconcile.media.copied", [t = c.dir / c.target] { writeFile(t, "late"); }); },
       "Candidate media target changed"},
  };
}

class VerifiedCopy : public ::testing::TestWithParam<CopyCase> {
 protected:
  TempHome home;
  // Declared after home and so destroyed before it: the handler is gone by the time the temporary
  // folder is.
  FaultReset reset;
};

// Order matters here: the source is written first, then setup may tamper with it or add files, and
// then the folder is listed. A target placed by setup thus counts as present beforehand.
TEST_P(VerifiedCopy, CopiesOnlyApprovedMedia) {
  const CopyCase& row = GetParam();
  CopyArgs c;
  c.bytes = row.bytes;
  c.dir = home.root() / "candidate" / "photos";
  fs::create_directories(c.dir);
  c.source = home.root() / "asset";
  writeFile(c.source, c.bytes);
  if (row.setup) row.setup(c);
  const std::vector<std::string> listed = platform::listNames(c.dir);
  const std::set<std::string> before(listed.begin(), listed.end());
  // Taken from the bytes in memory, not from the file, so a handler that later alters the source
  // cannot shift the expected values. For a source of n bytes the default count is n, while
  // SourceLongerThanTheCount passes n - 1.
  const std::string digest = c.sha256.empty() ? sha256Hex(c.bytes) : c.sha256;
  const int64_t count = c.count < 0 ? int64_t(c.bytes.size()) : c.count;

  // refusalOf yields the error text, or "(passed)" when nothing was thrown, so success and refusal
  // are both compared as strings.
  const std::string outcome = refusalOf([&] { R::_copyVerified(c.source, c.dir / c.target, digest, count); });
  const std::vector<std::string> after = platform::listNames(c.dir);
  if (row.refusal.empty()) {
    EXPECT_EQ(outcome, "(passed)");
    // The exact list also proves that no partial file remains after a successful copy.
    EXPECT_EQ(after, std::vector<std::string>{c.target});
    EXPECT_EQ(readFile(c.dir / c.target), c.bytes);
    return;
  }
  EXPECT_EQ(outcome, row.refusal);
  // A refusal before the copy leaves the folder as it was; a cut copy leaves
  // only its partial file, never the final name.
  for (const std::string& name : after) {
    if (before.count(name) || name == c.target) continue;
    // The suffix ".partial" has 8 characters; the size check comes first so that substr cannot
    // start past the end and throw. A name passes if it looks like the target, a dot, anything,
    // then ".partial".
    EXPECT_TRUE(name.rfind(c.target + ".", 0) == 0 && name.size() > 8 && name.substr(name.size() - 8) == ".partial")
        << name;
  }
  // A file some other writer put at the target is never replaced.
  if (platform::kindOf(c.dir / c.target) == platform::EntryKind::file) {
    // In the cases that place a file there it holds "kept" or "late", so finding the source's
    // bytes would mean it had been replaced, or that a refused copy had still been published.
    EXPECT_NE(readFile(c.dir / c.target), c.bytes);
  }
}

// The case name becomes the test name's suffix, so row names must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, VerifiedCopy, ::testing::ValuesIn(copyCases()),
                         [](const ::testing::TestParamInfo<CopyCase>& info) { return info.param.name; });

// The prefix is at most 32 bytes; a shorter file, here the 4 bytes "RIFF", comes back whole and is
// not an error. A link is refused even though its target is a readable file.
TEST(CandidateMediaPrefix, ReadsTheLeadingBytesOfAPlainFileOnly) {
  TempHome home;
  const fs::path longer = home.root() / "long";
  const fs::path shorter = home.root() / "short";
  writeFile(longer, jpegBytes(2));
  writeFile(shorter, "RIFF");
  EXPECT_EQ(R::_photoNamePrefix(longer), jpegBytes(2).substr(0, 32));
  EXPECT_EQ(R::_photoNamePrefix(shorter), "RIFF");
  fs::create_symlink(longer, home.root() / "link");
  EXPECT_EQ(refusalOf([&] { R::_photoNamePrefix(home.root() / "link"); }), "Required file missing or linked");
}

// The write of a whole reconciliation into the candidate.
class CandidateWrite : public ::testing::Test {
 protected:
  void SetUp() override { scene = ReconcileScene::seed(lib.storage(), lib.workspace()); }
  bool hasTable(const std::string& name) {
    // The name is pasted into the SQL text unescaped, which suits the literals passed here but not
    // names containing quotes.
    return !rowsOf(scene.candidateDatabase(),
                   "SELECT name FROM sqlite_master WHERE type='table' AND name='" + name + "'")
                .empty();
  }
  // at(0) throws if the table is empty, so a missing cursor row fails the test instead of reading
  // out of range.
  Json cursorRow() { return rowJson(rowsOf(scene.candidateDatabase(), "SELECT * FROM x13_sync_state").at(0)); }
  std::vector<std::string> photoIds() {
    std::vector<std::string> ids;
    for (const SqlRow& row : rowsOf(scene.candidateDatabase(), "SELECT id FROM photos ORDER BY id"))
      ids.push_back(rowJson(row)["id"].get<std::string>());
    return ids;
  }

  LibraryFixture lib;
  // Built from lib.workspace(), so it must stay declared after lib; members are initialised in
  // declaration order.
  platform::TemporaryFolderScope scope{lib.workspace()};
  FaultReset reset;
  ReconcileScene scene;
};

// A remote photograph without attribution, as a legacy server holds it.
Json unattributed(const std::string& id, const std::string& plant, const std::string& bytes) {
  // Digest and byte count are derived from the same bytes the caller stages, so the record agrees
  // with its media and the missing attribution is the one thing that sets it apart.
  return {{"id", id},
          {"plant_id", plant},
          {"category", "fruit"},
          {"sha256", sha256Hex(bytes)},
          {"bytes", int64_t(bytes.size())},
          {"metadata", nullptr},
          {"metadata_available", false},
          {"attribution_review_required", true}};
}

TEST_F(CandidateWrite, KeepsAnUnattributedRemotePhotographForLocalReview) {
  scene.stagePhoto(unattributed("legacy-1", scene.plants[1], pngBytes(21)), pngBytes(21));
  scene.writeFolders();
  // The second argument decides whether such a photograph is admitted for review: with false the
  // same staging is refused, as a later test shows.
  const ReconciledCandidate result = scene.run(lib.storage(), true);
  EXPECT_EQ(result.legacyPhotoReviewCount, 1);

  const auto reviews = rowsOf(scene.candidateDatabase(), "SELECT * FROM x21b15_local_photo_review");
  ASSERT_EQ(reviews.size(), 1u);
  const Json review = rowJson(reviews[0]);
  EXPECT_EQ(review["photo_id"], "legacy-1");
  const Json record = parseJson(review["record_json"].get<std::string>());
  EXPECT_EQ(record["attribution_review_required"], true);
  EXPECT_EQ(record["metadata"], nullptr);
  EXPECT_EQ(record["sha256"], sha256Hex(pngBytes(21)));
  // original_json must equal the staged record as a whole, while record_json is checked field by
  // field above.
  EXPECT_EQ(parseJson(review["original_json"].get<std::string>()), scene.stagedPhoto("legacy-1"));
  // Stored as staged, with empty attribution.
  const Json row = rowJson(rowsOf(scene.candidateDatabase(), "SELECT * FROM photos WHERE id='legacy-1'").at(0));
  EXPECT_EQ(row["credit"], "");
  EXPECT_EQ(row["source"], "");
  EXPECT_EQ(row["updated_at"], 0);
}

// A library that kept a server photograph under attribution review: its
// photo row carries empty attribution and the review table the record.
class KeptReview : public CandidateWrite {
 protected:
  void SetUp() override {
    // The base SetUp must come first, as it creates the scene whose photos and library are edited
    // below.
    CandidateWrite::SetUp();
    const std::string id = scene.photos[0];
    const fs::path database = scene.library / "plants.sqlite";
    sqlOn(database, "UPDATE photos SET credit='',source='',updated_at=0 WHERE id=?", {id});
    Json record = scene.photoRecord(id);
    record["metadata_available"] = false;
    record["attribution_review_required"] = true;
    record["metadata"] = nullptr;
    sqlOn(database,
          "CREATE TABLE x21b15_local_photo_review(photo_id TEXT PRIMARY KEY, record_json TEXT NOT NULL, "
          "original_json TEXT NOT NULL, FOREIGN KEY(photo_id) REFERENCES photos(id) ON DELETE CASCADE)");
    // The same record goes into the review table, the baseline and the stage. If one of them
    // differed, the photograph would no longer count as unchanged on both sides.
    sqlOn(database, "INSERT INTO x21b15_local_photo_review VALUES(?,?,?)", {id, jsonText(record), jsonText(record)});
    scene.baseline["photos"][0] = record;
    scene.stagePhoto(record, scene.photoBytes(id));
  }
};

TEST_F(KeptReview, AnUnchangedPhotographKeepsItsReviewRecord) {
  scene.writeFolders();
  const ReconciledCandidate result = scene.run(lib.storage());
  EXPECT_EQ(result.legacyPhotoReviewCount, 1);
  const Json row =
      rowJson(rowsOf(scene.candidateDatabase(), "SELECT * FROM photos WHERE id='" + scene.photos[0] + "'").at(0));
  // The candidate row still names the library's own file, so an unchanged photograph is not given
  // a new media name.
  EXPECT_EQ(row["file_name"],
            rowJson(rowsOf(scene.library / "plants.sqlite", "SELECT * FROM photos WHERE id='" + scene.photos[0] + "'")
                        .at(0))["file_name"]);
  const auto reviews = rowsOf(scene.candidateDatabase(), "SELECT * FROM x21b15_local_photo_review");
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(parseJson(rowJson(reviews[0])["record_json"].get<std::string>()), scene.baseline["photos"][0]);
}

TEST_F(KeptReview, ALocalEditOfAReviewedPhotographIsRefused) {
  // Puts a credit on a row whose baseline record has null metadata, which makes it a local change
  // that the run must not merge silently.
  sqlOn(scene.library / "plants.sqlite", "UPDATE photos SET credit='Someone' WHERE id=?", {scene.photos[0]});
  scene.writeFolders();
  EXPECT_EQ(refusalOf([&] { scene.run(lib.storage()); }), "Legacy photograph was changed; attribution review required");
}

TEST_F(CandidateWrite, RefusesAnUnattributedRemotePhotographUnlessPreparedForReview) {
  scene.stagePhoto(unattributed("legacy-1", scene.plants[1], pngBytes(21)), pngBytes(21));
  scene.writeFolders();
  EXPECT_EQ(refusalOf([&] { scene.run(lib.storage(), false); }), "Remote photograph requires review");
  // Refused before anything was copied.
  EXPECT_EQ(platform::listNames(scene.candidateRoot()), std::vector<std::string>{"X14_CANDIDATE_ONLY.txt"});
}

// Neither table is created for its own sake. The presentation test, which first sets a primary
// photograph, does find photo_presentation.
TEST_F(CandidateWrite, NoReviewTableWithoutPhotographsToReview) {
  scene.writeFolders();
  const ReconciledCandidate result = scene.run(lib.storage());
  EXPECT_EQ(result.legacyPhotoReviewCount, 0);
  EXPECT_FALSE(hasTable("x21b15_local_photo_review"));
  EXPECT_FALSE(hasTable("photo_presentation"));
}

TEST_F(CandidateWrite, PresentationKeepsOnePrimaryAndGapFreeOrders) {
  // Two leaf photographs on the second entry, the newer one primary.
  const Photo second = lib.storage().addPhoto(lib.storage().byId(scene.plants[1]).value(), "leaf", pngBytes(30), "png",
                                              "A. Gray", "herbarium");
  lib.storage().setPrimaryPhoto(scene.plants[1], "leaf", second.id());
  // The photograph was added after seeding, so it must be entered in both the baseline and the
  // stage; otherwise it would differ between library and server and blur what this test measures.
  scene.baseline["photos"].push_back(scene.photoRecord(second.id()));
  scene.stagePhoto(scene.photoRecord(second.id()), pngBytes(30));
  // The server deleted the first and added a third.
  scene.removeStagedPhoto(scene.photos[1]);
  // The deletion is expressed twice: the photograph leaves the staged set and a delete event names
  // it.
  scene.photoEvent(scene.photos[1], 6, 2, "delete");
  Json added = scene.photoRecord(second.id());
  added["id"] = "remote-leaf";
  scene.stagePhoto(withMedia(added, jpegBytes(31)), jpegBytes(31));
  scene.writeFolders();

  scene.run(lib.storage());
  const auto rows =
      rowsOf(scene.candidateDatabase(),
             "SELECT p.plant_id,p.category,r.photo_id,r.display_order,r.is_primary FROM photo_presentation "
             "r JOIN photos p ON p.id=r.photo_id ORDER BY p.plant_id,p.category,r.display_order");
  std::map<std::string, std::vector<Json>> groups;
  for (const SqlRow& row : rows) {
    const Json r = rowJson(row);
    groups[r["plant_id"].get<std::string>() + "/" + r["category"].get<std::string>()].push_back(r);
  }
  // Two seeded photographs plus one local, minus one deleted, plus one remote gives 3. The join
  // drops presentation rows whose photograph is gone, so a photograph left without a row shows up
  // as a smaller count.
  EXPECT_EQ(rows.size(), photoIds().size());
  for (const auto& [group, members] : groups) {
    int primaries = 0;
    for (size_t i = 0; i < members.size(); ++i) {
      // The query sorts by display_order, so position and value must agree: 0,1 passes, while 0,2,
      // the gap a deletion could leave, fails at the second member.
      EXPECT_EQ(members[i]["display_order"], int64_t(i)) << group;
      primaries += members[i]["is_primary"].get<int64_t>() == 1 ? 1 : 0;
    }
    EXPECT_EQ(primaries, 1) << group;
  }
  const std::vector<Json>& leaves = groups.at(scene.plants[1] + "/leaf");
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(leaves[0]["photo_id"], second.id());  // still primary
  EXPECT_EQ(leaves[0]["is_primary"], 1);
}

TEST_F(CandidateWrite, RemoteDeletionOfAPhotographTheLibraryNeverHadDeletesNothing) {
  Json ghost = scene.photoRecord(scene.photos[0]);
  ghost["id"] = "never-local";
  // The baseline claims a photograph that the library does not hold, so the delete event has no
  // local row to act on. The two seeded photographs must both survive.
  scene.baseline["photos"].push_back(ghost);
  scene.photoEvent("never-local", 6, 2, "delete");
  scene.writeFolders();
  scene.run(lib.storage());
  EXPECT_EQ(photoIds().size(), 2u);
}

TEST_F(CandidateWrite, AFailedWriteRollsBackAndKeepsTheCopiedMedia) {
  scene.stagePhoto(newRemotePhoto("remote-new", scene.plants[1], jpegBytes(11)), jpegBytes(11));
  scene.writeFolders();
  platform::setFaultHandler([](std::string_view point) {
    // Throws after the rows are written but before the commit. The database must then show the old
    // cursor and the two seeded photographs, while the copied file, which no transaction covers,
    // stays on disk.
    if (point == "reconcile.write.before_commit") throw StateError("cut");
  });
  EXPECT_EQ(refusalOf([&] { scene.run(lib.storage()); }), "cut");
  EXPECT_EQ(cursorRow()["cursor"], ReconcileScene::kLocalCursor);
  EXPECT_EQ(photoIds().size(), 2u);
  int copied = 0;
  for (const std::string& name : platform::listNames(scene.candidate() / "photos"))
    copied += name.rfind("sync_", 0) == 0 ? 1 : 0;
  EXPECT_EQ(copied, 1);
}

TEST_F(CandidateWrite, AStageChangedWhileMediaAreCopiedIsRefusedBeforeTheWrite) {
  scene.stagePhoto(newRemotePhoto("remote-new", scene.plants[1], jpegBytes(11)), jpegBytes(11));
  scene.writeFolders();
  // A trailing space leaves the parsed JSON the same, so the refusal has to come from the file
  // itself and not from its values. The change lands after a media file has its final name, yet
  // the cursor must not have moved.
  onceAt("reconcile.media.renamed", [&] { appendFile(scene.ready() / "snapshot.json", " "); });
  EXPECT_EQ(refusalOf([&] { scene.run(lib.storage()); }), "Stage changed during reconciliation");
  EXPECT_EQ(cursorRow()["cursor"], ReconcileScene::kLocalCursor);
}

}  // namespace
}  // namespace hvl::test
