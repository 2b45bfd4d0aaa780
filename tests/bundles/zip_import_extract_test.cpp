// The extraction program as the import runs it: a real child process over
// real archives, judged by its exit code, its output and the files it leaves.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Runs the real extraction program as a child process on archives written with libzip. A test
// builds an archive, in some cases changes the sizes its headers declare, starts the program with
// both paths in its environment and compares exit code, both output streams and the files left
// behind. The archive has to be closed before its headers are patched, and patched before the
// program starts. A test works in its own temporary folder holding the archive, the output folder
// and the captured streams.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// One archive record, with its name exactly as stored, "photos/" prefix included. Names are not
// cleaned, so a test can supply unsafe ones.
struct Item {
  std::string name;
  std::string bytes;
};

// A file that cannot be opened reads as an empty string, so comparing with a non-empty text also
// proves that the file exists, while comparing with "" does not.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeAll(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A deflated archive of the items, in order; a name ending in '/' without
// bytes is a folder record.
void writeZip(const fs::path& path, const std::vector<Item>& items) {
  int error = 0;
  // Truncating lets the cases of one test reuse the same path without records of an earlier
  // archive remaining.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  // A failed assertion returns from this helper only; the calling test is marked as failed but
  // goes on.
  ASSERT_NE(archive, nullptr);
  for (const Item& item : items) {
    // Both conditions are needed: "photos/" with bytes falls through and becomes a file record
    // with a folder's name, which is how the case of a folder record with data is made.
    if (!item.name.empty() && item.name.back() == '/' && item.bytes.empty()) {
      // libzip adds the closing slash itself, so it is cut off here: "photos/sub/" is passed as
      // "photos/sub" and stored with its slash.
      ASSERT_GE(zip_dir_add(archive, item.name.substr(0, item.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    // The last argument leaves the buffer with the caller. libzip reads it only when the archive
    // is closed, so the items must live until then.
    zip_source_t* source = zip_source_buffer(archive, item.bytes.data(), item.bytes.size(), 0);
    const zip_int64_t index = zip_file_add(archive, item.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << zip_strerror(archive);
    zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 6);
  }
  ASSERT_EQ(zip_close(archive), 0);
}

// Reads four bytes with the lowest first, as ZIP stores numbers: 50 4b 03 04 gives 0x04034b50. The
// cast to an unsigned byte keeps values above 0x7F from being extended with sign bits.
uint32_t u32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(b[at + size_t(i)]);
  return v;
}

// The reverse of u32: 4000 is 0x0FA0 and is written as A0 0F 00 00.
void putU32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

// Makes both headers of `name` declare another uncompressed size; the data stays.
void declareSize(const fs::path& zipPath, const std::string& name, uint32_t size) {
  std::string zip = readAll(zipPath);
  // The bound keeps at + 46 inside the string, so neither compare below can throw for a position
  // past the end.
  for (size_t at = 0; at + 46 < zip.size(); ++at) {
    const uint32_t signature = u32(zip, at);
    // In a local header the uncompressed size is at offset 22 and the name at 30; in the central
    // directory they are at 24 and 46. Both must change, or the two headers would contradict each
    // other. The name is matched as a prefix, which is enough here because the tests pass full
    // names with their extension.
    if (signature == 0x04034b50 && zip.compare(at + 30, name.size(), name) == 0) putU32(zip, at + 22, size);
    if (signature == 0x02014b50 && zip.compare(at + 46, name.size(), name) == 0) putU32(zip, at + 24, size);
  }
  writeAll(zipPath, zip);
}

// The exit code stays -1 when the program could not be started and is also -1 when a signal ended
// it, so neither can be taken for the program's own refusal, which is 1.
struct ChildRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Starts the program with the two paths in its environment and waits for it.
ChildRun extract(const std::string& zipPath, const std::string& outputPath, const fs::path& logs) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("TVN_X18C7_ZIP=" + zipPath);
  env.push_back("TVN_X18C7_OUTPUT=" + outputPath);
  std::vector<char*> envp;
  // Pointers are taken only once the list of strings is complete, because a growing vector may
  // move its strings and leave earlier pointers dangling. The null pointer after them marks the
  // end of the environment.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string outFile = (logs / "stdout").string();
  const std::string errFile = (logs / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output goes to files instead of pipes, so the child cannot stall on a full pipe while this
  // process waits. Truncating clears what an earlier run in the same test wrote.
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = HVL_ZIP_EXTRACT;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  ChildRun run;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) return run;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Read after waitpid has returned, when the child has ended and can write no more.
  run.out = readAll(outFile);
  run.err = readAll(errFile);
  return run;
}

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart. The removal that follows clears
    // what an earlier process with the same id may have left.
    root = fs::temp_directory_path() / ("hvl-zip-extract-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    // Only the output folder is made, not its photos folder: the program creates that itself and
    // refuses one that already exists.
    fs::create_directories(root / "out");
    fs::create_directories(root / "logs");
    archive = root / "backup.zip";
  }
  void TearDown() override { fs::remove_all(root); }

  ChildRun extractItems(const std::vector<Item>& items) {
    writeZip(archive, items);
    return extract(archive.string(), (root / "out").string(), root / "logs");
  }

  fs::path root;
  fs::path archive;
};

const std::string kManifest = R"({"format":"Halvenor","schema":1,"plants":[],"photos":[]})";

TEST_F(ExtractTest, ExtractsTheManifestAndEveryPhotographByteForByte) {
  // The length is odd, so the last read is a partial one for any buffer whose size is a power of
  // two. The varied bytes include zeros and line ends, which text handling would damage.
  std::string big(3 * 1048576 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 2654435761u) >> 13);
  const ChildRun run = extractItems(
      {{"manifest.json", kManifest}, {"photos/", ""}, {"photos/a.jpg", big}, {"photos/B-2_x.PNG", "png bytes"}});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "X18C7_EXTRACTION_COMPLETE\n");
  EXPECT_EQ(readAll(root / "out/manifest.json"), kManifest);
  EXPECT_EQ(readAll(root / "out/photos/a.jpg"), big);
  EXPECT_EQ(readAll(root / "out/photos/B-2_x.PNG"), "png bytes");
  int files = 0;
  // Anything but a regular file counts as 100, so two files give 2 while two files and a stray
  // folder give 102.
  for (const auto& entry : fs::directory_iterator(root / "out/photos")) files += entry.is_regular_file() ? 1 : 100;
  EXPECT_EQ(files, 2);
}

TEST_F(ExtractTest, ABundleWithoutPhotographsLeavesAnEmptyPhotoFolder) {
  // The archive has no "photos/" record either, so the empty folder is the program's own doing.
  const ChildRun run = extractItems({{"manifest.json", kManifest}});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(fs::is_directory(root / "out/photos"));
  EXPECT_TRUE(fs::is_empty(root / "out/photos"));
}

struct RefusedCase {
  const char* title;
  std::vector<Item> items;
  const char* message;
};

TEST_F(ExtractTest, RefusesEveryUnsafeOrOutOfProfileArchive) {
  const std::string m = kManifest;
  const std::string longName = "photos/" + std::string(252, 'a') + ".jpg";  // a 256-character file name
  // Apart from the manifest's own cases, each archive has a valid manifest and one fault. Device
  // names are refused whatever their extension and case. An extension in one case, such as .jpg or
  // .PNG, is accepted elsewhere in these tests, but .Jpg is not.
  const std::vector<RefusedCase> cases = {
      {"names differing only by case",
       {{"manifest.json", m}, {"photos/a.jpg", "1"}, {"photos/A.JPG", "2"}},
       "Duplicate ZIP entry."},
      {"two manifests", {{"manifest.json", m}, {"MANIFEST.JSON", m}}, "Duplicate ZIP entry."},
      {"empty manifest", {{"manifest.json", ""}}, "Invalid manifest size."},
      {"empty photograph", {{"manifest.json", m}, {"photos/a.jpg", ""}}, "Invalid photograph size."},
      {"over-long file name", {{"manifest.json", m}, {longName, "x"}}, "Photograph filename too long."},
      {"device name", {{"manifest.json", m}, {"photos/con.jpg", "x"}}, "Reserved Windows filename."},
      {"device name upper case", {{"manifest.json", m}, {"photos/LPT1.PNG", "x"}}, "Reserved Windows filename."},
      {"folder record with data", {{"manifest.json", m}, {"photos/", "x"}}, "Invalid directory entry."},
      {"nested folder", {{"manifest.json", m}, {"photos/sub/", ""}}, "Unexpected or unsafe ZIP entry."},
      {"other folder case", {{"manifest.json", m}, {"Photos/", ""}}, "Unexpected or unsafe ZIP entry."},
      {"mixed-case extension", {{"manifest.json", m}, {"photos/a.Jpg", "x"}}, "Unexpected or unsafe ZIP entry."},
      {"parent step", {{"manifest.json", m}, {"photos/../a.jpg", "x"}}, "Unexpected or unsafe ZIP entry."},
      {"absolute name", {{"manifest.json", m}, {"/photos/a.jpg", "x"}}, "Unexpected or unsafe ZIP entry."},
      {"other file type", {{"manifest.json", m}, {"photos/a.gif", "x"}}, "Unexpected or unsafe ZIP entry."},
      {"no manifest", {{"photos/a.jpg", "x"}}, "Missing or duplicate manifest."},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.title);
    // A new output folder for each case; a photos folder left by one would make the next fail with
    // another message.
    fs::remove_all(root / "out");
    fs::create_directories(root / "out");
    const ChildRun run = extractItems(c.items);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, std::string(c.message) + "\n");
    EXPECT_EQ(run.out, "");
    // Refusals of the first pass write nothing.
    EXPECT_FALSE(fs::exists(root / "out/photos"));
  }
}

TEST_F(ExtractTest, RefusesMoreEntriesThanTheProfileAllows) {
  // One manifest and 200,001 photographs: one entry more than may be extracted.
  int error = 0;
  // Built directly and not through writeZip, so that all the photographs can share one byte and be
  // stored without compression, which keeps an archive of this size quick to make.
  zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(zip, nullptr);
  // Every source refers to this byte until the archive is closed, so it has to outlive the loop.
  static const char byte = 'x';
  zip_file_add(zip, "manifest.json", zip_source_buffer(zip, kManifest.data(), kManifest.size(), 0), 0);
  // The bound is inclusive: 0 to 200000 makes 200,001 photographs, and with the manifest 200,002
  // records.
  for (int i = 0; i <= 200000; ++i) {
    const std::string name = "photos/p" + std::to_string(i) + ".jpg";
    const zip_int64_t index = zip_file_add(zip, name.c_str(), zip_source_buffer(zip, &byte, 1, 0), 0);
    ASSERT_GE(index, 0);
    zip_set_file_compression(zip, zip_uint64_t(index), ZIP_CM_STORE, 0);
  }
  ASSERT_EQ(zip_close(zip), 0);
  const ChildRun run = extract(archive.string(), (root / "out").string(), root / "logs");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "ZIP record inventory exceeds profile.\n");
  EXPECT_FALSE(fs::exists(root / "out/photos"));
}

TEST_F(ExtractTest, RefusesAnExistingPhotoFolder) {
  fs::create_directories(root / "out/photos");
  const ChildRun run = extractItems({{"manifest.json", kManifest}, {"photos/a.JPG", "x"}});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "Photo output already exists.\n");
}

TEST_F(ExtractTest, BoundsWhatAnEntryInflatesByItsDeclaredSize) {
  const std::string photo(5000, 'p');
  struct Lie {
    uint32_t declared;
    const char* message;
  };
  // The photograph really has 5000 bytes. Declared as 4000 it yields more than announced, and
  // declared as 6000 it ends too early.
  for (const Lie& lie : {Lie{4000, "ZIP entry exceeded declared size.\n"}, Lie{6000, "ZIP entry truncated.\n"}}) {
    SCOPED_TRACE(lie.declared);
    fs::remove_all(root / "out");
    fs::create_directories(root / "out");
    writeZip(archive, {{"manifest.json", kManifest}, {"photos/a.jpg", photo}});
    declareSize(archive, "photos/a.jpg", lie.declared);
    const ChildRun run = extract(archive.string(), (root / "out").string(), root / "logs");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, lie.message);
    EXPECT_EQ(run.out, "");
    // What reaches the disk stays within the declared size: of 5000 bytes declared as 4000, at
    // most 4000 are written. file_size throws for a missing file, so this also shows that the
    // refusal came after the target was created.
    EXPECT_LE(fs::file_size(root / "out/photos/a.jpg"), lie.declared);
  }
}

// Targets are flushed while later entries are extracted: far more entries
// than can wait for their flush at once all arrive whole, and a refusal
// midway still ends the run with its own message, the earlier files whole.
TEST_F(ExtractTest, FlushesManyEntriesAndStopsAtTheFirstBadOne) {
  // The manifest takes index 0, so photograph pN is at index N + 1. The loops over the photographs
  // below therefore start at 1.
  std::vector<Item> items = {{"manifest.json", kManifest}};
  for (int i = 0; i < 300; ++i)
    items.push_back({"photos/p" + std::to_string(i) + ".jpg", std::string(size_t(700 + i), char('a' + i % 26))});
  ChildRun run = extractItems(items);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "X18C7_EXTRACTION_COMPLETE\n");
  for (size_t i = 1; i < items.size(); ++i) EXPECT_EQ(readAll(root / "out" / items[i].name), items[i].bytes) << i;

  fs::remove_all(root / "out");
  fs::create_directories(root / "out");
  writeZip(archive, items);
  // p200 has 700 + 200 = 900 bytes, so declaring 5000 makes it end early, in the middle of the
  // run.
  declareSize(archive, "photos/p200.jpg", 5000);
  run = extract(archive.string(), (root / "out").string(), root / "logs");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "ZIP entry truncated.\n");
  EXPECT_EQ(run.out, "");
  // Indices 1 to 200 are p0 to p199, the entries before the bad one. p200 itself is not examined,
  // and p201 must never have been started.
  for (size_t i = 1; i <= 200; ++i) EXPECT_EQ(readAll(root / "out" / items[i].name), items[i].bytes) << i;
  EXPECT_FALSE(fs::exists(root / "out/photos/p201.jpg"));
}

TEST_F(ExtractTest, RefusesPathsThatAreNotOnTheSystemDrive) {
  writeZip(archive, {{"manifest.json", kManifest}});
  // A relative archive path, a relative output path and an empty output path, each paired with a
  // valid partner so that only one side is wrong. All three get the same message.
  for (const auto& [zip, out] : std::vector<std::pair<std::string, std::string>>{
           {"backup.zip", (root / "out").string()}, {archive.string(), "out"}, {archive.string(), ""}}) {
    const ChildRun run = extract(zip, out, root / "logs");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Non-C extraction path rejected.\n");
  }
}

}  // namespace
