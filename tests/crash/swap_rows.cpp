// Generation swap: an activation cut at every step of the swap, and start-up
// recovery cut amid its own renames. The next start runs restart recovery: it
// completes a committed swap, rolls an uncommitted one back to the baseline,
// or refuses a torn transaction with every file left as it was. Either way
// no generation is lost: the library holds the baseline or the candidate and
// the independent candidate copy stays intact.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "app/base/sha256.h"
#include "app/platform/fault.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/sync/generation_record.h"
#include "app/sync/generation_swap.h"
#include "app/sync/restart_recovery.h"
#include "tests/support/crash_table.h"
#include "tests/support/failures.h"
#include "tests/support/generation_fixture.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBaseline = "R19RecoveryResult.baseline";
constexpr const char* kCandidate = "R19RecoveryResult.candidate";

fs::path workspace() { return platform::applicationSupportFolder() / "HVL_ProductionWorkspace"; }
fs::path library() { return workspace() / "TVN_X12_X21B11_persistent"; }
fs::path root() { return workspace() / "StepR19_X17D_TVN_X12_X21B11_persistent"; }
GenerationSwap swap() { return {root(), library()}; }

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

struct Digests {
  std::string candidate, manifest, source;
};

Digests digests(const fs::path& dir) {
  std::istringstream in(readFile(dir / "digests"));
  Digests d;
  in >> d.candidate >> d.manifest >> d.source;
  return d;
}

// What an activation has laid out when its swap begins: the transaction root
// with its marker, the pending evidence and the candidate copy.
void layOut(const fs::path& dir) {
  buildSwapLayout(workspace());
  const Digests d{readGeneration(root() / "candidate").fingerprint, sha256Hex("approved snapshot.json"),
                  readGeneration(library()).fingerprint};
  writePendingEvidence(root(), d.candidate, d.manifest, d.source);
  writeFile(dir / "digests", d.candidate + " " + d.manifest + " " + d.source);
  writeFile(dir / "baseline", joined(treeListing(library())));
  writeFile(dir / "candidate", joined(treeListing(root() / "candidate")));
}

struct Cut {};

// Builds a later state in the parent by stopping the swap at a point.
void reach(const std::string& point, const std::function<void()>& step) {
  auto previous = platform::setFaultHandler([&](std::string_view name) {
    if (name == point) throw Cut{};
  });
  try {
    step();
  } catch (const Cut&) {
  }
  platform::setFaultHandler(std::move(previous));
}

void activateSwap(const fs::path&) {
  swap().prepare();
  swap().activate();
}

void recoverAtStart(const fs::path& dir) {
  const Digests d = digests(dir);
  RestartRecovery::recoverBeforeOpen(library(), d.candidate, d.manifest, d.source);
}

// The next start, judged: the outcome, where the generations stand, and for a
// refusal an unchanged workspace.
std::function<void(const fs::path&)> nextStart(std::string label, std::string expected) {
  return [label, expected](const fs::path& dir) {
    const Digests d = digests(dir);
    const std::vector<std::string> before = treeListing(workspace());
    std::string outcome;
    const std::string failure = failureOf([&] {
      outcome = std::string(
          recoveryResultText(RestartRecovery::recoverBeforeOpen(library(), d.candidate, d.manifest, d.source)));
    });
    if (failure != "(passed)") outcome = failure;
    std::printf("[swap crash] %-40s -> %s\n", label.c_str(), outcome.c_str());
    EXPECT_EQ(outcome, expected);
    EXPECT_EQ(joined(treeListing(root() / "candidate")), readFile(dir / "candidate")) << "candidate copy lost";
    if (expected == kCandidate || expected == kBaseline) {
      EXPECT_EQ(unpublishedSwapRecords(workspace()), std::vector<std::string>{});
    }
    if (expected == kCandidate) {
      EXPECT_EQ(joined(treeListing(library())), readFile(dir / "candidate"));
      EXPECT_TRUE(platform::isAbsent(root() / "X17D_Pending.json"));
      EXPECT_TRUE(present(root() / "X17D_Completed.json"));
    } else if (expected == kBaseline) {
      EXPECT_EQ(joined(treeListing(library())), readFile(dir / "baseline"));
      EXPECT_TRUE(present(root() / "X17D_Pending.json"));
    } else {
      EXPECT_EQ(treeListing(workspace()), before) << "a refusal changed the workspace";
      // The baseline is still whole somewhere: in the library or moved aside.
      const fs::path previous = root() / "R19_Transaction" / "previous";
      EXPECT_EQ(joined(treeListing(present(previous) ? previous : library())), readFile(dir / "baseline"));
    }
  };
}

CrashCase activationCut(const std::string& point, int occurrence, const std::string& expected) {
  return CrashCase{.point = point,
                   .occurrence = occurrence,
                   .prepare = layOut,
                   .run = activateSwap,
                   .check = nextStart(point + "#" + std::to_string(occurrence), expected)};
}

const std::string kMissing = "Bad state: Required plain file missing or linked.";

HVL_CRASH_CASE(SwapCutWithItsAreaMade) { return activationCut("swap.tx_created", 1, kMissing); }
// The journal and both flags are written under a temporary name and renamed
// into place: a cut before the rename leaves the final name absent.
HVL_CRASH_CASE(SwapCutAmidTheJournal) { return activationCut("swap.journal_partial", 1, kMissing); }
HVL_CRASH_CASE(SwapCutBeforeTheJournalRename) { return activationCut("swap.journal_written", 1, kMissing); }
HVL_CRASH_CASE(SwapCutAfterTheJournal) { return activationCut("swap.journal", 1, kMissing); }
HVL_CRASH_CASE(SwapCutWithNextMade) { return activationCut("swap.next_created", 1, kMissing); }
HVL_CRASH_CASE(SwapCutAfterCopyingTheMarker) { return activationCut("swap.next_file_copied", 1, kMissing); }
HVL_CRASH_CASE(SwapCutAfterCopyingTheDatabase) { return activationCut("swap.next_file_copied", 2, kMissing); }
HVL_CRASH_CASE(SwapCutAmidThePhotographs) { return activationCut("swap.next_file_copied", 4, kMissing); }
HVL_CRASH_CASE(SwapCutWithNextComplete) { return activationCut("swap.next_copied", 1, kMissing); }
HVL_CRASH_CASE(SwapCutAmidThePreparedFlag) { return activationCut("swap.prepared_partial", 1, kMissing); }
HVL_CRASH_CASE(SwapCutBeforeThePreparedFlagRename) { return activationCut("swap.prepared_written", 1, kMissing); }
HVL_CRASH_CASE(SwapCutWhenPrepared) { return activationCut("swap.prepared", 1, kBaseline); }
HVL_CRASH_CASE(SwapCutWithTheBaselineMovedOut) { return activationCut("swap.baseline_moved", 1, kBaseline); }
HVL_CRASH_CASE(SwapCutWithTheCandidateMovedIn) { return activationCut("swap.candidate_moved", 1, kBaseline); }
// Before the commit flag's rename nothing is committed: the swap rolls back
// and the unpublished flag goes.
HVL_CRASH_CASE(SwapCutAmidTheCommitFlag) { return activationCut("swap.committed_partial", 1, kBaseline); }
HVL_CRASH_CASE(SwapCutBeforeTheCommitFlagRename) { return activationCut("swap.committed_written", 1, kBaseline); }
HVL_CRASH_CASE(SwapCutRightAfterCommitting) { return activationCut("swap.committed", 1, kCandidate); }

// Start-up recovery cut amid its own renames; the start after it finishes.
CrashCase recoveryCut(const std::string& stateAt, const std::string& point, const std::string& expected) {
  return CrashCase{.point = point,
                   .prepare =
                       [stateAt](const fs::path& dir) {
                         layOut(dir);
                         swap().prepare();
                         if (stateAt.empty()) {
                           swap().activate();
                         } else {
                           reach(stateAt, [] { swap().activate(); });
                         }
                       },
                   .run = recoverAtStart,
                   .check = nextStart((stateAt.empty() ? "committed" : stateAt) + " then " + point, expected)};
}

HVL_CRASH_CASE(RollbackCutWithTheCandidateMovedOut) {
  return recoveryCut("swap.candidate_moved", "swap.recover_candidate_moved_out", kBaseline);
}
HVL_CRASH_CASE(RollbackCutWithTheBaselineBack) {
  return recoveryCut("swap.candidate_moved", "swap.recover_baseline_restored", kBaseline);
}
HVL_CRASH_CASE(HalfSwapRollbackCutWithTheBaselineBack) {
  return recoveryCut("swap.baseline_moved", "swap.recover_baseline_restored", kBaseline);
}
HVL_CRASH_CASE(RollbackCutWithTheUnpublishedFlagRemoved) {
  return recoveryCut("swap.committed_written", "swap.unpublished_removed", kBaseline);
}
HVL_CRASH_CASE(RecoveryCutAfterCompletingTheEvidence) {
  return recoveryCut("", "restart.evidence_completed", kCandidate);
}

}  // namespace
}  // namespace hvl::test
