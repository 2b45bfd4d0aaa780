/*
 * Checks how much free disk space a library operation must have and how a library folder is
 * measured. The first two tests are tables over DiskBudget: sizes go in, and a number or the text
 * of a refusal comes out. The folder tests build a small library in a temporary folder and read it
 * in two ways: readGeneration lists files with digests and one fingerprint, measureGenerationBytes
 * gives a plain total. The two apply different rules to the same folder, so the table of refusals
 * holds an expected answer for both.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/base/sha256.h"
#include "app/sync/disk_budget.h"
#include "app/sync/generation_record.h"
#include "tests/support/failures.h"
#include "tests/support/temp_home.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kGiB = 1073741824;
constexpr int64_t kMax = DiskBudget::kMaxProfileBytes;

// The expected numbers follow one formula: three times the sum of generation and media, plus a
// reserve that is the larger of 256 MiB (268435456) and a tenth of the sum. For 4 GiB and 1 GiB
// the sum is 5 GiB, which gives 15 GiB plus half a GiB. The tenth overtakes the fixed reserve at
// 2.5 GiB.
TEST(DiskBudget, RequiredBytesFollowTheProfile) {
  struct Case {
    int64_t generation, media;
    std::string expected;  // the required bytes, or the refusal
  };
  // The upper bound applies to the sum and is inclusive: kMax - 10 with 10 passes, kMax with 1
  // does not. Adding 1 to INT64_MAX would overflow, yet the answer must still be "exceeds". Signs
  // count per argument, so -5 with 10 is invalid although the sum is 5.
  const std::vector<Case> cases = {
      {1, 0, std::to_string(3 + 268435456)},
      {2 * kGiB, 0, std::to_string(6 * kGiB + 268435456)},  // a tenth of 2 GiB is below 256 MiB
      {4 * kGiB, kGiB, std::to_string(15 * kGiB + 5 * kGiB / 10)},
      {kMax, 0, std::to_string(3 * kMax + kMax / 10)},
      {kMax - 10, 10, std::to_string(3 * kMax + kMax / 10)},
      {kMax + 1, 0, "FormatException: Generation exceeds supported storage profile"},
      {kMax, 1, "FormatException: Generation exceeds supported storage profile"},
      {1, INT64_MAX, "FormatException: Generation exceeds supported storage profile"},
      {0, 0, "FormatException: Invalid generation storage budget"},
      {1, -1, "FormatException: Invalid generation storage budget"},
      {-5, 10, "FormatException: Invalid generation storage budget"},
  };
  for (const Case& c : cases) {
    std::string got;
    const std::string failure =
        test::failureOf([&] { got = std::to_string(DiskBudget::requiredBytes(c.generation, c.media)); });
    EXPECT_EQ(failure == "(passed)" ? got : failure, c.expected) << c.generation << " + " << c.media;
  }
}

TEST(DiskBudget, AvailableSpaceMustCoverTheRequirement) {
  const std::string refused = "FormatException: Insufficient free space for guarded library operation";
  struct Case {
    int64_t available, required;
    std::string expected;
  };
  const int64_t r = DiskBudget::requiredBytes(1, 0);
  // Exactly enough is accepted. A requirement of 0 is refused even with 5 bytes free, so it does
  // not count as already met.
  const std::vector<Case> cases = {
      {r, r, "(passed)"}, {r + 1, r, "(passed)"}, {r - 1, r, refused}, {-1, r, refused}, {5, 0, refused},
  };
  for (const Case& c : cases)
    EXPECT_EQ(test::failureOf([&] { DiskBudget::requireAvailable(c.available, c.required); }), c.expected)
        << c.available << " for " << c.required;
}

class GenerationFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(library / "photos");
    test::writeFile(library / "plants.sqlite", "database bytes");
    test::writeFile(library / "HVL_PRODUCTION_LIBRARY.txt", "HVL_PRODUCTION_LIBRARY_V1");
  }
  // Extends an empty file to the wanted size, so limits of many megabytes are reached without
  // writing the bytes; the added part reads as zeros.
  void sized(const fs::path& file, uintmax_t bytes) {
    test::writeFile(file, "");
    fs::resize_file(file, bytes);
  }
  std::string recordFailure() {
    return test::failureOf([&] { readGeneration(library); });
  }
  std::string bytesFailure() {
    return test::failureOf([&] { measureGenerationBytes(library); });
  }
  test::TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialised in order of
  // declaration.
  fs::path library = dir / "TVN_X12_library";
};

TEST_F(GenerationFolderTest, RecordListsTheDatabaseThenPhotographsByPath) {
  test::writeFile(library / "photos" / "b.png", "bee");
  test::writeFile(library / "photos" / "A.png", "ay");
  test::writeFile(library / "photos" / "empty.jpg", "");
  test::writeFile(library / "X12_DISPOSABLE_ONLY.txt", "markers are not part of it");
  const GenerationRecord record = readGeneration(library);
  const std::vector<GenerationFileRecord> expected = {
      {"plants.sqlite", 14, sha256Hex("database bytes")},
      {"photos/A.png", 2, sha256Hex("ay")},
      {"photos/b.png", 3, sha256Hex("bee")},
      {"photos/empty.jpg", 0, sha256Hex("")},
  };
  EXPECT_EQ(record.records, expected);
  EXPECT_EQ(record.photographFiles, 3);
  EXPECT_EQ(record.photographBytes, 5);
  // Rebuilds the fingerprint independently: one object per file, in record order, turned into
  // canonical storage text and hashed. Reordering the files would change it.
  Json list = Json::array();
  for (const auto& r : expected) list.push_back(Json{{"path", r.path}, {"bytes", r.bytes}, {"sha256", r.sha256}});
  EXPECT_EQ(record.fingerprint, sha256Hex(canonicalText(list, CanonicalForm::storage)));
  EXPECT_EQ(measureGenerationBytes(library), 14 + 5);

  // A marker's content does not move the fingerprint; a photograph byte does.
  test::writeFile(library / "HVL_PRODUCTION_LIBRARY.txt", "changed");
  EXPECT_EQ(readGeneration(library).fingerprint, record.fingerprint);
  // Same length as "bee", so the photograph's digest alone has to move the fingerprint.
  test::writeFile(library / "photos" / "b.png", "bed");
  EXPECT_NE(readGeneration(library).fingerprint, record.fingerprint);
}

TEST_F(GenerationFolderTest, LimitsAndRefusalsOfTheRecordAndTheByteCount) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string record;  // refusal of the generation record
    std::string bytes;   // refusal of the generation byte count
  };
  const std::string passed = "(passed)";
  // Sizes sit right at the limits: 134217728 is 128 MiB and 52428801 is 50 MiB plus one byte. A
  // plain journal stops the record but not the byte count; a linked log stops both, even though
  // its target does not exist.
  const std::vector<Case> cases = {
      {"empty database", [&] { test::writeFile(library / "plants.sqlite", ""); },
       "FormatException: Application database exceeds candidate bounds",
       "FormatException: Database exceeds application storage profile"},
      {"database one byte over 128 MiB", [&] { sized(library / "plants.sqlite", 134217729); },
       "FormatException: Application database exceeds candidate bounds",
       "FormatException: Database exceeds application storage profile"},
      {"database of 128 MiB", [&] { sized(library / "plants.sqlite", 134217728); }, passed, passed},
      {"journal beside the database", [&] { test::writeFile(library / "plants.sqlite-journal", "j"); },
       "FormatException: Unexpected SQLite recovery sidecar", passed},
      {"linked write-ahead log", [&] { fs::create_symlink("nowhere", library / "plants.sqlite-wal"); },
       "FormatException: Unexpected SQLite recovery sidecar", "FormatException: Required file missing or linked"},
      {"names differing in case",
       [&] {
         // Needs a file system that distinguishes case; elsewhere the second write would land in
         // the first file and leave no duplicate.
         test::writeFile(library / "photos" / "a.jpg", "1");
         test::writeFile(library / "photos" / "A.JPG", "2");
       },
       "FormatException: Unsafe or duplicate photograph filename", passed},
      {"unsafe name", [&] { test::writeFile(library / "photos" / "a b.jpg", "1"); },
       "FormatException: Unsafe or duplicate photograph filename", passed},
      {"subfolder", [&] { fs::create_directory(library / "photos" / "sub"); },
       "FormatException: Required file missing or linked", "FormatException: Required file missing or linked"},
      {"linked photograph", [&] { fs::create_symlink(library / "plants.sqlite", library / "photos" / "l.jpg"); },
       "FormatException: Required file missing or linked", "FormatException: Required file missing or linked"},
      {"photograph over 50 MiB", [&] { sized(library / "photos" / "big.jpg", 52428801); },
       "FormatException: Photograph exceeds application size limit",
       "FormatException: Photograph exceeds storage profile"},
      {"linked photograph folder",
       [&] {
         fs::rename(library / "photos", dir / "real_photos");
         fs::create_directory_symlink(dir / "real_photos", library / "photos");
       },
       "FormatException: Required directory missing or linked",
       "FormatException: Required directory missing or linked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest calls SetUp once per test, not per row, so each row clears the library and builds
    // it again. The photograph folder that one row moves aside lies outside the library and is
    // removed separately.
    fs::remove_all(library);
    fs::remove_all(dir / "real_photos");
    SetUp();
    c.setup();
    EXPECT_EQ(recordFailure(), c.record);
    EXPECT_EQ(bytesFailure(), c.bytes);
  }
}

TEST_F(GenerationFolderTest, ByteCountIncludesSidecarsAndStopsAtTheMediaProfile) {
  test::writeFile(library / "plants.sqlite-journal", "four");
  test::writeFile(library / "photos" / "p.png", "12345");
  EXPECT_EQ(measureGenerationBytes(library), 14 + 4 + 5);
  // Sparse files: 328 photographs of 50 MiB pass 16 GiB without writing it.
  for (int i = 0; i < 328; ++i) sized(library / "photos" / ("f" + std::to_string(i) + ".jpg"), 52428800);
  // The photographs alone come to 16400 MiB against 16384; 327 of them would reach 16350 and stay
  // below.
  EXPECT_EQ(bytesFailure(), "FormatException: Library exceeds storage profile");
}

}  // namespace
}  // namespace hvl
