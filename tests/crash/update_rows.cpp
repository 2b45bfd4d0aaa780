// Staging an update's evidence in the managed root: a cut anywhere leaves
// files that make the next attempt stop for recovery, never a half-trusted set.
#include <gtest/gtest.h>

#include "tests/support/crash_table.h"
#include "tests/support/failures.h"
#include "tests/update/managed_root.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

// Each callback gets only the directory, so each builds its own ManagedRootFixture over it and
// nothing in memory passes from one to the next. prepare retrieves the publisher evidence without
// a cut, run is the staging to be cut, and check tries the same staging again on the files left
// behind.
CrashCase stagingCut(const char* point, int occurrence) {
  return CrashCase{
      .point = point,
      .occurrence = occurrence,
      .prepare =
          [](const fs::path& dir) {
            ManagedRootFixture m(dir);
            ManagedEvidence::retrievePublisherEvidence(m.transition, m.owner, [] { return true; });
          },
      .run =
          [](const fs::path& dir) {
            ManagedRootFixture m(dir);
            ManagedEvidence::stage(m.prepared, m.owner, [] { return true; });
          },
      .check =
          [](const fs::path& dir) {
            ManagedRootFixture m(dir);
            // The listing is taken before the second attempt, so the comparison after it shows
            // that the refusal neither removed leftovers nor added files.
            const auto before = m.tree();
            EXPECT_EQ(failureOf([&] { ManagedEvidence::stage(m.prepared, m.owner, [] { return true; }); }),
                      "Bad state: Existing transaction evidence requires recovery.");
            EXPECT_EQ(m.tree(), before);
          },
  };
}

// Occurrence 2 asks for the second pass through the chunk point, so one earlier pass has already
// happened when the cut comes.
HVL_CRASH_CASE(UpdatePackageCutDuringItsCopy) { return stagingCut("update.package.chunk", 2); }
HVL_CRASH_CASE(UpdatePackageCutAfterItsMove) { return stagingCut("update.package.moved", 1); }
HVL_CRASH_CASE(UpdateEvidenceCutAfterTheFirstFile) { return stagingCut("update.evidence.moved", 1); }

HVL_CRASH_CASE(PublisherEvidenceCutAfterTheSecondFile) {
  return CrashCase{
      .point = "update.publisherEvidence.moved",
      .occurrence = 2,
      .prepare = [](const fs::path& dir) { ManagedRootFixture m(dir); },
      .run =
          [](const fs::path& dir) {
            ManagedRootFixture m(dir);
            ManagedEvidence::retrievePublisherEvidence(m.transition, m.owner, [] { return true; });
          },
      .check =
          [](const fs::path& dir) {
            ManagedRootFixture m(dir);
            // Two names match occurrence 2: both moved files are still there, and building the
            // fixture again did not clear them.
            EXPECT_EQ(platform::listNames(m.root / "publisher-evidence").size(), 2u);
            EXPECT_EQ(failureOf([&] {
                        ManagedEvidence::retrievePublisherEvidence(m.transition, m.owner, [] { return true; });
                      }),
                      "Bad state: Existing publisher evidence requires recovery review.");
          },
  };
}

}  // namespace
}  // namespace hvl::test
