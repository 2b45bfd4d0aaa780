/*
 * Tests how the accepted baseline files beside a library are written, selected and, after restart
 * recovery, rebuilt. A site struct makes a temporary library with two entries, and setState puts
 * its database at a cursor and evidence digest; the code under test then writes or reads files in
 * the same workspace. Outcomes are compared as text through test::failureOf, where "(passed)"
 * means nothing was thrown, and file counts or whole listings show what was left on disk. Recovery
 * tests must prepare the database while the store is open and close it before the check, which
 * works from paths.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/platform/fault.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/publication/accepted_baseline.h"
#include "app/sync/generation_activation.h"
#include "app/sync/library_sync_record.h"
#include "app/sync/publication_snapshot.h"
#include "tests/support/failures.h"
#include "tests/support/library_fixture.h"
#include "tests/sync/activation_fixture.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;

// The handlers installed by the tests capture locals by reference, so one must not stay installed
// after its test. The destructor puts an empty handler back even when an assertion ends the test
// early.
struct FaultReset {
  ~FaultReset() { platform::setFaultHandler({}); }
};

// A library with two entries and its sync tables.
struct BaselineSite {
  // The members are built before this body runs, so the library and the temporary folder scope
  // already exist when the sync tables are made and the entries saved.
  BaselineSite() {
    LibrarySyncRecord::initializeDisposableSyncMetadata(store());
    test::EntryGenerator generator(5);
    plants = lib.saveEntries(generator, 2);
  }

  PlantStorage& store() { return lib.storage(); }
  // The sync state as a committed apply leaves it: the cursor and every
  // revision row under the manifest digest.
  void setState(int64_t cursor, const std::string& evidence, const LibrarySyncRecord::Revisions& revisions = {}) {
    store()._operation([&] {
      SQLite::Database& db = store().db();
      // Clears the rows of an earlier call, so the ledger ends up holding exactly the revisions
      // passed in. A test may call setState again after commit.
      db.exec("DELETE FROM x13_server_revisions");
      SQLite::Statement state(db, "INSERT OR REPLACE INTO x13_sync_state(id,cursor,evidence_sha256) VALUES(1,?,?)");
      state.bind(1, cursor);
      state.bind(2, evidence);
      state.exec();
      for (const auto& [id, revision] : revisions) {
        // No column list is given, so the four values go in by the table's own column order. A
        // column added to or moved in x13_server_revisions needs a matching change here.
        SQLite::Statement row(db, "INSERT INTO x13_server_revisions VALUES(?,?,?,?)");
        row.bind(1, id);
        row.bind(2, revision);
        row.bind(3, std::string(64, '0'));
        row.bind(4, evidence);
        row.exec();
      }
    });
  }
  // The prefix spells out the library's own file name followed by "_rc_baseline_", so it must
  // change together with the name the fixture gives the library.
  std::vector<std::string> baselineNames() const {
    std::vector<std::string> names;
    for (const std::string& name : platform::listNames(lib.workspace()))
      if (name.rfind("TVN_X12_X21B11_persistent_rc_baseline_", 0) == 0) names.push_back(name);
    return names;
  }
  // Temporary files carry names the tests can't know beforehand, so the fault handlers call this
  // in the middle of a write to find the one to alter.
  std::vector<std::string> pendingNames() const {
    std::vector<std::string> names;
    for (const std::string& name : platform::listNames(lib.workspace()))
      if (name.rfind("HVL_PendingBaseline_", 0) == 0) names.push_back(name);
    return names;
  }
  // Compared before and after a refused call, to show that the refusal left the workspace as it
  // was.
  std::map<std::string, std::string> listing() const { return test::listingWithDigests(lib.workspace()); }

  // Declared first because scope is built from its workspace path. Members are destroyed in
  // reverse order, so the fault handler is removed and the folder scope ended before the library
  // goes.
  test::LibraryFixture lib;
  platform::TemporaryFolderScope scope{lib.workspace()};
  FaultReset faults;
  std::vector<Plant> plants;
  const std::string evidence = std::string(64, 'd');
  const Json snapshot = test::snapshotOf({"p1", "p2"});
};

// The site is a base of its own, apart from the gtest fixture, so that a table test can also
// create one for each row.
class AcceptedBaselineTest : public ::testing::Test, public BaselineSite {};

TEST_F(AcceptedBaselineTest, WritesAVerifiedFileUnderAFreshNameEachTime) {
  setState(4, evidence);
  const fs::path first = persistAcceptedBaseline(store(), snapshot, 4);
  const fs::path second = persistAcceptedBaseline(store(), snapshot, 4);
  EXPECT_NE(first, second);
  const std::string prefix = lib.library().string() + "_rc_baseline_4_";
  for (const fs::path& file : {first, second}) {
    // ASSERT and not EXPECT: with a wrong prefix the substr below would cut at a meaningless
    // place, or throw if the name is shorter.
    ASSERT_EQ(file.string().rfind(prefix, 0), 0u) << file;
    const std::string token = file.string().substr(prefix.size());
    // What follows the prefix is a 32 character token and the 5 characters of ".json", 37 in all.
    EXPECT_EQ(token.size(), 32u + 5u);
    // isDigest judges a full 64 character digest, so the 32 character token is doubled to reach
    // that length and have its characters checked.
    EXPECT_TRUE(isDigest(token.substr(0, 32) + token.substr(0, 32))) << token;
    EXPECT_EQ(token.substr(32), ".json");
  }
  // Compact, in the order cursor, evidence, fingerprint, snapshot.
  const std::string expected = "{\"cursor\":4,\"evidence\":\"" + evidence + "\",\"fingerprint\":\"" +
                               PublicationSnapshot::fileBackedSnapshotFingerprint(snapshot) +
                               "\",\"snapshot\":" + jsonText(snapshot) + "}";
  EXPECT_EQ(test::readFile(first), expected);
  EXPECT_TRUE(pendingNames().empty());
  // Both files count as matches, and the next line shows that several files are no obstacle as
  // long as they agree.
  EXPECT_EQ(matchingAcceptedBaselines(lib.library(), 4, evidence).size(), 2u);
  EXPECT_EQ(acceptedSnapshotForCursor(lib.library(), 4, evidence), snapshot);
}

TEST_F(AcceptedBaselineTest, WritesNothingForAnotherCursorThanTheLibrarys) {
  // The library stands at cursor 4 while the call below asks for 5. The equal listings prove that
  // the check comes before any file, temporary or final, is left behind.
  setState(4, evidence);
  const auto before = listing();
  EXPECT_EQ(test::failureOf([&] { persistAcceptedBaseline(store(), snapshot, 5); }),
            "Bad state: Accepted persistent cursor differs.");
  EXPECT_EQ(listing(), before);
}

// A torn or altered temporary file is caught by its read-back and left in
// place; no final file appears.
TEST_F(AcceptedBaselineTest, LeavesATemporaryFileThatDiffersOnReadBack) {
  setState(4, evidence);
  // The handler runs at the point between writing the temporary file and reading it back, which is
  // the only moment a change can show whether the read-back is really done. Other fault points
  // pass through untouched.
  platform::setFaultHandler([&](std::string_view point) {
    if (point != "baseline.pending_written") return;
    for (const std::string& name : pendingNames()) test::writeFile(lib.workspace() / name, "{\"cursor\":4}");
  });
  EXPECT_EQ(test::failureOf([&] { persistAcceptedBaseline(store(), snapshot, 4); }),
            "Bad state: Persistent baseline verification differs.");
  EXPECT_EQ(pendingNames().size(), 1u);
  EXPECT_TRUE(baselineNames().empty());
}

// The texts an apply writes around a snapshot's text are the records' own
// compact texts, byte for byte.
TEST(AcceptedBaselineText, IsTheJsonTextOfTheRecord) {
  struct Case {
    const char* name;
    int64_t cursor;
    std::string evidence;
    Json snapshot;
  };
  Json unusual = test::snapshotOf({"p1", "p2"});
  // Mixes a two-byte character, quotes, a backslash, a newline, a tab and a bare control
  // character, so each kind of escaping has to come out the same in the spliced text as in the
  // full dump.
  unusual["plants"][0]["plant"]["latin"] = "Rosa \u00d7 alba \"Maiden's Blush\"\\\n\t\x01";
  // Numbers whose text depends on the writer: a fraction, a zero with its sign, and a value
  // usually written with an exponent.
  unusual["plants"][1]["plant"]["fields"]["Height"] = Json::array({1.5, -0.0, 1e21});
  // A key outside ASCII, and an empty object nested in an array.
  unusual["plants"][1]["plant"]["traits"]["\u6728"] = Json::object({{"deep", Json::array({Json::object()})}});
  const std::vector<Case> cases = {
      {"a usual record", 4, std::string(64, 'd'), test::snapshotOf({"p1", "p2"})},
      {"an empty snapshot at cursor 0", 0, std::string(64, '0'), test::snapshotOf({})},
      {"escapes, reals and other scripts", std::numeric_limits<int64_t>::max(), "quote\" back\\ line\n \x1f \u00e9",
       unusual},
      {"a negative cursor", -3, "", test::snapshotOf({"p9"})},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const BaselineSnapshot written(row.snapshot);
    EXPECT_EQ(written.text, jsonText(row.snapshot));
    EXPECT_EQ(written.fingerprint, PublicationSnapshot::fileBackedSnapshotFingerprint(row.snapshot));
    EXPECT_EQ(acceptedBaselineText(row.cursor, row.evidence, written),
              jsonText(acceptedBaselineRecord(row.cursor, row.evidence, row.snapshot)));
    // This second record form has no fingerprint and names the evidence manifest_sha256, so its
    // expected text is built here by hand.
    Json record = Json::object();
    record["cursor"] = row.cursor;
    record["manifest_sha256"] = row.evidence;
    record["snapshot"] = row.snapshot;
    EXPECT_EQ(acceptedRecordText(row.cursor, row.evidence, written), jsonText(record));
  }
}

// The read-back is judged by what it decodes to: other bytes of the same
// values pass, anything that decodes otherwise (or not at all) is refused
// and the temporary file stays.
TEST_F(AcceptedBaselineTest, JudgesTheReadBackByItsDecodedValues) {
  setState(4, evidence);
  const std::string refused = "Bad state: Persistent baseline verification differs.";
  // Starts from a correct record and applies one change, so a refusal has a single cause. The
  // fingerprint isn't recomputed: a row that swaps the snapshot keeps the old one, and that
  // mismatch is what must be noticed.
  auto recordWith = [&](const std::function<void(Json&)>& change) {
    Json record = acceptedBaselineRecord(4, evidence, snapshot);
    change(record);
    return jsonText(record);
  };
  const std::string written = jsonText(acceptedBaselineRecord(4, evidence, snapshot));
  struct Case {
    const char* name;
    std::function<std::string()> rewrite;  // the pending file's new bytes
    std::string outcome;
  };
  // An added member passes because only the expected values are compared. In the NUL row the bytes
  // before the NUL form a complete record, so a reader that stopped there would wrongly accept the
  // file.
  const std::vector<Case> cases = {
      {"the same bytes again", [&] { return written; }, "(passed)"},
      {"the same values spaced out", [&] { return acceptedBaselineRecord(4, evidence, snapshot).dump(2); }, "(passed)"},
      {"a member added after the snapshot", [&] { return recordWith([](Json& r) { r["note"] = "kept"; }); },
       "(passed)"},
      {"another snapshot under the same fingerprint",
       [&] { return recordWith([](Json& r) { r["snapshot"] = test::snapshotOf({"p1"}); }); }, refused},
      {"a snapshot that is no verified snapshot",
       [&] { return recordWith([](Json& r) { r["snapshot"]["plants"][0].erase("deleted"); }); }, refused},
      {"the snapshot missing", [&] { return recordWith([](Json& r) { r.erase("snapshot"); }); }, refused},
      {"another cursor", [&] { return recordWith([](Json& r) { r["cursor"] = 5; }); }, refused},
      {"another evidence", [&] { return recordWith([](Json& r) { r["evidence"] = std::string(64, 'e'); }); }, refused},
      {"the fingerprint repeated, the last another",
       [&] {
         std::string text = written;
         // Inserts before the closing brace, giving an object with two fingerprint members. The
         // parser keeps the last one, here 64 times "f", so the record must be refused although
         // its first fingerprint is right.
         text.insert(text.size() - 1, ",\"fingerprint\":\"" + std::string(64, 'f') + "\"");
         return text;
       },
       refused},
      {"bytes after the record", [&] { return written + "x"; }, refused},
      {"a NUL after the record", [&] { return written + std::string(1, '\0') + "x"; }, refused},
      {"the record torn in half", [&] { return written.substr(0, written.size() / 2); }, refused},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // A refused row leaves its temporary file and a passed row its final file. Both are removed
    // here so that the counts below belong to this row alone.
    for (const std::string& name : pendingNames()) fs::remove(lib.workspace() / name);
    for (const std::string& name : baselineNames()) fs::remove(lib.workspace() / name);
    // Built before the handler is installed, so the handler does nothing but write. It holds bytes
    // by reference, which stays valid for the call below.
    const std::string bytes = row.rewrite();
    platform::setFaultHandler([&](std::string_view point) {
      if (point != "baseline.pending_written") return;
      for (const std::string& name : pendingNames()) test::writeFile(lib.workspace() / name, bytes);
    });
    EXPECT_EQ(test::failureOf([&] { persistAcceptedBaseline(store(), BaselineSnapshot(snapshot), 4); }), row.outcome);
    const bool passed = row.outcome == "(passed)";
    // Exactly one of the two files exists afterwards: the final one when the read-back agreed, the
    // temporary one when it didn't.
    EXPECT_EQ(pendingNames().size(), passed ? 0u : 1u);
    EXPECT_EQ(baselineNames().size(), passed ? 1u : 0u);
  }
}

// Which files the opener accepts for the library's cursor and evidence.
TEST_F(AcceptedBaselineTest, SelectsOnlyAgreeingFilesOfTheLibrarysState) {
  struct Case {
    const char* name;
    std::function<void()> files;
    std::string outcome;
  };
  const fs::path library = lib.library();
  const fs::path workspace = lib.workspace();
  // Writes a record under a baseline name without going through writeAcceptedBaseline, which makes
  // it possible to place one that contradicts itself.
  auto raw = [&](const std::string& suffix, const Json& record) {
    test::writeFile(workspace / ("TVN_X12_X21B11_persistent_rc_baseline_" + suffix), jsonText(record));
  };
  // Files for another cursor or evidence are passed over, and if none is left the error says that
  // nothing matches. A file that does match but is inconsistent, or one that can't be parsed at
  // all, is an error instead of being skipped.
  const std::vector<Case> cases = {
      {"one file", [&] { writeAcceptedBaseline(library, 4, evidence, snapshot); }, "(passed)"},
      {"only another evidence", [&] { writeAcceptedBaseline(library, 4, std::string(64, 'e'), snapshot); },
       "Bad state: No accepted baseline matches the persistent library cursor."},
      {"only another cursor", [&] { writeAcceptedBaseline(library, 3, evidence, snapshot); },
       "Bad state: No accepted baseline matches the persistent library cursor."},
      {"two files whose snapshots differ",
       [&] {
         writeAcceptedBaseline(library, 4, evidence, snapshot);
         writeAcceptedBaseline(library, 4, evidence, test::snapshotOf({"p3"}));
       },
       "Bad state: Persistent synchronization baseline differs."},
      {"a fingerprint that is not its snapshot's",
       [&] {
         Json record = acceptedBaselineRecord(4, evidence, snapshot);
         record["fingerprint"] = std::string(64, 'f');
         // The suffix "x" is not a 32 character token, yet the file is still judged, so the opener
         // doesn't rely on the shape of the token.
         raw("4_x.json", record);
       },
       "Bad state: Persistent synchronization baseline differs."},
      {"a snapshot that is no verified snapshot",
       [&] {
         Json record = acceptedBaselineRecord(4, evidence, snapshot);
         record["snapshot"]["plants"][0].erase("deleted");
         raw("4_x.json", record);
       },
       "Bad state: Persistent synchronization baseline differs."},
      {"a named file that is not JSON",
       [&] { test::writeFile(workspace / "TVN_X12_X21B11_persistent_rc_baseline_4_y.json", "{"); },
       "FormatException: Accepted baseline is not valid JSON"},
      {"a named folder besides a good file",
       [&] {
         // The folder has a baseline name but is no file, so it must be ignored and the good file
         // beside it accepted.
         fs::create_directory(workspace / "TVN_X12_X21B11_persistent_rc_baseline_4_dir");
         writeAcceptedBaseline(library, 4, evidence, snapshot);
       },
       "(passed)"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    for (const std::string& name : platform::listNames(workspace))
      if (name.rfind("TVN_X12_X21B11_persistent_rc_baseline_", 0) == 0) fs::remove_all(workspace / name);
    row.files();
    EXPECT_EQ(test::failureOf([&] { acceptedSnapshotForCursor(library, 4, evidence); }), row.outcome);
  }
}

// Apply's completion check takes the files apply has just written without
// decoding them again, and must come to what a full read of the same files
// comes to: a file changed in any byte since its write is decoded afresh.
TEST_F(AcceptedBaselineTest, CompletionCheckJudgesChangedFilesAsAFullReadDoes) {
  const fs::path library = lib.library();
  const std::string fingerprint = PublicationSnapshot::fileBackedSnapshotFingerprint(snapshot);
  // Writes a file, then rewrites its text in place.
  auto edited = [&](const std::function<void(std::string&)>& edit) {
    const fs::path file = writeAcceptedBaseline(library, 4, evidence, snapshot);
    std::string text = test::readFile(file);
    edit(text);
    test::writeFile(file, text);
  };
  auto replace = [&](const std::string& from, const std::string& to) {
    // Copies both strings, because the returned function runs after replace has returned.
    return [=](std::string& text) {
      // Without this an edit whose text isn't found would fail with an obscure exception instead
      // of naming the text it looked for.
      ASSERT_NE(text.find(from), std::string::npos) << from;
      text.replace(text.find(from), from.size(), to);
    };
  };
  // Tells apart files that were kept but don't agree from the next outcome, where no file fits the
  // cursor and evidence.
  const std::string none = "Bad state: (no agreement)";
  const std::string missing = "Bad state: (no file kept)";
  struct Case {
    const char* name;
    std::function<void()> files;
    std::string outcome;
    bool known;  // every kept file taken as written, without decoding
  };
  // A changed cursor or evidence drops the file, while a changed fingerprint or snapshot keeps it
  // and breaks the agreement. The cursor 4.0 equals 4 in value but is dropped, so the cursor has
  // to be an integer. Two unaltered files with different snapshots are both known and still don't
  // agree.
  const std::vector<Case> cases = {
      {"one file as written", [&] { writeAcceptedBaseline(library, 4, evidence, snapshot); },
       "Bad state: " + fingerprint, true},
      {"the same record written twice",
       [&] {
         writeAcceptedBaseline(library, 4, evidence, snapshot);
         writeAcceptedBaseline(library, 4, evidence, snapshot);
       },
       "Bad state: " + fingerprint, true},
      {"two records written with other snapshots",
       [&] {
         writeAcceptedBaseline(library, 4, evidence, snapshot);
         writeAcceptedBaseline(library, 4, evidence, test::snapshotOf({"p3"}));
       },
       none, true},
      {"records written for another cursor and another evidence",
       [&] {
         writeAcceptedBaseline(library, 3, evidence, snapshot);
         writeAcceptedBaseline(library, 4, std::string(64, 'e'), snapshot);
       },
       missing, false},
      {"its fingerprint rewritten", [&] { edited(replace(fingerprint, std::string(64, 'f'))); }, none, false},
      {"a revision of its snapshot rewritten", [&] { edited(replace("\"revision\":1,", "\"revision\":2,")); }, none,
       false},
      {"its cursor rewritten", [&] { edited(replace("{\"cursor\":4,", "{\"cursor\":5,")); }, missing, false},
      {"its cursor rewritten as a real number", [&] { edited(replace("{\"cursor\":4,", "{\"cursor\":4.0,")); }, missing,
       false},
      {"its evidence rewritten", [&] { edited(replace(evidence, std::string(64, 'e'))); }, missing, false},
      {"torn after its write", [&] { edited([](std::string& text) { text.pop_back(); }); },
       "FormatException: Accepted baseline is not valid JSON", false},
  };
  // Turns each result into an exception, so that a fingerprint, a lack of agreement, an empty
  // selection and a parse error can all be compared as one string.
  auto judge = [&](bool snapshots, bool& known) {
    return test::failureOf([&] {
      const std::vector<BaselineFile> files =
          GenerationActivation::acceptedBaselineFiles(library, 4, evidence, snapshots);
      known = !files.empty();
      // One file without a ready fingerprint makes the whole set count as not known. An empty set
      // was already set to false above.
      for (const BaselineFile& file : files) known = known && file.snapshotFingerprint.has_value();
      if (files.empty()) throw StateError("(no file kept)");
      throw StateError(GenerationActivation::agreeingBaselineFingerprint(files).value_or("(no agreement)"));
    });
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    for (const std::string& name : baselineNames()) fs::remove(lib.workspace() / name);
    row.files();
    // Stays false when the read throws before judge can assign it, as it does for the torn file.
    bool known = false;
    EXPECT_EQ(judge(false, known), row.outcome);
    EXPECT_EQ(known, row.known);
    // Asking for the snapshots forces the files to be decoded, so known must now be false in every
    // row while the outcome stays the same as in the quick check.
    EXPECT_EQ(judge(true, known), row.outcome);
    EXPECT_FALSE(known);
  }
}

// After restart recovery: a committed library whose baseline file is missing
// gets one rebuilt from the completed evidence and the single staged manifest
// of its digest, checked against the committed revision ledger.
struct RecoveredSite : BaselineSite {
  // Uses the ids of the entries saved in the library, at revisions 2 and 3, so that it can be
  // compared with the ledger by id.
  Json manifest(int64_t latest, int64_t secondRevision = 3) const {
    Json plantsJson = Json::array();
    plantsJson.push_back(test::snapshotPlant(plants[0].id, 2));
    plantsJson.push_back(test::snapshotPlant(plants[1].id, secondRevision));
    return {{"format", "tvn-v046-nas-stage-4e1"},
            {"latest_event_id", latest},
            {"plants", plantsJson},
            {"photos", Json::array()}};
  }
  // Commits the library at cursor 5 under the manifest's digest and lays out
  // the stage and the completed evidence.
  std::string commit(const Json& staged, const LibrarySyncRecord::Revisions& ledger) {
    // The text is made once, because the digest stored in the database and in the evidence must be
    // that of the exact bytes in the staged file. The store must still be open here, since
    // setState writes to it.
    const std::string text = jsonText(staged);
    const std::string digest = sha256Hex(text);
    setState(5, digest, ledger);
    test::writeFile(lib.workspace() / "TVN_X17_STAGE_X21B12_a" / "ready_1_0123456789abcdef" / "snapshot.json", text);
    fs::create_directories(root());
    test::writeFile(root() / "X17D_Completed.json",
                    GenerationActivation::evidenceText(std::string(64, 'c'), digest, std::string(64, 'a')));
    return digest;
  }
  // The defaults give the revisions 2 and 3 that manifest() holds. ledger(4) therefore disagrees
  // with it on the second entry only.
  LibrarySyncRecord::Revisions ledger(int64_t second = 3) const { return {{plants[0].id, 2}, {plants[1].id, second}}; }
  fs::path root() const { return lib.transactionRoot(); }
  std::string check() {
    return test::failureOf([&] { checkRecoveredBaseline(lib.library(), root()); });
  }
};

class RecoveredBaselineTest : public ::testing::Test, public RecoveredSite {};

TEST_F(RecoveredBaselineTest, RebuildsTheMissingFileFromTheStagedManifest) {
  const Json staged = manifest(5);
  const std::string digest = commit(staged, ledger());
  // The check is given paths and not this store, so the database is closed before it runs.
  store().close();
  const Json rebuilt = checkRecoveredBaseline(lib.library(), root());
  EXPECT_EQ(rebuilt, StageReconciliation::snapshotFromVerifiedManifest(staged, true));
  ASSERT_EQ(baselineNames().size(), 1u);
  // The rebuilt file must also satisfy the ordinary opener for the committed cursor and digest,
  // not just be returned to the caller.
  EXPECT_EQ(acceptedSnapshotForCursor(lib.library(), 5, digest), rebuilt);
  EXPECT_TRUE(pendingNames().empty());
  // A second check finds that file and writes no other.
  EXPECT_EQ(checkRecoveredBaseline(lib.library(), root()), rebuilt);
  EXPECT_EQ(baselineNames().size(), 1u);
}

TEST(RecoveredBaseline, RefusesARebuildItCannotProve) {
  struct Case {
    const char* name;
    std::function<void(RecoveredSite&)> prepare;
    std::string message;
  };
  // Each row commits a state and spoils one thing about it, so the message shows which check
  // refused it. For example, commit always sets cursor 5, so manifest(6) fails on the cursor while
  // its digest still matches.
  const std::vector<Case> cases = {
      {"two stages holding the same manifest",
       [](RecoveredSite& t) {
         t.commit(t.manifest(5), t.ledger());
         // The copy is identical, and that is still refused: the staged manifest has to be found
         // exactly once.
         fs::copy(t.lib.workspace() / "TVN_X17_STAGE_X21B12_a", t.lib.workspace() / "TVN_X17_STAGE_X21B12_b",
                  fs::copy_options::recursive);
       },
       "Unique approved recovery snapshot unavailable."},
      {"no stage of the manifest",
       [](RecoveredSite& t) {
         t.commit(t.manifest(5), t.ledger());
         fs::remove_all(t.lib.workspace() / "TVN_X17_STAGE_X21B12_a");
       },
       "Unique approved recovery snapshot unavailable."},
      {"evidence still under its pending name",
       [](RecoveredSite& t) {
         t.commit(t.manifest(5), t.ledger());
         fs::rename(t.root() / "X17D_Completed.json", t.root() / "X17D_Pending.json");
       },
       "Completed recovery evidence unavailable."},
      {"manifest digest in capitals",
       [](RecoveredSite& t) {
         const std::string digest = t.commit(t.manifest(5), t.ledger());
         std::string upper = digest;
         for (char& ch : upper) ch = char(std::toupper(ch));
         // Replaces the evidence that commit wrote, while the database keeps the lower case
         // digest. The spelling alone is enough for a refusal.
         test::writeFile(t.root() / "X17D_Completed.json",
                         GenerationActivation::evidenceText(std::string(64, 'c'), upper, std::string(64, 'a')));
       },
       "Committed manifest fingerprint invalid."},
      {"a manifest of another cursor", [](RecoveredSite& t) { t.commit(t.manifest(6), t.ledger()); },
       "Recovery snapshot cursor differs from committed database."},
      {"a ledger revision the manifest does not hold", [](RecoveredSite& t) { t.commit(t.manifest(5), t.ledger(4)); },
       "Approved snapshot and committed revisions differ."},
      {"a ledger missing an entry",
       [](RecoveredSite& t) {
         t.commit(t.manifest(5), {{t.plants[0].id, 2}});
       },
       "Approved snapshot and committed revisions differ."},
      {"a manifest entry naming two revisions",
       [](RecoveredSite& t) {
         Json staged = t.manifest(5);
         // Changed before commit, so the digest covers the altered manifest and still matches.
         // What remains wrong is an entry with revision 3 in one member and 9 in another.
         staged["plants"][1]["server_revision"] = 9;
         t.commit(staged, t.ledger());
       },
       "Recovered manifest revision identity differs."},
      {"a baseline file that disagrees with the matching one",
       [](RecoveredSite& t) {
         const std::string digest = t.commit(t.manifest(5), t.ledger());
         // Both files carry the committed cursor and digest but hold different snapshots, so
         // existing files that conflict are refused and not replaced by a rebuild.
         writeAcceptedBaseline(t.lib.library(), 5, digest, test::snapshotOf({"p1"}));
         writeAcceptedBaseline(t.lib.library(), 5, digest, test::snapshotOf({"p2"}));
       },
       "Recovered persistent baseline fingerprint differs."},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // A new library for each row, so no stage, evidence or ledger carries over from the row
    // before.
    RecoveredSite site;
    row.prepare(site);
    site.store().close();
    // Taken after the close, because closing a database can itself change files in the workspace,
    // which would look like a change made by the check.
    const auto before = site.listing();
    EXPECT_EQ(site.check(), "Bad state: " + row.message);
    EXPECT_EQ(site.listing(), before);
  }
}

TEST_F(RecoveredBaselineTest, RefusesARecoveredStateWithoutACursor) {
  const std::string digest = commit(manifest(5), ledger());
  // Only the cursor changes, back to 0. The digest and both revisions stay, which sets this state
  // apart from a library that was never synchronised.
  setState(0, digest, ledger());
  store().close();
  EXPECT_EQ(check(), "Bad state: Recovered synchronization cursor differs.");
}

// A library that was never synchronised (cursor 0, no revisions) needs no file.
TEST_F(RecoveredBaselineTest, AcceptsANeverSynchronisedLibraryWithoutAFile) {
  // The evidence here is the fingerprint of cursor 0 with no revisions, so the state is consistent
  // in itself. The root exists but holds no completed evidence, and the result is an empty
  // snapshot.
  setState(0, LibrarySyncRecord::revisionEvidenceFingerprint(0, {}));
  fs::create_directories(root());
  store().close();
  EXPECT_EQ(checkRecoveredBaseline(lib.library(), root()), test::snapshotOf({}));
  EXPECT_TRUE(baselineNames().empty());
}

TEST_F(RecoveredBaselineTest, ArchivesTheRootUnderAFreshHistoryName) {
  // The inner folder shows that the root is moved with its contents: after the call it is found
  // inside the archive and the old root path is free again.
  fs::create_directories(root() / "candidate");
  const fs::path archive = archiveRecoveredTransaction(root());
  EXPECT_TRUE(platform::isAbsent(root()));
  EXPECT_EQ(archive.parent_path(), lib.workspace());
  EXPECT_EQ(archive.filename().string().rfind("StepR19_X17D_TVN_X12_X21B11_persistent_history_", 0), 0u);
  EXPECT_EQ(platform::kindOf(archive / "candidate"), platform::EntryKind::directory);
}

}  // namespace
}  // namespace hvl
