/*
 * Builds workspaces in many states on disk and checks whether NasLibrary::openPersistent opens
 * them, opens them blocked or refuses them with an exact message. The first tests work on a bare
 * workspace; SyncedScene adds a library synchronised from a test server, and test::ReceiptedScene
 * one with a publication outbox. The table tests share one path: arrange the files, make sure no
 * library or workspace lock is left from the arranging, open, then compare the message, the lock
 * and the library that came out. The lock belongs to NasLibrary as a whole and not to one
 * instance, so a test that left it held would disturb the next.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/startup.h"
#include "app/core/storage.h"
#include "app/platform/fault.h"
#include "app/platform/file_lock.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/publication/accepted_baseline.h"
#include "app/publication/nas_library.h"
#include "app/sync/library_sync_record.h"
#include "tests/publication/dispatch_fixture.h"
#include "tests/publication/download_fixture.h"
#include "tests/publication/publication_fixture.h"
#include "tests/publication/receipted_scene.h"
#include "tests/support/workspace.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;

// Gives each test a workspace and makes it the temporary folder, which openPersistent compares
// with the workspace it opens. A test that wants a library still has to call ensureFirstLibrary
// itself.
class OpenPersistentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws.admit();
    scope.set(ws.workspace());
  }
  // Runs after a failed assertion too, so a test that stops halfway does not leave the lock to its
  // successor.
  void TearDown() override { NasLibrary::releaseWorkspaceLockForTesting(); }

  // Reduces one attempt to a string: the refusal's message, or "(opened)" when there was none. The
  // opened library is destroyed before the return, so only the outcome can be examined. Only
  // StateError is caught, so a test that compares the message also fixes the error type; another
  // exception escapes and fails the test.
  std::string refusal() {
    try {
      auto opened = NasLibrary::openPersistent();
      return "(opened)";
    } catch (const StateError& e) {
      return e.message();
    }
  }

  test::WorkspaceFixture ws;
  // Declared after ws and therefore destroyed before it, so the scope ends while the workspace
  // fixture still exists. The path given here only lasts until SetUp sets the real one.
  platform::TemporaryFolderScope scope{fs::path("/nonexistent")};
};

TEST_F(OpenPersistentTest, SeedsANewLibraryAtCursorZeroAndHoldsTheLock) {
  // The result is asserted because everything below relies on a library that was created just now
  // and has no entries.
  ASSERT_TRUE(startup::ensureFirstLibrary(ws.workspace()));
  auto opened = NasLibrary::openPersistent();
  EXPECT_EQ(opened->cursor, 0);
  EXPECT_FALSE(opened->receiptedPublication);
  EXPECT_FALSE(opened->stagedCandidate);
  EXPECT_FALSE(opened->busy);
  EXPECT_FALSE(opened->blocked);
  EXPECT_EQ(jsonText(opened->acceptedSnapshot), R"({"plants":[],"photos":[]})");
  EXPECT_TRUE(opened->storage().databaseOpen());
  // The seeded row must agree with itself: cursor 0 goes with the fingerprint calculated over
  // cursor 0 and an empty set of revisions. A row with the right cursor and other evidence would
  // fail here.
  const std::string evidence = opened->storage()._operation([&] {
    SQLite::Statement row(opened->storage().db(), "SELECT cursor, evidence_sha256 FROM x13_sync_state WHERE id=1");
    EXPECT_TRUE(row.executeStep());
    EXPECT_EQ(row.getColumn(0).getInt64(), 0);
    return row.getColumn(1).getString();
  });
  EXPECT_EQ(evidence, LibrarySyncRecord::revisionEvidenceFingerprint(0, {}));

  // Another holder of the workspace lock is refused while this one lives.
  EXPECT_EQ(platform::FileLock::tryAcquire(ws.workspace() / "HVL_V048.lock"), nullptr);
  // A second open in the same process gets its own StateError while the first library lives. It
  // differs from the FileSystemError that a lock taken outside NasLibrary causes, as
  // AnotherProcessHoldingTheLockStopsTheOpen shows.
  EXPECT_EQ(refusal(), "Persistent isolated release candidate required.");
}

TEST_F(OpenPersistentTest, ReopensASeededLibraryWithEntries) {
  ASSERT_TRUE(startup::ensureFirstLibrary(ws.workspace()));
  {
    // The inner scope destroys the first library, and with it this handle to the store, before the
    // second open.
    auto opened = NasLibrary::openPersistent();
    Plant plant;
    plant.latin = "Acer rubrum";
    plant.common = "Red maple";
    opened->storage().save(plant, "create");
  }
  // With the lock given back, the second open has to acquire it again and read the plant from
  // disk, as a new start would.
  NasLibrary::releaseWorkspaceLockForTesting();
  auto reopened = NasLibrary::openPersistent();
  EXPECT_EQ(reopened->storage().allPlants().size(), 1u);
}

// Each row starts from a workspace that holds only HVL_WORKSPACE.txt, so what arrange creates is
// the whole difference. A refusal must also undo the open: the lock flag is down and the lock file
// can be taken by someone else.
TEST_F(OpenPersistentTest, RefusalsReleaseTheLockAndCloseTheStore) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    const char* message;
  };
  const Case cases[] = {
      {"no library", [] {},
       "Production library initialization or migration must complete before synchronization starts."},
      {"library is a link",
       [&] {
         // The library path itself becomes a symbolic link to a folder made elsewhere. The one
         // message covers both a missing and a linked database.
         fs::path elsewhere = ws.home().root() / "lib";
         test::WorkspaceFixture::makeGeneration(elsewhere);
         fs::create_directory_symlink(elsewhere, ws.library());
       },
       "Persistent library database missing or linked."},
      {"outbox that is a file",
       [&] {
         // The library is in order here; the refusal comes from a name with the outbox prefix that
         // turns out to be a regular file.
         startup::ensureFirstLibrary(ws.workspace());
         test::writeFile(ws.workspace() / "TVN_X10B_X21B12_abc", "");
       },
       "Invalid publication directory."},
      {"transaction root holding what no activation makes",
       [&] {
         // The root holds a file but neither of the two evidence files, so nothing tells whether a
         // swap took place.
         startup::ensureFirstLibrary(ws.workspace());
         fs::create_directories(ws.transactionRoot());
         test::writeFile(ws.transactionRoot() / "stray.txt", "x");
       },
       "Missing or conflicting production activation evidence."},
      {"entries without sync state",
       [&] {
         startup::ensureFirstLibrary(ws.workspace());
         // The plant is written through the store directly, before openPersistent had a chance to
         // seed the sync state. An empty library in that condition is seeded at cursor 0; one with
         // entries is refused. The store is closed before the open so that this handle plays no
         // part.
         PlantStorage store;
         store.open(ws.library());
         Plant plant;
         plant.latin = "Quercus alba";
         plant.common = "White oak";
         store.save(plant, "create");
         store.close();
       },
       "Existing library has incomplete synchronization metadata. Preserve it for recovery."},
      {"empty library beside a baseline file",
       [&] {
         // Without the extra file this library would be seeded like the one in the first test. A
         // baseline file beside it speaks of an earlier synchronisation, so starting again at
         // cursor 0 is refused.
         startup::ensureFirstLibrary(ws.workspace());
         test::writeFile(ws.workspace() / "TVN_X12_X21B11_persistent_rc_baseline_1_x.json", "{}");
       },
       "Existing library has incomplete synchronization metadata. Preserve it for recovery."},
  };
  for (const Case& c : cases) {
    // Clears what the previous row left. For the linked library, remove_all deletes the link and
    // does not follow it.
    for (const std::string& name : platform::listNames(ws.workspace()))
      if (name != "HVL_WORKSPACE.txt") fs::remove_all(ws.workspace() / name);
    c.arrange();
    EXPECT_EQ(refusal(), c.message) << c.label;
    EXPECT_FALSE(NasLibrary::workspaceLockHeld()) << c.label;
    // The handle is a temporary that is gone at the end of the statement, so this probe does not
    // hold the lock against the next row.
    EXPECT_NE(platform::FileLock::tryAcquire(ws.workspace() / "HVL_V048.lock"), nullptr) << c.label;
  }
  // After a failed open a later one may succeed.
  for (const std::string& name : platform::listNames(ws.workspace()))
    if (name != "HVL_WORKSPACE.txt") fs::remove_all(ws.workspace() / name);
  startup::ensureFirstLibrary(ws.workspace());
  EXPECT_EQ(refusal(), "(opened)");
}

// A FileLock held by the test stands in for the other process. The error is a FileSystemError,
// which refusal() would not catch, hence the EXPECT_THROW.
TEST_F(OpenPersistentTest, AnotherProcessHoldingTheLockStopsTheOpen) {
  startup::ensureFirstLibrary(ws.workspace());
  auto other = platform::FileLock::tryAcquire(ws.workspace() / "HVL_V048.lock");
  ASSERT_NE(other, nullptr);
  EXPECT_THROW(NasLibrary::openPersistent(), FileSystemError);
  // The failed attempt must not mark the lock as held, or a later open in this process would be
  // judged by a lock it does not own.
  EXPECT_FALSE(NasLibrary::workspaceLockHeld());
}

TEST_F(OpenPersistentTest, NeedsTheWorkspaceAsTheTemporaryFolder) {
  startup::ensureFirstLibrary(ws.workspace());
  // Library and workspace stay valid; only the temporary folder now points at the home root, so
  // the refusal can come from nothing else.
  scope.set(ws.home().root());
  EXPECT_EQ(refusal(), "Persistent candidate workspace differs.");
}

// A library synchronised once at cursor `first`, and the server moved on.
struct SyncedScene {
  // The first prepare and apply bring the library to the server's first state. The plant added
  // afterwards is known to the server only, so the next prepare has something to stage. A test
  // calls either commitWithoutCompleting or applySecond to fetch it; until then second is 0.
  SyncedScene() {
    site.serverPlant("s-keep", "Acer rubrum", "Red maple");
    site.serverPhoto("p-keep", "s-keep", "leaf", test::DownloadSite::image(1));
    site.prepare();
    site.apply();
    first = site.nas().cursor;
    site.serverPlant("s-new", "Cercis canadensis", "Redbud");
  }
  // Applies the server's second state and stops once the swap committed, as a
  // power cut there would: the transaction root stays with pending evidence.
  void commitWithoutCompleting() {
    site.prepare();
    // The cursor is taken from the staged candidate because the apply below throws before the
    // caller could read it from a finished library.
    second = site.nas().stagedCandidate->cursor;
    // Throws at the one named point and lets the other fault points pass, so everything up to the
    // swap really happens on disk.
    platform::setFaultHandler([](std::string_view name) {
      if (name == "activation.swapped") throw StateError("cut");
    });
    EXPECT_THROW(site.apply(), StateError);
    // The handler is global. Left in place, it could also fire while openPersistent completes the
    // activation.
    platform::setFaultHandler({});
    // The library goes first and the lock after it, which leaves the workspace to the next
    // openPersistent.
    site.lib->nas.reset();
    NasLibrary::releaseWorkspaceLockForTesting();
  }
  // The uninterrupted counterpart of commitWithoutCompleting: the activation runs to its end, so
  // the cursor can be read from the library itself, before that is dropped.
  void applySecond() {
    site.prepare();
    site.apply();
    second = site.nas().cursor;
    site.lib->nas.reset();
    NasLibrary::releaseWorkspaceLockForTesting();
  }
  fs::path root() const { return site.workspace() / "StepR19_X17D_TVN_X12_X21B11_persistent"; }
  // Matches on the beginning of the name only and keeps the order of listNames. A folder copied
  // under a longer name is therefore found together with its original.
  std::vector<fs::path> named(const std::string& prefix) const {
    std::vector<fs::path> found;
    for (const std::string& name : platform::listNames(site.workspace()))
      if (text::startsWith(name, prefix)) found.push_back(site.workspace() / name);
    return found;
  }
  std::vector<fs::path> baselines() const { return named("TVN_X12_X21B11_persistent_rc_baseline_"); }
  fs::path secondBaseline() const {
    // The underscore after the cursor closes the number: with cursor 1 the prefix ends in "_1_"
    // and does not match a file for cursor 12. at(0) throws when no such baseline exists, so a
    // broken scene fails here instead of yielding an empty path.
    return named("TVN_X12_X21B11_persistent_rc_baseline_" + std::to_string(second) + "_").at(0);
  }
  // Removes the baselines of every cursor, the first state's as well as the second's.
  void removeBaselines() const {
    for (const fs::path& file : baselines()) fs::remove(file);
  }

  test::DownloadSite site;
  int64_t first = 0;
  int64_t second = 0;
};

// Usable only after commitWithoutCompleting and before the evidence is renamed, since it reads the
// pending file.
std::string evidenceOf(const SyncedScene& s) { return test::readFile(s.root() / "X17D_Pending.json"); }

// Covers both sides of an activation: rows with committedRoot start from a swap that was cut off,
// the others from one that ran to its end. Recovery must finish the former or refuse it, and the
// latter must still be matched to a baseline on disk.
TEST(OpenPersistentStartup, FindsWhatAnInterruptedOrFinishedActivationLeft) {
  struct Case {
    const char* label;
    bool committedRoot;  // else the second state was applied completely
    std::function<void(SyncedScene&)> arrange;
    const char* refusal;  // none: opens
    std::function<void(SyncedScene&)> check;
  };
  // The complete proof that recovery went forward: the second cursor, the plant only the second
  // state has, no transaction root under its live name and an archive under the history name.
  const auto opensAtSecond = [](SyncedScene& s) {
    EXPECT_EQ(s.site.nas().cursor, s.second);
    EXPECT_TRUE(s.site.store().byId("s-new"));
    EXPECT_TRUE(platform::isAbsent(s.root()));
    EXPECT_FALSE(s.named("StepR19_X17D_TVN_X12_X21B11_persistent_history_").empty());
  };
  // Gives back an arrange step for a fixed text. The inner lambda holds its own copy of the text,
  // because it runs after the call that made it has returned.
  const auto rewriteEvidence = [](const std::string& text) {
    return [text](SyncedScene& s) {
      fs::remove(s.root() / "X17D_Pending.json");
      test::writeFile(s.root() / "X17D_Pending.json", text);
    };
  };
  const Case cases[] = {
      {"committed, evidence pending",
       true,
       {},
       nullptr,
       [&](SyncedScene& s) {
         opensAtSecond(s);
         const auto archive = s.named("StepR19_X17D_TVN_X12_X21B11_persistent_history_").back();
         // Recovery has to turn pending evidence into completed evidence on its way to the
         // archive, not just move the folder.
         EXPECT_TRUE(platform::isAbsent(archive / "X17D_Pending.json"));
         EXPECT_FALSE(platform::isAbsent(archive / "X17D_Completed.json"));
       }},
      {"committed, evidence completed", true,
       [](SyncedScene& s) { fs::rename(s.root() / "X17D_Pending.json", s.root() / "X17D_Completed.json"); }, nullptr,
       opensAtSecond},
      {"committed, evidence padded to 4096 bytes", true,
       [&](SyncedScene& s) {
         // Trailing spaces leave the JSON value as it was, so only the length counts. Evidence of
         // n bytes gets 4096 - n spaces and still opens. This needs n to be at most 4096, as the
         // unsigned subtraction would wrap otherwise.
         const std::string text = evidenceOf(s);
         rewriteEvidence(text + std::string(4096 - text.size(), ' '))(s);
       },
       nullptr, opensAtSecond},
      {"committed, evidence of 4097 bytes",
       true,
       [&](SyncedScene& s) {
         // One space more than the row above gives 4097 bytes. The content still parses to the
         // same value, so the refusal is due to the size alone and the limit is inclusive at 4096.
         const std::string text = evidenceOf(s);
         rewriteEvidence(text + std::string(4097 - text.size(), ' '))(s);
       },
       "Invalid production activation evidence.",
       {}},
      {"committed, evidence empty", true, rewriteEvidence(""), "Invalid production activation evidence.", {}},
      {"both evidence files",
       true,
       [](SyncedScene& s) { fs::copy_file(s.root() / "X17D_Pending.json", s.root() / "X17D_Completed.json"); },
       "Missing or conflicting production activation evidence.",
       {}},
      {"no evidence file",
       true,
       [](SyncedScene& s) { fs::remove(s.root() / "X17D_Pending.json"); },
       "Missing or conflicting production activation evidence.",
       {}},
      {"evidence of another format",
       true,
       [&](SyncedScene& s) {
         // Parsed and written back with a single member changed, so the evidence stays readable
         // and is turned down for its identity, with another message than malformed evidence gets.
         Json evidence = parseJson(evidenceOf(s));
         evidence["format"] = "OTHER";
         rewriteEvidence(jsonText(evidence))(s);
       },
       "Production activation identity differs.",
       {}},
      {"evidence not authorised",
       true,
       [&](SyncedScene& s) {
         Json evidence = parseJson(evidenceOf(s));
         evidence["production_authorized"] = false;
         rewriteEvidence(jsonText(evidence))(s);
       },
       "Production activation identity differs.",
       {}},
      {"transaction root is a file",
       false,
       [](SyncedScene& s) { test::writeFile(s.root(), "x"); },
       "Production storage directory missing or linked.",
       {}},
      {"committed, baseline missing: rebuilt from the stage", true, [](SyncedScene& s) { s.removeBaselines(); },
       nullptr,
       [&](SyncedScene& s) {
         opensAtSecond(s);
         // All baselines were removed, so the one file counted here was written by the open
         // itself.
         EXPECT_EQ(s.baselines().size(), 1u);
       }},
      {"committed, baseline missing, two identical stages",
       true,
       [](SyncedScene& s) {
         // The copies keep the TVN_X17_STAGE_ prefix, so the search for a stage to rebuild from
         // finds two. Even equal candidates are refused: the recovery snapshot has to be unique.
         s.removeBaselines();
         for (const fs::path& stage : s.named("TVN_X17_STAGE_"))
           fs::copy(stage, s.site.workspace() / (stage.filename().string() + "_copy"), fs::copy_options::recursive);
       },
       "Unique approved recovery snapshot unavailable.",
       {}},
      {"applied, baseline files gone",
       false,
       [](SyncedScene& s) { s.removeBaselines(); },
       "No accepted baseline matches the persistent library cursor.",
       {}},
      {"applied, only a baseline of other evidence",
       false,
       [](SyncedScene& s) {
         // Path and content are read before removeBaselines deletes the file. The record then
         // returns under the same name, so the cursor in the name matches and only the evidence
         // inside is different.
         const fs::path kept = s.secondBaseline();
         Json record = parseJson(test::readFile(kept));
         s.removeBaselines();
         record["evidence"] = std::string(64, 'e');
         test::writeFile(kept, jsonText(record));
       },
       "No accepted baseline matches the persistent library cursor.",
       {}},
      {"applied, two matching baselines that disagree",
       false,
       [](SyncedScene& s) {
         // The genuine baseline stays. The second file starts with the same cursor prefix and
         // carries the same evidence but another fingerprint, so both match the library and
         // contradict each other.
         const fs::path kept = s.secondBaseline();
         Json record = parseJson(test::readFile(kept));
         record["fingerprint"] = std::string(64, 'f');
         test::writeFile(fs::path(kept.string() + "_other.json"), jsonText(record));
       },
       "Persistent synchronization baseline differs.",
       {}},
      {"applied",
       false,
       {},
       nullptr,
       [](SyncedScene& s) {
         EXPECT_EQ(s.site.nas().cursor, s.second);
         // The entry of the first state and the one added after it, which shows that the accepted
         // snapshot belongs to the second state.
         EXPECT_EQ(s.site.nas().acceptedSnapshot["plants"].size(), 2u);
       }},
  };
  for (const Case& c : cases) {
    SyncedScene s;
    if (c.committedRoot)
      s.commitWithoutCompleting();
    else
      s.applySecond();
    // An empty std::function converts to false; calling it would throw bad_function_call.
    if (c.arrange) c.arrange(s);
    std::string refusal;
    try {
      // Stored in the scene and not in a local, because the check functions reach the library
      // through s.site. Failure is caught here where refusal() catches StateError, so these rows
      // fix the message but not the exact error type.
      s.site.lib->nas = NasLibrary::openPersistent();
    } catch (const Failure& e) {
      refusal = e.message();
    }
    if (c.refusal) {
      EXPECT_EQ(refusal, c.refusal) << c.label;
      EXPECT_FALSE(NasLibrary::workspaceLockHeld()) << c.label;
    } else {
      // A fatal assertion: after an unexpected refusal there is no library, and the check would
      // dereference nothing.
      ASSERT_EQ(refusal, "") << c.label;
      c.check(s);
    }
    // Done at the end of each row, before the scene and its workspace go away and the next scene
    // needs the lock.
    s.site.lib->nas.reset();
    NasLibrary::releaseWorkspaceLockForTesting();
  }
}

// What a publication left in the workspace decides how the next start opens:
// an outbox that never reached the server is left alone, one that did makes
// the library open blocked for its recovery, and what cannot be matched to
// the library is refused.
TEST(OpenPersistentOutboxes, OpensOverWhatAPublicationLeft) {
  // blocked and awaitsReceipts are separate answers: a bound outbox blocks the library in either
  // case, while awaitsReceipts tells whether requests are still without a receipt. The refused
  // rows leave both false, and they are not compared there.
  struct Case {
    const char* label;
    std::function<void(test::ReceiptedScene&)> arrange;
    const char* refusal;  // none: opens
    bool blocked;
    bool awaitsReceipts;
    const char* identityFailure;  // none: the outbox matches the library
  };
  const auto entry = [](test::ReceiptedScene& s) { s.localEntry("Salvia nemorosa", "Woodland sage"); };
  const Case cases[] = {
      {"initialized, nothing queued",
       [&](test::ReceiptedScene& s) {
         entry(s);
         s.makeOutbox(false, false);
       },
       nullptr, false, false, nullptr},
      {"queued, never bound",
       [&](test::ReceiptedScene& s) {
         entry(s);
         s.makeOutbox(true, false);
       },
       nullptr, false, false, nullptr},
      {"bound, nothing sent yet",
       [&](test::ReceiptedScene& s) {
         entry(s);
         s.makeOutbox();
       },
       nullptr, true, true, nullptr},
      {"bound, one request sent",
       [&](test::ReceiptedScene& s) {
         entry(s);
         s.localEntry("Achillea millefolium", "Yarrow");
         // Two entries are queued and the limit of 1 stops after the first request, so one receipt
         // exists and at least one is outstanding.
         EXPECT_EQ(s.send(s.makeOutbox(), 1), 1);
       },
       nullptr, true, true, nullptr},
      {"every request receipted",
       [&](test::ReceiptedScene& s) {
         entry(s);
         s.send(s.makeOutbox());
       },
       nullptr, true, false, nullptr},
      {"library edited after the batch was bound",
       [&](test::ReceiptedScene& s) {
         entry(s);
         s.send(s.makeOutbox());
         // The edit comes after the batch was sent. The library still opens, blocked, and the
         // mismatch is reported through receiptedIdentityFailure instead of a refusal.
         s.localEntry("Achillea millefolium", "Yarrow");
       },
       nullptr, true, false, "FormatException: Pending publication identity differs"},
      {"two outboxes that reached the server",
       [&](test::ReceiptedScene& s) {
         entry(s);
         s.send(s.makeOutbox());
         s.makeOutbox();
       },
       "Pending TEST publication requires recovery before reopening.", false, false, nullptr},
      // A root that never moved the live library is set aside: the outbox
      // goes to its recovery as if the root had never been made.
      {"sent outbox beside an empty transaction root",
       [&](test::ReceiptedScene& s) {
         entry(s);
         s.send(s.makeOutbox());
         fs::create_directory(s.workspace() / "StepR19_X17D_TVN_X12_X21B11_persistent");
       },
       nullptr, true, false, nullptr},
      {"sent outbox beside a transaction root it did not bind",
       [&](test::ReceiptedScene& s) {
         entry(s);
         s.send(s.makeOutbox());
         fs::create_directory(s.workspace() / "StepR19_X17D_TVN_X12_X21B11_persistent");
         // The single file is the whole difference from the row above: an empty root is set aside,
         // one with content that nothing explains stops the start.
         test::writeFile(s.workspace() / "StepR19_X17D_TVN_X12_X21B11_persistent" / "stray.txt", "x");
       },
       "Unarchived application transaction requires recovery.", false, false, nullptr},
      {"library moved to a later cursor since the outbox was built",
       [&](test::ReceiptedScene& s) {
         entry(s);
         s.makeOutbox();
         // The download moves the library past the cursor the outbox was built on, so the outbox
         // can no longer be matched to it.
         s.serverPlant("s-late", "Cercis canadensis", "Redbud");
         s.download();
       },
       "Pending publication cursor differs.", false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::ReceiptedScene s;
    c.arrange(s);
    // Read now because stop() ends the running library; the reopened one must come back at the
    // same cursor.
    const int64_t cursor = s.nas().cursor;
    // A listing of each outbox folder from before the start, compared again whether the start
    // succeeds or refuses.
    std::map<std::string, std::string> before;
    for (const std::string& name : platform::listNames(s.workspace()))
      if (text::startsWith(name, "TVN_X10B_")) before[name] = test::PublicationFixture::listing(s.workspace() / name);
    s.stop();
    std::string refusal;
    try {
      s.lib->nas = NasLibrary::openPersistent();
    } catch (const Failure& e) {
      refusal = e.message();
    }
    // The start never writes into an outbox it does not finish.
    for (const auto& [name, listing] : before)
      EXPECT_EQ(test::PublicationFixture::listing(s.workspace() / name), listing) << name;
    if (c.refusal) {
      EXPECT_EQ(refusal, c.refusal);
      EXPECT_FALSE(NasLibrary::workspaceLockHeld());
      continue;
    }
    ASSERT_EQ(refusal, "");
    NasLibrary& nas = s.nas();
    EXPECT_EQ(nas.cursor, cursor);
    // Three signs of one fact. A library that is blocked also reports a pending outbox and holds
    // the receipted publication; one that is not blocked has neither.
    EXPECT_EQ(nas.blocked.load(), c.blocked);
    EXPECT_EQ(nas.outboxPending.load(), c.blocked);
    EXPECT_EQ(nas.receiptedPublication.has_value(), c.blocked);
    EXPECT_EQ(nas.receiptedAwaitsReceipts, c.awaitsReceipts);
    EXPECT_EQ(nas.receiptedIdentityFailure.value_or(""), c.identityFailure ? c.identityFailure : "");
    // A blocked library keeps what the pending batch was built from.
    Plant plant = Plant::empty("local-after-start", s.store().deviceId());
    // The plant has a fixed id, so after a refused save byId can confirm that nothing of it
    // reached the store.
    plant.latin = "Cornus florida";
    if (c.blocked) {
      test::expectRefusal<StateError>([&] { s.store().save(plant, "create"); }, NasLibrary::blockedWriteNotice);
      EXPECT_FALSE(s.store().byId("local-after-start"));
    } else {
      s.store().save(plant, "create");
      EXPECT_TRUE(s.store().byId("local-after-start"));
    }
  }
}

// An outbox folder that never received its store held nothing pending: the
// start moves it aside and removes it. One holding anything else is judged
// as an outbox and refused.
TEST_F(OpenPersistentTest, SetsAsideAnOutboxFolderThatNeverHeldAStore) {
  const std::string marker = "X10B_DISPOSABLE_ONLY.txt";
  // The first three rows are what a cut can leave: no marker, the first 13 characters of its text,
  // or all of it. A further file or a marker with other text shows that something else happened,
  // and the folder is then judged as an outbox.
  struct Case {
    const char* label;
    std::map<std::string, std::string> files;
    const char* refusal;  // none: opens
  };
  const Case cases[] = {
      {"empty folder", {}, nullptr},
      {"marker cut short", {{marker, "TVN_X10B_DISP"}}, nullptr},
      {"whole marker", {{marker, "TVN_X10B_DISPOSABLE_OUTBOX_V1"}}, nullptr},
      {"marker and a stray file",
       {{marker, "TVN_X10B_DISPOSABLE_OUTBOX_V1"}, {"notes.txt", "x"}},
       "Missing or linked file"},
      {"another text at the marker's name", {{marker, "SOMETHING_ELSE"}}, "Production publication marker differs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const std::string& name : platform::listNames(ws.workspace()))
      if (name != "HVL_WORKSPACE.txt") fs::remove_all(ws.workspace() / name);
    ASSERT_TRUE(startup::ensureFirstLibrary(ws.workspace()));
    const fs::path outbox = ws.workspace() / "TVN_X10B_X21B12_cut";
    fs::create_directory(outbox);
    for (const auto& [name, text] : c.files) test::writeFile(outbox / name, text);
    std::string outcome = "(opened)";
    try {
      auto opened = NasLibrary::openPersistent();
      EXPECT_FALSE(opened->blocked.load());
      EXPECT_FALSE(opened->receiptedPublication.has_value());
    } catch (const Failure& e) {
      outcome = e.message();
    }
    // The library was destroyed at the end of the try block; the lock is returned here so that the
    // next row can open.
    NasLibrary::releaseWorkspaceLockForTesting();
    std::vector<std::string> outboxes;
    for (const std::string& name : platform::listNames(ws.workspace()))
      if (text::startsWith(name, "TVN_X10B_")) outboxes.push_back(name);
    // A refused folder must still be there under its own name. After a successful open no name
    // with the outbox prefix may remain, which would also reveal a folder that was only renamed
    // within that prefix.
    if (c.refusal) {
      EXPECT_EQ(outcome, c.refusal);
      EXPECT_EQ(outboxes, std::vector<std::string>{"TVN_X10B_X21B12_cut"});
    } else {
      EXPECT_EQ(outcome, "(opened)");
      EXPECT_TRUE(outboxes.empty());
    }
  }
}

}  // namespace
}  // namespace hvl
