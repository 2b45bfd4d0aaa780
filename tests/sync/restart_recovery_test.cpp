// Start-up recovery of an interrupted activation over real generations: only
// a committed swap is completed, an uncommitted one is rolled back by the
// swap's own recovery, and every other trace is refused with nothing changed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/base/sha256.h"
#include "app/platform/fault.h"
#include "app/platform/fs.h"
#include "app/sync/generation_record.h"
#include "app/sync/generation_swap.h"
#include "app/sync/restart_recovery.h"
#include "tests/support/failures.h"
#include "tests/support/generation_fixture.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

// A type of its own, so the catch in stopAt takes only the simulated interruption; an error thrown
// by the swap itself still reaches the test.
struct Cut {};

// Interrupts step by throwing from the fault handler at the named point. If the point is never
// reached the test fails; otherwise a row meant to be half done would be checking a finished swap.
void stopAt(const std::string& point, const std::function<void()>& step) {
  auto previous = platform::setFaultHandler([&](std::string_view name) {
    if (name == point) throw Cut{};
  });
  bool cut = false;
  try {
    step();
  } catch (const Cut&) {
    cut = true;
  }
  // Put back before the assertion, because a failing ASSERT_TRUE returns from this function at
  // once.
  platform::setFaultHandler(std::move(previous));
  ASSERT_TRUE(cut) << "never reached " << point;
}

// These two texts serve twice: as expected answers in the table, and to pick which checks the
// table test makes afterwards.
constexpr const char* kBaseline = "R19RecoveryResult.baseline";
constexpr const char* kCandidate = "R19RecoveryResult.candidate";

struct Digests {
  std::string candidate;
  std::string manifest;
  std::string source;
};

class RestartRecovery : public ::testing::Test {
 public:
  // Fingerprints and listings are taken while both generations are still in their starting places,
  // since activation puts the candidate's files where the library was. The manifest digest is the
  // hash of a fixed text: the rows only need the evidence and the argument to agree.
  RestartRecovery()
      : digests{readGeneration(f.candidate()).fingerprint, sha256Hex("snapshot.json bytes"),
                readGeneration(lib()).fingerprint},
        baselineListing(treeListing(lib())),
        candidateListing(treeListing(f.candidate())) {
    writePendingEvidence(root(), digests.candidate, digests.manifest, digests.source);
  }

  fs::path lib() const { return f.layout().library; }
  fs::path root() const { return f.layout().root; }
  fs::path pending() const { return root() / "X17D_Pending.json"; }
  fs::path completed() const { return root() / "X17D_Completed.json"; }
  // Each call builds a new object, so activate() in committed() gets nothing that prepare() kept
  // in memory and must work from what is on disk.
  GenerationSwap swap() const { return {root(), lib()}; }
  void committed() const {
    swap().prepare();
    swap().activate();
  }
  // Folds both endings into one string, the result text or the failure text, so a row needs a
  // single outcome column. The hvl:: prefix is needed because this fixture has the same name as
  // the class under test and would hide it.
  std::string recover(const Digests& d) const {
    std::string text;
    const std::string failure = failureOf([&] {
      text = std::string(
          recoveryResultText(hvl::RestartRecovery::recoverBeforeOpen(lib(), d.candidate, d.manifest, d.source)));
    });
    return failure == "(passed)" ? text : failure;
  }
  void replaceEvidence(const std::string& text) const {
    fs::remove(pending());
    writeFile(pending(), text);
  }

  // Must stay the first member: digests and both listings are computed from its directories, and
  // members are initialised in order of declaration.
  GenerationFixture f;
  Digests digests;
  const std::vector<std::string> baselineListing;
  const std::vector<std::string> candidateListing;
};

// reach brings the fixture's workspace into the state to recover from. It may also alter the
// digests it is given, which changes what recovery is told without touching the evidence on disk.
struct RecoveryRow {
  std::string name;
  std::function<void(RestartRecovery&, Digests&)> reach;
  std::string outcome;
  // What the evidence is called afterwards: "pending", "completed", "both" or "".
  std::string evidenceAfter;
};

// googletest finds this by its name and uses it to print the row in messages, since the function
// member has no readable form.
void PrintTo(const RecoveryRow& row, std::ostream* out) { *out << row.name; }

const std::vector<RecoveryRow>& recoveryRows() {
  auto committed = [](RestartRecovery& t, Digests&) { t.committed(); };
  auto committedWithEvidence = [](std::function<std::string(RestartRecovery&)> text) {
    return [text](RestartRecovery& t, Digests&) {
      t.committed();
      // text(t) is evaluated before replaceEvidence() removes the file, so a row can derive its
      // new text from the old evidence.
      t.replaceEvidence(text(t));
    };
  };
  auto evidence = [](RestartRecovery& t) { return readFile(t.pending()); };
  auto cutActivate = [](std::string point) {
    return [point](RestartRecovery& t, Digests&) {
      t.swap().prepare();
      stopAt(point, [&] { t.swap().activate(); });
    };
  };
  static const std::string identity = "Bad state: Restart evidence identity differs";
  static const std::string size = "Bad state: Restart evidence size differs";
  static const std::vector<RecoveryRow> rows = {
      {"CommittedWithPendingEvidence", committed, kCandidate, "completed"},
      {"CommittedWithCompletedEvidence",
       [](RestartRecovery& t, Digests&) {
         t.committed();
         fs::rename(t.pending(), t.completed());
       },
       kCandidate, "completed"},
      {"EvidenceWithAnExtraBlank", committedWithEvidence([=](RestartRecovery& t) { return evidence(t) + " "; }),
       kCandidate, "completed"},
      {"EvidenceOfTheLargestSize", committedWithEvidence([=](RestartRecovery& t) {
         // Pads with newlines to exactly 16384 bytes, the largest size accepted; evidence of 400
         // bytes would get 15984 of them. Trailing blanks leave the JSON valid, so only the size
         // is tested.
         const std::string text = evidence(t);
         return text + std::string(16384 - text.size(), '\n');
       }),
       kCandidate, "completed"},
      {"EvidenceOneByteTooLarge", committedWithEvidence([=](RestartRecovery& t) {
         // One newline more than the row above, 16385 bytes in all. The size message, also given
         // for the empty file in the next row, shows that size is judged before the text is
         // parsed.
         const std::string text = evidence(t);
         return text + std::string(16385 - text.size(), '\n');
       }),
       size, "pending"},
      {"EmptyEvidence", committedWithEvidence([](RestartRecovery&) { return std::string(); }), size, "pending"},
      {"EvidenceNotJson", committedWithEvidence([](RestartRecovery&) { return std::string("{\"format\":"); }),
       "FormatException: Invalid JSON.", "pending"},
      {"EvidenceOfAnotherManifest", committedWithEvidence([](RestartRecovery& t) {
         return activationEvidence(t.digests.candidate, sha256Hex("other"), t.digests.source);
       }),
       identity, "pending"},
      {"EvidenceNotAuthorized", committedWithEvidence([=](RestartRecovery& t) {
         std::string text = evidence(t);
         // Turns the first true into false. The text stays valid JSON, so the refusal comes from
         // the value and not from parsing.
         text.replace(text.find("true"), 4, "false");
         return text;
       }),
       identity, "pending"},
      {"EvidenceLinked",
       [](RestartRecovery& t, Digests&) {
         t.committed();
         // The link leads to the unaltered evidence, so the refusal is about the link itself and
         // not about what it holds.
         fs::rename(t.pending(), t.f.workspace() / "evidence.json");
         fs::create_symlink(t.f.workspace() / "evidence.json", t.pending());
       },
       "Bad state: Restart evidence missing or linked", "pending"},
      {"BothEvidenceFiles",
       [](RestartRecovery& t, Digests&) {
         t.committed();
         fs::copy_file(t.pending(), t.completed());
       },
       "Bad state: Missing or conflicting restart evidence", "both"},
      {"NoEvidence",
       [](RestartRecovery& t, Digests&) {
         t.committed();
         fs::remove(t.pending());
       },
       "Bad state: Missing or conflicting restart evidence", ""},
      {"FingerprintInCapitals",
       [](RestartRecovery& t, Digests& d) {
         t.committed();
         for (char& c : d.manifest) c = char(std::toupper(c));
       },
       "Bad state: Invalid approved recovery fingerprints", "pending"},
      {"EvidenceButNoSwapArea", [](RestartRecovery&, Digests&) {}, "Bad state: Prepared recovery journal missing",
       "pending"},
      {"TornJournal",
       [](RestartRecovery& t, Digests&) {
         // Stops prepare() early and then plants a journal that ends inside a string. The evidence
         // is intact here, so the JSON failure comes from the journal, although the message equals
         // that of EvidenceNotJson.
         stopAt("swap.tx_created", [&] { t.swap().prepare(); });
         writeFile(t.root() / "R19_Transaction" / "journal.json", R"({"format":"TVN_R19_SYN)");
       },
       "FormatException: Invalid JSON.", "pending"},
      {"JournalNeverRenamed",
       [](RestartRecovery& t, Digests&) { stopAt("swap.journal_written", [&] { t.swap().prepare(); }); },
       "Bad state: Required plain file missing or linked.", "pending"},
      {"PreparedFlagMissing",
       [](RestartRecovery& t, Digests&) { stopAt("swap.next_copied", [&] { t.swap().prepare(); }); },
       "Bad state: Required plain file missing or linked.", "pending"},
      {"TornCommitFlag",
       [](RestartRecovery& t, Digests&) {
         t.swap().prepare();
         // Stops at the same point as SwappedNotCommitted, which is rolled back. Here a commit
         // flag exists but holds only 32 of the 64 digits of the journal's hash; such a flag
         // counts neither as committed nor as absent, so recovery refuses.
         stopAt("swap.candidate_moved", [&] { t.swap().activate(); });
         const fs::path tx = t.root() / "R19_Transaction";
         writeFile(tx / "committed.flag", sha256Hex(readFile(tx / "journal.json")).substr(0, 32));
       },
       "Bad state: Committed journal fingerprint differs.", "pending"},
      {"DatabaseLogBesideTheCommittedLibrary",
       [](RestartRecovery& t, Digests&) {
         t.committed();
         writeFile(t.lib() / "plants.sqlite-wal", "");
       },
       "Bad state: Unexpected library generation inventory.", "pending"},
      {"NoTransactionRoot", [](RestartRecovery& t, Digests&) { fs::remove_all(t.root()); },
       "Bad state: Production storage directory missing or linked.", ""},
      // An uncommitted swap is rolled back; the evidence stays pending.
      {"PreparedNotSwapped", [](RestartRecovery& t, Digests&) { t.swap().prepare(); }, kBaseline, "pending"},
      {"HalfSwapped", cutActivate("swap.baseline_moved"), kBaseline, "pending"},
      {"SwappedNotCommitted", cutActivate("swap.candidate_moved"), kBaseline, "pending"},
      {"CommitFlagNeverRenamed", cutActivate("swap.committed_written"), kBaseline, "pending"},
  };
  return rows;
}

class RecoveryTable : public RestartRecovery, public ::testing::WithParamInterface<RecoveryRow> {};

TEST_P(RecoveryTable, CompletesRollsBackOrRefusesUntouched) {
  const RecoveryRow& row = GetParam();
  Digests d = digests;
  row.reach(*this, d);
  // Taken after reach, so a later difference can only come from recovery.
  const std::vector<std::string> before = treeListing(f.workspace());
  // Must be worked out before recover(), which renames the pending file. It is false for
  // CommittedWithCompletedEvidence, where no rename is left to do.
  const bool completes = row.outcome == kCandidate && present(pending());

  EXPECT_EQ(recover(d), row.outcome);

  EXPECT_EQ(present(pending()), row.evidenceAfter == "pending" || row.evidenceAfter == "both");
  EXPECT_EQ(present(completed()), row.evidenceAfter == "completed" || row.evidenceAfter == "both");
  if (row.outcome == kCandidate) {
    EXPECT_EQ(treeListing(lib()), candidateListing);
  } else if (row.outcome == kBaseline) {
    EXPECT_EQ(treeListing(lib()), baselineListing);
    EXPECT_TRUE(platform::isAbsent(root() / "R19_Transaction" / "previous"));
    EXPECT_EQ(unpublishedSwapRecords(f.workspace()), std::vector<std::string>{});
  } else {
    EXPECT_EQ(treeListing(f.workspace()), before) << "a refusal changed the workspace";
  }
  if (completes) {
    // Nothing but the one rename.
    std::vector<std::string> renamed = before;
    for (std::string& line : renamed)
      if (line.rfind("StepR19_X17D_TVN_X12_X21B11_persistent/X17D_Pending.json", 0) == 0)
        line.replace(line.find("Pending"), 7, "Completed");
    // The new name can sort to another place, as "Completed" comes before "Pending", and the
    // listings are compared line by line.
    std::sort(renamed.begin(), renamed.end());
    EXPECT_EQ(treeListing(f.workspace()), renamed);
  }
  if (row.outcome == kCandidate || row.outcome == kBaseline) {
    // A second start answers the same and changes nothing more.
    const std::vector<std::string> settled = treeListing(f.workspace());
    // After a completed swap this call finds the evidence under its completed name; after a
    // rollback it finds it still pending.
    EXPECT_EQ(recover(d), row.outcome);
    EXPECT_EQ(treeListing(f.workspace()), settled);
  }
}

// The row name becomes part of the test name, so it must be unique and made of letters and digits
// without blanks.
INSTANTIATE_TEST_SUITE_P(Table, RecoveryTable, ::testing::ValuesIn(recoveryRows()),
                         [](const auto& info) { return info.param.name; });

// Starts from the same state as CommittedWithPendingEvidence and gets the same answer, but the
// evidence keeps its pending name: the rename belongs to recoverBeforeOpen().
TEST_F(RestartRecovery, InspectionAloneRenamesNothing) {
  committed();
  const std::vector<std::string> before = treeListing(f.workspace());
  EXPECT_EQ(hvl::RestartRecovery::inspect(lib(), digests.candidate, digests.manifest, digests.source),
            SwapRecoveryResult::candidate);
  EXPECT_EQ(treeListing(f.workspace()), before);
}

// Covers lengths 63 and 65, then two strings of the right length whose last character alone is
// wrong: a capital, and g, the first letter past the hex digits.
TEST(RestartRecoveryDigest, AcceptsOnlySixtyFourLowercaseHexCharacters) {
  const std::string good(64, 'a');
  EXPECT_TRUE(hvl::RestartRecovery::_digest(good));
  EXPECT_FALSE(hvl::RestartRecovery::_digest(good.substr(1)));
  EXPECT_FALSE(hvl::RestartRecovery::_digest(good + "0"));
  EXPECT_FALSE(hvl::RestartRecovery::_digest(std::string(63, 'a') + "A"));
  EXPECT_FALSE(hvl::RestartRecovery::_digest(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace hvl::test
