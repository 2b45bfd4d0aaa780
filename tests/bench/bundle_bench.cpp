// Library bundles against the ZIP tools, in the same run:
//
//   build/bench/bundle_bench            (2 GiB of photographs)
//   HVL_BUNDLE_BENCH_MIB=64 build/bench/bundle_bench   (a quick smoke run)
//
// The library: entries with one to eight photographs each, of 1 to 6 MiB;
// seven in eight are JPEG-like (incompressible bytes behind a JPEG header),
// the rest PNG-named scans that deflate well.
//
// ExportVsZipAndLibzip: SyncService::exportBundle against `zip -6` over the
// same photo folder and a plain libzip loop deflating at level 6. The three
// alternate, each output is flushed to disk inside its timing (as the export
// does) and removed before the next one starts.
// Targets: ratio_vs_zip >= 1.0, ratio_vs_libzip >= 0.8.
//
// ExtractAndInspectVsUnzipSha256: the same library's bundle as backup.zip in
// a marked ZIP folder beside a fresh library. Ours: the extraction program as
// the import runs it (a child under its time limit) plus
// inspectDisposableFileBackup; the reference: `unzip` plus one `sha256sum`
// pass over the extracted files. Target: ratio_vs_unzip_sha256 >= 0.8.
// road_ratio also counts the two archive digests the import takes around the
// extraction (informational).
//
// ReadAndInspectVsUnzipSha256: the bundle road's read and inspection
// (openBundleFile plus inspect, which inflates and checks every entry from the
// file and keeps none of the photographs) over the largest bundle it accepts
// (just under 300 MB) against `unzip` plus `sha256sum` of the same bundle. The
// reference writes the extracted files (not flushed) and hashes them; ours
// writes nothing and hashes nothing, but checks every entry's CRC-32.
// Target: ratio >= 0.8, inspect_peak_MB <= 200 (checked without the sanitizer).
//
// Every measured operation runs in its own child process; the *_peak_MB
// counters are RSS high-water marks (ru_maxrss of the child and what it
// waited for). Ours are forked from this process, so they include its RSS at
// the fork (parent_MB). Target: <= 200 MB.
//
// The data lives in temporary folders under /tmp (or HVL_TEST_TEMP_ROOT, e.g.
// /dev/shm when the disk is short: flushes are then free for all alike),
// removed at the end; at most two copies of the photographs exist at once.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/bundles/file_backed_import.h"
#include "app/bundles/sync_service.h"
#include "app/bundles/zip_import_workflow.h"
#include "app/platform/folders.h"
#include "app/sync/library_sync_record.h"
#include "tests/support/library_fixture.h"
#include "tests/support/temp_home.h"

namespace {

using namespace hvl;
namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1 << 20;
const char* const kCategories[] = {"whole", "leaf", "bark_stem", "flower", "fruit", "propagation"};

uint64_t libraryBytes() {
  const char* mib = std::getenv("HVL_BUNDLE_BENCH_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 2048) * kMiB;
}

uint64_t next(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Random bytes behind a JPEG start-of-image and APP0 header: deflate finds
// next to nothing in them, as in real photographs.
void writeJpegLike(const fs::path& file, size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = next(state);
    std::memcpy(bytes.data() + i, &v, 8);
  }
  const unsigned char header[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
  std::memcpy(bytes.data(), header, sizeof header);
  bytes[size - 2] = char(0xFF);
  bytes[size - 1] = char(0xD9);
  std::ofstream(file, std::ios::binary) << bytes;
}

// A scan-like image: smooth rows with a little noise, which deflate shrinks
// to about half.
void writeScanLike(const fs::path& file, size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; ++i) {
    const uint64_t noise = (i % 8 == 0) ? next(state) : state >> (8 * (i % 8));
    bytes[i] = char(((i % 4096) / 32 + (i / 65536)) + (noise & 3));
  }
  const unsigned char header[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::memcpy(bytes.data(), header, sizeof header);
  std::ofstream(file, std::ios::binary) << bytes;
}

// A library whose photographs add up to `total` bytes.
struct Library {
  test::LibraryFixture fixture;
  std::vector<fs::path> files;
  uint64_t bytes = 0;

  explicit Library(uint64_t total) {
    test::EntryGenerator generator(7);
    std::vector<Plant> plants;
    std::vector<Photo> photos;
    const std::string device = fixture.storage().deviceId();
    uint64_t state = 0x2545F4914F6CDD1Dull;
    uint32_t left = 0;
    for (uint32_t n = 0; bytes < total; ++n) {
      if (left == 0) {
        plants.push_back(generator.next(device));
        left = 1 + uint32_t(next(state) % 8);
      }
      --left;
      const Photo row = generator.photoFor(plants.back(), kCategories[n % 6]);
      const bool scan = n % 8 == 7;
      const Photo photo(row.id(), row.plant_id(), row.category(), row.id() + (scan ? ".png" : ".jpg"), row.updated_at(),
                        row.credit(), row.source());
      const uint64_t size = std::min<uint64_t>(kMiB + next(state) % (5 * kMiB), total - bytes);
      const fs::path file = fixture.photos() / photo.file_name();
      if (scan)
        writeScanLike(file, size_t(size), n + 1);
      else
        writeJpegLike(file, size_t(size), n + 1);
      files.push_back(file);
      photos.push_back(photo);
      bytes += size;
    }
    test::insertBulk(fixture.storage(), plants, photos);
  }
};

// The one folder every bench writes into.
test::TempDir& work() {
  static test::TempDir dir("hvl-bundle-bench");
  return dir;
}

fs::path exportedBundle() { return work().path() / "export.talvin.zip"; }

std::unique_ptr<Library>& sourceLibrary() {
  static std::unique_ptr<Library> library;
  if (!library) library = std::make_unique<Library>(libraryBytes());
  return library;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Run {
  double seconds = 0;
  double peakMB = 0;
};

Run waitFor(pid_t child, std::chrono::steady_clock::time_point start, const std::string& what) {
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) throw std::runtime_error("wait failed: " + what);
  Run run{seconds(std::chrono::steady_clock::now() - start), double(usage.ru_maxrss) / 1024.0};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(what + " failed");
  return run;
}

// Runs `body` in a forked child; its exit status says whether it threw.
Run inChild(const std::string& what, const std::function<void()>& body) {
  std::fflush(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    try {
      body();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s: %s\n", what.c_str(), error.what());
      std::fflush(stderr);
      ::_exit(1);
    }
    ::_exit(0);
  }
  return waitFor(child, start, what);
}

// Runs a shell command line in its own process (exec'd, so its peak is its own).
Run command(const std::string& line) {
  std::fflush(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return waitFor(child, start, line);
}

void flushFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("cannot flush " + path.string());
  ::close(fd);
}

void libzipLoop(const std::vector<fs::path>& files, const fs::path& target) {
  int error = 0;
  zip_t* archive = zip_open(target.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const fs::path& file : files) {
    zip_source_t* source = zip_source_file(archive, file.c_str(), 0, -1);
    const zip_int64_t index =
        source ? zip_file_add(archive, ("photos/" + file.filename().string()).c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0 || zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 6) != 0)
      throw std::runtime_error("libzip add failed");
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  flushFile(target);
}

double rssMB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

void ExportVsZipAndLibzipBody(benchmark::State& state) {
  Library& library = *sourceLibrary();
  const fs::path out = work().path();
  // The last export stays: the import bench takes it as its bundle.
  const fs::path ours = exportedBundle();
  const fs::path viaZip = out / "zip.zip";
  const fs::path viaLibzip = out / "libzip.zip";
  const std::string zipLine = "cd '" + library.fixture.library().string() + "' && zip -q -6 -X -D -r '" +
                              viaZip.string() + "' photos && sync '" + viaZip.string() + "'";
  double oursTime = 0, zipTime = 0, libzipTime = 0;
  double oursPeak = 0, zipPeak = 0, libzipPeak = 0;
  uint64_t oursSize = 0, zipSize = 0;
  for (auto _ : state) {
    ::sync();
    const Run b = command(zipLine);
    zipSize = fs::file_size(viaZip);
    fs::remove(viaZip);
    ::sync();
    const Run c = inChild("libzip", [&] { libzipLoop(library.files, viaLibzip); });
    fs::remove(viaLibzip);
    ::sync();
    fs::remove(ours);
    const Run a = inChild("export", [&] { SyncService(library.fixture.storage()).exportBundle(ours); });
    oursSize = fs::file_size(ours);
    oursTime += a.seconds;
    zipTime += b.seconds;
    libzipTime += c.seconds;
    oursPeak = std::max(oursPeak, a.peakMB);
    zipPeak = std::max(zipPeak, b.peakMB);
    libzipPeak = std::max(libzipPeak, c.peakMB);
    std::fprintf(stderr, "export %.1fs  zip %.1fs  libzip %.1fs\n", a.seconds, b.seconds, c.seconds);
  }
  const double mib = double(library.bytes) / double(kMiB) * double(state.iterations());
  state.counters["photos_MiB"] = double(library.bytes) / double(kMiB);
  state.counters["export_MiB_s"] = mib / oursTime;
  state.counters["zip_MiB_s"] = mib / zipTime;
  state.counters["libzip_MiB_s"] = mib / libzipTime;
  state.counters["ratio_vs_zip"] = zipTime / oursTime;
  state.counters["ratio_vs_libzip"] = libzipTime / oursTime;
  state.counters["export_peak_MB"] = oursPeak;
  state.counters["zip_peak_MB"] = zipPeak;
  state.counters["libzip_peak_MB"] = libzipPeak;
  state.counters["parent_MB"] = rssMB();
  state.counters["export_size_over_zip"] = double(oursSize) / double(zipSize);
}
// A failure ends the bench as an error, so the temporary data is still removed.
void ExportVsZipAndLibzip(benchmark::State& state) {
  try {
    ExportVsZipAndLibzipBody(state);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}
BENCHMARK(ExportVsZipAndLibzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The large-library road's folders beside a fresh library, with the source
// library's bundle as backup.zip. The source library is gone by then: only
// the bundle is needed, and the disk holds one copy less.
struct ImportSide {
  uint64_t photoBytes = 0;
  fs::path bundle;
  std::unique_ptr<test::LibraryFixture> target;
  std::unique_ptr<platform::TemporaryFolderScope> scope;
  fs::path zipFolder;
  int roots = 0;

  ImportSide() {
    {
      std::unique_ptr<Library>& source = sourceLibrary();
      photoBytes = source->bytes;
      bundle = exportedBundle();
      if (!fs::exists(bundle)) SyncService(source->fixture.storage()).exportBundle(bundle);
      source.reset();
    }
    target = std::make_unique<test::LibraryFixture>();
    PlantStorage& storage = target->storage();
    LibrarySyncRecord::initializeDisposableSyncMetadata(storage);
    LibrarySyncRecord::recordDisposableServerRevisions(storage, LibrarySyncRecord::revisionEvidenceFingerprint(0, {}),
                                                       0, {});
    scope = std::make_unique<platform::TemporaryFolderScope>(target->workspace());
    zipFolder = marked("TVN_X18C7_bench", std::string(large_import::kZipMarker), std::string(large_import::kZipText));
    fs::rename(bundle, zipFolder / ZipImportWorkflow::kArchiveName);
    bundle = zipFolder / ZipImportWorkflow::kArchiveName;
  }

  fs::path marked(const std::string& name, const std::string& marker, const std::string& text) const {
    const fs::path folder = target->workspace() / name;
    fs::create_directories(folder);
    test::writeFile(folder / marker, text);
    return folder;
  }
  fs::path freshExtractionRoot() {
    return marked(std::string(large_import::kExtractionPrefix) + "bench" + std::to_string(++roots),
                  std::string(large_import::kExtractionMarker), std::string(large_import::kExtractionText));
  }
};

// Phase times of our side, written by the child.
struct Phases {
  double hashBefore = 0;
  double extract = 0;
  double inspect = 0;
  double hashAfter = 0;
  double extractPeakMB = 0;
  size_t photos = 0;
};

void ExtractAndInspectVsUnzipSha256Body(benchmark::State& state) {
  ImportSide side;
  ZipImportWorkflow::setExtractorForTesting(fs::path(HVL_ZIP_EXTRACT));
  const fs::path unzipped = work().path() / "unzipped";
  const std::string toolLine = "unzip -q '" + side.bundle.string() + "' -d '" + unzipped.string() + "' && cd '" +
                               unzipped.string() + "' && sha256sum manifest.json photos/* > /dev/null";
  auto* phases =
      static_cast<Phases*>(::mmap(nullptr, sizeof(Phases), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (phases == MAP_FAILED) throw std::runtime_error("mmap failed");
  const int64_t archiveBytes = int64_t(fs::file_size(side.bundle));
  double extractTime = 0, inspectTime = 0, hashTime = 0, toolTime = 0;
  double oursPeak = 0, extractPeak = 0, toolPeak = 0;
  for (auto _ : state) {
    const fs::path root = side.freshExtractionRoot();
    ::sync();
    const Run a = inChild("extract and inspect", [&] {
      using clock = std::chrono::steady_clock;
      const auto t0 = clock::now();
      FileBackedImport::_importHash(side.bundle);
      const auto t1 = clock::now();
      ZipImportWorkflow::_runExtraction(side.bundle, root, archiveBytes);
      const auto t2 = clock::now();
      rusage children{};
      ::getrusage(RUSAGE_CHILDREN, &children);
      const FileImportPreview preview = FileBackedImport::inspectDisposableFileBackup(side.target->storage(), root);
      const auto t3 = clock::now();
      FileBackedImport::_importHash(side.bundle);
      const auto t4 = clock::now();
      *phases = Phases{seconds(t1 - t0),
                       seconds(t2 - t1),
                       seconds(t3 - t2),
                       seconds(t4 - t3),
                       double(children.ru_maxrss) / 1024.0,
                       preview.photos.size()};
    });
    fs::remove_all(root);
    ::sync();
    const Run b = command(toolLine);
    fs::remove_all(unzipped);
    extractTime += phases->extract;
    inspectTime += phases->inspect;
    hashTime += phases->hashBefore + phases->hashAfter;
    toolTime += b.seconds;
    oursPeak = std::max(oursPeak, a.peakMB);
    extractPeak = std::max(extractPeak, phases->extractPeakMB);
    toolPeak = std::max(toolPeak, b.peakMB);
    std::fprintf(stderr, "extract %.1fs  inspect %.1fs (%zu photos)  archive digests %.1fs  unzip+sha256sum %.1fs\n",
                 phases->extract, phases->inspect, phases->photos, phases->hashBefore + phases->hashAfter, b.seconds);
  }
  ::munmap(phases, sizeof(Phases));
  ZipImportWorkflow::setExtractorForTesting({});
  const double mib = double(side.photoBytes) / double(kMiB) * double(state.iterations());
  const double ours = extractTime + inspectTime;
  state.counters["photos_MiB"] = double(side.photoBytes) / double(kMiB);
  state.counters["extract_inspect_MiB_s"] = mib / ours;
  state.counters["unzip_sha256_MiB_s"] = mib / toolTime;
  state.counters["ratio_vs_unzip_sha256"] = toolTime / ours;
  state.counters["road_ratio"] = toolTime / (ours + hashTime);
  state.counters["extract_s"] = extractTime / double(state.iterations());
  state.counters["inspect_s"] = inspectTime / double(state.iterations());
  state.counters["extract_peak_MB"] = extractPeak;
  state.counters["extract_inspect_peak_MB"] = oursPeak;
  state.counters["unzip_peak_MB"] = toolPeak;
  state.counters["parent_MB"] = rssMB();
}
// A failure ends the bench as an error, so the temporary data is still removed.
void ExtractAndInspectVsUnzipSha256(benchmark::State& state) {
  try {
    ExtractAndInspectVsUnzipSha256Body(state);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}
BENCHMARK(ExtractAndInspectVsUnzipSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void ReadAndInspectVsUnzipSha256Body(benchmark::State& state) {
  // The bundle road takes bundles of up to 300 MB (manifest and headers included).
  Library library(std::min<uint64_t>(libraryBytes(), 290 * kMiB));
  const fs::path bundle = work().path() / "inspect.talvin.zip";
  SyncService(library.fixture.storage()).exportBundle(bundle);
  const fs::path extracted = work().path() / "extracted";
  const std::string toolLine = "unzip -q -o '" + bundle.string() + "' -d '" + extracted.string() + "' && cd '" +
                               extracted.string() + "' && sha256sum manifest.json photos/* > /dev/null";
  double oursTime = 0, toolTime = 0, oursPeak = 0, toolPeak = 0;
  for (auto _ : state) {
    const Run a = inChild("inspect", [&] {
      const ImportPreview preview = SyncService(library.fixture.storage()).inspect(SyncService::openBundleFile(bundle));
      if (preview.photoEntries.size() != library.files.size()) throw std::runtime_error("photos missing");
    });
    ::sync();
    const Run b = command(toolLine);
    oursTime += a.seconds;
    toolTime += b.seconds;
    oursPeak = std::max(oursPeak, a.peakMB);
    toolPeak = std::max(toolPeak, b.peakMB);
    std::fprintf(stderr, "inspect %.2fs  unzip+sha256sum %.2fs\n", a.seconds, b.seconds);
    fs::remove_all(extracted);
  }
  fs::remove(bundle);
  const double mib = double(library.bytes) / double(kMiB) * double(state.iterations());
  state.counters["inspect_MiB_s"] = mib / oursTime;
  state.counters["unzip_sha256_MiB_s"] = mib / toolTime;
  state.counters["ratio_vs_unzip_sha256"] = toolTime / oursTime;
  state.counters["inspect_peak_MB"] = oursPeak;
  state.counters["unzip_peak_MB"] = toolPeak;
  state.counters["parent_MB"] = rssMB();
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's shadow memory inflates the peak
  if (oursPeak > 200) state.SkipWithError("the read and inspection peaked above 200 MB");
#endif
}
// A failure ends the bench as an error, so the temporary data is still removed.
void ReadAndInspectVsUnzipSha256(benchmark::State& state) {
  try {
    ReadAndInspectVsUnzipSha256Body(state);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}
BENCHMARK(ReadAndInspectVsUnzipSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
