// Staging 2 GiB of distinct photographs from the NAS stand-in over loopback
// HTTPS against the curl tool downloading the same assets from the same
// stand-in into files, in the same run.
//
//   build/bench/staging_bench
//
// StagingVsCurl alternates the two in every iteration so load on the machine
// hits both alike. Staging also reads the status three times, the feed, the
// listing twice and every plant, flushes each file and re-hashes it from
// disk, each exchange on a fresh connection.
// The fair reference (ratio_vs_fair, target >= 0.8): one curl run fetching
// every asset into its own file (its connection kept alive between assets,
// no status, feed or plant reads), then `sync` of those files (each flushed)
// and one `openssl dgst -sha256` pass over them from the page cache.
// Beside it, ratio_vs_curl: the curl run alone, which neither flushes nor
// hashes. Both sides start with nothing left to write back.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/sync/revision_sync_readonly.h"
#include "app/sync/revision_sync_stage.h"
#include "edition_constants.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/standin_login.h"
#include "tests/support/temp_home.h"

namespace {

using namespace hvl;
namespace fs = std::filesystem;

constexpr int64_t kTotalBytes = int64_t(2) << 30;
constexpr int64_t kAssetBytes = 50 * 1024 * 1024;
const std::string kAccessId = "bench-access-id";
const std::string kAccessSecret = "bench-access-secret";

std::string pseudoRandom(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (auto& b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = char(seed >> 24);
  }
  return bytes;
}

// One stand-in for the whole run: 50 plants and 2 GiB of photographs, each
// its own file.
struct Standin : test::StandinFixture {
  std::string token;
  std::vector<std::string> digests;
  int port = 0;
  test::TempDir work{"hvl-staging-bench"};

  Standin() {
    peers::AuthConfig config;
    config.accessClientId = kAccessId;
    config.accessClientSecret = kAccessSecret;
    addAuth(config).addAccount("bench", "bench password");
    addSync();
    for (int i = 0; i < 50; ++i) {
      std::string id = "plant-" + std::to_string(i);
      state->putPlant(peers::SyncServiceState::samplePlant(id, "Latin " + id, "Common " + id), "bench");
    }
    int64_t left = kTotalBytes;
    for (uint32_t n = 0; left > 0; ++n) {
      int64_t size = std::min(left, kAssetBytes);
      peers::SyncServiceState::Photo photo;
      photo.id = "photo-" + std::to_string(1000 + n);
      photo.plantId = "plant-" + std::to_string(n % 50);
      photo.category = "habit";
      photo.metadata = Json{{"credit", "Bench Grower"}, {"updated_at", 1}};
      state->putPhoto(photo, pseudoRandom(size_t(size), n + 1), "bench");
      digests.push_back(state->photo(photo.id)->sha256);
      left -= size;
    }
    port = start();
    token = test::standinLogin("bench", "bench password", kAccessId, kAccessSecret);
  }
  ~Standin() { shutDown(); }

  std::string origin() const { return "https://" + std::string(edition::syncHost) + "/"; }

  void viaStaging(const fs::path& root) const {
    RevisionSyncReadOnly client(token, kAccessId, kAccessSecret, origin());
    RevisionSyncStage stage(
        client, root, [] { return true; }, [](const std::string&) {});
    stage.stage();
  }

  // One curl run fetching every asset into its own file.
  void viaCurl(const fs::path& folder) const {
    fs::create_directories(folder);
    fs::path config = folder / "curl.config";
    {
      std::ofstream out(config);
      out << "silent\nshow-error\nfail\n";
      out << "cacert = \"" << test::sharedAuthority().caFile().string() << "\"\n";
      out << "connect-to = \"" << edition::syncHost << ":443:127.0.0.1:" << port << "\"\n";
      out << "header = \"Authorization: Bearer " << token << "\"\n";
      out << "header = \"CF-Access-Client-Id: " << kAccessId << "\"\n";
      out << "header = \"CF-Access-Client-Secret: " << kAccessSecret << "\"\n";
      for (const auto& digest : digests) {
        out << "url = \"" << origin() << "sync/v1/assets/" << digest << "\"\n";
        out << "output = \"" << (folder / digest).string() << "\"\n";
      }
    }
    std::string command = "curl --config '" + config.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("curl failed");
  }
};

Standin& standin() {
  static Standin s;
  return s;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void StagingVsCurl(benchmark::State& state) {
  auto& s = standin();
  double staging = 0, curl = 0, fair = 0;
  int round = 0;
  for (auto _ : state) {
    fs::path root = s.work.path() / ("TVN_X17_STAGE_X21B12_bench" + std::to_string(round));
    fs::path download = s.work.path() / ("curl" + std::to_string(round));
    ++round;
    // Each side starts on a disk with nothing left to write back: curl's
    // 2 GiB of dirty pages would otherwise be flushed during the staging.
    ::sync();
    auto t0 = std::chrono::steady_clock::now();
    s.viaStaging(root);
    auto t1 = std::chrono::steady_clock::now();
    ::sync();
    auto t2 = std::chrono::steady_clock::now();
    s.viaCurl(download);
    auto t3 = std::chrono::steady_clock::now();
    const std::string files = "'" + download.string() + "'/*";
    run("sync " + files + " && openssl dgst -sha256 " + files + " > /dev/null");
    auto t4 = std::chrono::steady_clock::now();
    staging += seconds(t1 - t0);
    curl += seconds(t3 - t2);
    fair += seconds(t4 - t2);
    fs::remove_all(root);
    fs::remove_all(download);
  }
  const double mib = double(kTotalBytes) / (1024.0 * 1024.0) * double(state.iterations());
  state.counters["staging_MiB_s"] = mib / staging;
  state.counters["curl_MiB_s"] = mib / curl;
  state.counters["fair_MiB_s"] = mib / fair;
  state.counters["ratio_vs_curl"] = curl / staging;
  state.counters["ratio_vs_fair"] = fair / staging;
}
BENCHMARK(StagingVsCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
