/*
 * Drives the making of a disposable library copy over a real library folder and compares the exact
 * text of its refusals. A typical test builds a marked output folder, takes an inspection
 * fingerprint as approval and hands both to the copy, then looks at what stands in the output and
 * whether the store is open again. Faults and free-space readings come in through platform hooks,
 * which have to be cleared before the next test. The last tests fingerprint a copy that was
 * changed afterwards and check the folder guard on its own.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/platform/fault.h"
#include "app/platform/file_hash.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/platform/volume.h"
#include "app/sync/disk_budget.h"
#include "app/sync/generation_record.h"
#include "app/sync/library_candidate.h"
#include "app/sync/library_sync_record.h"
#include "tests/support/failures.h"
#include "tests/support/library_fixture.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMarker = "TVN_X14_APPLICATION_CANDIDATE_ONLY_V1";

// Restores the fault handler and the free-space reading when a test ends.
struct Seams {
  // Running this in a destructor clears both hooks even when a failed ASSERT leaves the test
  // early; otherwise a lambda holding references to that test's locals would stay installed.
  ~Seams() {
    platform::setFaultHandler({});
    platform::setFreeSpaceProbeForTesting({});
  }
};

class ApplicationCandidateTest : public ::testing::Test {
 protected:
  // The sync metadata and an empty set of server revisions are recorded before the entries are
  // saved. The library then holds three photographs, one on the first entry and two on the second,
  // so a full copy is four files with the database.
  void SetUp() override {
    LibrarySyncRecord::initializeDisposableSyncMetadata(store());
    LibrarySyncRecord::recordDisposableServerRevisions(store(), LibrarySyncRecord::revisionEvidenceFingerprint(0, {}),
                                                       0, {});
    test::EntryGenerator generator(11);
    plants = lib.saveEntries(generator, 3);
    photo = lib.addPhoto(plants[0], "leaf");
    lib.addPhoto(plants[1], "flower");
    lib.addPhoto(plants[1], "leaf");
  }

  PlantStorage& store() { return lib.storage(); }
  // Inspects the library anew on each call, so a test of an outdated approval must keep the string
  // from before its change.
  std::string approved() { return LibrarySyncRecord::inspectDisposableSyncLibrary(store()).inspectionFingerprint(); }
  // The default arguments give an output that is accepted; a refusal case changes the name, the
  // marker text or the folder afterwards.
  fs::path makeOutput(const std::string& name = "TVN_X14_run1", const std::string& marker = kMarker) {
    const fs::path dir = lib.workspace() / name;
    fs::create_directories(dir);
    test::writeFile(dir / "X14_CANDIDATE_ONLY.txt", marker);
    return dir;
  }
  LibraryCandidate materialize(const fs::path& output) {
    return CandidateMaterialization::materializeDisposableApplicationCandidate(store(), approved(), output);
  }
  // Takes the approval as an argument so that it can be older than the library's present state.
  // The result is the failure text, or "(passed)" when nothing was thrown.
  std::string materializeFailure(const fs::path& output, const std::string& inspection) {
    return test::failureOf(
        [&] { CandidateMaterialization::materializeDisposableApplicationCandidate(store(), inspection, output); });
  }
  bool storeUsable() { return store().databaseOpen() && !store().isSuspended(); }

  test::LibraryFixture lib;
  // Declared after lib because its initialiser reads lib.workspace(). Members are destroyed in
  // reverse order, so the hooks are cleared and this scope ends while the library folder still
  // exists.
  platform::TemporaryFolderScope scope{lib.workspace()};
  Seams seams;
  std::vector<Plant> plants;
  Photo photo{"", "", "leaf", "", 0};
};

TEST_F(ApplicationCandidateTest, MaterialisesAVerifiedCopyAndReopensTheStore) {
  const fs::path output = makeOutput();
  const LibraryCandidate candidate = materialize(output);
  EXPECT_EQ(candidate.directory, output / "candidate");
  EXPECT_EQ(candidate.sourceFingerprint, candidate.candidateFingerprint);
  // Reading the live library again ties both fingerprints to the files on disk; their being equal
  // to each other would not show that.
  EXPECT_EQ(candidate.sourceFingerprint, readGeneration(lib.library()).fingerprint);
  EXPECT_EQ(readGeneration(candidate.directory).records, readGeneration(lib.library()).records);
  // Only the database and the photographs are copied, never the markers.
  EXPECT_EQ(platform::listNames(candidate.directory), (std::vector<std::string>{"photos", "plants.sqlite"}));
  EXPECT_TRUE(storeUsable());
  EXPECT_EQ(store().allPlants().size(), plants.size());
  EXPECT_EQ(materializeFailure(output, approved()), "FormatException: Candidate output is not empty");

  // Opened read-only so that the check does not write to the copy. The three rows are the
  // photographs added in SetUp.
  SQLite::Database copy((candidate.directory / "plants.sqlite").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(copy.execAndGet("SELECT COUNT(*) FROM photos").getInt(), 3);
}

TEST_F(ApplicationCandidateTest, RefusesAnOutputThatIsNotAnEmptyMarkedFolder) {
  struct Case {
    std::string name;
    // A function, not a path, so that each folder is built just before its own case runs.
    std::function<fs::path()> output;
    std::string expected;
  };
  const std::string invalid = "FormatException: Invalid disposable candidate output";
  // Covers an absent, linked, overlong or different marker. The overlong one is 37 characters of
  // marker text plus 988 blanks, 1025 bytes in all; blanks around the text are trimmed in the
  // accepted case at the end, so here it is the length that refuses.
  const std::string unmarked = "FormatException: Missing X14 candidate marker";
  const std::vector<Case> cases = {
      {"prefix alone", [&] { return makeOutput("TVN_X14_"); }, invalid},
      {"dot in the name", [&] { return makeOutput("TVN_X14_a.b"); }, invalid},
      {"other prefix", [&] { return makeOutput("TVN_X17_STAGE_a"); }, invalid},
      {"not directly in the temporary folder", [&] { return makeOutput("deeper/TVN_X14_a"); }, invalid},
      {"outside the temporary folder",
       [&] {
         const fs::path dir = lib.home().root() / "TVN_X14_far";
         fs::create_directories(dir);
         test::writeFile(dir / "X14_CANDIDATE_ONLY.txt", kMarker);
         return dir;
       },
       invalid},
      {"linked folder",
       [&] {
         // The folder behind the link is correctly named and marked, which leaves the link itself
         // as the reason for the refusal.
         const fs::path real = makeOutput("TVN_X14_real");
         fs::create_directory_symlink(real, lib.workspace() / "TVN_X14_link");
         return lib.workspace() / "TVN_X14_link";
       },
       "FormatException: Required directory missing or linked"},
      {"no marker",
       [&] {
         const fs::path dir = makeOutput("TVN_X14_m0");
         fs::remove(dir / "X14_CANDIDATE_ONLY.txt");
         return dir;
       },
       unmarked},
      {"marker of 1025 bytes", [&] { return makeOutput("TVN_X14_m1", std::string(kMarker) + std::string(988, ' ')); },
       unmarked},
      {"other marker text", [&] { return makeOutput("TVN_X14_m2", "TVN_X14_APPLICATION_CANDIDATE_ONLY_V2"); },
       unmarked},
      {"linked marker",
       [&] {
         // The marker keeps its right text and is reached through a link, so reading the text
         // alone would accept it.
         const fs::path dir = makeOutput("TVN_X14_m3");
         fs::rename(dir / "X14_CANDIDATE_ONLY.txt", lib.workspace() / "marker.txt");
         fs::create_symlink(lib.workspace() / "marker.txt", dir / "X14_CANDIDATE_ONLY.txt");
         return dir;
       },
       unmarked},
      {"something beside the marker",
       [&] {
         const fs::path dir = makeOutput("TVN_X14_full");
         fs::create_directory(dir / "candidate");
         return dir;
       },
       "FormatException: Candidate output is not empty"},
  };
  // One approval serves every case, since the cases build output folders and leave the library as
  // it is.
  const std::string inspection = approved();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = c.output();
    // Listed after the case has built its folder, so the later comparison shows what the refused
    // call itself added or removed.
    const std::vector<std::string> before = platform::listNames(output);
    EXPECT_EQ(materializeFailure(output, inspection), c.expected);
    EXPECT_EQ(platform::listNames(output), before);
    EXPECT_TRUE(storeUsable());
  }
  // White space and line ends around the marker text are trimmed.
  EXPECT_EQ(materializeFailure(makeOutput("TVN_X14_ok", "\r\n  " + std::string(kMarker) + " \n"), inspection),
            "(passed)");
}

TEST_F(ApplicationCandidateTest, RefusesALibraryOtherThanTheApprovedOneBeforeSuspending) {
  const std::string inspection = approved();
  // The approval above was taken without this file, so the inspection made by the call no longer
  // gives the same fingerprint.
  test::writeFile(lib.photos() / "stray.txt", "added after approval");
  const fs::path output = makeOutput();
  EXPECT_EQ(materializeFailure(output, inspection), "FormatException: Approved application inspection differs");
  EXPECT_TRUE(storeUsable());
  EXPECT_EQ(platform::listNames(output), std::vector<std::string>{"X14_CANDIDATE_ONLY.txt"});
}

TEST_F(ApplicationCandidateTest, TooLittleFreeSpaceStopsBeforeAnyCopy) {
  const fs::path output = makeOutput();
  const std::string inspection = approved();
  // Computed from the library's measured size, so the test follows the budget rule and needs no
  // fixed number of bytes.
  const int64_t required = DiskBudget::requiredBytes(measureGenerationBytes(lib.library()), 0);
  struct Case {
    // An empty value stands for a reading that could not be had, which is refused with a message
    // of its own and not taken as zero bytes.
    std::optional<uint64_t> free;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {uint64_t(required - 1), "FormatException: Insufficient free space for guarded library operation"},
           {std::nullopt, "FormatException: Unable to verify available disk space"}}) {
    // The probe refers to the loop's current case, so it is replaced in each round and once more
    // after the loop, before another copy asks for the free space.
    platform::setFreeSpaceProbeForTesting([&](const fs::path&) { return c.free; });
    EXPECT_EQ(materializeFailure(output, inspection), c.expected);
    EXPECT_TRUE(storeUsable());
    EXPECT_EQ(platform::listNames(output), std::vector<std::string>{"X14_CANDIDATE_ONLY.txt"});
  }
  // Exactly the required number of bytes is enough, while one byte less was refused above: the
  // limit is inclusive.
  platform::setFreeSpaceProbeForTesting([&](const fs::path&) { return std::optional<uint64_t>(required); });
  EXPECT_EQ(materializeFailure(output, inspection), "(passed)");
}

TEST_F(ApplicationCandidateTest, AFailureDuringTheCopyReopensTheStoreAndLeavesTheCopy) {
  // Someone rewrites one byte of the last photograph while the copy runs:
  // before it is copied, or after every file was.
  const fs::path last = lib.photos() / platform::listNames(lib.photos()).back();
  // Flipping the lowest bit of the last byte keeps the file's size, so a comparison of lengths
  // would miss it. A second call restores the original byte.
  auto flip = [&] {
    std::string bytes = test::readFile(last);
    bytes[bytes.size() - 1] ^= 1;
    test::writeFile(last, bytes);
  };
  struct Case {
    // Counts finished file copies out of four. After 2 the last photograph is still to be copied,
    // so its copy differs from the approved file; after 4 each copy was right, and the final look
    // at both generations finds the change.
    int afterCopies;
    std::string expected;
  };
  const std::vector<Case> cases = {{2, "FormatException: Copied application file differs"},
                                   {4, "FormatException: Source or candidate generation changed"}};
  for (const Case& c : cases) {
    const fs::path output = makeOutput("TVN_X14_copy" + std::to_string(c.afterCopies));
    const std::string inspection = approved();
    int copies = 0;
    platform::setFaultHandler([&](std::string_view point) {
      // The counter moves only at the named point, because the comparison of names comes first and
      // stops the condition elsewhere.
      if (point == "candidate.file_copied" && ++copies == c.afterCopies) flip();
    });
    EXPECT_EQ(materializeFailure(output, inspection), c.expected);
    platform::setFaultHandler({});
    EXPECT_TRUE(storeUsable());
    // The unfinished copy is left in place after the failure, so each round needs an output folder
    // with a name of its own.
    EXPECT_TRUE(fs::exists(output / "candidate" / "plants.sqlite"));
    // Undoes the change, so the next round starts from the original photograph.
    flip();
  }
}

TEST_F(ApplicationCandidateTest, ASidecarStopsTheCopyAfterSuspendingAndTheStoreComesBack) {
  const fs::path output = makeOutput();
  const std::string inspection = approved();
  // Written once the store's database is closed (SQLite would take it as its
  // own before that).
  platform::setFaultHandler([&](std::string_view point) {
    // The fault handler serves as a hook here: it throws nothing and adds a file at the moment
    // between closing the database and copying.
    if (point == "candidate.suspended") test::writeFile(lib.library() / "plants.sqlite-journal", "stray");
  });
  EXPECT_EQ(materializeFailure(output, inspection), "FormatException: Unexpected SQLite recovery sidecar");
  platform::setFaultHandler({});
  EXPECT_TRUE(storeUsable());
  // The marker is still alone, so the sidecar was found before the candidate folder was made.
  EXPECT_EQ(platform::listNames(output), std::vector<std::string>{"X14_CANDIDATE_ONLY.txt"});
}

TEST_F(ApplicationCandidateTest, WhenTheReopenFailsTooBothFailuresAreShown) {
  // A revision row for an entry that does not exist: the inspection does not
  // look at references, the candidate check and the reopening do.
  store()._operation([&] {
    // Foreign keys are switched off around the insert because SQLite would otherwise reject a row
    // that refers to the missing entry 'ghost'. The two 64-character strings merely fill the
    // digest columns.
    store().db().exec("PRAGMA foreign_keys=OFF; INSERT INTO x13_server_revisions VALUES('ghost',1,'" +
                      std::string(64, 'a') + "','" + std::string(64, 'b') + "'); PRAGMA foreign_keys=ON;");
  });
  const fs::path output = makeOutput();
  // The exception object itself is kept, because describeFailure turns it into two lines: the
  // failure of the copy first, then that of the reopening.
  std::exception_ptr error;
  try {
    materialize(output);
  } catch (...) {
    error = std::current_exception();
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(describeFailure(error),
            "FormatException: Candidate database integrity or schema differs\n"
            "Bad state: Reopened database failed integrity validation.");
  // A store that fails its check on reopening stays suspended and closed, so nothing can work on a
  // database that did not pass.
  EXPECT_TRUE(store().isSuspended());
  EXPECT_FALSE(store().databaseOpen());
}

TEST_F(ApplicationCandidateTest, ImportedCandidateIsFingerprintedAfreshWithoutTheStore) {
  const fs::path output = makeOutput();
  const LibraryCandidate made = materialize(output);
  // No database row names this file, and the fingerprint still has to change, since it covers the
  // files in the folder.
  test::writeFile(made.directory / "photos" / "imported.jpg", "imported bytes");
  const LibraryCandidate imported = ImportedGeneration::fingerprintDisposableImportedCandidate(store(), made);
  EXPECT_EQ(imported.directory, made.directory);
  EXPECT_EQ(imported.sourceFingerprint, made.sourceFingerprint);
  EXPECT_EQ(imported.candidateFingerprint, readGeneration(made.directory).fingerprint);
  EXPECT_NE(imported.candidateFingerprint, made.candidateFingerprint);

  struct Case {
    std::string name;
    fs::path directory;
    std::string expected;
  };
  const fs::path other = lib.workspace() / "TVN_X17_STAGE_x" / "candidate";
  fs::create_directories(other);
  const fs::path unmarked = lib.workspace() / "TVN_X14_unmarked" / "candidate";
  fs::create_directories(unmarked);
  // The location is judged before the folder is looked for: the path outside the temporary folder
  // does not exist either, yet it is refused for its place, while the well-placed missing one is
  // refused as missing.
  const std::vector<Case> cases = {
      {"not named candidate", output / "photos", "FormatException: Invalid imported candidate location"},
      {"parent of another kind", other, "FormatException: Invalid imported candidate location"},
      {"not in the temporary folder", lib.home().root() / "TVN_X14_a" / "candidate",
       "FormatException: Invalid imported candidate location"},
      {"missing folder", lib.workspace() / "TVN_X14_gone" / "candidate",
       "FormatException: Required directory missing or linked"},
      {"unmarked parent", unmarked, "FormatException: Missing imported candidate marker"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(test::failureOf([&] {
                // The strings "s" and "c" just fill the two fingerprints; each of these cases is
                // refused because of its folder.
                ImportedGeneration::fingerprintDisposableImportedCandidate(store(), {c.directory, "s", "c"});
              }),
              c.expected)
        << c.name;
  EXPECT_TRUE(storeUsable());
}

TEST(DisposableFolders, MarkedFoldersOfBothKinds) {
  test::LibraryFixture lib;
  platform::TemporaryFolderScope scope{lib.workspace()};
  auto make = [&](const std::string& name, const std::string& marker, const std::string& text) {
    fs::create_directories(lib.workspace() / name);
    test::writeFile(lib.workspace() / name / marker, text);
    return lib.workspace() / name;
  };
  struct Case {
    fs::path folder;
    const DisposableFolderKind* kind;
    std::string expected;
  };
  // The entries of a braced list are evaluated in order, so the third case can reuse the folder
  // the second one made. That folder is rightly marked for its own kind and is refused for its
  // name under the other kind.
  const std::vector<Case> cases = {
      {make("TVN_X14_a", "X14_CANDIDATE_ONLY.txt", kMarker), &kCandidateFolder, "(passed)"},
      {make("TVN_X17_STAGE_a", "X17_STAGE_ONLY.txt", " TVN_X17_VERIFIED_STAGE_ONLY_V1\n"), &kVerifiedStageFolder,
       "(passed)"},
      {lib.workspace() / "TVN_X17_STAGE_a", &kCandidateFolder,
       "FormatException: Invalid disposable integration directory"},
      {make("TVN_X14_b", "X14_CANDIDATE_ONLY.txt", "TVN_X17_VERIFIED_STAGE_ONLY_V1"), &kCandidateFolder,
       "FormatException: Disposable integration marker differs"},
      {lib.workspace() / "TVN_X14_missing", &kCandidateFolder, "FormatException: Required directory missing or linked"},
      {make("inner/TVN_X14_c", "X14_CANDIDATE_ONLY.txt", kMarker), &kCandidateFolder,
       "FormatException: Invalid disposable integration directory"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(test::failureOf([&] { guardTempDirectory(c.folder, *c.kind); }), c.expected) << c.folder;
}

}  // namespace
}  // namespace hvl
