// Publishing approved changes of a large library to the NAS stand-in over
// loopback, against a fair reference measured in the same run:
//   - one `openssl dgst -sha256` pass over every library file (the hashing the
//     publication cannot avoid; it does not inspect or compare the database),
//   - `curl` sending as many requests as the publication sent, each over a
//     fresh connection with full certificate checks: the photographs' bytes as
//     their PATCH chunks, and the other requests (entry records, upload starts
//     and commits, which would change the server) as status reads,
//   - and one durable commit per response: the `sqlite3` shell committing one
//     row per request into a database in the outbox's modes (rollback journal,
//     synchronous=FULL), each in its own transaction.
// The reference does not check the library between requests, and its commits
// are not interleaved with its requests.
//
//   HVL_PUBLISH_BENCH_MIB=256 build/bench/publish_bench
//
// The server holds 4,950 entries and HVL_PUBLISH_BENCH_MIB photographs of
// 1 MiB (default 2048), downloaded into the library first (not timed). The
// library then adds 50 entries with 100 new photographs of 1 MiB (100 MiB),
// and 5,000 deleted entries of its own that the server never saw, so it holds
// 10,000 entries while the publication's target stays within the 5,000
// entries a publication may carry. The publication sends 50 entry requests
// and per photograph an upload start, one chunk and a commit, and inspects
// the library before each of them.
//
// Reported: publish_s (to the last receipt, and total_s when the final stage
// also ran), setup_s (to the first request), fair_reference_s with its parts
// (hash_s, curl_s, commits_s) and ratio_vs_fair (the reference's wall time
// over the publication's), rchar per published byte and per library byte to
// the last receipt (every read(2) of the process, loopback sockets and the
// stand-in included; total_ for the whole call), one inspection without and
// with a warm run cache (the mean of 20), and the per-request wall time of the first and last
// entry requests and of the first and last photograph requests: with the
// run's caches a request must not cost more the later it comes. Note the
// machine's load average beside the figures. With
// HVL_PUBLISH_BENCH_TIMELINE=1 the set-up is also printed as the time spent
// before each named step (summed over its repeats).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/base/sha256.h"
#include "app/platform/fault.h"
#include "app/publication/archived_publication.h"
#include "app/sync/https_transport.h"
#include "app/sync/library_sync_record.h"
#include "tests/publication/publish_fixture.h"
#include "tests/support/library_fixture.h"
#include "tests/support/tls.h"

namespace {

using namespace hvl;
namespace fs = std::filesystem;

constexpr int kServerEntries = 4950;
constexpr int kNewEntries = 50;
constexpr int kPhotosPerNewEntry = 2;
constexpr int kTombstones = 5000;
constexpr int64_t kMiB = 1048576;

int64_t photoMiB() {
  const char* mib = std::getenv("HVL_PUBLISH_BENCH_MIB");
  const int64_t value = mib ? std::atoll(mib) : 2048;
  if (value < 1) throw std::runtime_error("HVL_PUBLISH_BENCH_MIB must be at least 1");
  return value;
}

int64_t rcharNow() {
  std::ifstream in("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

using Clock = std::chrono::steady_clock;
double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A valid image followed by pseudo-random filler, 1 MiB.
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

int64_t folderBytes(const fs::path& dir) {
  int64_t total = 0;
  for (const auto& item : fs::recursive_directory_iterator(dir))
    if (item.is_regular_file()) total += int64_t(item.file_size());
  return total;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Upload sessions opened through the service (not timed) and a curl config
// sending each new photograph as its one chunk, then status reads up to
// `requests` in all, each transfer on a fresh connection.
fs::path curlConfig(test::PublishSite& site, const std::vector<fs::path>& files, size_t requests) {
  auto transport = HttpsTransport::https(site.origin(),
                                         {{"Authorization", "Bearer " + site.token},
                                          {"CF-Access-Client-Id", test::PublishSite::kAccessId},
                                          {"CF-Access-Client-Secret", test::PublishSite::kAccessSecret}},
                                         [] { return true; });
  const fs::path config = site.workspace() / "publish_bench_curl.conf";
  std::ofstream out(config);
  const std::string host(edition::syncHost);
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string bytes = test::readFile(files[i]);
    Json start{{"photo_id", "curl-photo-" + std::to_string(i)},
               {"plant_id", "e0"},
               {"category", "leaf"},
               {"sha256", sha256Hex(bytes)},
               {"bytes", int64_t(bytes.size())},
               {"citation", "Bench | bench"},
               {"file_name", "photo.png"},
               {"device", "Hortavel"},
               {"request_id", sha256Hex("curl:" + std::to_string(i))}};
    auto answer = transport.sendPublication(
        PublicationRequest("POST", "/sync/v1/photo-uploads", {{"Content-Type", "application/json"}}, jsonText(start)));
    if (answer.status != 201) throw std::runtime_error("upload start failed");
    const std::string upload = parseJson(answer.body)["upload_id"];
    if (i > 0) out << "next\n";
    out << "url = \"https://" << host << "/sync/v1/photo-uploads/" << upload << "\"\n"
        << "request = \"PATCH\"\n"
        << "silent\nshow-error\nfail\n"
        << "cacert = \"" << test::sharedAuthority().caFile().string() << "\"\n"
        << "connect-to = \"" << host << ":443:127.0.0.1:" << site.port << "\"\n"
        << "header = \"Authorization: Bearer " << site.token << "\"\n"
        << "header = \"CF-Access-Client-Id: " << test::PublishSite::kAccessId << "\"\n"
        << "header = \"CF-Access-Client-Secret: " << test::PublishSite::kAccessSecret << "\"\n"
        << "header = \"Content-Type: application/octet-stream\"\n"
        << "header = \"X-Upload-Offset: 0\"\n"
        << "data-binary = \"@" << files[i].string() << "\"\n"
        << "fresh-connect\n"
        << "output = \"/dev/null\"\n";
  }
  for (size_t i = files.size(); i < requests; ++i) {
    out << "next\n"
        << "url = \"https://" << host << "/sync/v1/status\"\n"
        << "silent\nshow-error\nfail\n"
        << "cacert = \"" << test::sharedAuthority().caFile().string() << "\"\n"
        << "connect-to = \"" << host << ":443:127.0.0.1:" << site.port << "\"\n"
        << "header = \"Authorization: Bearer " << site.token << "\"\n"
        << "header = \"CF-Access-Client-Id: " << test::PublishSite::kAccessId << "\"\n"
        << "header = \"CF-Access-Client-Secret: " << test::PublishSite::kAccessSecret << "\"\n"
        << "fresh-connect\n"
        << "output = \"/dev/null\"\n";
  }
  return config;
}

// A script for the sqlite3 shell: one durable commit per response, in the
// outbox's journal and sync modes.
fs::path commitScript(const fs::path& folder, size_t commits) {
  const fs::path script = folder / "publish_bench_commits.sql";
  std::ofstream out(script);
  out << "PRAGMA journal_mode=DELETE;\nPRAGMA synchronous=FULL;\n"
      << "CREATE TABLE IF NOT EXISTS responses(seq INTEGER PRIMARY KEY, body TEXT NOT NULL);\n";
  for (size_t i = 0; i < commits; ++i)
    out << "BEGIN IMMEDIATE; INSERT INTO responses(body) VALUES('{\"request\":" << i
        << ",\"status\":\"applied\"}'); COMMIT;\n";
  return script;
}

double mean(const std::vector<double>& values, size_t from, size_t count) {
  double total = 0;
  for (size_t i = from; i < from + count; ++i) total += values[i];
  return count ? total / double(count) : 0;
}

void PublishLargeLibrary(benchmark::State& state) {
  const int64_t photos = photoMiB();
  for (auto _ : state) {
    // Everything lives in the site's temporary home, removed with it.
    auto site = std::make_unique<test::PublishSite>();
    std::string stepName = "seeding";
    try {
      std::mt19937_64 random(11);
      for (int i = 0; i < kServerEntries; ++i)
        site->serverPlant("e" + std::to_string(i), "Genus species" + std::to_string(i), "Plant " + std::to_string(i));
      for (int64_t i = 0; i < photos; ++i)
        site->serverPhoto("p" + std::to_string(i), "e" + std::to_string(i % kServerEntries), "leaf",
                          photoBytes(random));
      stepName = "download";
      site->download();

      stepName = "local changes";
      test::EntryGenerator generator(5);
      std::vector<Plant> tombstones;
      for (int i = 0; i < kTombstones; ++i) {
        tombstones.push_back(generator.next(site->store().deviceId()));
        tombstones.back().deleted = true;
      }
      test::insertBulk(site->store(), tombstones, {});
      std::vector<fs::path> newFiles;
      for (int i = 0; i < kNewEntries; ++i) {
        Plant plant = generator.next(site->store().deviceId());
        site->store().save(plant, "create");
        for (int p = 0; p < kPhotosPerNewEntry; ++p) {
          const Photo photo = site->store().addPhoto(plant, "leaf", photoBytes(random), "png", "A. Grower", "bench");
          newFiles.push_back(site->store().photoFile(photo));
        }
      }
      const int64_t libraryBytes = folderBytes(site->library());
      int64_t published = 0;
      for (const fs::path& file : newFiles) published += int64_t(fs::file_size(file));
      const test::PublishApproval approved = site->approval();
      if (approved.photos.size() != newFiles.size() || approved.entries.size() != size_t(kNewEntries))
        throw std::runtime_error("unexpected approval");

      stepName = "publication";
      std::vector<Clock::time_point> sent;
      Clock::time_point receipted{};
      int64_t receiptedRchar = 0;
      std::vector<std::pair<std::string, Clock::time_point>> timeline;
      std::mutex handling;  // the staged copies are flushed on a thread of their own
      platform::setFaultHandler([&](std::string_view name) {
        std::lock_guard hold(handling);
        if (sent.empty() && std::getenv("HVL_PUBLISH_BENCH_TIMELINE"))
          timeline.emplace_back(std::string(name), Clock::now());
        if (name == "publish.request_sent") sent.push_back(Clock::now());
        if (name == "publish.receipted") {
          receipted = Clock::now();
          receiptedRchar = rcharNow();
        }
      });
      const int64_t rchar0 = rcharNow();
      const Clock::time_point start = Clock::now();
      bool finished = true;
      std::string outcome;
      try {
        outcome = site->publish(approved);
      } catch (const std::exception& e) {
        finished = false;
        outcome = e.what();
      }
      const Clock::time_point end = Clock::now();
      const int64_t rchar = rcharNow() - rchar0;
      platform::setFaultHandler({});
      if (receipted == Clock::time_point{}) throw std::runtime_error("publication stopped early: " + outcome);
      const double publishSeconds = secondsBetween(start, receipted);
      {
        std::map<std::string, std::pair<int, double>> spans;
        Clock::time_point last = start;
        for (const auto& [name, at] : timeline) {
          auto& span = spans[name];
          span.first++;
          span.second += secondsBetween(last, at);
          last = at;
        }
        for (const auto& [name, at] : timeline) {
          if (spans.count(name) == 0) continue;
          std::fprintf(stderr, "to %-40s %4d x %8.1f ms\n", name.c_str(), spans[name].first, spans[name].second * 1000);
          spans.erase(name);
        }
      }

      // One inspection as every request would pay for it without the run's
      // cache, and one with a warm cache.
      stepName = "inspections";
      const Clock::time_point uncached = Clock::now();
      LibrarySyncRecord::inspectDisposableSyncLibrary(site->store());
      const Clock::time_point warming = Clock::now();
      InspectionCache cache;
      InspectionCache::Scope scope(cache);
      LibrarySyncRecord::inspectDisposableSyncLibrary(site->store());
      const int kCachedRounds = std::getenv("HVL_PUBLISH_BENCH_CACHED_ROUNDS")
                                    ? std::max(1, std::atoi(std::getenv("HVL_PUBLISH_BENCH_CACHED_ROUNDS")))
                                    : 20;
      const Clock::time_point cachedStart = Clock::now();
      for (int i = 0; i < kCachedRounds; ++i) LibrarySyncRecord::inspectDisposableSyncLibrary(site->store());
      const Clock::time_point cachedEnd = Clock::now();

      stepName = "reference";
      const fs::path config = curlConfig(*site, newFiles, sent.size());
      const fs::path commits = commitScript(site->workspace(), sent.size());
      const fs::path commitDatabase = site->workspace() / "publish_bench_commits.sqlite";
      const Clock::time_point referenceStart = Clock::now();
      run("find " + quoted(site->library()) + " -type f -print0 | xargs -0 openssl dgst -sha256 > /dev/null");
      const Clock::time_point hashed = Clock::now();
      run("curl -K " + quoted(config));
      const Clock::time_point curled = Clock::now();
      run("sqlite3 " + quoted(commitDatabase) + " < " + quoted(commits) + " > /dev/null");
      const Clock::time_point committed = Clock::now();
      const double reference = secondsBetween(referenceStart, committed);

      std::vector<double> perRequest;
      for (size_t i = 0; i < sent.size(); ++i)
        perRequest.push_back(secondsBetween(i == 0 ? start : sent[i - 1], sent[i]) * 1000);
      const size_t entries = size_t(kNewEntries), window = 10;
      state.counters["library_MiB"] = double(libraryBytes) / double(kMiB);
      state.counters["published_MiB"] = double(published) / double(kMiB);
      state.counters["requests"] = double(sent.size());
      state.counters["publish_s"] = publishSeconds;
      state.counters["fair_reference_s"] = reference;
      state.counters["hash_s"] = secondsBetween(referenceStart, hashed);
      state.counters["curl_s"] = secondsBetween(hashed, curled);
      state.counters["commits_s"] = secondsBetween(curled, committed);
      state.counters["ratio_vs_fair"] = reference / publishSeconds;
      // To the last receipt, and the whole call.
      state.counters["rchar_per_published_byte"] = double(receiptedRchar - rchar0) / double(published);
      state.counters["rchar_per_library_byte"] = double(receiptedRchar - rchar0) / double(libraryBytes);
      state.counters["total_rchar_per_library_byte"] = double(rchar) / double(libraryBytes);
      state.counters["setup_s"] = sent.empty() ? 0 : secondsBetween(start, sent[0]);
      state.counters["inspection_uncached_ms"] = secondsBetween(uncached, warming) * 1000;
      state.counters["inspection_cached_ms"] = secondsBetween(cachedStart, cachedEnd) * 1000 / kCachedRounds;
      if (sent.size() >= entries + 2 * window) {
        // The first entry request also carries the run's set-up; it is left out.
        state.counters["entry_first_ms"] = mean(perRequest, 1, window);
        state.counters["entry_last_ms"] = mean(perRequest, entries - window, window);
        state.counters["photo_first_ms"] = mean(perRequest, entries, 3 * window);
        state.counters["photo_last_ms"] = mean(perRequest, sent.size() - 3 * window, 3 * window);
      }
      if (finished) state.counters["total_s"] = secondsBetween(start, end);
      std::fprintf(stderr, "publication: %s\n",
                   finished ? outcome.c_str() : ("stopped after the receipts: " + outcome).c_str());
    } catch (const std::exception& failure) {
      platform::setFaultHandler({});
      state.SkipWithError((stepName + ": " + failure.what()).c_str());
    }
  }
}

}  // namespace

BENCHMARK(PublishLargeLibrary)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
