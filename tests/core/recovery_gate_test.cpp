/*
 * Checks how a library folder is judged before its database may be opened. RecoveryEvidence::write
 * lays down a well-formed transaction folder inside a temporary directory, a test then breaks one
 * thing in it, and the verdict is read back as text. The same evidence can be asked about in two
 * places: StartupRecoveryJournalAudit::inspect takes the transaction folder and gives a summary,
 * and StartupRecoveryGate::inspectDirectory takes the folder above it and wraps that summary in a
 * fixed blocking message. Messages are compared by exact text, so a reworded message needs the
 * same change here.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app/base/sha256.h"
#include "app/core/startup_recovery_gate.h"
#include "tests/support/recovery_evidence.h"
#include "tests/support/temp_home.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using test::RecoveryEvidence;

// The space at the end of this text and the one at the start of kSuffix are part of the exact
// match, since blockedWith joins the three pieces without adding any.
const std::string kPrefix = "A synchronization recovery transaction exists. Database access is blocked. ";
const std::string kSuffix = " Do not delete recovery files; request administrator review.";

std::string blockedWith(const std::string& summary) { return kPrefix + summary + kSuffix; }
// Covers failures reported as "Bad state: " alone. A journal that cannot be parsed is reported as
// "FormatException: " instead, so the last test here compares its summary without this helper.
std::string untrusted(const std::string& message) {
  return blockedWith("Untrusted or corrupted recovery journal: Bad state: " + message);
}

// Changes the parsed manifest in place and leaves the rest of the evidence as written, so the
// message that comes back can be tied to one altered value.
void editManifest(const fs::path& t, const std::function<void(Json&)>& change) {
  RecoveryEvidence::editJson(t / "source-manifest.json", change);
}
// The scenario name is also the folder name: "committed" edits committed/journal.json below t.
void editJournal(const fs::path& t, const std::string& scenario, const std::function<void(Json&)>& change) {
  RecoveryEvidence::editJson(t / scenario / "journal.json", change);
}

TEST(StartupRecoveryGate, ClearWithoutEvidence) {
  test::TempDir dir;
  // A location that does not exist yet counts as clear, the same as an existing empty folder.
  EXPECT_TRUE(StartupRecoveryGate::inspectDirectory(dir / "missing").isClear());
  const StartupRecoveryDecision clear = StartupRecoveryGate::inspectDirectory(dir.path());
  EXPECT_TRUE(clear.isClear());
  EXPECT_EQ(clear.message, "No pending synchronization transaction detected.");
}

TEST(StartupRecoveryGate, RefusesALibraryLocationThatIsNotAFolder) {
  test::TempDir dir;
  test::writeFile(dir / "file", "x");
  fs::create_directory(dir / "real");
  // The link leads to a real, empty folder, which would be clear if the gate followed it. Refusal
  // therefore depends on examining the link itself.
  fs::create_directory_symlink(dir / "real", dir / "link");
  for (const char* name : {"file", "link"}) {
    const StartupRecoveryDecision d = StartupRecoveryGate::inspectDirectory(dir / name);
    EXPECT_EQ(d.state, StartupRecoveryState::recoveryRequired);
    // This refusal concerns the location and not a transaction, so it comes without the kPrefix
    // and kSuffix wording.
    EXPECT_EQ(d.message, "Application data location is not an ordinary directory.");
  }
}

TEST(StartupRecoveryGate, WellFormedEvidenceBlocksWithTheAuditSummary) {
  test::TempDir dir;
  // Intact evidence still blocks: passing the audit changes the summary text, not the state.
  RecoveryEvidence::write(dir / "NAS_Phase4E2_Transactions");
  const StartupRecoveryDecision d = StartupRecoveryGate::inspectDirectory(dir.path());
  EXPECT_EQ(d.state, StartupRecoveryState::recoveryRequired);
  EXPECT_EQ(d.message, blockedWith("Five Step57 disposable journal states checked against their declared manifests. "
                                   "No active library recovery is authorized."));
}

TEST(StartupRecoveryGate, EvidenceOfAnyKindBlocks) {
  test::TempDir dir;
  const fs::path t = dir / "NAS_Phase4E2_Transactions";
  // An empty file under the transaction folder's name is enough to block, so the gate must look
  // for an entry of any type there and not just for a directory.
  test::writeFile(t, "");
  EXPECT_EQ(StartupRecoveryGate::inspectDirectory(dir.path()).message,
            untrusted("Directory missing, linked, or invalid: " + t.string()));
  // The file has to go first, because a symlink cannot be created under a name in use. The link's
  // target does not exist, so a check that follows links, as fs::exists does, would report nothing
  // there and let the library open.
  fs::remove(t);
  fs::create_symlink(dir / "nowhere", t);  // dangling: still present
  EXPECT_EQ(StartupRecoveryGate::inspectDirectory(dir.path()).message,
            untrusted("Directory missing, linked, or invalid: " + t.string()));
}

// One way to spoil good evidence. The name is used only to label a failed expectation, and change
// receives the transaction folder. An '@' in expected stands for that folder's path, which is not
// known until the test runs.
struct Tampering {
  std::string name;
  std::function<void(const fs::path&)> change;
  std::string expected;  // the message inside "Untrusted or corrupted recovery journal: Bad state: "
};

TEST(StartupRecoveryJournalAudit, EachTamperingHasItsOwnMessage) {
  const Tampering cases[] = {
      {"results file present", [](const fs::path& t) { test::writeFile(t / "step57-recovery-results.json", "{}"); },
       "Unexpected Step57 prepared review entries"},
      {"results replace a scenario",
       [](const fs::path& t) {
         // Here the results file takes the place of a scenario folder, while the case before has
         // it beside all of them. The two must be told apart: finished recovery against unexpected
         // entries.
         fs::remove_all(t / "committed");
         test::writeFile(t / "step57-recovery-results.json", "{}");
       },
       "Already recovered; no pending scenario to inspect"},
      {"marker text", [](const fs::path& t) { test::writeFile(t / "STEP57_DISPOSABLE_ONLY.txt", "other"); },
       "Disposable marker missing"},
      {"marker is a folder",
       [](const fs::path& t) {
         // The name must be free before a folder can take it. The marker then exists but is not an
         // ordinary file, which is reported differently from a marker with the wrong text.
         fs::remove(t / "STEP57_DISPOSABLE_ONLY.txt");
         fs::create_directory(t / "STEP57_DISPOSABLE_ONLY.txt");
       },
       "File missing, linked, or invalid: @/STEP57_DISPOSABLE_ONLY.txt"},
      {"manifest not an object", [](const fs::path& t) { test::writeFile(t / "source-manifest.json", "[]"); },
       "Invalid JSON object"},
      {"format", [](const fs::path& t) { editManifest(t, [](Json& m) { m["format"] = "v2"; }); },
       "Unknown source manifest format"},
      {"flag", [](const fs::path& t) { editManifest(t, [](Json& m) { m["publish_enabled"] = true; }); },
       "Unsafe or unknown source flags"},
      {"flag as text", [](const fs::path& t) { editManifest(t, [](Json& m) { m["actual_apply_enabled"] = "false"; }); },
       "Unsafe or unknown source flags"},
      {"scenario order",
       [](const fs::path& t) { editManifest(t, [](Json& m) { std::swap(m["scenarios"][0], m["scenarios"][1]); }); },
       "Scenario count/order mismatch"},
      {"baseline not a list",
       [](const fs::path& t) { editManifest(t, [](Json& m) { m["baseline"] = Json::object(); }); },
       "Invalid records array: baseline"},
      {"candidate element", [](const fs::path& t) { editManifest(t, [](Json& m) { m["candidate"][3] = "x"; }); },
       "Malformed record in candidate"},
      {"bad digest", [](const fs::path& t) { editManifest(t, [](Json& m) { m["baseline"][2]["sha256"] = "ABC"; }); },
       "Invalid file record in baseline"},
      {"negative size", [](const fs::path& t) { editManifest(t, [](Json& m) { m["baseline"][2]["bytes"] = -1; }); },
       "Invalid file record in baseline"},
      {"unsafe path",
       [](const fs::path& t) { editManifest(t, [](Json& m) { m["baseline"][2]["path"] = "photos/../x"; }); },
       "Invalid file record in baseline"},
      {"duplicate record",
       [](const fs::path& t) { editManifest(t, [](Json& m) { m["baseline"][2] = m["baseline"][3]; }); },
       "Duplicate manifest record"},
      {"extra name",
       [](const fs::path& t) { editManifest(t, [](Json& m) { m["additional_photo_names"][0] = "remote.jpg"; }); },
       "Invalid remote added photo names"},
      {"counts", [](const fs::path& t) { editManifest(t, [](Json& m) { m["baseline"].erase(5); }); },
       "Unexpected manifest counts"},
      {"baseline hash",
       [](const fs::path& t) { editManifest(t, [](Json& m) { m["baseline_db_sha256"] = sha256Hex("x"); }); },
       "Baseline database hash differs"},
      {"candidate unchanged",
       [](const fs::path& t) { editManifest(t, [](Json& m) { m["candidate"][0] = m["baseline"][0]; }); },
       "Candidate database is unchanged"},
      {"duplicate extra",
       [](const fs::path& t) {
         // Copying one name over another keeps the list's length, so a count check cannot catch it
         // and the duplicate check has to.
         editManifest(t, [](Json& m) { m["additional_photo_names"][1] = m["additional_photo_names"][0]; });
       },
       "Duplicate extra photo names"},
      {"candidate lost",
       [](const fs::path& t) { editManifest(t, [](Json& m) { m["candidate"][4]["path"] = "photos/renamed.jpg"; }); },
       "Candidate lost photos/original_3.jpg"},
      {"candidate altered", [](const fs::path& t) { editManifest(t, [](Json& m) { m["candidate"][4]["bytes"] = 1; }); },
       "Candidate altered original photograph"},
      {"extra not remote-only",
       [](const fs::path& t) {
         // This name has an acceptable form, unlike "remote.jpg" in the earlier case, so it gets
         // past the name check and is refused for naming an original photograph.
         editManifest(t, [](Json& m) { m["additional_photo_names"][0] = "photos/original_0.jpg"; });
       },
       "Extra media not remote-only"},
      {"scenario entries", [](const fs::path& t) { test::writeFile(t / "media_only" / "notes.txt", ""); },
       "Unexpected scenario entries: media_only"},
      {"scenario missing", [](const fs::path& t) { fs::rename(t / "committed", t / "committed_old"); },
       "Directory missing, linked, or invalid: @/committed"},
      {"journal header", [](const fs::path& t) { editJournal(t, "committed", [](Json& j) { j["scenario"] = "x"; }); },
       "Invalid journal header: committed"},
      {"journal digest",
       [](const fs::path& t) {
         // The hash of "x" is a well-formed digest with the wrong value, so the comparison must
         // fail and not the format check.
         editJournal(t, "partial_media", [](Json& j) { j["candidate_sha256"] = sha256Hex("x"); });
       },
       "Database fingerprint mismatch: partial_media"},
      {"journal phase",
       [](const fs::path& t) { editJournal(t, "committed", [](Json& j) { j["durable_phase"] = "INCOMPLETE"; }); },
       "Transaction phase mismatch: committed"},
      {"live entries", [](const fs::path& t) { test::writeFile(t / "before_promotion" / "live" / "extra", ""); },
       "Unexpected snapshot root entry count"},
      {"photo folder holds a folder",
       [](const fs::path& t) { fs::create_directory(t / "before_promotion" / "live" / "photos" / "nested"); },
       "Unexpected directory/symlink inside photo folder"},
      {"unsafe media name",
       [](const fs::path& t) { test::writeFile(t / "before_promotion" / "live" / "photos" / "a:b.jpg", "x"); },
       "Unsafe media filename"},
      {"live bytes differ from journal",
       [](const fs::path& t) { test::writeFile(t / "database_only" / "live" / "plants.sqlite", "changed"); },
       "Journal-observed bytes differ: database_only"},
      {"live contents unexpected",
       [](const fs::path& t) {
         // The file and its journal record are changed together. They agree with each other, so
         // the "Journal-observed bytes differ" check of the case before is passed and the contents
         // are judged against the scenario.
         test::writeFile(t / "database_only" / "live" / "plants.sqlite", "changed");
         editJournal(t, "database_only", [](Json& j) {
           j["observed_before_recovery"][0] = RecoveryEvidence::record("plants.sqlite", "changed");
         });
       },
       "Unexpected live scenario contents: database_only"},
      {"partial media holds every photo",
       [](const fs::path& t) {
         const fs::path photos = t / "partial_media" / "live" / "photos";
         // Adds the photograph to the folder and, below, to the journal, so the two agree. What
         // remains wrong is that a partial state now holds the full set. The literal file name
         // must stay in step with additionalPhotoName(1).
         test::writeFile(photos / "remote_1.jpg", RecoveryEvidence::additionalPhoto(1));
         editJournal(t, "partial_media", [](Json& j) {
           j["observed_before_recovery"].push_back(RecoveryEvidence::record(RecoveryEvidence::additionalPhotoName(1),
                                                                            RecoveryEvidence::additionalPhoto(1)));
         });
       },
       "Unexpected live scenario contents: partial_media"},
  };
  for (const Tampering& c : cases) {
    // Fresh evidence for each case keeps one tampering from hiding or adding to another.
    test::TempDir dir;
    const fs::path t = dir / "NAS_Phase4E2_Transactions";
    RecoveryEvidence::write(t);
    c.change(t);
    std::string expected = c.expected;
    // Replaces the first '@' only, so a message can hold one placeholder. "@/committed" becomes
    // the folder's path followed by "/committed".
    if (auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, t.string());
    EXPECT_EQ(StartupRecoveryJournalAudit::inspect(t).summary,
              "Untrusted or corrupted recovery journal: Bad state: " + expected)
        << c.name;
    // Asks again through the gate, on the same files, so the gate must find this folder by itself
    // and pass the audit's summary on unaltered.
    EXPECT_EQ(StartupRecoveryGate::inspectDirectory(dir.path()).message, untrusted(expected)) << c.name;
  }
}

TEST(StartupRecoveryJournalAudit, ParseFailuresAreUntrustedToo) {
  test::TempDir dir;
  const fs::path t = dir / "NAS_Phase4E2_Transactions";
  RecoveryEvidence::write(t);
  test::writeFile(t / "committed" / "journal.json", "{not json");
  const std::string summary = StartupRecoveryJournalAudit::inspect(t).summary;
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The parser's own wording after it is left open.
  EXPECT_EQ(summary.rfind("Untrusted or corrupted recovery journal: FormatException: ", 0), 0u) << summary;
}

}  // namespace
}  // namespace hvl
