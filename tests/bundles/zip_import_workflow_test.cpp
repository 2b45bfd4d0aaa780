// The extraction step of the large-library import: the folder guards, the
// archive profile, the real extraction program as a child, its time limit and
// the check that the archive stayed as it was.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/bundles/zip_import_workflow.h"
#include "app/platform/folders.h"
#include "tests/bundles/bundle_fixture.h"
#include "tests/support/failures.h"
#include "tests/support/temp_home.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;

// Runs the real extraction program inside a throwaway temporary folder and compares the exact text
// of each refusal. The fixture lays out three marked folders, a test writes backup.zip or spoils
// something, and extract() or failure() then runs the step on whatever the three paths hold at
// that moment. The program path and the time limit are static settings shared by the whole
// process, so a guard object sets the program for each test and resets both afterwards.
struct Seams {
  Seams() { ZipImportWorkflow::setExtractorForTesting(fs::path(HVL_ZIP_EXTRACT)); }
  ~Seams() {
    ZipImportWorkflow::setExtractorForTesting({});
    ZipImportWorkflow::setTimeLimitForTesting({});
  }
};

class ZipWorkflowTest : public ::testing::Test {
 protected:
  ZipWorkflowTest() {
    library = makeFolder("TVN_X12_library", "X12_DISPOSABLE_ONLY.txt", "TVN_X12_DISPOSABLE_STORAGE_MAINTENANCE_V1");
    // This marker ends in a newline while the one in the refusal test does not. Extraction
    // succeeds with this form, so a trailing newline does not spoil a marker.
    zipFolder = makeFolder("TVN_X18C7_user", "X18C7_ZIP_ONLY.txt", "TVN_X18C7_DISPOSABLE_ZIP_V1\n");
    extraction = makeFolder("TVN_X18C6_run1", "X18C6_IMPORT_ONLY.txt", "TVN_X18C6_DISPOSABLE_FILE_IMPORT_V1");
  }

  fs::path makeFolder(const std::string& name, const std::string& marker, const std::string& text) {
    const fs::path folder = temp.path() / name;
    fs::create_directories(folder);
    test::writeFile(folder / marker, text);
    return folder;
  }
  void writeArchive(const std::string& bytes) { test::writeFile(zipFolder / "backup.zip", bytes); }
  void extract() { ZipImportWorkflow::_extractDisposableZipBackup(library, zipFolder, extraction); }
  std::string failure() {
    return test::failureOf([&] { extract(); });
  }

  test::TempDir temp{"hvl-zipflow"};
  // Makes the test's own directory count as the temporary folder, because the guards want the ZIP
  // folder directly inside it.
  platform::TemporaryFolderScope scope{temp.path()};
  Seams seams;
  fs::path library, zipFolder, extraction;
  test::SmallBundle bundle;
};

TEST_F(ZipWorkflowTest, ExtractsTheBundleIntoTheMarkedRoot) {
  writeArchive(bundle.zip());
  extract();
  EXPECT_EQ(test::readFile(extraction / "manifest.json"), jsonText(bundle.manifest));
  EXPECT_EQ(test::readFile(extraction / "photos/a.jpg"), "photo-bytes-1");
  EXPECT_TRUE(fs::exists(zipFolder / "backup.zip"));
}

TEST_F(ZipWorkflowTest, RefusesBeforeTheExtractionStarts) {
  struct Case {
    const char* title;
    std::function<void()> spoil;
    const char* message;
  };
  // Each spoil step breaks one condition of a valid setup, so the message shows which guard
  // stopped it. A photos folder counts as a leftover even when it is empty.
  const std::vector<Case> cases = {
      {"empty archive", [&] { writeArchive(""); }, "FormatException: ZIP exceeds disposable archive profile"},
      {"no archive", [&] { fs::remove(zipFolder / "backup.zip"); }, "FormatException: Import file missing or linked"},
      {"linked archive",
       [&] {
         fs::rename(zipFolder / "backup.zip", temp.path() / "elsewhere.zip");
         fs::create_symlink(temp.path() / "elsewhere.zip", zipFolder / "backup.zip");
       },
       "FormatException: Import file missing or linked"},
      {"leftover file", [&] { test::writeFile(extraction / "old.txt", "x"); },
       "FormatException: ZIP extraction destination is not empty"},
      {"leftover photo folder", [&] { fs::create_directories(extraction / "photos"); },
       "FormatException: ZIP extraction destination is not empty"},
      {"wrong marker text", [&] { test::writeFile(zipFolder / "X18C7_ZIP_ONLY.txt", "TVN_X18C7_DISPOSABLE_ZIP_V2"); },
       "FormatException: Invalid disposable import marker"},
      {"oversized marker",
       [&] {
         // The right text followed by 1024 spaces, 35 + 1024 = 1059 bytes in all, so a correct
         // beginning is not enough.
         test::writeFile(extraction / "X18C6_IMPORT_ONLY.txt",
                         "TVN_X18C6_DISPOSABLE_FILE_IMPORT_V1" + std::string(1024, ' '));
       },
       "FormatException: Invalid disposable import marker"},
      {"missing library marker", [&] { fs::remove(library / "X12_DISPOSABLE_ONLY.txt"); },
       "FormatException: Import file missing or linked"},
      {"ZIP folder without its prefix",
       [&] {
         const fs::path renamed = temp.path() / "X18C7_user";
         fs::rename(zipFolder, renamed);
         zipFolder = renamed;
       },
       "FormatException: Import requires marked Windows temporary fixture"},
      {"ZIP folder not directly in the temporary folder",
       [&] {
         // The name keeps its required prefix and only the parent is wrong. That parent must exist
         // before the rename.
         const fs::path nested = temp.path() / "nest" / "TVN_X18C7_user";
         fs::create_directories(nested.parent_path());
         fs::rename(zipFolder, nested);
         zipFolder = nested;
       },
       "FormatException: Import requires marked Windows temporary fixture"},
      {"linked extraction root",
       [&] {
         const fs::path real = temp.path() / "real_root";
         fs::rename(extraction, real);
         fs::create_directory_symlink(real, extraction);
       },
       "FormatException: Import directory missing or linked"},
  };
  const fs::path original = zipFolder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // A case may have moved folders or left files beside them, so the whole temporary folder is
    // rebuilt, not just the three marked ones.
    fs::remove_all(temp.path());
    fs::create_directories(temp.path());
    library = makeFolder("TVN_X12_library", "X12_DISPOSABLE_ONLY.txt", "TVN_X12_DISPOSABLE_STORAGE_MAINTENANCE_V1");
    zipFolder = makeFolder("TVN_X18C7_user", "X18C7_ZIP_ONLY.txt", "TVN_X18C7_DISPOSABLE_ZIP_V1");
    extraction = makeFolder("TVN_X18C6_run1", "X18C6_IMPORT_ONLY.txt", "TVN_X18C6_DISPOSABLE_FILE_IMPORT_V1");
    writeArchive(bundle.zip());
    c.spoil();
    EXPECT_EQ(failure(), c.message);
    EXPECT_FALSE(fs::exists(extraction / "manifest.json"));
    zipFolder = original;
  }
}

// The two photo names differ only in letter case and still count as duplicates. The program's own
// message follows the step's prefix.
TEST_F(ZipWorkflowTest, ReportsTheProgramsRefusal) {
  writeArchive(
      test::zipOf({{"manifest.json", jsonText(bundle.manifest)}, {"photos/a.jpg", "1"}, {"photos/A.JPG", "2"}}));
  EXPECT_EQ(failure(), "FormatException: ZIP extraction rejected: Duplicate ZIP entry.");
}

TEST_F(ZipWorkflowTest, AMissingProgramIsRefusedAsAMissingFile) {
  writeArchive(bundle.zip());
  ZipImportWorkflow::setExtractorForTesting(temp.path() / "no-such-program");
  EXPECT_EQ(failure(), "FormatException: Import file missing or linked");
}

TEST_F(ZipWorkflowTest, KillsTheProgramAtItsTimeLimit) {
  std::string photo(8 << 20, '\0');
  // Scattered bytes keep the photo from compressing to almost nothing, so 8 MiB of real work
  // stands against a 1 ms limit. Byte 0 is 0x00 and byte 1 is 0xEF.
  for (size_t i = 0; i < photo.size(); ++i) photo[i] = char((i * 2654435761u) >> 11);
  writeArchive(test::zipOf({{"manifest.json", jsonText(bundle.manifest)}, {"photos/a.jpg", photo}}));
  ZipImportWorkflow::setTimeLimitForTesting(std::chrono::milliseconds(1));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(), "FormatException: ZIP extraction rejected: extraction time limit exceeded");
  // Even a one-byte archive normally gets two minutes, so a return within five seconds shows that
  // the override took effect.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(ZipWorkflowTest, TheTimeLimitGrowsWithTheArchive) {
  EXPECT_EQ(ZipImportWorkflow::extractionTimeLimit(1), std::chrono::milliseconds(120000));
  // One GiB adds one minute to the two-minute base. The largest accepted archive adds seventeen,
  // giving 1,140,000 ms or 19 minutes.
  EXPECT_EQ(ZipImportWorkflow::extractionTimeLimit(int64_t(1) << 30), std::chrono::milliseconds(180000));
  EXPECT_EQ(ZipImportWorkflow::extractionTimeLimit(ZipImportWorkflow::kMaxArchiveBytes),
            std::chrono::milliseconds(120000 + 17 * 60000));
}

TEST_F(ZipWorkflowTest, RefusesAnArchiveThatChangedWhileItWasExtracted) {
  writeArchive(bundle.zip());
  // The real program, then a change to the archive before the step re-reads it.
  const fs::path wrapper = temp.path() / "extract-and-touch";
  // The script keeps the program's exit code in rc before appending a byte to the archive, then
  // exits with it. A successful extraction therefore still reports success, and only the changed
  // archive can cause the refusal.
  test::writeFile(wrapper, std::string("#!/bin/sh\n\"") + HVL_ZIP_EXTRACT +
                               "\"; rc=$?; printf x >> \"$TVN_X18C7_ZIP\"; exit $rc\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  ZipImportWorkflow::setExtractorForTesting(wrapper);
  EXPECT_EQ(failure(), "FormatException: ZIP changed during extraction");
  // The refusal comes after extraction, and the extracted files stay where they are.
  EXPECT_TRUE(fs::exists(extraction / "photos/a.jpg"));
}

}  // namespace
}  // namespace hvl
