// Download and apply of a large library from the NAS stand-in over loopback,
// against a reference in the same run: `cp -r` of the applied library folder,
// `sync` of every copied file (apply flushes what it writes), and one
// `openssl dgst -sha256` pass over the library. The reference does not check
// or record anything, take a generation fingerprint or swap folders; prepare
// has no reference here.
//
//   HVL_APPLY_BENCH_MIB=2048 build/bench/apply_bench
//
// The server holds 5,000 entries (the most a download accepts) and
// HVL_APPLY_BENCH_MIB photographs of 1 MiB (default 2048). Two rounds on one
// workspace:
//   full_*: the first download into the empty library;
//   next_*: the library adds 5,000 entries of its own (10,000 in all), the
//     server changes 10 entries and adds, replaces and deletes 8 photographs,
//     and a second download reconciles them against a library that already
//     holds everything: the usual case.
// Per round: prepare_s and apply_s (wall time), apply_ratio_vs_fair (the
// reference's wall time over apply's: above 1 means apply is faster), and how
// many times each byte of the library is read: rchar (every read(2), loopback
// sockets included, so prepare counts the download once) and read_bytes
// (reads that reached the disk; near 0 when the page cache holds everything)
// from /proc/self/io around each step, divided by the library's size;
// apply_generation_x is the part of rchar spent on generation digests and
// database checks (copies and the store's own reads are not in it). The
// stand-in runs in this process, so its reads are counted too; its listen
// queue is widened to a real server's (tests/bench/standin_listen_queue.h).
// HVL_APPLY_BENCH_TIMELINE=1 also prints each apply step by step: the time
// from one crash-safety point to the next (repeats of a point counted once).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/platform/fault.h"
#include "app/sync/generation_digests.h"
#include "app/sync/revision_sync_stage.h"
#include "tests/bench/standin_listen_queue.h"
#include "tests/publication/download_fixture.h"
#include "tests/support/library_fixture.h"

namespace {

using namespace hvl;
namespace fs = std::filesystem;

// The stage refuses a server snapshot of more entries than this, so the rest
// of the 10,000 are the library's own, added before the second round.
constexpr int kEntries = int(RevisionSyncStage::maxPlants);
constexpr int kLocalEntries = 10000 - kEntries;
constexpr int64_t kMiB = 1048576;

int64_t photoMiB() {
  const char* mib = std::getenv("HVL_APPLY_BENCH_MIB");
  const int64_t value = mib ? std::atoll(mib) : 2048;
  if (value < 1) throw std::runtime_error("HVL_APPLY_BENCH_MIB must be at least 1");
  return value;
}

struct IoCounters {
  int64_t rchar = 0;
  int64_t readBytes = 0;
  int64_t generation = 0;  // of those, read for generation digests and database checks
};

IoCounters ioNow() {
  std::ifstream in("/proc/self/io");
  IoCounters counters;
  std::string key;
  int64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") counters.rchar = value;
    if (key == "read_bytes:") counters.readBytes = value;
  }
  counters.generation = int64_t(GenerationDigests::bytesRead());
  return counters;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Step {
  double seconds = 0;
  IoCounters read;
};

// The steps an apply passes, as the crash-safety points name them.
class Timeline {
 public:
  Timeline() {
    if (!std::getenv("HVL_APPLY_BENCH_TIMELINE")) return;
    _start = _last = std::chrono::steady_clock::now();
    platform::setFaultHandler([this](std::string_view name) { mark(name); });
  }
  ~Timeline() {
    if (!_start) return;
    platform::setFaultHandler({});
    std::fprintf(stderr, "  timeline (ms since the previous point, total):\n");
    for (const Row& row : _rows)
      std::fprintf(stderr, "    %-44s x%-4d %8.1f %8.1f\n", row.name.c_str(), row.count, row.ms, row.totalMs);
  }
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

 private:
  struct Row {
    std::string name;
    int count = 0;
    double ms = 0;
    double totalMs = 0;
  };
  void mark(std::string_view name) {
    const auto now = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - _last).count();
    _last = now;
    if (_rows.empty() || _rows.back().name != name) _rows.push_back(Row{std::string(name)});
    Row& row = _rows.back();
    ++row.count;
    row.ms += ms;
    row.totalMs = std::chrono::duration<double, std::milli>(now - *_start).count();
  }

  std::optional<std::chrono::steady_clock::time_point> _start;
  std::chrono::steady_clock::time_point _last;
  std::vector<Row> _rows;
};

template <typename F>
Step measure(F&& work) {
  const IoCounters before = ioNow();
  const auto start = std::chrono::steady_clock::now();
  work();
  Step step;
  step.seconds = secondsSince(start);
  const IoCounters after = ioNow();
  step.read = {after.rchar - before.rchar, after.readBytes - before.readBytes, after.generation - before.generation};
  return step;
}

int64_t folderBytes(const fs::path& dir) {
  int64_t total = 0;
  for (const auto& item : fs::recursive_directory_iterator(dir))
    if (item.is_regular_file()) total += int64_t(item.file_size());
  return total;
}

// Distinct photograph bytes: a valid image followed by pseudo-random filler.
std::string photoBytes(std::mt19937_64& random) {
  std::string bytes = test::tinyPng();
  const size_t head = bytes.size();
  bytes.resize(size_t(kMiB));
  for (size_t i = head; i + 8 <= bytes.size(); i += 8) {
    const uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The reference: one copy of the library folder, flushed, and one hash pass over it.
double copyAndHash(const fs::path& library, const fs::path& scratch) {
  fs::remove_all(scratch);
  const auto start = std::chrono::steady_clock::now();
  run("cp -r " + quoted(library) + " " + quoted(scratch));
  run("find " + quoted(scratch) + " -type f -print0 | xargs -0 sync");
  run("find " + quoted(library) + " -type f -print0 | xargs -0 openssl dgst -sha256 > /dev/null");
  const double seconds = secondsSince(start);
  fs::remove_all(scratch);
  return seconds;
}

void report(benchmark::State& state, const std::string& round, const Step& prepare, const Step& apply, double reference,
            int64_t libraryBytes) {
  const double size = double(libraryBytes);
  state.counters[round + "_library_MiB"] = size / double(kMiB);
  state.counters[round + "_prepare_s"] = prepare.seconds;
  state.counters[round + "_apply_s"] = apply.seconds;
  state.counters[round + "_cp_sha_s"] = reference;
  state.counters[round + "_apply_ratio_vs_fair"] = reference / apply.seconds;
  state.counters[round + "_prepare_rchar_x"] = double(prepare.read.rchar) / size;
  state.counters[round + "_prepare_read_bytes_x"] = double(prepare.read.readBytes) / size;
  state.counters[round + "_apply_rchar_x"] = double(apply.read.rchar) / size;
  state.counters[round + "_apply_read_bytes_x"] = double(apply.read.readBytes) / size;
  state.counters[round + "_apply_generation_x"] = double(apply.read.generation) / size;
  // Each round as it ends, since a large run takes long.
  std::fprintf(stderr,
               "%s: library %.1f MiB, prepare %.2f s, apply %.2f s, cp+sha %.2f s, ratio %.4f, reads x %.2f/%.2f "
               "(generation %.2f)\n",
               round.c_str(), size / double(kMiB), prepare.seconds, apply.seconds, reference, reference / apply.seconds,
               double(prepare.read.rchar) / size, double(apply.read.rchar) / size,
               double(apply.read.generation) / size);
}

void DownloadAndApply(benchmark::State& state) {
  const int64_t photos = photoMiB();
  for (auto _ : state) {
    // Everything lives in the site's temporary home, removed with it on
    // success and on failure alike.
    auto site = std::make_unique<test::DownloadSite>();
    const fs::path scratch = site->lib->ws.home().root() / "tmp" / "apply-bench-reference";
    std::string stepName = "seeding";
    try {
      test::widenListenQueue(site->standin.server->port());
      std::mt19937_64 random(7);
      for (int i = 0; i < kEntries; ++i)
        site->serverPlant("e" + std::to_string(i), "Genus species" + std::to_string(i), "Plant " + std::to_string(i));
      for (int64_t i = 0; i < photos; ++i)
        site->serverPhoto("p" + std::to_string(i), "e" + std::to_string(i % kEntries), "leaf", photoBytes(random));

      stepName = "first download";
      const Step fullPrepare = measure([&] { site->prepare(); });
      const Step fullApply = measure([&] {
        const Timeline timeline;
        site->apply();
      });
      const int64_t fullBytes = folderBytes(site->library());
      const double fullReference = copyAndHash(site->library(), scratch);
      report(state, "full", fullPrepare, fullApply, fullReference, fullBytes);

      stepName = "second download";
      test::EntryGenerator generator(3);
      std::vector<Plant> local;
      for (int i = 0; i < kLocalEntries; ++i) local.push_back(generator.next(site->store().deviceId()));
      test::insertBulk(site->store(), local, {});
      for (int i = 0; i < 10; ++i)
        site->serverPlant("e" + std::to_string(i * 499), "Genus species" + std::to_string(i * 499), "Changed");
      for (int i = 0; i < 8 && i < photos; ++i) {
        site->serverPhoto("n" + std::to_string(i), "e" + std::to_string(i), "flower", photoBytes(random));
        site->serverPhoto("p" + std::to_string(i), "e" + std::to_string(i), "leaf", photoBytes(random));
        if (photos > 8 + i) site->server().deletePhoto("p" + std::to_string(photos - 1 - i), "other-device");
      }
      const Step nextPrepare = measure([&] { site->prepare(); });
      const Step nextApply = measure([&] {
        const Timeline timeline;
        site->apply();
      });
      const int64_t nextBytes = folderBytes(site->library());
      const double nextReference = copyAndHash(site->library(), scratch);
      report(state, "next", nextPrepare, nextApply, nextReference, nextBytes);
    } catch (const std::exception& failure) {
      // Caught here so the site is destroyed and its files removed.
      std::error_code ignored;
      fs::remove_all(scratch, ignored);
      state.SkipWithError((stepName + ": " + failure.what()).c_str());
    }
  }
}

}  // namespace

BENCHMARK(DownloadAndApply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
