// Publications one after another, without a download between them: each
// stages the server's snapshot and builds a candidate as large as the
// library, and what an earlier one left is removed once the next completes,
// so the workspace does not grow with the number of publications.
//
// HVL_DISK_LIBRARY_MB and HVL_DISK_PUBLICATIONS set the library's size and
// the number of publications for a run by hand (defaults 3 and 4);
// HVL_DISK_LIST=1 lists the workspace after each one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/platform/fs.h"
#include "tests/publication/publish_fixture.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

int envNumber(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

// Bytes of the plain files below a folder, links not followed.
uint64_t bytesBelow(const fs::path& dir) {
  uint64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (platform::kindOf(it->path()) == platform::EntryKind::link) it.disable_recursion_pending();
    if (const std::optional<uint64_t> size = platform::regularFileSize(it->path())) total += *size;
  }
  return total;
}

double megabytes(uint64_t bytes) { return double(bytes) / double(1 << 20); }

TEST(PublicationDisk, PublicationsWithoutADownloadDoNotGrowTheWorkspace) {
  const int libraryMb = envNumber("HVL_DISK_LIBRARY_MB", 3);
  const int publications = envNumber("HVL_DISK_PUBLICATIONS", 4);
  constexpr size_t kPhotoBytes = 512 * 1024;

  PublishSite site;
  site.serverPlant("s-keep", "Acer rubrum", "Red maple");
  site.serverPlant("s-change", "Quercus alba", "White oak");
  for (int i = 0; i < libraryMb * 2; ++i)
    site.serverPhoto("p-" + std::to_string(i), "s-keep", "leaf",
                     PublishSite::image(i) + std::string(kPhotoBytes, char('a' + i % 26)));
  site.download();
  const uint64_t library = bytesBelow(site.library());
  ASSERT_GE(library, uint64_t(libraryMb) << 20);

  uint64_t afterFirst = 0;
  for (int round = 1; round <= publications; ++round) {
    Plant changed = *site.store().byId("s-change");
    changed.common = "Changed " + std::to_string(round);
    site.store().save(changed, "update");
    site.publish(site.approval());
    ASSERT_FALSE(site.nas().blocked) << round;

    EXPECT_LE(site.namesWith("TVN_X14_").size(), 1u) << round;
    EXPECT_LE(site.namesWith("TVN_X17_STAGE_").size(), 1u) << round;
    EXPECT_LE(site.namesWith("StepR19_X17D_TVN_X12_X21B11_persistent_history_").size(), 1u) << round;
    // Entries of the workspace at least half as large as the library: the
    // newest activation archive is the only one besides the library.
    uint64_t besides = 0;
    int libraryCopies = 0;
    for (const std::string& name : platform::listNames(site.workspace())) {
      const fs::path path = site.workspace() / name;
      if (path == site.library()) continue;
      const uint64_t bytes = platform::kindOf(path) == platform::EntryKind::directory
                                 ? bytesBelow(path)
                                 : platform::regularFileSize(path).value_or(0);
      besides += bytes;
      if (bytes >= library / 2) ++libraryCopies;
      if (std::getenv("HVL_DISK_LIST")) std::printf("           %9.2f MB %s\n", megabytes(bytes), name.c_str());
    }
    std::printf("[ disk ] publication %2d: %8.1f MB besides the %.1f MB library (%.2f libraries)\n", round,
                megabytes(besides), megabytes(library), double(besides) / double(library));
    EXPECT_LE(libraryCopies, 1) << round;
    if (round == 1) afterFirst = besides;
    // What a publication keeps for itself (its outbox and media ledger, its
    // baseline files) is small; a library-sized copy left over is not.
    EXPECT_LE(besides, afterFirst + uint64_t(round - 1) * (library / 20)) << "the workspace grew at " << round;
  }
  std::fflush(stdout);
  EXPECT_EQ(site.server().entry("s-change")->plant["common"], "Changed " + std::to_string(publications));
}

}  // namespace
}  // namespace hvl::test
