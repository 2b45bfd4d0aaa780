/*
 * Drives GenerationActivation on real folders and SQLite files: a reconciled candidate takes the
 * library's place, the evidence passes from its pending to its completed name, and the transaction
 * root ends as an archive beside the library. Tests start from a Site, which holds a workspace, an
 * open store and a candidate, or call a single step directly. They alter an input or install a
 * fault handler that stops or interferes at a named point, then compare exact failure texts,
 * fingerprints, folder listings and the store's state. After a stop, recovery with the same three
 * digests must find the store still suspended.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/base/errors.h"
#include "app/platform/fault.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/publication/accepted_baseline.h"
#include "app/sync/generation_activation.h"
#include "app/sync/generation_digests.h"
#include "app/sync/generation_record.h"
#include "app/sync/library_sync_record.h"
#include "app/sync/publication_snapshot.h"
#include "tests/support/failures.h"
#include "tests/support/library_fixture.h"
#include "tests/sync/activation_fixture.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using Activation = GenerationActivation;

// Clears the shared handler when its Site is destroyed, also after a failed assertion, so that a
// later test does not stop at a point chosen by this one.
struct FaultReset {
  ~FaultReset() { platform::setFaultHandler({}); }
};

// Throws at one fault point: the step stops there as after a failure.
void stopAt(const std::string& point) {
  // The point is captured by value because the handler outlives this call. The StateError comes
  // back through failureOf as "Bad state: stopped at " and the name of the point.
  platform::setFaultHandler([point](std::string_view name) {
    if (name == point) throw StateError("stopped at " + point);
  });
}

// A workspace with a library, its reconciled candidate and the candidate's
// accepted baseline.
struct Site {
  // The body runs after the members are built, so the library and the temporary folder scope exist
  // before the scene seeds the store and writes the candidate. The scene also writes the accepted
  // baseline, because writeBaseline defaults to true.
  Site() { scene = test::makeActivationScene(store(), lib.workspace()); }

  PlantStorage& store() { return lib.storage(); }
  const ReconciledCandidate& candidate() const { return scene.candidate; }
  // These three read the scene on each call, so a test that alters scene.candidate also changes
  // the approval that activate() and the recovery calls pass along.
  const std::string& c() const { return scene.candidate.candidateFingerprint; }
  const std::string& m() const { return scene.candidate.manifestSha256; }
  const std::string& s() const { return scene.candidate.sourceFingerprint; }
  fs::path root() const { return lib.transactionRoot(); }

  SwapRecoveryResult activate(bool approveLegacy = false) {
    return Activation::activateDisposableApplication(store(), c(), m(), s(), candidate(), approveLegacy);
  }
  // Takes the approval digests from the given candidate itself, so approval and candidate cannot
  // differ from each other here. A refusal must therefore come from the form of a digest, the
  // folder or the content. Without a failure the result is "(passed)".
  std::string activateFailure(const ReconciledCandidate& given, bool approveLegacy = false) {
    return test::failureOf([&] {
      Activation::activateDisposableApplication(store(), given.candidateFingerprint, given.manifestSha256,
                                                given.sourceFingerprint, given, approveLegacy);
    });
  }
  std::string recoverFailure() {
    return test::failureOf([&] { Activation::recoverDisposableApplication(store(), c(), m(), s()); });
  }
  // Finds archives by prefix: the root's own name followed by _history_. The live transaction root
  // lacks that suffix and is not counted, whereas a folder with the right name but no marker is.
  std::vector<fs::path> archives() const {
    std::vector<fs::path> found;
    for (const std::string& name : platform::listNames(lib.workspace()))
      if (name.rfind(root().filename().string() + "_history_", 0) == 0) found.push_back(lib.workspace() / name);
    return found;
  }
  bool storeUsable() { return store().databaseOpen() && !store().isSuspended(); }
  // Reads through the store's own connection rather than a second one, so the value tells which
  // generation the reopened store works on: 0 as seeded, or 7 once the candidate is live.
  int64_t libraryCursor() {
    return store()._operation([&] { return store().db().execAndGet("SELECT cursor FROM x13_sync_state").getInt64(); });
  }
  // Covers the whole workspace, not just the library, so a stray root, archive or baseline file
  // also shows up as a difference.
  std::map<std::string, std::string> listing() const { return test::listingWithDigests(lib.workspace()); }

  // The order of these members matters. The scope's initialiser calls lib.workspace(), so lib must
  // be declared first; destruction runs in reverse, so the fault handler is cleared while the
  // library still exists.
  test::LibraryFixture lib;
  platform::TemporaryFolderScope scope{lib.workspace()};
  FaultReset faults;
  test::ActivationScene scene;
};

// Gives TEST_F bodies the Site's members by their bare names. Table tests use plain TEST and build
// a Site for each row instead, because a row may leave the store suspended or the library
// replaced.
class ActivationTest : public ::testing::Test, public Site {};

TEST_F(ActivationTest, ActivatesTheCandidateAndArchivesItsRoot) {
  EXPECT_EQ(activate(), SwapRecoveryResult::candidate);

  EXPECT_EQ(Activation::generationFingerprint(lib.library()), c());
  EXPECT_TRUE(storeUsable());
  EXPECT_EQ(libraryCursor(), test::kActivationCursor);
  // The full list of names is compared, so a leftover SQLite side file or a candidate marker in
  // the live library fails the test as well.
  EXPECT_EQ(
      platform::listNames(lib.library()),
      (std::vector<std::string>{"HVL_PRODUCTION_LIBRARY.txt", "X12_DISPOSABLE_ONLY.txt", "photos", "plants.sqlite"}));
  EXPECT_TRUE(platform::isAbsent(root()));
  const std::vector<fs::path> archived = archives();
  ASSERT_EQ(archived.size(), 1u);
  // The 9 is the length of "_history_"; what follows it is the archive's token.
  const std::string token = archived[0].filename().string().substr(root().filename().string().size() + 9);
  // isDigest judges text of 64 characters, so 32 zeros are put in front: the check passes only if
  // the token itself is 32 characters of valid digest text.
  EXPECT_TRUE(isDigest(std::string(64 - 32, '0') + token)) << token;
  // The completed evidence is the pending text under its second name.
  EXPECT_EQ(test::readFile(archived[0] / "X17D_Completed.json"), Activation::evidenceText(c(), m(), s()));
  EXPECT_TRUE(platform::isAbsent(archived[0] / "X17D_Pending.json"));
  EXPECT_EQ(test::readFile(archived[0] / "R19_DISPOSABLE_ONLY.txt"), "TVN_R19_SYNTHETIC_ATOMIC_SWAP_ONLY_V1");
  EXPECT_EQ(Activation::generationFingerprint(archived[0] / "candidate"), c());
  // The replaced generation is kept in the archive, untouched.
  EXPECT_EQ(Activation::generationFingerprint(archived[0] / "R19_Transaction" / "previous"), s());
}

// Only the newest archive is kept; an older one goes only with its marker,
// and nothing a link inside it points to is touched.
TEST_F(ActivationTest, KeepsOnlyTheNewestMarkedArchive) {
  // Both names have the form of a real archive, with a token of 32 characters. They differ in that
  // only the first folder gets the R19 marker, and that decides which one may be removed.
  const fs::path older = lib.workspace() / (root().filename().string() + "_history_" + std::string(32, '1'));
  const fs::path unmarked = lib.workspace() / (root().filename().string() + "_history_" + std::string(32, '2'));
  const fs::path outside = lib.workspace() / "kept.txt";
  test::writeFile(outside, "keep me");
  test::writeFile(older / "R19_DISPOSABLE_ONLY.txt", "TVN_R19_SYNTHETIC_ATOMIC_SWAP_ONLY_V1");
  test::writeFile(older / "candidate" / "photos" / "a.png", test::tinyPng());
  fs::create_symlink(outside, older / "candidate" / "link");
  // This link leads to the live library. A removal that followed it would delete the generation
  // just activated, which the fingerprint check below would show.
  fs::create_directory_symlink(lib.library(), older / "library-link");
  // Completed evidence alone does not make a folder removable: this one has the evidence file but
  // no marker, and must survive.
  test::writeFile(unmarked / "X17D_Completed.json", "{}");

  EXPECT_EQ(activate(), SwapRecoveryResult::candidate);
  EXPECT_TRUE(platform::isAbsent(older));
  EXPECT_EQ(platform::kindOf(unmarked / "X17D_Completed.json"), platform::EntryKind::file);
  EXPECT_EQ(test::readFile(outside), "keep me");
  EXPECT_EQ(Activation::generationFingerprint(lib.library()), c());
  EXPECT_EQ(archives().size(), 2u);  // the new one and the unmarked one
}

// The completion compares this text byte for byte, so the order of the members and the lack of
// spaces are part of the format. Single letters as arguments show that evidenceText puts its
// values in without demanding digests.
TEST_F(ActivationTest, EvidenceIsTheCanonicalTextOfItsFiveMembers) {
  EXPECT_EQ(Activation::evidenceText("c", "m", "s"),
            "{\"candidate_sha256\":\"c\",\"format\":\"TVN_X17D_APPLICATION_ACTIVATION_V1\",\"manifest_sha256\":\"m\","
            "\"production_authorized\":true,\"source_sha256\":\"s\"}");
}

// Refusals before the store is suspended change nothing at all.
TEST(Activation, RefusesAnUnapprovedCandidateWithoutTouchingAnything) {
  struct Case {
    const char* name;
    // Receives a copy of the candidate record, but may also change the candidate's files on disk.
    // The loop builds a new Site for each row, so such changes do not reach the next one.
    std::function<void(ReconciledCandidate&)> change;
    std::string message;
  };
  const std::string f = "FormatException: ";
  const std::vector<Case> cases = {
      {"photographs kept for review without approval", [](ReconciledCandidate& k) { k.legacyPhotoReviewCount = 2; },
       f + "Explicit local-only photograph review approval required"},
      {"manifest digest in capitals",
       [](ReconciledCandidate& k) {
         // Capitals leave the value of the digest as it was, so this row tests its written form.
         // The approval carries the same capitals, so the refusal is not due to a difference
         // between the two.
         for (char& ch : k.manifestSha256) ch = char(std::toupper(ch));
       },
       f + "Application activation approval differs"},
      {"source fingerprint not a digest", [](ReconciledCandidate& k) { k.sourceFingerprint = "source"; },
       f + "Application activation approval differs"},
      {"candidate outside a marked candidate folder",
       [](ReconciledCandidate& k) {
         // Two levels up from the candidate folder is the workspace, so the path becomes
         // workspace/elsewhere/candidate: the last name is right, but the folder above it is not a
         // marked TVN_X14_ folder.
         k.directory = k.directory.parent_path().parent_path() / "elsewhere" / "candidate";
       },
       f + "Invalid disposable integration directory"},
      {"candidate folder of another name",
       [&](ReconciledCandidate& k) {
         // The copy holds the same bytes and so the same fingerprint, which leaves the folder's
         // name as the one thing that can be refused.
         fs::copy(k.directory, k.directory.parent_path() / "other", fs::copy_options::recursive);
         k.directory = k.directory.parent_path() / "other";
       },
       f + "Candidate generation differs"},
      {"candidate changed after reconciliation",
       [](ReconciledCandidate& k) { test::writeFile(k.directory / "photos" / "late.png", test::tinyPng()); },
       f + "Candidate generation differs"},
      {"legacy review rows the count does not name",
       [](ReconciledCandidate& k) {
         {
           // The inner block closes the database before the fingerprint is taken below, so that
           // the digest covers the finished file.
           SQLite::Database db((k.directory / "plants.sqlite").string(), SQLite::OPEN_READWRITE);
           db.exec("CREATE TABLE x21b15_local_photo_review(photo_id TEXT PRIMARY KEY)");
           db.exec("INSERT INTO x21b15_local_photo_review VALUES('p1')");
         }
         // Without a new fingerprint the row would stop earlier, at "Candidate generation
         // differs". With it the check of the count is reached: one row in the table against a
         // legacyPhotoReviewCount of 0.
         k.candidateFingerprint = readGeneration(k.directory).fingerprint;
       },
       f + "Candidate legacy photograph review count differs"},
      {"an existing, even empty, transaction root",
       [](ReconciledCandidate& k) {
         // This is the same path as site.root(). The folder is left empty to show that its mere
         // existence is enough for a refusal, whatever it holds.
         fs::create_directory(k.directory.parent_path().parent_path() / "StepR19_X17D_TVN_X12_X21B11_persistent");
       },
       f + "Existing application transaction must be preserved"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Site site;
    ReconciledCandidate given = site.candidate();
    row.change(given);
    // Taken after the row's change, since that change may itself add files; from here on the
    // refused activation must not alter a single entry.
    const auto before = site.listing();
    EXPECT_EQ(site.activateFailure(given), row.message);
    EXPECT_EQ(site.listing(), before);
    EXPECT_TRUE(site.storeUsable());
  }
}

// The research, audit and backup files live in the annex beside the library;
// the activation leaves a full annex alone.
TEST_F(ActivationTest, ActivatesBesideAFullAnnex) {
  const fs::path annex = lib.workspace() / "HVL_LibraryAnnex";
  test::writeFile(annex / "pending_ai_review.json", "{\"draft\":true}");
  test::writeFile(annex / "pending_ai_failure.txt", "timeout");
  test::writeFile(annex / "ai-images-1" / "a.png", test::tinyPng());
  test::writeFile(annex / "library_audits" / "progress.json", "{}");
  test::writeFile(annex / "backups" / "before-import.zip", "PK");
  // Lists the annex alone, because the activation rightly changes the rest of the workspace.
  const auto before = test::listingWithDigests(annex);
  EXPECT_EQ(activate(), SwapRecoveryResult::candidate);
  EXPECT_EQ(Activation::generationFingerprint(lib.library()), c());
  EXPECT_EQ(test::listingWithDigests(annex), before);
}

// Files of the annex that lie in the library folder itself stop the
// activation after the suspension; no root is made and the store is handed
// back, so the library keeps working and the next start opens it.
TEST(Activation, RefusesALibraryFolderHoldingAnnexFiles) {
  for (const std::string name :
       {"pending_ai_review.json", "pending_ai_failure.txt", "library_audits", "backups", "ai-images-7"}) {
    SCOPED_TRACE(name);
    Site site;
    // A name without a dot is made as a folder, one with an extension as a file: "backups" becomes
    // a folder, "pending_ai_failure.txt" a file holding "x".
    if (name.find('.') == std::string::npos)
      fs::create_directory(site.lib.library() / name);
    else
      test::writeFile(site.lib.library() / name, "x");
    EXPECT_EQ(site.activateFailure(site.candidate()),
              "FormatException: Unsupported disposable application root inventory");
    EXPECT_TRUE(platform::isAbsent(site.root()));
    EXPECT_TRUE(site.storeUsable());
    // The stray entry still lies in the library at this point, so the equality also shows that the
    // fingerprint does not count it.
    EXPECT_EQ(Activation::generationFingerprint(site.lib.library()), site.s());
  }
}

// The same candidate is tried twice on one store. The refusal without approval must leave neither
// a transaction root nor a suspended store behind, or the approved second attempt could not
// succeed.
TEST_F(ActivationTest, ActivatesPhotographsKeptForReviewOnlyWhenApproved) {
  {
    SQLite::Database db((candidate().directory / "plants.sqlite").string(), SQLite::OPEN_READWRITE);
    db.exec("CREATE TABLE x21b15_local_photo_review(photo_id TEXT PRIMARY KEY)");
    db.exec("INSERT INTO x21b15_local_photo_review VALUES('p1'),('p2')");
  }
  // Fingerprint and count are both brought into line with the two rows just inserted, so that
  // approval is the only thing still lacking in the first attempt.
  scene.candidate.candidateFingerprint = readGeneration(candidate().directory).fingerprint;
  scene.candidate.legacyPhotoReviewCount = 2;
  EXPECT_EQ(activateFailure(candidate()), "FormatException: Explicit local-only photograph review approval required");
  EXPECT_EQ(activate(true), SwapRecoveryResult::candidate);
  EXPECT_EQ(Activation::generationFingerprint(lib.library()), c());
}

// A committed generation whose sync state or accepted baseline does not
// match is live, but its completion stops: the completed evidence stays in the
// unarchived root and the store stays suspended for the next start.
TEST(Activation, StopsACommittedActivationWhoseBaselineDoesNotMatch) {
  struct Case {
    const char* name;
    // Takes the whole Site because some rows change the baseline files beside the library and
    // others the candidate's database.
    std::function<void(Site&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no accepted baseline of the cursor",
       [](Site& site) {
         // Baseline files lie in the workspace beside the library and carry _rc_baseline_ in their
         // names. Removing them leaves the scene as if none had been written for cursor 7.
         for (const std::string& name : platform::listNames(site.lib.workspace()))
           if (name.find("_rc_baseline_") != std::string::npos) fs::remove(site.lib.workspace() / name);
       },
       "Committed production baseline missing"},
      {"only a baseline of another evidence",
       [](Site& site) {
         for (const std::string& name : platform::listNames(site.lib.workspace()))
           if (name.find("_rc_baseline_") != std::string::npos) fs::remove(site.lib.workspace() / name);
         // The cursor is right but the evidence is 64 times "e" instead of the manifest digest.
         // Such a file is passed over, so the outcome is the same as with no baseline at all.
         writeAcceptedBaseline(site.lib.library(), test::kActivationCursor, std::string(64, 'e'), site.scene.snapshot);
       },
       "Committed production baseline missing"},
      {"two baselines of one cursor whose snapshots differ",
       [](Site& site) {
         // The scene's own baseline stays in place, so two files match cursor 7 and the manifest.
         // With different snapshots they agree on no fingerprint, and the completion must not pick
         // one of them.
         writeAcceptedBaseline(site.lib.library(), test::kActivationCursor, site.m(), test::snapshotOf({"other"}));
       },
       "Committed production baseline fingerprint differs"},
      {"candidate state naming another manifest",
       [](Site& site) {
         {
           // The approved manifest digest stays as it was while the database row names another.
           // Only the check after the commit compares the two.
           SQLite::Database db((site.candidate().directory / "plants.sqlite").string(), SQLite::OPEN_READWRITE);
           db.exec("UPDATE x13_sync_state SET evidence_sha256='" + std::string(64, 'a') + "'");
         }
         // The new fingerprint lets the altered candidate pass the checks made before the swap;
         // otherwise the row would be refused there and never reach the completion it is meant to
         // test.
         site.scene.candidate.candidateFingerprint = readGeneration(site.candidate().directory).fingerprint;
       },
       "Committed production manifest evidence differs"},
      {"candidate state at cursor 0",
       [](Site& site) {
         {
           SQLite::Database db((site.candidate().directory / "plants.sqlite").string(), SQLite::OPEN_READWRITE);
           // The evidence still names the right manifest, so the cursor alone causes the refusal:
           // 0 in the row against 7 in the candidate.
           db.exec("UPDATE x13_sync_state SET cursor=0");
         }
         site.scene.candidate.candidateFingerprint = readGeneration(site.candidate().directory).fingerprint;
       },
       "Committed production manifest evidence differs"},
      {"candidate without its state row",
       [](Site& site) {
         {
           SQLite::Database db((site.candidate().directory / "plants.sqlite").string(), SQLite::OPEN_READWRITE);
           db.exec("DELETE FROM x13_sync_state");
         }
         site.scene.candidate.candidateFingerprint = readGeneration(site.candidate().directory).fingerprint;
       },
       "Committed production synchronization state missing"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Site site;
    row.change(site);
    EXPECT_EQ(site.activateFailure(site.candidate()), "FormatException: " + row.message);
    // The refusal does not undo the swap: the library already is the candidate, and only the
    // completion is outstanding.
    EXPECT_EQ(Activation::generationFingerprint(site.lib.library()), site.c());
    EXPECT_TRUE(site.store().isSuspended());
    EXPECT_TRUE(platform::isAbsent(site.root() / "X17D_Pending.json"));
    EXPECT_EQ(test::readFile(site.root() / "X17D_Completed.json"),
              Activation::evidenceText(site.c(), site.m(), site.s()));
    EXPECT_TRUE(site.archives().empty());
  }
}

// The activation's own completion compares the pending evidence as exact text.
TEST_F(ActivationTest, CompletionRefusesEvidenceThatIsNotTheExactText) {
  // At this point the swap has been committed but the evidence still has its pending name, which
  // is the state that the completion starts from.
  stopAt("activation.swapped");
  EXPECT_EQ(test::failureOf([&] { activate(); }), "Bad state: stopped at activation.swapped");
  // Cleared before the recovery calls, which could otherwise stop at the same point again.
  platform::setFaultHandler({});
  const fs::path pending = root() / "X17D_Pending.json";
  const std::string exact = test::readFile(pending);
  // The first two alterations are the same JSON value with one more byte of white space, so a
  // comparison of parsed members would accept them. The empty file is refused earlier, by its
  // size.
  for (const std::string& altered : {exact + " ", exact + "\n", std::string()}) {
    test::writeFile(pending, altered);
    const auto before = listing();
    EXPECT_EQ(recoverFailure(), altered.empty() ? "FormatException: Invalid application transaction binding size"
                                                : "FormatException: Application recovery approval differs");
    EXPECT_EQ(listing(), before);
  }
  // With the exact text back, the same store completes. This shows that the refusals above used
  // nothing up and left the store suspended, as recovery requires.
  test::writeFile(pending, exact);
  EXPECT_EQ(Activation::recoverDisposableApplication(store(), c(), m(), s()), SwapRecoveryResult::candidate);
  EXPECT_TRUE(storeUsable());
  EXPECT_EQ(libraryCursor(), test::kActivationCursor);
  EXPECT_EQ(archives().size(), 1u);
}

// Stopped after the swap's preparation, the completion finds the swap
// uncommitted: the baseline stands, the evidence takes its completed name and
// the store reopens on the old generation with the root kept.
TEST_F(ActivationTest, CompletionOfAnUncommittedSwapKeepsTheBaseline) {
  stopAt("activation.prepared");
  EXPECT_EQ(test::failureOf([&] { activate(); }), "Bad state: stopped at activation.prepared");
  platform::setFaultHandler({});
  // Recovery reports an uncommitted swap as a result, not as a failure, so a caller must look at
  // the value to learn which generation it now has.
  EXPECT_EQ(Activation::recoverDisposableApplication(store(), c(), m(), s()), SwapRecoveryResult::baseline);
  EXPECT_EQ(Activation::generationFingerprint(lib.library()), s());
  EXPECT_TRUE(storeUsable());
  EXPECT_EQ(libraryCursor(), 0);
  EXPECT_EQ(platform::kindOf(root() / "X17D_Completed.json"), platform::EntryKind::file);
}

// A reopen that fails while the root still stands gives the evidence its
// pending name back, so the store stays closed until the next start.
TEST_F(ActivationTest, FailedReopenRestoresThePendingEvidence) {
  stopAt("activation.prepared");
  EXPECT_EQ(test::failureOf([&] { activate(); }), "Bad state: stopped at activation.prepared");
  // The folder appears just after the evidence has taken its completed name and before the store
  // reopens, so the reopening is what fails. Planted earlier, it could stop an earlier step and
  // the renaming back would not be tested.
  platform::setFaultHandler([&](std::string_view point) {
    if (point == "activation.completed_named") fs::create_directory(lib.library() / "NAS_Phase4E2_Transactions");
  });
  const std::string failure = recoverFailure();
  // Only the beginning of the message is compared; the whole text is printed if it differs.
  EXPECT_EQ(failure.rfind("Bad state: A synchronization recovery transaction exists.", 0), 0u) << failure;
  EXPECT_EQ(test::readFile(root() / "X17D_Pending.json"), Activation::evidenceText(c(), m(), s()));
  EXPECT_TRUE(platform::isAbsent(root() / "X17D_Completed.json"));
  EXPECT_TRUE(store().isSuspended());
}

// Nothing has been activated here, so the store is open. Recovery must refuse it, since it may
// work on the library's files only while the store has let go of them.
TEST_F(ActivationTest, CompletionRequiresTheSuspendedStore) {
  EXPECT_EQ(recoverFailure(), "FormatException: Explicit recovery requires suspended disposable storage");
}

TEST_F(ActivationTest, ArchivesOnlyACompletedRootOfTheApprovedDownload) {
  // Without a baseline the activation commits and then stops, which leaves a completed root that
  // is not yet archived: the state this test needs.
  for (const std::string& name : platform::listNames(lib.workspace()))
    if (name.find("_rc_baseline_") != std::string::npos) fs::remove(lib.workspace() / name);
  EXPECT_EQ(test::failureOf([&] { activate(); }), "FormatException: Committed production baseline missing");
  const auto before = listing();
  ReconciledCandidate other = candidate();
  // Only the manifest digest is changed. The candidate and source fingerprints still match the
  // evidence, so one differing member must be enough for a refusal.
  other.manifestSha256 = std::string(64, 'b');
  EXPECT_EQ(test::failureOf([&] { Activation::archiveCompletedDisposableActivation(store(), other); }),
            "FormatException: Completed transaction does not match the approved download");
  EXPECT_EQ(listing(), before);
  // The baseline is still missing, yet the archive succeeds: this step matches the root's evidence
  // with the approval and does not repeat the baseline check.
  Activation::archiveCompletedDisposableActivation(store(), candidate());
  EXPECT_TRUE(platform::isAbsent(root()));
  ASSERT_EQ(archives().size(), 1u);
  EXPECT_EQ(platform::kindOf(archives()[0] / "X17D_Completed.json"), platform::EntryKind::file);
}

// An import leaves the sync tables as they were: its committed row must equal
// the row read before, and at cursor 0 no accepted baseline is needed.
TEST_F(ActivationTest, ImportCompletesAgainstTheSyncRowItLeftAlone) {
  // The same evidence value that the scene gave the library at cursor 0, so the candidate's row
  // set below equals the row the library had before the import.
  const std::string before = LibrarySyncRecord::revisionEvidenceFingerprint(0, {});
  {
    SQLite::Database db((candidate().directory / "plants.sqlite").string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE x13_sync_state SET cursor=0, evidence_sha256='" + before + "'");
  }
  scene.candidate.candidateFingerprint = readGeneration(candidate().directory).fingerprint;
  ActivationOptions import;
  import.localImportSyncState = std::make_pair(int64_t(0), std::string(64, '5'));
  // The first run expects cursor 0 with 64 times "5" as evidence. The cursor matches the
  // candidate's row and the evidence does not, so the refusal shows that both are compared.
  auto run = [&] { Activation::activateDisposableApplication(store(), c(), m(), s(), candidate(), import); };
  EXPECT_EQ(test::failureOf(run), "FormatException: Committed production manifest evidence differs");
  // That refusal came after the commit and left the completed evidence; under
  // its pending name again, the completion runs with the row the import read.
  import.localImportSyncState = std::make_pair(int64_t(0), before);
  platform::moveNoReplace(root() / "X17D_Completed.json", root() / "X17D_Pending.json");
  EXPECT_EQ(Activation::recoverDisposableApplication(store(), c(), m(), s(), import), SwapRecoveryResult::candidate);
  EXPECT_TRUE(storeUsable());
  // The only baseline the scene wrote is for cursor 7, so this completion at cursor 0 went through
  // without one.
  EXPECT_EQ(libraryCursor(), 0);
  EXPECT_EQ(archives().size(), 1u);
}

// A publication finalizes its outbox between the checks and the archive.
TEST_F(ActivationTest, PublicationCompletionStopsBeforeTheArchive) {
  ActivationOptions publication;
  publication.stopBeforeArchive = true;
  // The result is the same as for a full activation, so it does not tell the caller that the root
  // still stands and the store is still suspended.
  EXPECT_EQ(Activation::activateDisposableApplication(store(), c(), m(), s(), candidate(), publication),
            SwapRecoveryResult::candidate);
  EXPECT_EQ(Activation::generationFingerprint(lib.library()), c());
  EXPECT_EQ(platform::kindOf(root() / "X17D_Completed.json"), platform::EntryKind::file);
  EXPECT_TRUE(store().isSuspended());
  // The caller now takes the two remaining steps itself: first the archive, then the reopening,
  // after which the store reads the new cursor.
  Activation::archiveCompletedDisposableActivation(store(), candidate());
  Activation::reopenAfterCompletion(store());
  EXPECT_TRUE(storeUsable());
  EXPECT_EQ(libraryCursor(), test::kActivationCursor);
}

// The copy into the transaction root refuses a changed source, an existing
// destination and any place but the root's `candidate`.
TEST_F(ActivationTest, CopiesAGenerationOnlyIntoANewCandidateFolderOfTheRoot) {
  fs::create_directory(root());
  const fs::path source = candidate().directory;
  struct Case {
    fs::path destination;
    std::string fingerprint;
    std::string outcome;
  };
  // This folder both exists and has a wrong name. Its row expects the message about an existing
  // destination, so existence is judged before the name; "copy" does not exist and gets as far as
  // the name check.
  fs::create_directory(root() / "candidate-taken");
  // The order of the rows matters. The first and the last use the same destination, so the refused
  // first copy must leave no folder there, or the last one would find its destination taken.
  const std::vector<Case> cases = {
      {root() / "candidate", std::string(64, '0'),
       "FormatException: Approved generation changed or destination exists"},
      {root() / "candidate-taken", c(), "FormatException: Approved generation changed or destination exists"},
      {root() / "copy", c(), "Bad state: Unexpected production candidate destination"},
      {root() / "candidate", c(), "(passed)"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.destination.filename().string());
    EXPECT_EQ(test::failureOf([&] { Activation::copyGenerationFile(source, row.destination, row.fingerprint); }),
              row.outcome);
  }
  EXPECT_EQ(Activation::generationFingerprint(root() / "candidate"), c());
  // Both markers must be in the copy, because this folder is the one that later takes the
  // library's place.
  EXPECT_EQ(test::readFile(root() / "candidate" / "X12_DISPOSABLE_ONLY.txt"),
            "TVN_X12_DISPOSABLE_STORAGE_MAINTENANCE_V1");
  EXPECT_EQ(test::readFile(root() / "candidate" / "HVL_PRODUCTION_LIBRARY.txt"), "HVL_PRODUCTION_LIBRARY_V1");
}

// Every copied file is read back after the flush; one changed between its
// copy and that check is refused, with the source's digests already known.
TEST_F(ActivationTest, RefusesACandidateCopyThatChangedBeforeItsCheck) {
  fs::create_directory(root());
  const GenerationDigests::Scope digests;
  const fs::path copied = root() / "candidate" / "plants.sqlite";
  // The point is reached after a copied file, which may be a photograph. The isAbsent test keeps
  // the append from creating plants.sqlite before its own copy has been made.
  platform::setFaultHandler([&](std::string_view name) {
    if (name == "activation.candidate_file_copied" && !platform::isAbsent(copied))
      std::ofstream(copied, std::ios::app) << "x";
  });
  EXPECT_EQ(test::failureOf([&] { Activation::copyGenerationFile(candidate().directory, root() / "candidate", c()); }),
            "FormatException: Application generation copy differs");
  // The library marker is not there when the check fails, so a refused copy cannot be taken for a
  // finished library folder.
  EXPECT_TRUE(platform::isAbsent(root() / "candidate" / "HVL_PRODUCTION_LIBRARY.txt"));
}

// Settled copies are read back by the swap's copy of them to next: a copy
// whose bytes changed in place after copying is refused there, before
// prepared.flag, with the baseline still standing.
TEST_F(ActivationTest, TheSwapsCopyToNextReadsTheCandidateCopyBack) {
  // Counted on the fixture's own candidate. Each row builds another Site, but its scene is seeded
  // in the same way and so has the same number of files.
  const size_t files = readGeneration(candidate().directory).records.size();
  struct Case {
    const char* name;
    bool changeACopy;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"copies unchanged", false, "(passed)"},
      {"a photograph changed in place", true, "FormatException: Application generation copy differs"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Site site;
    size_t copied = 0;
    platform::setFaultHandler([&](std::string_view point) {
      // The count rises only at the named point, and the rest runs once, at the last file. With
      // three files, the first two calls return and the third goes on; a later call would count
      // four and return too.
      if (point != "activation.candidate_file_copied" || ++copied != files) return;
      if (row.changeACopy) {
        const fs::path photos = site.root() / "candidate" / "photos";
        const fs::path photo = photos / platform::listNames(photos).front();
        // Opening for both reading and writing keeps the content; for writing alone the file would
        // be emptied before its first byte is read below.
        std::fstream out(photo, std::ios::in | std::ios::out | std::ios::binary);
        // Flipping all the bits always gives another byte and leaves the size as it was: the first
        // byte of a PNG, 0x89, becomes 0x76. Only reading the content again can reveal the change.
        out.put(char(~test::readFile(photo)[0]));
      }
      // Old enough for their digests to be taken on trust.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    });
    EXPECT_EQ(test::failureOf([&] { site.activate(); }), row.outcome);
    const fs::path tx = site.root() / "R19_Transaction";
    if (row.changeACopy) {
      // The journal without the prepared flag places the refusal between these two steps, before
      // the library has been moved.
      EXPECT_EQ(platform::kindOf(tx / "journal.json"), platform::EntryKind::file);
      EXPECT_TRUE(platform::isAbsent(tx / "prepared.flag"));
      EXPECT_EQ(Activation::generationFingerprint(site.lib.library()), site.s());
    } else {
      EXPECT_EQ(Activation::generationFingerprint(site.lib.library()), site.c());
      EXPECT_EQ(site.archives().size(), 1u);
    }
  }
}

// A baseline file is kept when its top-level cursor is that integer and its
// evidence that text, the last of repeated members counting, as a reader of
// the whole value finds; a file that is not a JSON object stops the read.
TEST(Activation, BaselineFilesAreKeptByTheirTopLevelCursorAndEvidence) {
  const std::string e = std::string(64, 'e');
  struct Case {
    const char* name;
    std::string text;
    std::string outcome;  // "kept", "passed over" or the failure
  };
  // The two files that are not valid JSON and the array all hold cursor 6, which would rule them
  // out anyway. They must fail nevertheless, so a reader may not stop at the first member that
  // does not match.
  const std::vector<Case> cases = {
      {"the cursor and the evidence", R"({"cursor":7,"evidence":")" + e + R"(","snapshot":{}})", "kept"},
      {"another cursor", R"({"cursor":6,"evidence":")" + e + R"("})", "passed over"},
      {"other evidence", R"({"cursor":7,"evidence":")" + std::string(64, 'f') + R"("})", "passed over"},
      {"a cursor written as text", R"({"cursor":"7","evidence":")" + e + R"("})", "passed over"},
      {"a cursor written as a float", R"({"cursor":7.0,"evidence":")" + e + R"("})", "passed over"},
      {"the last of two cursors matches", R"({"cursor":6,"evidence":")" + e + R"(","cursor":7})", "kept"},
      {"the last of two cursors differs", R"({"cursor":7,"evidence":")" + e + R"(","cursor":6})", "passed over"},
      {"other members inside the snapshot",
       R"({"cursor":7,"evidence":")" + e + R"(","snapshot":{"cursor":6,"evidence":"x","list":[6]}})", "kept"},
      {"the members only inside another value",
       R"({"inner":{"cursor":7,"evidence":")" + e + R"("},"cursor":[7],"evidence":{"e":")" + e + R"("}})",
       "passed over"},
      {"not JSON", R"({"cursor":6,)", "FormatException: Accepted baseline is not valid JSON"},
      {"a NUL after the object", std::string(R"({"cursor":6})") + '\0',
       "FormatException: Accepted baseline is not valid JSON"},
      {"an array", R"([{"cursor":6}])", "TypeError: Accepted baseline is not a JSON object"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    // The library folder is not created; only its name counts, as the prefix of the baseline
    // file's name. That name says cursor 7 in all rows, so the content alone decides the outcome.
    const fs::path library = dir.path() / "lib";
    const fs::path file = dir.path() / "lib_rc_baseline_7_a.json";
    test::writeFile(file, row.text);
    std::string outcome;
    const std::string failure = test::failureOf([&] {
      const std::vector<BaselineFile> kept = Activation::acceptedBaselineFiles(library, 7, e);
      // The "?" stands for a result that is neither this one file nor none, and it matches no row.
      // If the read throws, the outcome stays empty and the failure text is compared instead.
      outcome = kept.size() == 1 && kept[0].path == file ? "kept" : kept.empty() ? "passed over" : "?";
    });
    EXPECT_EQ(failure == "(passed)" ? outcome : failure, row.outcome);
  }
}

// Baseline files agree only when each names the first one's fingerprint and
// holds a snapshot of it. An identical snapshot is not fingerprinted again;
// one that only compares equal (1.0 for 1) is.
TEST(Activation, BaselineFilesAgreeOnOneFingerprint) {
  const Json snapshot = test::snapshotOf({"p1", "p2"});
  const std::string f = PublicationSnapshot::fileBackedSnapshotFingerprint(snapshot);
  Json floating = snapshot;
  // The revision changes from the integer 1 to 1.0. The JSON values still compare equal, which the
  // assertion below confirms, but their written text differs.
  floating["plants"][0]["revision"] = 1.0;
  ASSERT_EQ(floating, snapshot);
  // The row of that snapshot means something only while its fingerprint differs.
  std::optional<std::string> floatingPrint;
  // Fingerprinting a floating revision may be refused with a Failure. The optional then stays
  // empty, which also compares unequal to f, so either outcome meets the condition.
  try {
    floatingPrint = PublicationSnapshot::fileBackedSnapshotFingerprint(floating);
  } catch (const Failure&) {
  }
  ASSERT_NE(floatingPrint, f);
  // Builds the record in memory. No baseline.json is written, so the comparison works on the
  // parsed value alone.
  auto file = [](const Json& snapshot, const std::string& fingerprint) {
    return BaselineFile{"baseline.json", Json{{"fingerprint", fingerprint}, {"snapshot", snapshot}}};
  };
  struct Case {
    const char* name;
    std::vector<BaselineFile> files;
    std::optional<std::string> agreed;
  };
  // The "name" in these rows is the fingerprint member. A first file that names f but lacks its
  // snapshot gives no agreement, even though the second file is complete.
  const std::vector<Case> cases = {
      {"one file", {file(snapshot, f)}, f},
      {"the same baseline twice", {file(snapshot, f), file(snapshot, f)}, f},
      {"another snapshot under the same name", {file(snapshot, f), file(test::snapshotOf({"p1"}), f)}, std::nullopt},
      {"an equal snapshot of other text", {file(snapshot, f), file(floating, f)}, std::nullopt},
      {"the same snapshot under another name", {file(snapshot, f), file(snapshot, std::string(64, '0'))}, std::nullopt},
      {"a first file without its snapshot",
       {BaselineFile{"baseline.json", Json{{"fingerprint", f}}}, file(snapshot, f)},
       std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Activation::agreeingBaselineFingerprint(row.files), row.agreed);
  }
}

// The opener reads the evidence by kind, size and identity before restart
// recovery compares its members.
TEST_F(ActivationTest, OpenerReadsTheEvidenceByKindSizeAndIdentity) {
  fs::create_directory(root());
  const std::string text = Activation::evidenceText(c(), m(), s());
  const fs::path pending = root() / "X17D_Pending.json";
  const fs::path completed = root() / "X17D_Completed.json";
  // Returns the failure text or "(passed)", so each check below reads the folder afresh. Neither
  // file and both files give the same message: exactly one of the two names must be present.
  auto read = [&] { return test::failureOf([&] { Activation::readOpenerEvidence(root()); }); };
  EXPECT_EQ(read(), "Bad state: Missing or conflicting production activation evidence.");
  test::writeFile(pending, text);
  test::writeFile(completed, text);
  EXPECT_EQ(read(), "Bad state: Missing or conflicting production activation evidence.");
  fs::remove(completed);

  struct Case {
    std::string bytes;
    std::string outcome;
  };
  std::string padded = text;
  // Spaces go in before the closing brace until the text is exactly 4096 bytes long: 330 bytes of
  // evidence and 3766 spaces. The JSON value stays the same.
  padded.insert(padded.size() - 1, 4096 - text.size(), ' ');
  // 4096 bytes pass. The next row drops the brace, keeps 4095 bytes and adds two, and at 4097 it
  // is refused for its size. White space is accepted here, unlike in the completion, which
  // compares exact text.
  const std::vector<Case> cases = {
      {text, "(passed)"},
      {padded, "(passed)"},
      {padded.substr(0, 4095) + " }", "Bad state: Invalid production activation evidence."},
      {"", "Bad state: Invalid production activation evidence."},
      {"[]", "TypeError: Production activation evidence is not a JSON object"},
      {"{\"format\":\"TVN_X17D_APPLICATION_ACTIVATION_V1\",\"production_authorized\":false}",
       "Bad state: Production activation identity differs."},
      {"{\"format\":\"TVN_X17D_APPLICATION_ACTIVATION_V1\",\"production_authorized\":true,\"source_sha256\":1,"
       "\"candidate_sha256\":\"c\",\"manifest_sha256\":\"m\"}",
       "TypeError: Production activation evidence source_sha256 is not a text"},
  };
  for (const Case& row : cases) {
    // Cut to 60 characters so that the padded rows do not fill the test output with spaces.
    SCOPED_TRACE(row.bytes.substr(0, 60));
    test::writeFile(pending, row.bytes);
    EXPECT_EQ(read(), row.outcome);
  }
}

}  // namespace
}  // namespace hvl
