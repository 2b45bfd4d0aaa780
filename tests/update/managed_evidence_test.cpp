/*
 * Runs ManagedEvidence and the root check of UpdateOwnership against real files in temporary
 * folders. ManagedRootFixture lays out the root and a prepared installation, and the helpers turn
 * each call into its failure text, which reads "(passed)" when nothing was thrown. Retrieval comes
 * before staging in these tests: stage is handed no transition files and has to find them under
 * the root. What either call leaves at the root makes a second run refuse.
 */
#include <gtest/gtest.h>

#include "tests/support/failures.h"
#include "tests/update/managed_root.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

class ManagedEvidenceTest : public ::testing::Test {
 protected:
  std::string retrieveFailure(const std::map<std::string, std::string>& files) {
    return failureOf([&] { ManagedEvidence::retrievePublisherEvidence(files, m.owner, [] { return true; }); });
  }
  std::string stageFailure(const std::function<bool()>& authorized = [] { return true; }) {
    return failureOf([&] { ManagedEvidence::stage(m.prepared, m.owner, authorized); });
  }

  // Members are built in this order, and m lays out its root under dir.path(), so dir has to stay
  // first.
  TempDir dir;
  ManagedRootFixture m{dir.path()};
};

TEST_F(ManagedEvidenceTest, ValidatesTheRootAndItsExactMarker) {
  EXPECT_EQ(failureOf([&] { m.owner.validateRoot(); }), "(passed)");
  struct Case {
    const char* label;
    std::function<void()> spoil;
    const char* failure;
  } cases[] = {
      {"marker with line end",
       [&] { writeFile(m.root / "HVL_INSTALLATION.txt", std::string(UpdateOwnership::marker) + "\n"); },
       "Bad state: Invalid managed installation identity."},
      {"marker of 129 bytes", [&] { writeFile(m.root / "HVL_INSTALLATION.txt", std::string(129, 'H')); },
       "Bad state: Invalid managed installation identity."},
      {"no current", [&] { fs::remove(m.root / "current"); }, "Bad state: Unsafe managed installation directory."},
      {"HVL redirected",
       [&] {
         // Two steps up from base/HVL/v0.4.8/ManagedInstallation is base/HVL. The link put in its
         // place leads to the same tree, so the marker and current/ can still be reached by the
         // old path; the refusal has to come from looking at the parent folders as well.
         const fs::path hvl = m.root.parent_path().parent_path();
         fs::rename(hvl, hvl.parent_path() / "elsewhere");
         fs::create_directory_symlink(hvl.parent_path() / "elsewhere", hvl);
       },
       "Bad state: Unsafe managed installation directory."},
  };
  for (const Case& c : cases) {
    // A new root per case keeps one case's damage out of the next. The lambdas reach m through the
    // test object, so spoil() acts on the root assigned here.
    TempDir fresh;
    m = ManagedRootFixture(fresh.path());
    c.spoil();
    EXPECT_EQ(failureOf([&] { m.owner.validateRoot(); }), c.failure) << c.label;
  }
}

TEST_F(ManagedEvidenceTest, RetrievesTheFiveTransitionFilesOnce) {
  auto sixth = m.transition;
  sixth["extra.json"] = "{}";
  EXPECT_EQ(retrieveFailure(sixth), "FormatException: Unexpected Windows transition evidence set.");
  auto shortSig = m.transition;
  shortSig["incoming.inventory.sig"].pop_back();
  EXPECT_EQ(retrieveFailure(shortSig), "FormatException: Invalid Windows transition evidence size.");
  // Both bad sets were refused before the folder was created, so the good attempt below starts on
  // an untouched root.
  EXPECT_FALSE(fs::exists(m.root / "publisher-evidence"));

  EXPECT_EQ(retrieveFailure(m.transition), "(passed)");
  for (const auto& [name, bytes] : m.transition) EXPECT_EQ(readFile(m.root / "publisher-evidence" / name), bytes);
  EXPECT_EQ(platform::listNames(m.root / "publisher-evidence").size(), 5u);
  // A second attempt meets the first one's files.
  EXPECT_EQ(retrieveFailure(m.transition), "Bad state: Existing publisher evidence requires recovery review.");

  TempDir other;
  ManagedRootFixture file(other.path());
  writeFile(file.root / "publisher-evidence", "not a folder");
  EXPECT_EQ(
      failureOf([&] { ManagedEvidence::retrievePublisherEvidence(file.transition, file.owner, [] { return true; }); }),
      "Bad state: Publisher evidence path is not a directory.");
}

TEST_F(ManagedEvidenceTest, StagesThePackageAndTheSevenEvidenceFilesAfterTheChainHolds) {
  ASSERT_EQ(retrieveFailure(m.transition), "(passed)");
  EXPECT_EQ(stageFailure(), "(passed)");
  EXPECT_EQ(readFile(m.root / "package.zip"), *m.release.package);
  EXPECT_EQ(readFile(m.root / "manifest.json"), readFile(m.prepared.manifestFile()));
  // The transition map was never passed to stage, so these bytes come from the files that the
  // retrieval stored in publisher-evidence.
  for (const auto& [name, bytes] : m.transition) EXPECT_EQ(readFile(m.root / name), bytes) << name;
  for (const auto& [name, bytes] : m.tree()) EXPECT_EQ(name.find(".pending"), std::string::npos) << name;
  EXPECT_EQ(stageFailure(), "Bad state: Existing transaction evidence requires recovery.");
}

TEST_F(ManagedEvidenceTest, RefusesLeftoversAndTamperedEvidenceBeforeWriting) {
  ASSERT_EQ(retrieveFailure(m.transition), "(passed)");
  for (const char* leftover : {"manifest.json.pending", "MANAGED_COMMITTED", "process-handoff.request.pending"}) {
    writeFile(m.root / leftover, "x");
    // The snapshot holds names and bytes, so equality afterwards shows that stage neither removed
    // the leftover nor wrote anything beside it.
    const auto before = m.tree();
    EXPECT_EQ(stageFailure(), "Bad state: Existing transaction evidence requires recovery.") << leftover;
    EXPECT_EQ(m.tree(), before) << leftover;
    fs::remove(m.root / leftover);
  }
  // Flipping the lowest bit turns the 'q' at index 5 into 'p'. The size stays as signed, so the
  // difference shows up in the content alone.
  std::string package = readFile(m.prepared.packageFile());
  package[5] ^= 1;
  fs::remove(m.prepared.packageFile());
  writeFile(m.prepared.packageFile(), package);
  EXPECT_EQ(stageFailure(), "Bad state: Signed package content differs.");
  EXPECT_FALSE(fs::exists(m.root / "package.zip.pending"));
}

TEST_F(ManagedEvidenceTest, ASessionLostDuringTheCopyLeavesItsPendingPackage) {
  ASSERT_EQ(retrieveFailure(m.transition), "(passed)");
  // The answers to asks 1, 2 and 3 are true and the fourth is false: the first chunk is let
  // through and the copy stops ahead of the second. The package must therefore be larger than one
  // chunk.
  int asked = 0;
  // Once during the checks, once before staging, then before each chunk.
  EXPECT_EQ(stageFailure([&] { return ++asked < 4; }), "Bad state: Installation authorization expired.");
  EXPECT_TRUE(fs::exists(m.root / "package.zip.pending"));
  EXPECT_EQ(stageFailure(), "Bad state: Existing transaction evidence requires recovery.");
}

}  // namespace
}  // namespace hvl::test
