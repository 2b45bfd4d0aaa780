#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/base/sha256.h"
#include "app/platform/fault.h"
#include "app/platform/file_identity.h"
#include "app/sync/generation_digests.h"
#include "tests/support/failures.h"
#include "tests/support/temp_home.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::writeFile;

// Past the settling time, so what is read now may be remembered.
void settle() { std::this_thread::sleep_for(150ms); }

// A database of one photograph row, closed again.
void oneRowDatabase(const fs::path& database) {
  SQLite::Database db(database.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("CREATE TABLE photos(file_name TEXT); INSERT INTO photos VALUES('a.jpg')");
}

// Rewrites the bytes in place: same inode, same size.
void overwrite(const fs::path& file, const std::string& bytes) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

struct Reads {
  uint64_t start = GenerationDigests::bytesRead();
  uint64_t since() const { return GenerationDigests::bytesRead() - start; }
};

TEST(GenerationDigests, AnUnchangedSettledFileIsReadOnceInAScope) {
  TempDir dir;
  const fs::path file = dir.path() / "photo.jpg";
  writeFile(file, std::string(4096, 'a'));
  settle();
  const GenerationDigests::Scope scope;
  Reads reads;
  EXPECT_EQ(GenerationDigests::of(file).sha256, sha256Hex(std::string(4096, 'a')));
  EXPECT_EQ(GenerationDigests::of(file).sha256, sha256Hex(std::string(4096, 'a')));
  EXPECT_EQ(GenerationDigests::of(file).bytes, 4096u);
  EXPECT_EQ(reads.since(), 4096u);
}

TEST(GenerationDigests, AChangedOrFreshFileIsReadAgain) {
  TempDir dir;
  const fs::path file = dir.path() / "photo.jpg";
  writeFile(file, std::string(4096, 'a'));
  settle();
  const GenerationDigests::Scope scope;
  GenerationDigests::of(file);
  // Same size, same inode: only the times tell.
  overwrite(file, std::string(4096, 'b'));
  EXPECT_EQ(GenerationDigests::of(file).sha256, sha256Hex(std::string(4096, 'b')));

  // Written just now: read every time until it has settled.
  const fs::path fresh = dir.path() / "fresh.jpg";
  writeFile(fresh, "new");
  Reads reads;
  GenerationDigests::of(fresh);
  GenerationDigests::of(fresh);
  EXPECT_EQ(reads.since(), 6u);
}

TEST(GenerationDigests, WithoutAScopeEveryCallReads) {
  TempDir dir;
  const fs::path file = dir.path() / "photo.jpg";
  writeFile(file, "abc");
  settle();
  for (int i = 0; i < 2; ++i) {
    const GenerationDigests::Scope scope;
    EXPECT_EQ(GenerationDigests::of(file).sha256, sha256Hex("abc"));
  }
  Reads reads;
  overwrite(file, "xyz");
  EXPECT_EQ(GenerationDigests::of(file).sha256, sha256Hex("xyz"));
  EXPECT_EQ(reads.since(), 0u);  // counted only inside a scope
}

TEST(GenerationDigests, ADatabaseIsCheckedAgainAfterACommit) {
  TempDir dir;
  const fs::path database = dir.path() / "plants.sqlite";
  oneRowDatabase(database);
  settle();
  const GenerationDigests::Scope scope;
  int checks = 0;
  auto check = [&] {
    ++checks;
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    SQLite::Statement names(db, "SELECT file_name FROM photos ORDER BY file_name");
    std::vector<std::string> found;
    while (names.executeStep()) found.push_back(names.getColumn(0).getString());
    return found;
  };
  EXPECT_EQ(GenerationDigests::checkedDatabase(database, check), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(GenerationDigests::checkedDatabase(database, check), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(checks, 1);
  {
    SQLite::Database db(database.string(), SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO photos VALUES('b.jpg')");
  }
  EXPECT_EQ(GenerationDigests::checkedDatabase(database, check), (std::vector<std::string>{"a.jpg", "b.jpg"}));
  EXPECT_EQ(checks, 2);
  // A check that fails is never remembered.
  settle();
  int failures = 0;
  auto failing = [&]() -> std::vector<std::string> {
    ++failures;
    throw std::runtime_error("damaged");
  };
  EXPECT_THROW(GenerationDigests::checkedDatabase(database, failing), std::runtime_error);
  EXPECT_THROW(GenerationDigests::checkedDatabase(database, failing), std::runtime_error);
  EXPECT_EQ(failures, 2);
}

// A store shared by two steps (a prepare, then its apply) keeps what the first
// read for the second, while a file changed in between is read again.
TEST(GenerationDigests, AStoreSharedByTwoStepsKeepsItsDigestsBetweenThem) {
  TempDir dir;
  const fs::path kept = dir.path() / "kept.jpg";
  const fs::path changed = dir.path() / "changed.jpg";
  writeFile(kept, "kept");
  writeFile(changed, "old!");
  settle();
  GenerationDigests shared;
  {
    const GenerationDigests::Scope prepare(shared);
    GenerationDigests::of(kept);
    GenerationDigests::of(changed);
  }
  overwrite(changed, "new!");
  Reads reads;
  {
    const GenerationDigests::Scope apply(shared);
    const GenerationDigests::Scope inner;  // the activation's own scope joins it
    EXPECT_EQ(GenerationDigests::of(kept).sha256, sha256Hex("kept"));
    EXPECT_EQ(GenerationDigests::of(changed).sha256, sha256Hex("new!"));
  }
  EXPECT_EQ(reads.since(), 4u);
  // Once the step ends nothing stays active: a scope of its own reads again.
  const GenerationDigests::Scope own;
  GenerationDigests::of(kept);
  EXPECT_EQ(reads.since(), 8u);
}

// Check results are shared by content: a verified copy of a checked database
// is not checked again, while a copy that differs in one byte is.
TEST(GenerationDigests, ACopyOfACheckedDatabaseIsNotCheckedAgain) {
  TempDir dir;
  const fs::path original = dir.path() / "plants.sqlite";
  oneRowDatabase(original);
  const fs::path copy = dir.path() / "copy.sqlite";
  const fs::path altered = dir.path() / "altered.sqlite";
  fs::copy_file(original, copy);
  fs::copy_file(original, altered);
  {
    std::fstream out(altered, std::ios::in | std::ios::out | std::ios::binary | std::ios::ate);
    out.seekg(-1, std::ios::end);
    const char last = char(out.get());
    out.seekp(-1, std::ios::end);
    out.put(char(~last));  // one byte differs
  }
  settle();
  const GenerationDigests::Scope scope;
  std::vector<fs::path> checked;
  auto check = [&](const fs::path& file) {
    return [&checked, file] {
      checked.push_back(file);
      return std::vector<std::string>{"a.jpg"};
    };
  };
  for (const fs::path& file : {original, copy, altered, copy})
    EXPECT_EQ(GenerationDigests::checkedDatabase(file, check(file)), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(checked, (std::vector<fs::path>{original, altered}));
}

// Without the wait, files just copied are read again at every later check.
TEST(GenerationDigests, SettledCopiesAreReadOnceAfterTheWait) {
  TempDir dir;
  const GenerationDigests::Scope scope;
  const fs::path large = dir.path() / "large.jpg";
  writeFile(large, std::string(16 * 1024 * 1024, 'l'));
  GenerationDigests::awaitSettled({large});
  Reads reads;
  GenerationDigests::of(large);
  GenerationDigests::of(large);
  EXPECT_EQ(reads.since(), 16u * 1024 * 1024);

  // Too small to be worth the wait: it returns at once and reads stay fresh.
  const fs::path small = dir.path() / "small.jpg";
  writeFile(small, "abc");
  const auto start = std::chrono::steady_clock::now();
  GenerationDigests::awaitSettled({small});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 80ms);
  Reads again;
  GenerationDigests::of(small);
  GenerationDigests::of(small);
  EXPECT_EQ(again.since(), 6u);
}

// A copy taken to hold its source's bytes is not read by the checks before
// the next copy of it; that copy reads it once and refuses bytes other than
// the presumed ones. Same size, same identity: only the bytes differ.
TEST(GenerationDigests, APresumedCopyIsCheckedByTheCopyThatReadsIt) {
  struct Case {
    const char* name;
    std::string presumed;
    std::string outcome;
  };
  const std::string held(4096, 'c');
  const std::vector<Case> cases = {
      {"the copy holds the presumed bytes", held, "(passed)"},
      {"the copy holds other bytes", std::string(4096, 'd'), "FormatException: Application generation copy differs"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path copy = dir.path() / "copy.jpg";
    const fs::path next = dir.path() / "next.jpg";
    writeFile(copy, held);
    settle();
    const GenerationDigests::Scope scope;
    const GenerationDigests::Presumption presumption;
    ASSERT_TRUE(GenerationDigests::presume(copy, {4096, sha256Hex(row.presumed)}));
    EXPECT_TRUE(GenerationDigests::unreadPresumption(dir.path()));
    Reads reads;
    EXPECT_EQ(GenerationDigests::of(copy).sha256, sha256Hex(row.presumed));
    EXPECT_EQ(reads.since(), 0u);
    EXPECT_EQ(test::failureOf([&] { GenerationDigests::copyFile(copy, next); }), row.outcome);
    EXPECT_EQ(reads.since(), 4096u);
    EXPECT_EQ(test::readFile(next), held);
    EXPECT_FALSE(GenerationDigests::unreadPresumption(dir.path()));
    // Read once, the copy's digest is what was read.
    EXPECT_EQ(GenerationDigests::of(copy).sha256, sha256Hex(held));
  }
}

// Nothing is presumed outside a presumption, of a file not yet settled, or of
// one whose size differs; a digest nobody read is forgotten with it.
TEST(GenerationDigests, APresumptionHoldsOnlyWhileItLivesAndOnlyForSettledFiles) {
  TempDir dir;
  const fs::path file = dir.path() / "copy.jpg";
  const std::string bytes(4096, 'e');
  const GenerationDigests::Hashed other{4096, sha256Hex(std::string(4096, 'f'))};
  writeFile(file, bytes);
  const GenerationDigests::Scope scope;
  {
    const GenerationDigests::Presumption presumption;
    EXPECT_FALSE(GenerationDigests::presume(file, other));  // just written
  }
  settle();
  EXPECT_FALSE(GenerationDigests::presume(file, other));  // no presumption
  {
    const GenerationDigests::Presumption presumption;
    EXPECT_FALSE(GenerationDigests::presume(file, {4095, other.sha256}));
    EXPECT_TRUE(GenerationDigests::presume(file, other));
    EXPECT_EQ(GenerationDigests::of(file).sha256, other.sha256);
  }
  EXPECT_FALSE(GenerationDigests::unreadPresumption(dir.path()));
  EXPECT_EQ(GenerationDigests::of(file).sha256, sha256Hex(bytes));
}

// A check of a database whose digest is only presumed is not lent to other
// files of those bytes until the copy that reads it agrees.
TEST(GenerationDigests, ACheckOfAPresumedDatabaseIsLentOnlyOnceItsCopyAgrees) {
  TempDir dir;
  const fs::path copy = dir.path() / "plants.sqlite";
  oneRowDatabase(copy);
  const fs::path twin = dir.path() / "twin.sqlite";
  fs::copy_file(copy, twin);
  settle();
  const GenerationDigests::Hashed digest{fs::file_size(copy), sha256Hex(test::readFile(copy))};
  std::vector<fs::path> checked;
  auto check = [&](const fs::path& file) {
    GenerationDigests::checkedDatabase(file, [&checked, file] {
      checked.push_back(file);
      return std::vector<std::string>{"a.jpg"};
    });
  };
  {
    const GenerationDigests::Scope scope;
    const GenerationDigests::Presumption presumption;
    ASSERT_TRUE(GenerationDigests::presume(copy, digest));
    check(copy);
    check(twin);
  }
  {
    const GenerationDigests::Scope scope;
    const GenerationDigests::Presumption presumption;
    ASSERT_TRUE(GenerationDigests::presume(copy, digest));
    check(copy);
    const fs::path next = dir.path() / "next.sqlite";
    GenerationDigests::copyFile(copy, next);
    check(next);
  }
  EXPECT_EQ(checked, (std::vector<fs::path>{copy, twin, copy}));
}

// Copies of a batch run on a few threads but fail as the loop of single
// copies would: with the first failing pair's error, every pair before it
// copied; the fault point passes once per copy.
TEST(GenerationDigests, ABatchOfCopiesFailsAtItsFirstFailingPair) {
  constexpr size_t kFiles = 8;
  const std::string kMiB(1024 * 1024, 'p');
  auto bytesOf = [&](size_t i) { return kMiB + std::to_string(i); };
  struct Case {
    const char* name;
    std::optional<size_t> failing;  // the pair whose copy fails
    std::function<void(const fs::path& from, const fs::path& to)> spoil;
    std::string mentions;  // a part of the failure's text
    bool presumeWrong = false;
  };
  const std::vector<Case> cases = {
      {"every pair copies", std::nullopt, nullptr, "(passed)"},
      {"a source is missing", 3, [](const fs::path& from, const fs::path&) { fs::remove(from); }, "s3.jpg"},
      {"a destination exists", 5, [](const fs::path&, const fs::path& to) { writeFile(to, "old"); }, "d5.jpg"},
      {"a presumed source holds other bytes", 2, nullptr, "Application generation copy differs", true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::vector<std::pair<fs::path, fs::path>> pairs;
    for (size_t i = 0; i < kFiles; ++i) {
      pairs.emplace_back(dir.path() / ("s" + std::to_string(i) + ".jpg"),
                         dir.path() / ("d" + std::to_string(i) + ".jpg"));
      writeFile(pairs.back().first, bytesOf(i));
    }
    settle();
    const GenerationDigests::Scope scope;
    const GenerationDigests::Presumption presumption;
    for (size_t i = 0; i < kFiles; ++i) {
      const std::string held = row.presumeWrong && row.failing == i ? bytesOf(i + 1) : bytesOf(i);
      ASSERT_TRUE(GenerationDigests::presume(pairs[i].first, {held.size(), sha256Hex(held)}));
    }
    if (row.spoil) row.spoil(pairs[*row.failing].first, pairs[*row.failing].second);
    int passes = 0;
    platform::setFaultHandler([&](std::string_view point) {
      if (point == "test.copied") ++passes;
    });
    const std::string failure = test::failureOf([&] { GenerationDigests::copyFiles(pairs, "test.copied"); });
    platform::setFaultHandler({});
    EXPECT_NE(failure.find(row.mentions), std::string::npos) << failure;
    const size_t copiedBefore = row.failing.value_or(kFiles);
    for (size_t i = 0; i < copiedBefore; ++i) EXPECT_EQ(test::readFile(pairs[i].second), bytesOf(i)) << i;
    EXPECT_GE(passes, int(copiedBefore));
    if (!row.failing) {
      EXPECT_EQ(passes, int(kFiles));
    }
  }
}

// What a read-ahead hashed is not read again by the checks after it, unless
// it changed; a file it could not read is left for them, which say why.
TEST(GenerationDigests, AReadAheadServesTheChecksAfterItWhileTheFilesStayAsTheyWere) {
  TempDir dir;
  std::vector<fs::path> files;
  for (int i = 0; i < 6; ++i) {
    files.push_back(dir.path() / ("p" + std::to_string(i) + ".jpg"));
    writeFile(files.back(), std::string(1024 * 1024, char('a' + i)));
  }
  const fs::path missing = dir.path() / "missing.jpg";
  settle();
  const GenerationDigests::Scope scope;
  Reads reads;
  std::vector<fs::path> ahead = files;
  ahead.push_back(missing);
  GenerationDigests::readAhead(ahead);
  EXPECT_EQ(reads.since(), 6u * 1024 * 1024);
  overwrite(files[4], std::string(1024 * 1024, 'z'));
  Reads after;
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(GenerationDigests::of(files[size_t(i)]).sha256,
              sha256Hex(std::string(1024 * 1024, i == 4 ? 'z' : char('a' + i))));
  EXPECT_EQ(after.since(), 1024u * 1024);
  EXPECT_NE(test::failureOf([&] { GenerationDigests::of(missing); }), "(passed)");
  // Files not settled (their times ahead of the clock) are read ahead but not kept.
  const fs::path fresh = dir.path() / "fresh.jpg";
  const fs::path other = dir.path() / "other.jpg";
  writeFile(fresh, std::string(4 * 1024 * 1024, 'f'));
  writeFile(other, std::string(4 * 1024 * 1024, 'o'));
  for (const fs::path& file : {fresh, other}) fs::last_write_time(file, fs::file_time_type::clock::now() + 60s);
  Reads again;
  GenerationDigests::readAhead({fresh, other, files[0]});
  EXPECT_EQ(again.since(), 8u * 1024 * 1024);
  GenerationDigests::of(fresh);
  EXPECT_EQ(again.since(), 12u * 1024 * 1024);
}

// The state of a checked database stands only while the file keeps the bytes
// the passing check read: by its own identity, or as a settled file of the
// same bytes; not after a commit, not for a failed check, not outside a scope.
TEST(GenerationDigests, ACheckedStateAnswersOnlyForTheBytesACheckPassed) {
  TempDir dir;
  const fs::path database = dir.path() / "plants.sqlite";
  const fs::path twin = dir.path() / "twin.sqlite";
  const fs::path damaged = dir.path() / "damaged.sqlite";
  oneRowDatabase(database);
  fs::copy_file(database, twin);
  fs::copy_file(database, damaged);
  overwrite(damaged, "not a database");
  settle();
  EXPECT_FALSE(GenerationDigests::checkedState(database));
  const GenerationDigests::Scope scope;
  auto passing = [] { return std::vector<std::string>{"a.jpg"}; };
  auto failing = []() -> std::vector<std::string> { throw std::runtime_error("damaged"); };
  GenerationDigests::checkedDatabase(database, passing);
  EXPECT_THROW(GenerationDigests::checkedDatabase(damaged, failing), std::runtime_error);
  const auto state = GenerationDigests::checkedState(database);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->first, *platform::regularFileIdentity(database));
  EXPECT_EQ(state->second, *platform::sqliteChangeCounter(database));
  EXPECT_FALSE(GenerationDigests::checkedState(twin));  // its bytes not read yet
  GenerationDigests::of(twin);
  EXPECT_TRUE(GenerationDigests::checkedState(twin));
  EXPECT_FALSE(GenerationDigests::checkedState(damaged));
  {
    SQLite::Database db(database.string(), SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO photos VALUES('b.jpg')");
  }
  EXPECT_FALSE(GenerationDigests::checkedState(database));
}

// A database checked in memory as it is copied is not checked again from a
// file of its bytes; a failing check in memory, or one above the bound, is
// left to the file's own check.
TEST(GenerationDigests, ADatabaseCheckedAsItIsCopiedIsNotCheckedFromItsFile) {
  struct Case {
    const char* name;
    bool memoryPasses;
    uint64_t maxBytes;
    int memoryChecks, fileChecks;
  };
  const std::vector<Case> cases = {
      {"the check in memory passes", true, 1 << 20, 1, 0},
      {"the check in memory fails", false, 1 << 20, 1, 1},
      {"the database is above the bound", true, 100, 0, 1},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path source = dir.path() / "source.sqlite";
    const fs::path copy = dir.path() / "copy.sqlite";
    oneRowDatabase(source);
    const std::string bytes = test::readFile(source);
    settle();
    const GenerationDigests::Scope scope;
    int memoryChecks = 0, fileChecks = 0;
    GenerationDigests::copyDatabase(source, copy, "test.copied", row.maxBytes, [&](std::string_view held) {
      ++memoryChecks;
      EXPECT_EQ(held, bytes);
      if (!row.memoryPasses) throw std::runtime_error("damaged");
      return std::vector<std::string>{"a.jpg"};
    });
    EXPECT_EQ(test::readFile(copy), bytes);
    settle();
    EXPECT_EQ(GenerationDigests::checkedDatabase(copy,
                                                 [&] {
                                                   ++fileChecks;
                                                   return std::vector<std::string>{"a.jpg"};
                                                 }),
              std::vector<std::string>{"a.jpg"});
    EXPECT_EQ(memoryChecks, row.memoryChecks);
    EXPECT_EQ(fileChecks, row.fileChecks);
  }
}

// A check run ahead on another thread serves the later check of the same
// database only while the file stays as it was checked; a failing one, or one
// of a file rewritten while it ran, is left to that check.
TEST(GenerationDigests, ACheckRunAheadServesTheLaterCheckOnlyOfTheUnchangedFile) {
  struct Case {
    const char* name;
    bool aheadPasses;
    bool rewrittenDuring;
    bool commitBetween;
    int laterChecks;
  };
  const std::vector<Case> cases = {
      {"unchanged", true, false, false, 0},
      {"the check ahead fails", false, false, false, 1},
      {"rewritten with the same bytes while checked", true, true, false, 1},
      {"a commit after the check ahead", true, false, true, 1},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path database = dir.path() / "plants.sqlite";
    oneRowDatabase(database);
    settle();
    const GenerationDigests::Scope scope;
    std::atomic<bool> aheadThread{false};
    const std::thread::id caller = std::this_thread::get_id();
    {
      const GenerationDigests::CheckAhead ahead(database, [&]() -> std::vector<std::string> {
        aheadThread = std::this_thread::get_id() != caller;
        if (!row.aheadPasses) throw std::runtime_error("damaged");
        if (row.rewrittenDuring) overwrite(database, test::readFile(database));
        return {"a.jpg"};
      });
    }
    EXPECT_TRUE(aheadThread);
    if (row.commitBetween) {
      SQLite::Database db(database.string(), SQLite::OPEN_READWRITE);
      db.exec("INSERT INTO photos VALUES('b.jpg')");
    }
    int laterChecks = 0;
    GenerationDigests::checkedDatabase(database, [&] {
      ++laterChecks;
      return std::vector<std::string>{"later"};
    });
    EXPECT_EQ(laterChecks, row.laterChecks);
    // What it passed names the bytes it read: a settled copy of them borrows it.
    if (row.laterChecks == 0) {
      const fs::path copy = dir.path() / "copy.sqlite";
      fs::copy_file(database, copy);
      settle();
      EXPECT_EQ(GenerationDigests::checkedDatabase(copy, [] { return std::vector<std::string>{"again"}; }),
                std::vector<std::string>{"a.jpg"});
    }
  }
}

// The work beside a database's check in memory runs while the check does, on
// this thread; the check's result is kept, and the work's failure is thrown
// once the check has ended.
TEST(GenerationDigests, WorkBesideADatabaseCheckInMemoryRunsWhileItChecks) {
  for (const bool workFails : {false, true}) {
    SCOPED_TRACE(workFails ? "the work fails" : "the work passes");
    TempDir dir;
    const fs::path source = dir.path() / "source.sqlite";
    const fs::path copy = dir.path() / "copy.sqlite";
    oneRowDatabase(source);
    settle();
    const GenerationDigests::Scope scope;
    std::atomic<bool> checking{false}, checkEnded{false}, workSawCheck{false};
    const std::thread::id caller = std::this_thread::get_id();
    bool workOnCaller = false;
    auto copyIt = [&] {
      GenerationDigests::copyDatabase(
          source, copy, "test.copied", 1 << 20,
          [&](std::string_view) {
            checking = true;
            // Held until the work has seen it running (bounded, so a serial
            // run fails instead of hanging).
            for (int i = 0; i < 500 && !workSawCheck; ++i) std::this_thread::sleep_for(10ms);
            checkEnded = true;
            return std::vector<std::string>{"a.jpg"};
          },
          [&] {
            workOnCaller = std::this_thread::get_id() == caller;
            for (int i = 0; i < 500 && !checking; ++i) std::this_thread::sleep_for(10ms);
            workSawCheck = bool(checking);
            if (workFails) throw std::runtime_error("work failed");
          });
    };
    if (workFails)
      EXPECT_THROW(copyIt(), std::runtime_error);
    else
      copyIt();
    EXPECT_TRUE(workSawCheck);
    EXPECT_TRUE(workOnCaller);
    EXPECT_TRUE(checkEnded);
    if (workFails) continue;
    settle();
    int fileChecks = 0;
    GenerationDigests::checkedDatabase(copy, [&] {
      ++fileChecks;
      return std::vector<std::string>{"a.jpg"};
    });
    EXPECT_EQ(fileChecks, 0);
  }
}

}  // namespace
}  // namespace hvl
