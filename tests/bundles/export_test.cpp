// Export: the archive as other ZIP tools read it, the failures of the photo
// checks, and the partial file that never replaces a target on failure.
#include <sys/wait.h>

#include <cstdio>

#include "app/base/errors.h"
#include "app/bundles/zip_reader.h"
#include "tests/bundles/bundle_fixture.h"
#include "tests/support/failures.h"

namespace hvl::test {
namespace {

// Runs a command; its exit code and what it printed.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  // The redirection folds error output into the captured text, so a failed check can print what
  // the tool complained about.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, {}};
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // The pipe is read to its end first; closing it then waits for the child and yields its wait
  // status, not a plain exit code.
  const int status = ::pclose(pipe);
  // A command ended by a signal has no exit code and gives -1, as a pipe that could not be opened
  // does.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Single quotes keep spaces and shell characters in the path literal. The path itself must hold no
// single quote.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

TEST_F(BundleTest, ExportIsAZipThatUnzipAndZipinfoAccept) {
  Plant acer = saveEntry("Acer rubrum");
  Plant gone = saveEntry("Betula nigra");
  // The copy in gone stays usable after the erase, so a photo can still be added to the erased
  // entry. Both must appear in the export.
  storage().erase(gone);
  addPhoto(acer, "leaf", "leaf-bytes", "Ann", "");
  addPhoto(gone, "whole", "whole-bytes");
  TempDir out;
  const auto target = out / "Halvenor-2026-01-01.talvin.zip";
  service().exportBundle(target);

  const auto [testCode, testOut] = run("unzip -t " + quoted(target));
  EXPECT_EQ(testCode, 0) << testOut;
  EXPECT_NE(testOut.find("No errors detected"), std::string::npos) << testOut;
  const auto [infoCode, info] = run("zipinfo -v " + quoted(target));
  ASSERT_EQ(infoCode, 0) << info;
  // Three entries, each deflated, rw-r--r-- from Unix.
  size_t deflated = 0, unixMode = 0;
  // Each hit is judged only up to the end of its own line, and the final step past the hit keeps
  // the search from finding it again.
  for (size_t at = 0; (at = info.find("compression method:", at)) != std::string::npos; ++at)
    deflated += info.substr(at, info.find('\n', at) - at).find("deflated") != std::string::npos;
  for (size_t at = 0; (at = info.find("Unix file attributes (100644 octal):", at)) != std::string::npos; ++at)
    unixMode += info.substr(at, info.find('\n', at) - at).find("-rw-r--r--") != std::string::npos;
  EXPECT_EQ(deflated, 3u) << info;
  EXPECT_EQ(unixMode, 3u) << info;
  const auto [listCode, names] = run("zipinfo -1 " + quoted(target));
  // Thirteen characters of name plus the newline: the manifest must be the first entry, which the
  // read of entry 0 below relies on.
  EXPECT_EQ(names.substr(0, 14), "manifest.json\n");
  EXPECT_FALSE(present(target.string() + ".partial"));

  const std::string bytes = readFile(target);
  // Both temporary readers live until the end of the full expression, so the entry taken from one
  // is still valid while the other reads it.
  const Json manifest = parseJson(ZipReader(bytes).read(ZipReader(bytes).entries()[0]).bytes);
  EXPECT_EQ(manifest["schema"], 1);
  EXPECT_FALSE(manifest.contains("photo_presentation"));
  EXPECT_EQ(manifest["from_device"], storage().deviceId());
  ASSERT_EQ(manifest["plants"].size(), 2u);
  EXPECT_EQ(manifest["plants"][1]["deleted"], true);
  ASSERT_EQ(manifest["photos"].size(), 2u);
}

TEST_F(BundleTest, EveryEntryCarriesTheUtf8Flag) {
  Plant acer = saveEntry("Acer rubrum");
  addPhoto(acer, "leaf", "leaf-bytes");
  TempDir out;
  service().exportBundle(out / "b.zip");
  const std::string zip = readFile(out / "b.zip");
  int central = 0;
  // Scans for the central header signature byte by byte. A central header has 46 fixed bytes, so
  // the field at offset 38 lies within it.
  for (size_t at = 0; at + 10 < zip.size(); ++at) {
    if (readU32(zip, at) != 0x02014b50) continue;
    ++central;
    // The flags are a little-endian 16-bit field at offset 8; bit 11 marks the name as UTF-8.
    const uint16_t flags = uint16_t(uint8_t(zip[at + 8]) | (uint8_t(zip[at + 9]) << 8));
    EXPECT_TRUE(flags & (1 << 11));
    // The Unix mode sits in the upper half of the external attributes. Comparing the whole value
    // also requires the lower half to be zero.
    EXPECT_EQ(readU32(zip, at + 38), 0100644u << 16);
  }
  EXPECT_EQ(central, 2);
}

TEST_F(BundleTest, AnEmptyLibraryExportsTheManifestAlone) {
  TempDir out;
  service().exportBundle(out / "empty.zip");
  const std::string bytes = readFile(out / "empty.zip");
  ZipReader reader(bytes);
  ASSERT_EQ(reader.entries().size(), 1u);
  // Parsing and writing again removes differences of spacing, while the text comparison still
  // catches an extra or missing key.
  EXPECT_EQ(jsonText(parseJson(reader.read(reader.entries()[0]).bytes)),
            "{\"format\":\"Halvenor\",\"schema\":1,\"from_device\":\"" + storage().deviceId() +
                "\",\"plants\":[],\"photos\":[]}");
}

// One way to spoil a photo. The arrange step runs after the entry is saved and before the export.
struct PhotoFault {
  const char* name;
  std::function<void(BundleTest&, const Plant&)> arrange;
  std::string expected;  // after "Bad state: Cannot export: leaf photo for <id>" or in full
  // When true, the test puts the common opening and the entry's id before the expected text, since
  // the id is known only at run time.
  bool prefixed = true;
};

class ExportFaultTest : public BundleTest, public ::testing::WithParamInterface<PhotoFault> {};

TEST_P(ExportFaultTest, StopsWithTheMessageAndLeavesTheTargetAsItWas) {
  Plant acer = saveEntry("Acer rubrum");
  GetParam().arrange(*this, acer);
  TempDir out;
  const auto target = out / "bundle.zip";
  writeFile(target, "earlier export");
  const std::string expected = GetParam().prefixed
                                   ? "Bad state: Cannot export: leaf photo for " + acer.id + GetParam().expected
                                   : GetParam().expected;
  const std::string failure = failureOf([&] { service().exportBundle(target); });
  // Only the opening is compared, so a message may go on after it, for example with a file name.
  EXPECT_EQ(failure.substr(0, expected.size()), expected);
  EXPECT_EQ(readFile(target), "earlier export");
  EXPECT_FALSE(present(target.string() + ".partial"));
}

// Changes the size on disk after the record is made, so the library's own way of adding photos is
// not involved. Growing the file fills it with zero bytes.
void resizePhoto(BundleTest& t, const Plant& plant, uint64_t size) {
  const Photo photo = t.addPhoto(plant, "leaf", "x");
  std::filesystem::resize_file(t.storage().photoFile(photo), size);
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, ExportFaultTest,
    ::testing::Values(
        PhotoFault{"missing",
                   [](BundleTest& t, const Plant& p) {
                     std::filesystem::remove(t.storage().photoFile(t.addPhoto(p, "leaf", "x")));
                   },
                   " is missing. Restore or replace it before syncing."},
        PhotoFault{"a link in place of the file",
                   [](BundleTest& t, const Plant& p) {
                     const auto file = t.storage().photoFile(t.addPhoto(p, "leaf", "x"));
                     // The file must go first, because a link cannot be created where a path
                     // already exists.
                     std::filesystem::remove(file);
                     std::filesystem::create_symlink("/etc/hostname", file);
                   },
                   " is missing. Restore or replace it before syncing."},
        PhotoFault{"empty", [](BundleTest& t, const Plant& p) { resizePhoto(t, p, 0); }, " is empty or exceeds 25 MB."},
        PhotoFault{"one byte over 25 MB", [](BundleTest& t, const Plant& p) { resizePhoto(t, p, 26214401); },
                   " is empty or exceeds 25 MB."},
        PhotoFault{"two records of one file name",
                   [](BundleTest& t, const Plant& p) {
                     const Photo photo = t.addPhoto(p, "leaf", "x");
                     Plant other = t.saveEntry("Quercus alba");
                     // Puts the second record in directly, under another entry but with the first
                     // photo's file name.
                     insertBulk(t.storage(), {}, {Photo(hexId(77), other.id, "leaf", photo.file_name(), 1)});
                   },
                   "Bad state: Duplicate or invalid photo file name: ", false}),
    [](const ::testing::TestParamInfo<PhotoFault>& info) {
      std::string name;
      // Test names may hold only letters, digits and underscores: "one byte over 25 MB" becomes
      // "one_byte_over_25_MB". The cast keeps a negative char out of isalnum.
      for (char c : std::string(info.param.name)) name += std::isalnum(uint8_t(c)) ? c : '_';
      return name;
    });

TEST_F(BundleTest, APhotoOfExactlyTwentyFiveMegabytesIsExported) {
  Plant acer = saveEntry("Acer rubrum");
  // 25 * 1024 * 1024 = 26214400, the largest size accepted; the fault case above uses one byte
  // more.
  resizePhoto(*this, acer, 26214400);
  TempDir out;
  service().exportBundle(out / "big.zip");
  const std::string bytes = readFile(out / "big.zip");
  ZipReader reader(bytes);
  ASSERT_EQ(reader.entries().size(), 2u);
  EXPECT_EQ(reader.entries()[1].declaredSize, 26214400u);
}

TEST_F(BundleTest, ZipWriterAddsZip64RecordsPastSixtyFiveThousandEntries) {
  TempDir dir;
  const auto path = dir / "many.zip";
  ZipWriter writer(path, TestClock::kJanuary2026);
  // The classic end record counts entries in 16 bits, at most 65535, so 65536 is the first count
  // that cannot fit.
  for (int i = 0; i < 65536; ++i) writer.addBytes("photos/p" + std::to_string(i) + ".png", "x");
  writer.finish();
  const auto [code, out] = run("unzip -tq " + quoted(path));
  EXPECT_EQ(code, 0) << out.substr(0, 2000);
  const std::string bytes = readFile(path);
  ZipReader reader(bytes);
  ASSERT_EQ(reader.entries().size(), 65536u);
  EXPECT_EQ(reader.entries().back().name, "photos/p65535.png");
  EXPECT_EQ(reader.read(reader.entries().back()).bytes, "x");
}

}  // namespace
}  // namespace hvl::test
