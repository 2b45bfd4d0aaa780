// Library bundles against the ZIP tools, in the same run:
//
//   build/bench/bundle_bench
//
// ExportVsZipAndLibzip: 2 GiB of photographs (incompressible JPEG-like bytes,
// 4 MiB each) exported with SyncService::exportBundle, with `zip -6` over the
// same photo folder and with a plain libzip loop deflating at level 6. The
// three alternate (one after another in each iteration) so load on the machine hits all alike;
// each output is flushed to disk inside its timing, as the export does.
// Targets: ratio_vs_zip >= 1.0, ratio_vs_libzip >= 0.8.
//
// ReadAndInspectVsUnzipSha256: the in-memory bundle road (readBundleFile plus
// inspect) over the largest bundle it accepts (just under 300 MB) against
// `unzip` of the same bundle plus one `sha256sum` pass over the extracted
// files. Target: ratio_vs_unzip_sha256 >= 0.8.
//
// Every measured operation runs in its own child process; the *_peak_MB
// counters are the children's RSS high-water marks (ru_maxrss). Ours are
// forked from this process, so they include its own RSS at the fork
// (parent_MB). Target: <= 200 MB.

#include <benchmark/benchmark.h>
#include <fcntl.h>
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
#include <stdexcept>
#include <string>
#include <vector>

#include "app/bundles/sync_service.h"
#include "tests/support/library_fixture.h"
#include "tests/support/temp_home.h"

namespace {

using namespace hvl;
namespace fs = std::filesystem;

constexpr uint64_t kPhotoBytes = 4u << 20;
const char* const kCategories[] = {"whole", "leaf", "bark_stem", "flower", "fruit", "propagation"};

// Random bytes behind a JPEG start-of-image and APP0 header: deflate finds
// next to nothing in them, as in real photographs.
std::string jpegLike(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= size; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(bytes.data() + i, &state, 8);
  }
  const unsigned char header[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
  std::memcpy(bytes.data(), header, sizeof header);
  bytes[size - 2] = char(0xFF);
  bytes[size - 1] = char(0xD9);
  return bytes;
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
    for (uint32_t n = 0; bytes < total; ++n) {
      if (n % 4 == 0) plants.push_back(generator.next(device));
      Photo photo = generator.photoFor(plants.back(), kCategories[n % 6]);
      const uint64_t size = std::min<uint64_t>(kPhotoBytes, total - bytes);
      const fs::path file = fixture.photos() / photo.file_name();
      std::ofstream(file, std::ios::binary) << jpegLike(size_t(size), n + 1);
      files.push_back(file);
      photos.push_back(std::move(photo));
      bytes += size;
    }
    test::insertBulk(fixture.storage(), plants, photos);
  }
};

test::TempDir& work() {
  static test::TempDir dir("hvl-bundle-bench");
  return dir;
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

void ExportVsZipAndLibzip(benchmark::State& state) {
  static Library library(uint64_t(2) << 30);
  const fs::path out = work().path();
  const fs::path ours = out / "ours.talvin.zip";
  const fs::path viaZip = out / "zip.zip";
  const fs::path viaLibzip = out / "libzip.zip";
  const std::string zipLine = "cd '" + library.fixture.library().string() + "' && zip -q -6 -X -D -r '" +
                              viaZip.string() + "' photos && sync '" + viaZip.string() + "'";
  double oursTime = 0, zipTime = 0, libzipTime = 0;
  double oursPeak = 0, zipPeak = 0, libzipPeak = 0;
  uint64_t oursSize = 0, zipSize = 0;
  for (auto _ : state) {
    ::sync();
    const Run a = inChild("export", [&] { SyncService(library.fixture.storage()).exportBundle(ours); });
    ::sync();
    const Run b = command(zipLine);
    ::sync();
    const Run c = inChild("libzip", [&] { libzipLoop(library.files, viaLibzip); });
    oursTime += a.seconds;
    zipTime += b.seconds;
    libzipTime += c.seconds;
    oursPeak = std::max(oursPeak, a.peakMB);
    zipPeak = std::max(zipPeak, b.peakMB);
    libzipPeak = std::max(libzipPeak, c.peakMB);
    oursSize = fs::file_size(ours);
    zipSize = fs::file_size(viaZip);
    std::fprintf(stderr, "export %.1fs  zip %.1fs  libzip %.1fs\n", a.seconds, b.seconds, c.seconds);
    fs::remove(ours);
    fs::remove(viaZip);
    fs::remove(viaLibzip);
  }
  const double mib = double(library.bytes) / (1024.0 * 1024.0) * double(state.iterations());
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
BENCHMARK(ExportVsZipAndLibzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void ReadAndInspectVsUnzipSha256(benchmark::State& state) {
  // The bundle road takes bundles of up to 300 MB (manifest and headers included).
  static Library library(290u << 20);
  const fs::path bundle = work().path() / "inspect.talvin.zip";
  SyncService(library.fixture.storage()).exportBundle(bundle);
  const fs::path extracted = work().path() / "extracted";
  const std::string toolLine = "unzip -q -o '" + bundle.string() + "' -d '" + extracted.string() + "' && cd '" +
                               extracted.string() + "' && sha256sum manifest.json photos/* > /dev/null";
  double oursTime = 0, toolTime = 0, oursPeak = 0, toolPeak = 0;
  for (auto _ : state) {
    const Run a = inChild("inspect", [&] {
      const std::string bytes = SyncService::readBundleFile(bundle);
      const ImportPreview preview = SyncService(library.fixture.storage()).inspect(bytes);
      if (preview.photoBytes.size() != library.files.size()) throw std::runtime_error("photos missing");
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
  const double mib = double(library.bytes) / (1024.0 * 1024.0) * double(state.iterations());
  state.counters["inspect_MiB_s"] = mib / oursTime;
  state.counters["unzip_sha256_MiB_s"] = mib / toolTime;
  state.counters["ratio_vs_unzip_sha256"] = toolTime / oursTime;
  state.counters["inspect_peak_MB"] = oursPeak;
  state.counters["unzip_peak_MB"] = toolPeak;
  state.counters["parent_MB"] = rssMB();
}
BENCHMARK(ReadAndInspectVsUnzipSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
