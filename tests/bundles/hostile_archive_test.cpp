// Crafted archives and manifests from outside: each is refused with its
// sentence by the extraction program (a real child process) and by the bundle
// reader, nothing lands outside the extraction root, and a manifest built to
// fill the memory stops within a bounded resident size.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/bundles/bundle_format.h"
#include "app/bundles/file_backed_import.h"
#include "app/bundles/sync_service.h"
#include "app/bundles/zip_reader.h"
#include "app/platform/file_copy.h"
#include "app/platform/file_hash.h"
#include "app/platform/fs.h"
#include "tests/bundles/bundle_fixture.h"

// Builds ZIP archives byte by byte, each with one chosen fault, and checks that two independent
// consumers turn them away. One table of crafted cases feeds both: the extraction program, spawned
// as a child and judged by exit code and output, and ZipReader, called in the test process. Later
// tests put a FIFO where a regular file is expected, and run manifest parsing in forked children
// so that the peak memory of each run can be read on its own. A case builds its archive only when
// a test calls it, so the two loops share no bytes.
extern char** environ;

namespace hvl {
namespace {

namespace fs = std::filesystem;

// Stores the value low byte first, as ZIP headers want it. It overwrites bytes in place, so `b`
// must already reach `at + 1`; the callers size their headers before filling them.
void putU16(std::string& b, size_t at, uint16_t v) {
  b[at] = char(v & 0xFF);
  b[at + 1] = char(v >> 8);
}
void putU32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

// Compresses `text` to a bare deflate stream, the form a ZIP entry holds: the negative window bits
// leave out the zlib header and trailer. The buffer is sized from compressBound plus a margin
// because a single deflate call with Z_FINISH has to complete the stream.
std::string raw(const std::string& text) {
  std::string out(compressBound(uLong(text.size())) + 64, '\0');
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = uInt(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// An archive written byte by byte, so that each fault can be put exactly where
// it belongs: entries (name, the stored data, method, declared size and CRC),
// then central records that may point anywhere.
struct Raw {
  struct Entry {
    std::string name;
    std::string data;  // as stored
    uint16_t method = 0;
    uint32_t size = 0;
    uint32_t crc = 0;
    uint32_t offset = 0;
  };
  std::string bytes;
  std::vector<Entry> entries;

  // Appends a local header, the name and the data, and records the same values for the central
  // directory. The returned reference points into `entries`, so it holds only until the next add.
  // Changes made through it reach the central record alone, since the local header is already
  // written into `bytes`.
  Entry& add(const std::string& name, const std::string& content, bool deflated = true) {
    Entry e{name,
            deflated ? raw(content) : content,
            uint16_t(deflated ? 8 : 0),
            uint32_t(content.size()),
            uint32_t(crc32(0, reinterpret_cast<const Bytef*>(content.data()), uInt(content.size()))),
            uint32_t(bytes.size())};
    std::string h(30, '\0');
    putU32(h, 0, 0x04034b50);
    putU16(h, 4, 20);
    putU16(h, 8, e.method);
    putU32(h, 14, e.crc);
    putU32(h, 18, uint32_t(e.data.size()));
    putU32(h, 22, e.size);
    putU16(h, 26, uint16_t(name.size()));
    bytes += h + name + e.data;
    entries.push_back(e);
    return entries.back();
  }
  // The central directory of `central` (default: the entries) and the end record.
  std::string finish(std::vector<Entry> central = {}) const {
    if (central.empty()) central = entries;
    std::string out = bytes;
    const uint32_t start = uint32_t(out.size());
    for (const Entry& e : central) {
      std::string c(46, '\0');
      putU32(c, 0, 0x02014b50);
      putU16(c, 4, 20);
      putU16(c, 6, 20);
      putU16(c, 10, e.method);
      putU32(c, 16, e.crc);
      putU32(c, 20, uint32_t(e.data.size()));
      putU32(c, 24, e.size);
      putU16(c, 28, uint16_t(e.name.size()));
      putU32(c, 42, e.offset);
      out += c + e.name;
    }
    std::string end(22, '\0');
    putU32(end, 0, 0x06054b50);
    putU16(end, 8, uint16_t(central.size()));
    putU16(end, 10, uint16_t(central.size()));
    // Taken while `out` ends with the last central record, so the difference is the directory's
    // size without the end record.
    putU32(end, 12, uint32_t(out.size()) - start);
    putU32(end, 16, start);
    return out + end;
  }
};

const std::string kManifest = R"({"format":"Halvenor","schema":1,"plants":[],"photos":[]})";

// Fills the buffer by a fixed multiplicative formula, so each call with the same size gives the
// same photograph. For instance, index 0 gives 0x00 and index 1 gives 0xBB.
std::string photoBytes(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = char((i * 2654435761u) >> 13);
  return out;
}

// An exit code of -1 means that the program could not be started, and both texts are then empty.
struct ChildRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// The program gets no arguments; the two paths travel in environment variables added to a copy of
// the parent's environment, which itself stays unchanged. Output goes to files rather than pipes,
// so the parent can simply wait without having to drain anything.
ChildRun extract(const fs::path& zip, const fs::path& output, const fs::path& logs) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("TVN_X18C7_ZIP=" + zip.string());
  env.push_back("TVN_X18C7_OUTPUT=" + output.string());
  std::vector<char*> envp;
  // The pointers are taken only after the last push_back on `env`: a later reallocation would move
  // the strings and leave `envp` pointing at freed memory.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string outFile = (logs / "stdout").string(), errFile = (logs / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = HVL_ZIP_EXTRACT;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  ChildRun run;
  const int started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return run;
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal maps to 128 plus its number, such as 139 for signal 11, so a crash cannot
  // pass for the orderly refusal with code 1.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = test::readFile(outFile);
  run.err = test::readFile(errFile);
  return run;
}

struct Crafted {
  const char* title;
  std::function<std::string()> archive;
  const char* extractorMessage;  // the child's whole standard error line
  // Matched as a part of the reader's message, not as the whole; an empty text leaves the wording
  // open.
  const char* readerProblem;     // in the bundle reader's refusal, or in the entry it cannot read
};

std::vector<Crafted> craftedArchives() {
  const std::string photo = photoBytes(70000);
  // The lambdas capture by value, which gives each its own copy of `photo`; they run after this
  // function has returned.
  return {
      {"a stored photograph with one byte flipped",
       [=] {
         Raw r;
         r.add("manifest.json", kManifest);
         r.add("photos/a.jpg", photo, false);
         // Skips the 30-byte local header and the 12 characters of the name, then hits byte 5000
         // of the photograph. The data is stored, so nothing has to be decoded and only the CRC,
         // computed from the unchanged bytes, shows the flip.
         r.bytes[r.entries[1].offset + 30 + 12 + 5000] ^= 0x20;
         return r.finish();
       },
       "ZIP entry unreadable.", "CRC error"},
      {"a deflated photograph whose checksum lies",
       [=] {
         Raw r;
         r.add("manifest.json", kManifest);
         // Alters the CRC in the central record only; the local header keeps the true one.
         r.add("photos/a.jpg", photo).crc ^= 1;
         return r.finish();
       },
       "ZIP entry unreadable.", "checksum mismatch"},
      {"a deflated manifest with a damaged stream",
       [=] {
         Raw r;
         Raw::Entry& e = r.add("manifest.json", kManifest);
         // 30 bytes of header and 13 of name lead to the stream, whose third byte is inverted.
         r.bytes[e.offset + 30 + 13 + 2] ^= 0xFF;
         return r.finish();
       },
       "ZIP entry unreadable.", ""},
      {"a deflated photograph whose stream never ends",
       [=] {
         Raw r;
         r.add("manifest.json", kManifest);
         // The whole photograph as a sync-flushed stream without its final block.
         std::string stream(photo.size() + 1024, '\0');
         z_stream z{};
         deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
         z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(photo.data()));
         z.avail_in = uInt(photo.size());
         z.next_out = reinterpret_cast<Bytef*>(stream.data());
         z.avail_out = uInt(stream.size());
         // A sync flush writes out all the input but sets no final-block mark. The inflater can
         // thus produce all 70,000 bytes and still not reach an end of stream.
         deflate(&z, Z_SYNC_FLUSH);
         stream.resize(z.total_out);
         deflateEnd(&z);
         // A one-byte placeholder gets the header and name written; the next line cuts the
         // placeholder off so that the unfinished stream can take its place. Sizes, method and CRC
         // are then corrected in both the entry and the local header, leaving the missing end as
         // the only fault.
         Raw::Entry& e = r.add("photos/a.jpg", "x", false);
         r.bytes.resize(e.offset + 30 + e.name.size());
         r.bytes += stream;
         e.data = stream;
         e.method = 8;
         e.size = uint32_t(photo.size());
         e.crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(photo.data()), uInt(photo.size())));
         putU16(r.bytes, e.offset + 8, 8);
         putU32(r.bytes, e.offset + 14, e.crc);
         putU32(r.bytes, e.offset + 18, uint32_t(stream.size()));
         putU32(r.bytes, e.offset + 22, e.size);
         return r.finish();
       },
       "ZIP entry unreadable.", "truncated compressed data"},
      {"bytes after the end record",
       [=] {
         Raw r;
         r.add("manifest.json", kManifest);
         return r.finish() + "appended";
       },
       "ZIP archive unreadable: data after the end of the archive.", "data after the end of the archive"},
      {"two entries sharing one stream",
       [=] {
         Raw r;
         r.add("manifest.json", kManifest);
         // A copy, not a reference: renaming it leaves the first record alone, and both central
         // records keep the same offset.
         Raw::Entry e = r.add("photos/a.jpg", photo);
         std::vector<Raw::Entry> central = r.entries;
         e.name = "photos/b.jpg";
         central.push_back(e);
         return r.finish(central);
       },
       "ZIP archive unreadable: entries share their data.", "entries share their data"},
      {"twenty entries on one stream",
       [=] {
         Raw r;
         r.add("manifest.json", kManifest);
         Raw::Entry e = r.add("photos/p0.jpg", photo);
         std::vector<Raw::Entry> central = r.entries;
         // Starts at 1 because p0 is already in the list: nineteen copies and the original make
         // twenty.
         for (int i = 1; i < 20; ++i) {
           e.name = "photos/p" + std::to_string(i) + ".jpg";
           central.push_back(e);
         }
         return r.finish(central);
       },
       "ZIP archive unreadable: entries share their data.", "entries share their data"},
      {"a data range running into the next entry",
       [=] {
         Raw r;
         r.add("manifest.json", kManifest);
         r.add("photos/a.jpg", photo, false);
         r.add("photos/b.jpg", photo, false);
         std::vector<Raw::Entry> central = r.entries;
         // Forty more characters raise the claimed length from 70,000 to 70,040. The next entry
         // starts right after the real data with 42 bytes of header and name, so the claim ends
         // inside them.
         central[1].data += "0123456789012345678901234567890123456789";
         return r.finish(central);
       },
       "ZIP archive unreadable: entries share their data.", "entries share their data"},
      {"a 32,000-character name",
       [=] {
         Raw r;
         r.add("manifest.json", kManifest);
         // The folder's 7 characters, 31,989 letters and the 4 of the extension make 32,000, which
         // still fits the 16-bit name length field.
         r.add("photos/" + std::string(31989, 'a') + ".jpg", "x");
         return r.finish();
       },
       "Photograph filename too long.", ""},
  };
}

class HostileArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs side by side from sharing a directory.
    root = fs::temp_directory_path() / ("hvl-hostile-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "logs");
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(HostileArchiveTest, TheExtractionProgramRefusesEachCraftedArchiveWithItsSentence) {
  for (const Crafted& c : craftedArchives()) {
    SCOPED_TRACE(c.title);
    // Rebuilt for each archive, so that leftovers of one case cannot show up in the next. The logs
    // lie outside it, which lets the listing below expect exactly two names.
    const fs::path case_ = root / "case";
    fs::remove_all(case_);
    fs::create_directories(case_ / "out");
    test::writeFile(case_ / "backup.zip", c.archive());
    const ChildRun run = extract(case_ / "backup.zip", case_ / "out", root / "logs");
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.err, std::string(c.extractorMessage) + "\n");
    EXPECT_EQ(run.out, "");
    // Nothing beside the archive and the output root.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(case_)) names.push_back(entry.path().filename());
    // Directory iteration has no set order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"backup.zip", "out"}));
  }
}

TEST_F(HostileArchiveTest, TheBundleReaderRefusesTheSameArchives) {
  for (const Crafted& c : craftedArchives()) {
    SCOPED_TRACE(c.title);
    const std::string bytes = c.archive();
    std::string problem;
    try {
      // Faults in the archive's structure are thrown from here, while damaged content comes back
      // as an outcome of read(). Both ways end in `problem`, and the first entry that fails stops
      // the loop.
      ZipReader reader(bytes);
      for (const ZipReader::Entry& entry : reader.entries()) {
        const ZipReader::Content content = reader.read(entry);
        if (content.outcome != ZipReader::Outcome::complete) {
          problem = content.outcome == ZipReader::Outcome::overDeclared ? "over declared" : content.problem;
          break;
        }
      }
    } catch (const FormatError& e) {
      problem = e.what();
    }
    if (std::string(c.title) == "a 32,000-character name") {
      // The bundle reader reads any name; the bundle's own name rules refuse it later.
      continue;
    }
    // Needed beside the search below: an empty expected text is found in any string, so for the
    // damaged manifest stream this line is what proves the refusal.
    EXPECT_FALSE(problem.empty());
    EXPECT_NE(problem.find(c.readerProblem), std::string::npos) << problem;
  }
}

TEST_F(HostileArchiveTest, AFifoInPlaceOfTheArchiveFailsAtOnce) {
  fs::create_directories(root / "out");
  ASSERT_EQ(::mkfifo((root / "backup.zip").c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and none comes here; a program that
  // did so would hang this test in waitpid.
  const ChildRun run = extract(root / "backup.zip", root / "out", root / "logs");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "ZIP archive unreadable: not a regular file.\n");
  EXPECT_TRUE(fs::is_empty(root / "out"));
}

// A FIFO put where a photograph or the chosen bundle should be fails at once
// (no writer ever comes), and nothing is written in its stead.
TEST_F(HostileArchiveTest, AFifoInPlaceOfAPhotographOrTheBundleFailsAtOnce) {
  const fs::path fifo = root / "photo.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Turns a step into the text of its Failure, or "(passed)" if it returned normally. Exceptions
  // of other types go through and fail the test.
  auto message = [](const std::function<void()>& step) {
    try {
      step();
    } catch (const Failure& e) {
      return std::string(e.what());
    }
    return std::string("(passed)");
  };
  EXPECT_EQ(message([&] { platform::copyFileExclusive(fifo, root / "copy.jpg"); }), "Not a regular file");
  EXPECT_FALSE(fs::exists(root / "copy.jpg"));
  EXPECT_NE(message([&] { sha256File(fifo); }), "(passed)");
  EXPECT_EQ(message([&] { platform::readFile(fifo); }), "Not a regular file");
  EXPECT_EQ(message([&] { SyncService::readBundleFile(fifo); }), "The chosen bundle is not a file.");
}

// Runs `work` in a forked child; its peak resident size in MiB, or -1 when
// it did not end normally. The child reports whether `work` returned true.
std::pair<long, bool> peakOfChild(const std::function<bool()>& work) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {-1, false};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    const bool ok = work();
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, hence the division. It is a high-water mark, so memory that
    // `work` has already released still counts.
    const long report[2] = {usage.ru_maxrss / 1024, ok ? 1 : 0};
    (void)!::write(pipeFds[1], report, sizeof report);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  long report[2] = {-1, 0};
  // The parent has closed its write end by now, so a child that dies without reporting ends this
  // read instead of blocking it.
  const bool read = ::read(pipeFds[0], report, sizeof report) == ssize_t(sizeof report);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!read || !WIFEXITED(status)) return {-1, false};
  return {report[0], report[1] == 1};
}

// A manifest with `filler` empty objects in a key the reader ignores.
std::string fillerManifest(size_t filler) {
  // Each object costs three characters except the first, which has no comma: three objects give
  // `{},{},{}`, 8 characters.
  std::string text = R"({"format":"Halvenor","schema":1,"plants":[],"photos":[],"filler":[)";
  text.reserve(text.size() + filler * 3 + 4);
  for (size_t i = 0; i < filler; ++i) text += i ? ",{}" : "{}";
  return text + "]}";
}

TEST_F(HostileArchiveTest, AManifestOfEmptyObjectsStopsWithinTheMemoryBudget) {
  constexpr long kPeakMiB = 200;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow memory and quarantine inflate the peak; the
  // refusals are still checked, the figure only in a plain build.
  constexpr bool kMeasuresPeak = false;
#else
  constexpr bool kMeasuresPeak = true;
#endif
  // The bundle road: a manifest at its byte limit, refused by the budget.
  const std::string big = fillerManifest((bundle::kMaxManifestBytes - 100) / 3);
  ASSERT_LE(big.size(), bundle::kMaxManifestBytes);
  auto refusedTooLarge = [&] {
    try {
      bundle::decodeManifest(big);
    } catch (const FormatError& e) {
      return std::string(e.what()) == "Manifest too large.";
    }
    return false;
  };
  const auto [bundlePeak, bundleRefused] = peakOfChild(refusedTooLarge);
  EXPECT_TRUE(bundleRefused);
  // A failed run reports -1, which would satisfy the upper bound; this check rules that out.
  EXPECT_GT(bundlePeak, 0);
  if (kMeasuresPeak) {
    EXPECT_LT(bundlePeak, kPeakMiB);
  }

  // The largest filler the budget lets through is accepted and stays below the bound.
  const size_t accepted = bundle::kMaxManifestMemory / 112;
  const std::string largest = fillerManifest(accepted);
  const auto [largestPeak, largestAccepted] = peakOfChild([&] {
    bundle::decodeManifest(largest);
    return true;
  });
  EXPECT_TRUE(largestAccepted);
  EXPECT_GT(largestPeak, 0);
  if (kMeasuresPeak) {
    EXPECT_LT(largestPeak, kPeakMiB);
  }

  // The large road's reader: 128 MiB of empty objects, read in pieces, never held whole.
  const auto [largePeak, largeRefused] = peakOfChild([&] {
    // Ends with the first object already in the list, so that every further piece can be the same
    // `,{}`.
    const std::string head = R"({"format":"Halvenor","schema":1,"filler":[{})";
    uint64_t produced = 0;
    const uint64_t total = FileBackedImport::kMaxManifestBytes - 8;
    try {
      parseJsonStream(
          [&](char* out, size_t size) -> size_t {
            size_t n = 0;
            // Writes whole objects only, so a piece may end up to two bytes short of `size`. Once
            // `total` is reached the function returns 0, which ends the input.
            while (n + 3 <= size && produced < total) {
              if (produced == 0) {
                std::memcpy(out, head.data(), head.size());
                n += head.size();
                produced += head.size();
                continue;
              }
              std::memcpy(out + n, ",{}", 3);
              n += 3;
              produced += 3;
            }
            return n;
          },
          "Invalid backup manifest",
          jsonMemoryBudget(FileBackedImport::kMaxManifestMemory, "Invalid backup manifest size"));
    } catch (const FormatError& e) {
      // The two messages passed to the parser differ by one word; only exact equality with the
      // budget's message counts, so a syntax error is not taken for the refusal.
      return std::string(e.what()) == "Invalid backup manifest size";
    }
    return false;
  });
  EXPECT_TRUE(largeRefused);
  EXPECT_GT(largePeak, 0);
  if (kMeasuresPeak) {
    EXPECT_LT(largePeak, kPeakMiB);
  }
}

}  // namespace
}  // namespace hvl
