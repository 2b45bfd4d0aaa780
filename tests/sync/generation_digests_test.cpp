#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/base/sha256.h"
#include "app/sync/generation_digests.h"
#include "tests/support/temp_home.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::writeFile;

// Past the settling time, so what is read now may be remembered.
void settle() { std::this_thread::sleep_for(150ms); }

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
  {
    SQLite::Database db(database.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE photos(file_name TEXT); INSERT INTO photos VALUES('a.jpg')");
  }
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
  {
    SQLite::Database db(original.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE photos(file_name TEXT); INSERT INTO photos VALUES('a.jpg')");
  }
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

}  // namespace
}  // namespace hvl
