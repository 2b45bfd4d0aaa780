// The generation swap over real library folders: every state a cut can leave,
// what inspection and recovery make of it, and every refusal of a damaged
// generation, journal or transaction area.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/platform/fault.h"
#include "app/platform/file_hash.h"
#include "app/platform/fs.h"
#include "app/sync/generation_digests.h"
#include "app/sync/generation_swap.h"
#include "tests/support/failures.h"
#include "tests/support/generation_fixture.h"
#include "tests/support/library_fixture.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

// Has no base class, so a handler for std::exception does not mistake it for an ordinary failure,
// and stopAt can tell its own cut from a real refusal.
struct Cut {};

// Runs a step and stops it at the named point as a crash would: the step
// never undoes its own work, so an exception there leaves the same files.
void stopAt(const std::string& point, int occurrence, const std::function<void()>& step) {
  int seen = 0;
  auto previous = platform::setFaultHandler([&](std::string_view name) {
    // Occurrences count from 1, and only calls with the same name count. With occurrence 2 the
    // first file copy passes and the second one is cut.
    if (name == point && ++seen == occurrence) throw Cut{};
  });
  bool cut = false;
  try {
    step();
  } catch (const Cut&) {
    cut = true;
  }
  // The earlier handler is put back before the assertion, since ASSERT_TRUE returns from this
  // helper at once. It ends the helper alone; the calling test goes on.
  platform::setFaultHandler(std::move(previous));
  ASSERT_TRUE(cut) << "never reached " << point;
}

// Folds a result and a refusal into one string, so a table column can hold either. The text is set
// only when the step returns; after a throw the failure text is given.
std::string answer(const std::function<SwapRecoveryResult()>& step) {
  std::string text;
  const std::string failure = failureOf([&] { text = std::string(recoveryResultText(step())); });
  return failure == "(passed)" ? text : failure;
}

constexpr const char* kBaseline = "R19RecoveryResult.baseline";
constexpr const char* kCandidate = "R19RecoveryResult.candidate";

// The swap fingerprint built by hand from its definition: name, length and
// digest of the three fixed files, then of every photograph by name.
std::string handFingerprint(const fs::path& g) {
  // Gives one line such as "plants.sqlite:4096:" followed by the hexadecimal digest. The name is
  // relative to the generation, so the same files in another folder give the same line.
  auto line = [&](const std::string& name) {
    return name + ":" + std::to_string(fs::file_size(g / name)) + ":" + sha256File(g / name);
  };
  std::string text =
      line("plants.sqlite") + "\n" + line("X12_DISPOSABLE_ONLY.txt") + "\n" + line("HVL_PRODUCTION_LIBRARY.txt");
  // Each photograph brings its own line break in front, so the text ends without one. Two
  // photographs make five lines; a line break at the end would change the digest.
  for (const std::string& name : platform::listNames(g / "photos")) text += "\n" + line("photos/" + name);
  return sha256Hex(text);
}

// The members are public because the tables' lambdas are not members and work on the fixture
// through a reference.
class AtomicSwap : public ::testing::Test {
 public:
  // Both listings are taken before a test changes anything and serve as the yardstick for where
  // each generation ended up. They read paths from f, which works because f is declared before
  // them and so is constructed first.
  AtomicSwap() : baselineListing(treeListing(lib())), candidateListing(treeListing(f.candidate())) {}

  GenerationSwap swap() const { return {f.layout().root, f.layout().library}; }
  fs::path lib() const { return f.layout().library; }
  fs::path tx() const { return f.layout().root / "R19_Transaction"; }
  // Which of the four generation places hold something.
  std::set<std::string> places() const {
    // The journal and the flags are left out, so a transaction folder that holds nothing but those
    // still gives {"library"}.
    std::set<std::string> out;
    if (present(lib())) out.insert("library");
    for (const char* name : {"next", "previous", "uncommitted"})
      if (present(tx() / name)) out.insert(name);
    return out;
  }
  // Covers the whole workspace, not just the transaction area, so comparing it before and after a
  // call also shows stray files written elsewhere.
  std::vector<std::string> everything() const { return treeListing(f.workspace()); }
  // Rewrites prepared.flag so that a changed journal passes its flag check.
  void rewriteJournal(const std::string& text) const {
    fs::remove(tx() / "journal.json");
    writeFile(tx() / "journal.json", text);
    fs::remove(tx() / "prepared.flag");
    // The flag is the bare digest of the journal's exact bytes. If it were left as it was, an
    // edited journal would be refused for its fingerprint and the check a case aims at would not
    // be reached.
    writeFile(tx() / "prepared.flag", sha256Hex(text));
  }

  GenerationFixture f;
  const std::vector<std::string> baselineListing;
  const std::vector<std::string> candidateListing;
};

// ---- the state and crash tables ----

struct StateRow {
  std::string name;
  // Brings a fresh library into the row's state. It receives the fixture for changing files by
  // hand and the swap for running or cutting its steps.
  std::function<void(AtomicSwap&, const GenerationSwap&)> reach;
  std::string inspect;  // answer or refusal
  std::string recover;
  std::set<std::string> placesAfterRecover;  // where generations stand afterwards
  std::string libraryAfterRecover;           // "baseline", "candidate" or "" (no library)
};
// GoogleTest finds this by argument lookup and prints the row's name; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const StateRow& row, std::ostream* out) { *out << row.name; }

void prepareOnly(AtomicSwap&, const GenerationSwap& s) { s.prepare(); }
std::function<void(AtomicSwap&, const GenerationSwap&)> cutPrepare(std::string point, int occurrence = 1) {
  // Captures by value, because the row runs long after cutPrepare has returned and its arguments
  // are gone.
  return [=](AtomicSwap&, const GenerationSwap& s) { stopAt(point, occurrence, [&] { s.prepare(); }); };
}
// Runs a whole preparation and cuts the activation. At "swap.baseline_moved" there is no library:
// the baseline stands in previous and the candidate still in next. At "swap.candidate_moved" the
// candidate is the library, but no commit flag says so.
std::function<void(AtomicSwap&, const GenerationSwap&)> cutActivate(std::string point) {
  return [=](AtomicSwap&, const GenerationSwap& s) {
    s.prepare();
    stopAt(point, 1, [&] { s.activate(); });
  };
}
std::function<void(AtomicSwap&, const GenerationSwap&)> cutRecover(std::string point) {
  // Needs two cuts: the first leaves an uncommitted swap for recovery to undo, the second stops
  // that recovery halfway. The row then asks whether a further recovery can finish the work.
  return [=](AtomicSwap&, const GenerationSwap& s) {
    s.prepare();
    stopAt("swap.candidate_moved", 1, [&] { s.activate(); });
    stopAt(point, 1, [&] { s.recoverDisposable(); });
  };
}

// The answer as long as the journal or prepared.flag does not yet stand under its final name. The
// library has not been moved by then, so refusing costs nothing.
const std::string kMissingFile = "Bad state: Required plain file missing or linked.";

const std::vector<StateRow>& stateRows() {
  // The rows mostly follow the swap's own order. Before prepared.flag stands, recovery refuses and
  // leaves the baseline in the library; from then until committed.flag stands it answers baseline
  // and rolls back; afterwards it answers candidate. Records torn in place and unexpected names
  // are refused at whatever stage they appear.
  static const std::vector<StateRow> rows = {
      {"Idle", [](AtomicSwap&, const GenerationSwap&) {}, kBaseline, kBaseline, {"library"}, "baseline"},
      {"CutBeforeTheJournal", cutPrepare("swap.tx_created"), kMissingFile, kMissingFile, {"library"}, "baseline"},
      // The journal and flags reach their names only whole, by a rename.
      {"JournalPartlyWritten", cutPrepare("swap.journal_partial"), kMissingFile, kMissingFile, {"library"}, "baseline"},
      {"JournalWrittenNotRenamed",
       cutPrepare("swap.journal_written"),
       kMissingFile,
       kMissingFile,
       {"library"},
       "baseline"},
      {"JournalTornInPlace",
       [](AtomicSwap& t, const GenerationSwap& s) {
         stopAt("swap.tx_created", 1, [&] { s.prepare(); });
         // Puts half a journal under the final name, which a cut during the write cannot do
         // because of the rename. It must be refused as bad JSON, not treated as a missing
         // journal.
         writeFile(t.tx() / "journal.json", R"({"format":"TVN_R19_SYN)");
       },
       "FormatException: Invalid JSON.",
       "FormatException: Invalid JSON.",
       {"library"},
       "baseline"},
      {"JournalWrittenNextNotStarted", cutPrepare("swap.journal"), kMissingFile, kMissingFile, {"library"}, "baseline"},
      {"CopyingNext",
       cutPrepare("swap.next_file_copied", 2),
       kMissingFile,
       kMissingFile,
       {"library", "next"},
       "baseline"},
      {"NextCopiedFlagMissing",
       cutPrepare("swap.next_copied"),
       kMissingFile,
       kMissingFile,
       {"library", "next"},
       "baseline"},
      {"PreparedFlagPartlyWritten",
       cutPrepare("swap.prepared_partial"),
       kMissingFile,
       kMissingFile,
       {"library", "next"},
       "baseline"},
      {"PreparedFlagWrittenNotRenamed",
       cutPrepare("swap.prepared_written"),
       kMissingFile,
       kMissingFile,
       {"library", "next"},
       "baseline"},
      {"PreparedFlagTornInPlace",
       [](AtomicSwap& t, const GenerationSwap& s) {
         stopAt("swap.next_copied", 1, [&] { s.prepare(); });
         // Half of the right digest, 32 of 64 characters. The start matches, so a comparison by
         // prefix would let it pass.
         writeFile(t.tx() / "prepared.flag", sha256Hex(readFile(t.tx() / "journal.json")).substr(0, 32));
       },
       "Bad state: Prepared journal fingerprint mismatch.",
       "Bad state: Prepared journal fingerprint mismatch.",
       {"library", "next"},
       "baseline"},
      {"Prepared", prepareOnly, kBaseline, kBaseline, {"library", "next"}, "baseline"},
      {"HalfSwapped", cutActivate("swap.baseline_moved"), kBaseline, kBaseline, {"library", "next"}, "baseline"},
      {"SwappedUncommitted",
       cutActivate("swap.candidate_moved"),
       kBaseline,
       kBaseline,
       {"library", "uncommitted"},
       "baseline"},
      // Before the commit flag's rename the swap is uncommitted: recovery
      // removes the unpublished flag and rolls back.
      {"CommitFlagPartlyWritten",
       cutActivate("swap.committed_partial"),
       kBaseline,
       kBaseline,
       {"library", "uncommitted"},
       "baseline"},
      {"CommitFlagWrittenNotRenamed",
       cutActivate("swap.committed_written"),
       kBaseline,
       kBaseline,
       {"library", "uncommitted"},
       "baseline"},
      {"CommitFlagTornInPlace",
       [](AtomicSwap& t, const GenerationSwap& s) {
         s.prepare();
         stopAt("swap.candidate_moved", 1, [&] { s.activate(); });
         // A commit flag that is present but wrong is neither a commit nor an open swap. Recovery
         // refuses and does not roll back, so the candidate stays in the library and the baseline
         // in previous.
         writeFile(t.tx() / "committed.flag", sha256Hex(readFile(t.tx() / "journal.json")).substr(0, 32));
       },
       "Bad state: Committed journal fingerprint differs.",
       "Bad state: Committed journal fingerprint differs.",
       {"library", "previous"},
       "candidate"},
      // A temporary name is what a cut leaves only while its final name is
      // absent, and only as a plain file.
      {"UnpublishedFlagBesideItsFinalName",
       [](AtomicSwap& t, const GenerationSwap& s) {
         s.prepare();
         s.activate();
         writeFile(t.tx() / "committed.flag.pending", readFile(t.tx() / "committed.flag"));
       },
       "Bad state: Unknown transaction artifact; recovery blocked.",
       "Bad state: Unknown transaction artifact; recovery blocked.",
       {"library", "previous"},
       "candidate"},
      {"LinkedUnpublishedFlag",
       [](AtomicSwap& t, const GenerationSwap& s) {
         s.prepare();
         stopAt("swap.candidate_moved", 1, [&] { s.activate(); });
         writeFile(t.f.workspace() / "elsewhere.flag", "kept");
         // The final name is absent, as after a real cut, so the link is the one thing wrong. Its
         // target lies outside the transaction folder and is part of the workspace listing, which
         // must stay the same.
         fs::create_symlink(t.f.workspace() / "elsewhere.flag", t.tx() / "committed.flag.pending");
       },
       "Bad state: Linked or wrongly typed transaction artifact.",
       "Bad state: Linked or wrongly typed transaction artifact.",
       {"library", "previous"},
       "candidate"},
      {"UnpublishedRecordOfAnUnknownName",
       [](AtomicSwap& t, const GenerationSwap& s) {
         s.prepare();
         // The name of a generation folder with the ending of an unpublished record: the ending
         // alone does not make a file one that recovery may remove.
         writeFile(t.tx() / "next.pending", "");
       },
       "Bad state: Unknown transaction artifact; recovery blocked.",
       "Bad state: Unknown transaction artifact; recovery blocked.",
       {"library", "next"},
       "baseline"},
      {"Committed",
       [](AtomicSwap&, const GenerationSwap& s) {
         s.prepare();
         s.activate();
       },
       kCandidate,
       kCandidate,
       {"library", "previous"},
       "candidate"},
      {"RollingBack",
       cutRecover("swap.recover_candidate_moved_out"),
       kBaseline,
       kBaseline,
       {"library", "uncommitted"},
       "baseline"},
      {"RolledBack",
       cutRecover("swap.recover_baseline_restored"),
       kBaseline,
       kBaseline,
       {"library", "uncommitted"},
       "baseline"},
  };
  return rows;
}

class SwapStates : public AtomicSwap, public ::testing::WithParamInterface<StateRow> {};

TEST_P(SwapStates, InspectionAndRecoveryAnswerAsTheTablesSay) {
  const StateRow& row = GetParam();
  const GenerationSwap s = swap();
  row.reach(*this, s);
  // Taken after the state is reached, so the comparisons below measure inspection and recovery and
  // not the steps that led here.
  const std::vector<std::string> before = everything();

  EXPECT_EQ(answer([&] { return s.inspectReadOnly(); }), row.inspect);
  EXPECT_EQ(everything(), before) << "inspection wrote";

  EXPECT_EQ(answer([&] { return s.recoverDisposable(); }), row.recover);
  // Only an answer of baseline may go with moved files, since that is where a rollback happens.
  // For a refusal or a committed swap the workspace has to be the same as before.
  if (row.recover != kBaseline) {
    EXPECT_EQ(everything(), before) << "a refusal or a committed swap moved something";
  }
  EXPECT_EQ(places(), row.placesAfterRecover);
  if (row.libraryAfterRecover == "baseline") {
    EXPECT_EQ(treeListing(lib()), baselineListing);
  }
  if (row.libraryAfterRecover == "candidate") {
    EXPECT_EQ(treeListing(lib()), candidateListing);
  }
  // The independent candidate is never touched.
  EXPECT_EQ(treeListing(f.candidate()), candidateListing);
  // A second recovery finds the state the first one left.
  if (row.recover == kBaseline || row.recover == kCandidate) {
    // A successful recovery also clears away records left under their temporary names, whichever
    // way the swap was settled.
    EXPECT_EQ(unpublishedSwapRecords(f.workspace()), std::vector<std::string>{});
    const std::vector<std::string> settled = everything();
    // Recovery may itself be cut and started again, so running it on a settled state must give the
    // same answer and move nothing.
    EXPECT_EQ(answer([&] { return s.recoverDisposable(); }), row.recover);
    EXPECT_EQ(everything(), settled);
  }
}

// GoogleTest uses the row's name as part of the test's name, so it must be unique within its table
// and consist of letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, SwapStates, ::testing::ValuesIn(stateRows()),
                         [](const auto& info) { return info.param.name; });

// ---- the main road ----

TEST_F(AtomicSwap, ActivationMovesTheCandidateInAndKeepsTheBaseline) {
  const GenerationSwap s = swap();
  // Listed before the swap so that the end of the test can show that this neighbouring folder took
  // no part in it.
  const std::vector<std::string> annex = treeListing(f.workspace() / "HVL_LibraryAnnex");
  s.prepare();
  const std::string journal = readFile(tx() / "journal.json");
  const Json decoded = parseJson(journal);
  ASSERT_EQ(decoded.size(), 6u);
  // The first 50 characters are the opening with "format" (11), its value (37) and the closing
  // quote with the comma (2). The raw text is compared because the flags hold a digest of these
  // very bytes, so the order of members counts when writing.
  EXPECT_EQ(journal.substr(0, 50), R"({"format":"TVN_R19_SYNTHETIC_ATOMIC_SWAP_ONLY_V1",)");
  EXPECT_NE(journal.find(R"("production_apply":false,"publish":false,"automatic_recovery":false})"), std::string::npos);
  EXPECT_EQ(readFile(tx() / "prepared.flag"), sha256Hex(journal));
  // Preparation makes a full copy of the candidate inside the transaction folder; activation then
  // works with that copy, and the independent candidate stays where it is.
  EXPECT_EQ(treeListing(tx() / "next"), candidateListing);

  s.activate();
  EXPECT_EQ(readFile(tx() / "committed.flag"), sha256Hex(journal));
  EXPECT_EQ(treeListing(lib()), candidateListing);
  EXPECT_EQ(treeListing(tx() / "previous"), baselineListing);
  // The folder next has become the library, so it is gone, and no temporary name remains beside
  // the three records.
  EXPECT_EQ(platform::listNames(tx()),
            (std::vector<std::string>{"committed.flag", "journal.json", "prepared.flag", "previous"}));
  EXPECT_EQ(s.inspectReadOnly(), SwapRecoveryResult::candidate);
  EXPECT_EQ(treeListing(f.workspace() / "HVL_LibraryAnnex"), annex);
}

// The fingerprint lines are fixed: an empty photos folder gives three lines.
TEST_F(AtomicSwap, FingerprintOfAGenerationWithoutPhotographsHasThreeLines) {
  // Rows and files have to go together: a row whose file is missing would be refused as an
  // inventory mismatch before any fingerprint is made.
  execute(lib(), "DELETE FROM photos");
  for (const std::string& name : platform::listNames(lib() / "photos")) fs::remove(lib() / "photos" / name);
  auto line = [&](const std::string& name) {
    return name + ":" + std::to_string(fs::file_size(lib() / name)) + ":" + sha256File(lib() / name);
  };
  const std::string expected = sha256Hex(line("plants.sqlite") + "\n" + line("X12_DISPOSABLE_ONLY.txt") + "\n" +
                                         line("HVL_PRODUCTION_LIBRARY.txt"));
  swap().prepare();
  const Json journal = parseJson(readFile(tx() / "journal.json"));
  EXPECT_EQ(journal["baseline_sha256"], expected);
  // The candidate still has its photographs, so this covers the longer form of the text in the
  // same journal.
  EXPECT_EQ(journal["candidate_sha256"], handFingerprint(f.candidate()));
}

// A photograph that grows while the generation is hashed is refused, never
// fingerprinted half-read.
TEST_F(AtomicSwap, FileGrowingWhileHashedIsRefused) {
  const fs::path photo = lib() / "photos" / "growing.png";
  // 32 << 20 is 33,554,432 bytes, enough for hashing to take a while, so that the other thread can
  // append in the meantime. No row refers to the file, which is allowed.
  writeFile(photo, std::string(32 << 20, 'p'));
  std::atomic<bool> stop{false};
  std::atomic<bool> growing{false};
  std::thread grower([&] {
    // Opened for appending, and flushed after each byte, so that the growth reaches the file at
    // once and does not wait in the stream's buffer.
    std::ofstream out(photo, std::ios::binary | std::ios::app);
    while (!stop.load()) {
      out.put('g');
      out.flush();
      growing = true;
    }
  });
  // On a busy machine the thread may start only after a short hash is done.
  while (!growing.load()) std::this_thread::yield();
  // The text is kept and compared after the join. Leaving the test with the thread still joinable
  // would end the whole program.
  const std::string failure = failureOf([&] { swap().inspectReadOnly(); });
  stop = true;
  grower.join();
  EXPECT_EQ(failure, "Bad state: Generation file changed during incremental hashing.");
}

// ---- damaged generations ----

struct DefectRow {
  std::string name;
  // Takes the folder as an argument because the same defect is applied to the library in one test
  // and to the candidate in others.
  std::function<void(const fs::path& generation)> apply;
  std::string failure;  // "(passed)" when the generation is accepted
};
void PrintTo(const DefectRow& row, std::ostream* out) { *out << row.name; }

// Needs at least one photograph, since front() of an empty vector is undefined.
std::string firstPhotoName(const fs::path& generation) { return platform::listNames(generation / "photos").front(); }

const std::vector<DefectRow>& defectRows() {
  static const std::string inventory = "Bad state: Unexpected library generation inventory.";
  static const std::string unsafeInventory = "Bad state: Unsafe photograph inventory.";
  static const std::string unsafeReference = "Bad state: Unsafe or duplicated photograph reference.";
  // Points the first photograph row at another name. The name is put straight into the SQL text
  // between single quotes, so it must not contain one itself.
  auto reference = [](std::string name) {
    return [name](const fs::path& g) { execute(g, "UPDATE photos SET file_name='" + name + "' WHERE rowid=1"); };
  };
  // Adds a file that no row mentions. Such a file is accepted when its name is allowed, so a
  // refusal in these cases is about the name.
  auto photoFile = [](std::string name) {
    return [name](const fs::path& g) { writeFile(g / "photos" / name, "bytes"); };
  };
  static const std::vector<DefectRow> rows = {
      {"ResearchReviewFile", [](const fs::path& g) { writeFile(g / "pending_ai_review.json", "{}"); }, inventory},
      {"AuditFolder", [](const fs::path& g) { fs::create_directory(g / "library_audits"); }, inventory},
      {"BackupsFolder", [](const fs::path& g) { fs::create_directory(g / "backups"); }, inventory},
      {"DatabaseJournal", [](const fs::path& g) { writeFile(g / "plants.sqlite-journal", ""); }, inventory},
      {"MissingMaintenanceMarker", [](const fs::path& g) { fs::remove(g / "X12_DISPOSABLE_ONLY.txt"); }, inventory},
      {"MissingPhotosFolder", [](const fs::path& g) { fs::remove_all(g / "photos"); },
       "Bad state: Production storage directory missing or linked."},
      {"MaintenanceMarkerDiffers", [](const fs::path& g) { writeFile(g / "X12_DISPOSABLE_ONLY.txt", "TVN_X12_OTHER"); },
       "Bad state: Application library marker differs."},
      {"MaintenanceMarkerTooLong",
       [](const fs::path& g) {
         // The marker text is 41 characters, so this file has 1041 bytes. A single line end after
         // the text is accepted in the next row, which leaves the length as the reason for the
         // refusal.
         writeFile(g / "X12_DISPOSABLE_ONLY.txt", "TVN_X12_DISPOSABLE_STORAGE_MAINTENANCE_V1" + std::string(1000, ' '));
       },
       "Bad state: Application library marker differs."},
      {"MaintenanceMarkerWithLineEnd",
       [](const fs::path& g) {
         writeFile(g / "X12_DISPOSABLE_ONLY.txt", "TVN_X12_DISPOSABLE_STORAGE_MAINTENANCE_V1\n");
       },
       "(passed)"},
      {"OlderSchema", [](const fs::path& g) { execute(g, "PRAGMA user_version = 2"); },
       "Bad state: Application schema version differs."},
      {"NotADatabase", [](const fs::path& g) { writeFile(g / "plants.sqlite", std::string(4096, 'x')); },
       "Bad state: Invalid fixture SQLite database: file is not a database"},
      {"PhotographOfNoEntry",
       [](const fs::path& g) {
         execute(g,
                 "INSERT INTO photos(id,plant_id,category,file_name,updated_at) VALUES('p','nobody','leaf','o.png',1)");
         // The file the new row names does exist, so the missing entry 'nobody' is what remains to
         // be found, not a missing photograph.
         writeFile(g / "photos" / "o.png", "bytes");
       },
       "Bad state: SQLite integrity failed."},
      {"RowNamesAMissingFile", [](const fs::path& g) { fs::remove(g / "photos" / firstPhotoName(g)); },
       "Bad state: Photograph inventory mismatch."},
      {"UnreferencedPhotograph", photoFile("loose.jpg"), "(passed)"},
      {"DashesDigitsAndInnerDots", photoFile("-x_1.JPG"), "(passed)"},
      {"NameWithABlank", photoFile("a b.png"), unsafeInventory},
      {"NameEndingInADot", photoFile("a."), unsafeInventory},
      {"FolderInPhotos", [](const fs::path& g) { fs::create_directory(g / "photos" / "sub"); }, unsafeInventory},
      {"LinkInPhotos",
       [](const fs::path& g) { fs::create_symlink(g / "photos" / firstPhotoName(g), g / "photos" / "link.png"); },
       unsafeInventory},
      {"EmptyReference", reference(""), unsafeReference},
      {"ParentReference", reference(".."), unsafeReference},
      {"ReferenceWithASlash", reference("a/b.png"), unsafeReference},
      {"ReferenceWithABackslash", reference("a\\b.png"), unsafeReference},
      {"ReferenceWithAColon", reference("c:b.png"), unsafeReference},
      {"TwoRowsOneFile",
       [](const fs::path& g) {
         // Both rows name a file that exists and has an allowed name; sharing it is the defect.
         execute(g, "UPDATE photos SET file_name=(SELECT file_name FROM photos WHERE rowid=1) WHERE rowid=2");
       },
       unsafeReference},
      {"LinkedDatabase",
       [](const fs::path& g) {
         // The database moves out of the generation with its content intact and is reached through
         // a link of the same name, so reading through the path would find nothing wrong.
         fs::rename(g / "plants.sqlite", g.parent_path() / "elsewhere.sqlite");
         fs::create_symlink(g.parent_path() / "elsewhere.sqlite", g / "plants.sqlite");
       },
       "Bad state: Production generation database missing or linked."},
  };
  return rows;
}

class DamagedGeneration : public AtomicSwap, public ::testing::WithParamInterface<DefectRow> {};

// Each defect in the library is refused before anything is written; in the
// candidate it is refused by the same validation.
TEST_P(DamagedGeneration, IsRefusedBeforeAnythingIsWritten) {
  const DefectRow& row = GetParam();
  row.apply(lib());
  const std::vector<std::string> before = everything();
  EXPECT_EQ(failureOf([&] { swap().prepare(); }), row.failure);
  // An accepted row goes through a complete preparation, which does write, so the comparison
  // applies to refusals alone.
  if (row.failure != "(passed)") {
    EXPECT_EQ(everything(), before);
  }
}

TEST_P(DamagedGeneration, InTheCandidateIsRefusedLikewise) {
  const DefectRow& row = GetParam();
  row.apply(f.candidate());
  EXPECT_EQ(failureOf([&] { swap().prepare(); }), row.failure);
}

// The check of a database's bytes in memory answers as the check of its file.
TEST_P(DamagedGeneration, ItsDatabaseBytesCheckedInMemoryAnswerAsItsFile) {
  const DefectRow& row = GetParam();
  row.apply(f.candidate());
  // These refusals can be told from the database's bytes. The others concern markers, names or
  // links in the folder, which the bytes know nothing about, so the check in memory must pass
  // them.
  static const std::set<std::string> databaseFailures = {
      "Bad state: Application schema version differs.",
      "Bad state: Invalid fixture SQLite database: file is not a database", "Bad state: SQLite integrity failed.",
      "Bad state: Unsafe or duplicated photograph reference."};
  const std::string bytes = test::readFile(f.candidate() / "plants.sqlite");
  std::vector<std::string> names;
  EXPECT_EQ(failureOf([&] { names = GenerationSwap::checkedDatabaseBytes(bytes); }),
            databaseFailures.count(row.failure) ? row.failure : "(passed)");
  // There are names to compare only when the check returned some. The query has no ORDER BY, so
  // the names are expected in the order in which SQLite gives the rows.
  if (!names.empty()) {
    SQLite::Database db((f.candidate() / "plants.sqlite").string(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT file_name FROM photos");
    std::vector<std::string> stored;
    while (query.executeStep()) stored.push_back(query.getColumn(0).getString());
    EXPECT_EQ(names, stored);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedGeneration, ::testing::ValuesIn(defectRows()),
                         [](const auto& info) { return info.param.name; });

// ---- damaged journals and transaction areas ----

struct JournalRow {
  std::string name;
  std::function<void(AtomicSwap&)> apply;
  // Usually a refusal. The row with reordered members has kBaseline here, the normal answer of a
  // prepared swap, and the test branches on that value.
  std::string failure;
};
void PrintTo(const JournalRow& row, std::ostream* out) { *out << row.name; }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Changes the first occurrence and expects to find one. If the text is absent, find returns npos
  // and replace throws std::out_of_range, so a changed journal layout cannot let a case run
  // unedited.
  text.replace(text.find(from), from.size(), to);
  return text;
}

const std::vector<JournalRow>& journalRows() {
  static const std::string invalid = "Bad state: Invalid R19 transaction journal.";
  // Edits the prepared journal as text and renews prepared.flag with it. For the fingerprint given
  // as a number, the old digest becomes the value of a new member "x", so the text still parses as
  // JSON.
  auto edit = [](std::string from, std::string to) {
    return [from, to](AtomicSwap& t) {
      t.rewriteJournal(replaced(readFile(t.f.layout().root / "R19_Transaction" / "journal.json"), from, to));
    };
  };
  static const std::vector<JournalRow> rows = {
      {"SeventhMember", edit("}", R"(,"note":"x"})"), invalid},
      {"PublishTrue", edit(R"("publish":false)", R"("publish":true)"), invalid},
      {"FlagAsText", edit(R"("production_apply":false)", R"("production_apply":"false")"), invalid},
      {"OtherFormat", edit("TVN_R19_SYNTHETIC", "TVN_R20_SYNTHETIC"), invalid},
      {"FingerprintAsNumber", edit(R"("baseline_sha256":")", R"("baseline_sha256":1,"x":")"), invalid},
      {"MembersInAnotherOrder",
       [](AtomicSwap& t) {
         const Json journal = parseJson(readFile(t.tx() / "journal.json"));
         // Same members and values, written in another order with a matching flag. The reader must
         // accept this, although the writer always uses its fixed order.
         t.rewriteJournal(canonicalText(journal, CanonicalForm::storage));
       },
       kBaseline},
      {"NotJson", edit("}", ""), "FormatException: Invalid JSON."},
      {"StrayFile", [](AtomicSwap& t) { writeFile(t.tx() / "notes.txt", ""); },
       "Bad state: Unknown transaction artifact; recovery blocked."},
      {"NextAsAFile",
       [](AtomicSwap& t) {
         fs::remove_all(t.tx() / "next");
         // The name next is a known one, so this is refused for being a file where a folder
         // belongs.
         writeFile(t.tx() / "next", "");
       },
       "Bad state: Linked or wrongly typed transaction artifact."},
      {"PreviousAsALink", [](AtomicSwap& t) { fs::create_directory_symlink(t.tx() / "next", t.tx() / "previous"); },
       "Bad state: Linked or wrongly typed transaction artifact."},
      {"PreparedFlagWithLineEnd",
       [](AtomicSwap& t) {
         const std::string flag = readFile(t.tx() / "prepared.flag");
         fs::remove(t.tx() / "prepared.flag");
         // The digest must match to the byte; a line end that is harmless after a marker text is
         // not accepted in a flag.
         writeFile(t.tx() / "prepared.flag", flag + "\n");
       },
       "Bad state: Prepared journal fingerprint mismatch."},
      {"MarkerDiffers",
       [](AtomicSwap& t) {
         writeFile(t.f.layout().root / "R19_DISPOSABLE_ONLY.txt", "TVN_R19_SYNTHETIC_ATOMIC_SWAP_ONLY_V2");
       },
       "Bad state: Production activation transaction marker invalid."},
      {"OneByteOfTheCandidateChanged",
       [](AtomicSwap& t) {
         const fs::path photo = t.f.candidate() / "photos" / firstPhotoName(t.f.candidate());
         std::string bytes = readFile(photo);
         // Changing one bit always gives a different byte and keeps the file's length, so the
         // digest has to find it. The copy in next is untouched; it is the original that no longer
         // agrees with the journal.
         bytes[0] ^= 1;
         writeFile(photo, bytes);
       },
       "Bad state: Independent candidate changed after preparation."},
  };
  return rows;
}

class DamagedTransaction : public AtomicSwap, public ::testing::WithParamInterface<JournalRow> {};

TEST_P(DamagedTransaction, BlocksInspectionRecoveryAndActivation) {
  const JournalRow& row = GetParam();
  const GenerationSwap s = swap();
  s.prepare();
  row.apply(*this);
  // Listed after the damage is done, so each of the three operations is held to leaving the
  // damaged state exactly as it found it.
  const std::vector<std::string> before = everything();
  EXPECT_EQ(answer([&] { return s.inspectReadOnly(); }), row.failure);
  EXPECT_EQ(answer([&] { return s.recoverDisposable(); }), row.failure);
  EXPECT_EQ(everything(), before);
  if (row.failure == kBaseline) {
    // Member order does not matter to the reader.
    s.activate();
    EXPECT_EQ(s.inspectReadOnly(), SwapRecoveryResult::candidate);
    return;
  }
  // Activation compares the inputs itself and has its own words for a changed candidate; the other
  // kinds of damage give the same refusal as inspection and recovery.
  EXPECT_EQ(failureOf([&] { s.activate(); }),
            row.name == "OneByteOfTheCandidateChanged" ? "Bad state: Prepared inputs changed." : row.failure);
  EXPECT_EQ(everything(), before);
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedTransaction, ::testing::ValuesIn(journalRows()),
                         [](const auto& info) { return info.param.name; });

// ---- refusals of the operations ----

TEST_F(AtomicSwap, CandidateEqualToTheBaselineCreatesNothing) {
  fs::remove_all(f.candidate());
  // Copying the library into the candidate's place gives two valid generations with one
  // fingerprint, so the refusal is about their being equal and not about a defect.
  copyGeneration(lib(), f.candidate());
  const std::vector<std::string> before = everything();
  EXPECT_EQ(failureOf([&] { swap().prepare(); }), "Bad state: Candidate must differ from baseline.");
  EXPECT_EQ(everything(), before);
}

TEST_F(AtomicSwap, NeitherPrepareNorActivateRunsTwice) {
  const GenerationSwap s = swap();
  s.prepare();
  // An existing transaction blocks a second preparation even when the first ended well and nothing
  // in it is damaged.
  EXPECT_EQ(failureOf([&] { s.prepare(); }), "Bad state: Existing transaction; never overwrite.");
  s.activate();
  const std::vector<std::string> before = everything();
  EXPECT_EQ(failureOf([&] { s.activate(); }), "Bad state: Swap already progressed; use recover.");
  EXPECT_EQ(failureOf([&] { s.prepare(); }), "Bad state: Existing transaction; never overwrite.");
  EXPECT_EQ(everything(), before);
}

// Each copy is read back once it is flushed; a copied file changed before
// then is caught although the source's digests are already known.
TEST_F(AtomicSwap, PreparationRefusesACopyThatChangedBeforeItsCheck) {
  const GenerationDigests::Scope digests;
  const fs::path copied = tx() / "next" / "plants.sqlite";
  auto previous = platform::setFaultHandler([&](std::string_view name) {
    // The point is reached after each copied file, and the database may not be there yet at the
    // first one; opening it for appending then would create it. The added byte changes the copy
    // after its source was hashed.
    if (name == "swap.next_file_copied" && present(copied)) std::ofstream(copied, std::ios::app) << "x";
  });
  EXPECT_EQ(failureOf([&] { swap().prepare(); }), "Bad state: Copied candidate differs from source.");
  platform::setFaultHandler(std::move(previous));
  // Without this flag the swap does not count as prepared, so the spoiled copy cannot be
  // activated.
  EXPECT_FALSE(present(tx() / "prepared.flag"));
}

TEST_F(AtomicSwap, ActivationRefusesALibraryChangedAfterPreparation) {
  const GenerationSwap s = swap();
  s.prepare();
  // A loose photograph with an allowed name leaves the library valid, so only the comparison with
  // the journal's fingerprint can catch the change.
  writeFile(lib() / "photos" / "late.png", "late");
  const std::vector<std::string> before = everything();
  EXPECT_EQ(failureOf([&] { s.activate(); }), "Bad state: Prepared inputs changed.");
  EXPECT_EQ(everything(), before);
}

// A refused commit boundary leaves shape c, which recovery rolls back.
TEST_F(AtomicSwap, FailedCommitBoundaryLeavesARecoverableShape) {
  const GenerationSwap s = swap();
  s.prepare();
  auto previous = platform::setFaultHandler([&](std::string_view name) {
    // By this point the library path already holds the candidate, so the late file lands in the
    // generation about to be committed.
    if (name == "swap.candidate_moved") writeFile(lib() / "photos" / "late.png", "late");
  });
  EXPECT_EQ(failureOf([&] { s.activate(); }), "Bad state: Commit boundary preflight failed; no marker written.");
  platform::setFaultHandler(std::move(previous));
  EXPECT_TRUE(platform::isAbsent(tx() / "committed.flag"));
  // Takes the late file out again, so the candidate has its prepared content when recovery moves
  // it away and puts the baseline back.
  fs::remove(lib() / "photos" / "late.png");
  EXPECT_EQ(s.recoverDisposable(), SwapRecoveryResult::baseline);
  EXPECT_EQ(treeListing(lib()), baselineListing);
}

struct CommittedRow {
  std::string name;
  std::function<void(AtomicSwap&)> apply;
  // A function because two of the messages contain digests that are known only when the test runs.
  std::function<std::string(AtomicSwap&)> failure;
};
void PrintTo(const CommittedRow& row, std::ostream* out) { *out << row.name; }

const std::vector<CommittedRow>& committedRows() {
  // Gives a constant message the same shape as a computed one, so both fit the column.
  auto fixed = [](std::string text) { return [text](AtomicSwap&) { return text; }; };
  auto journal = [](AtomicSwap& t, const char* key) {
    return parseJson(readFile(t.tx() / "journal.json"))[key].get<std::string>();
  };
  static const std::vector<CommittedRow> rows = {
      {"NextStillPresent", [](AtomicSwap& t) { copyGeneration(t.f.candidate(), t.tx() / "next"); },
       fixed("Bad state: Unexpected next generation remains.")},
      {"UncommittedStillPresent", [](AtomicSwap& t) { copyGeneration(t.f.candidate(), t.tx() / "uncommitted"); },
       fixed("Bad state: Unexpected uncommitted generation remains.")},
      {"CommitFlagWithLineEnd",
       [](AtomicSwap& t) {
         const std::string flag = readFile(t.tx() / "committed.flag");
         fs::remove(t.tx() / "committed.flag");
         writeFile(t.tx() / "committed.flag", flag + "\n");
       },
       fixed("Bad state: Committed journal fingerprint differs.")},
      {"ActiveGenerationChanged", [](AtomicSwap& t) { writeFile(t.lib() / "photos" / "late.png", "late"); },
       [journal](AtomicSwap& t) {
         // The expected digest is read from the journal and the actual one is built by hand from
         // the changed library, so the message is checked without using the swap's own hashing.
         return "Bad state: Committed active generation fingerprint differs.\nExpected: " +
                journal(t, "candidate_sha256") + "\nActual: " + handFingerprint(t.lib());
       }},
      {"PreviousGenerationChanged",
       [](AtomicSwap& t) { writeFile(t.tx() / "previous" / "photos" / "late.png", "late"); },
       [journal](AtomicSwap& t) {
         return "Bad state: Previous generation fingerprint differs.\nExpected: " + journal(t, "baseline_sha256") +
                "\nActual: " + handFingerprint(t.tx() / "previous");
       }},
  };
  return rows;
}

class DamagedCommit : public AtomicSwap, public ::testing::WithParamInterface<CommittedRow> {};

TEST_P(DamagedCommit, IsRefusedAndLeftInPlace) {
  const CommittedRow& row = GetParam();
  const GenerationSwap s = swap();
  s.prepare();
  s.activate();
  row.apply(*this);
  // Has to come after the damage, because the "Actual" part is the digest of the changed
  // generation.
  const std::string expected = row.failure(*this);
  const std::vector<std::string> before = everything();
  EXPECT_EQ(answer([&] { return s.inspectReadOnly(); }), expected);
  // Once the commit flag stands, recovery does not fall back to the baseline over a damaged
  // generation; it refuses with the same words as inspection and leaves everything where it is.
  EXPECT_EQ(answer([&] { return s.recoverDisposable(); }), expected);
  EXPECT_EQ(everything(), before);
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedCommit, ::testing::ValuesIn(committedRows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace hvl::test
