// A research draft replaces the one before it in one step: a cut at any point
// leaves the old draft or the new one, whole, and never a moment with neither.
#include <gtest/gtest.h>

#include "app/platform/fs.h"
#include "app/research/research_job.h"
#include "tests/support/crash_table.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

ResearchDraft draftNamed(const std::string& latin) {
  ResearchDraft draft;
  draft.plant = Plant::empty("0123456789abcdef0123456789abcdef", "device-1", 1700000000000000);
  draft.plant.setField(2, latin);
  draft.warnings = "No suitable fruit photograph found. Add one manually if available.";
  return draft;
}

void earlierDraft(const fs::path& dir) { ResearchJobs::writeDraft(dir, draftNamed("Ilex opaca")); }
void nextDraft(const fs::path& dir) { ResearchJobs::writeDraft(dir, draftNamed("Acer rubrum")); }

std::string loadedLatin(const fs::path& dir) {
  std::optional<ResearchDraft> draft = ResearchJobs::load(dir);
  return draft ? draft->plant.latin : "<none>";
}

HVL_CRASH_CASE(ResearchDraftCutBeforeItsRename) {
  return CrashCase{
      .point = "research.draft.written",
      .prepare = earlierDraft,
      .run = nextDraft,
      .check =
          [](const fs::path& dir) {
            EXPECT_EQ(loadedLatin(dir), "Ilex opaca");
            // The leftover temporary file is simply written over next time.
            nextDraft(dir);
            EXPECT_EQ(loadedLatin(dir), "Acer rubrum");
            EXPECT_TRUE(platform::isAbsent(dir / ResearchJobs::draftTemporaryName));
          },
  };
}

HVL_CRASH_CASE(ResearchDraftCutAfterItsRename) {
  return CrashCase{
      .point = "research.draft.renamed",
      .prepare = earlierDraft,
      .run = nextDraft,
      .check = [](const fs::path& dir) { EXPECT_EQ(loadedLatin(dir), "Acer rubrum"); },
  };
}

HVL_CRASH_CASE(FirstResearchDraftCutBeforeItsRename) {
  return CrashCase{
      .point = "research.draft.written",
      .run = nextDraft,
      .check =
          [](const fs::path& dir) {
            // No draft, so nothing blocks the next research.
            EXPECT_EQ(loadedLatin(dir), "<none>");
            ResearchJobs::discard(dir);
            EXPECT_TRUE(platform::isAbsent(dir / ResearchJobs::draftName));
          },
  };
}

HVL_CRASH_CASE(ResearchFailureCutBeforeItsRename) {
  return CrashCase{
      .point = "research.failure.written",
      .prepare = [](const fs::path& dir) { ResearchJobs::writeFailure(dir, "Bad state: first"); },
      .run = [](const fs::path& dir) { ResearchJobs::writeFailure(dir, "Bad state: second"); },
      .check = [](const fs::path& dir) { EXPECT_EQ(ResearchJobs::readFailure(dir), "Bad state: first"); },
  };
}

}  // namespace
}  // namespace hvl::test
