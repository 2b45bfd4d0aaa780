// Publishing new photographs to the NAS stand-in over loopback against the curl
// tool sending the same bytes in the same 1 MiB PATCH requests to the same
// stand-in, both in one run.
//
//   build/bench/publication_bench
//
// PublishVsCurl: 200 MiB as 8 photographs of 25 MiB. Ours is the whole
//   archived publication through the dispatcher: per photograph an upload
//   start, 25 chunks and a commit, every response recorded in the outbox in its
//   own durable transaction (four syncs per commit, as the reference's), the
//   outbox opened and guarded twice per request (to build it and to record
//   its response; for a request sent on a connection made ahead, the second
//   open, the BEGIN IMMEDIATE of its transaction and the binding of the sent
//   request to the record run while the request is on its way, and the
//   response is applied and committed once it is in), every chunk read once
//   from the media ledger and checked against its recorded digest, each
//   request on a fresh connection. The
//   opens take back the dispatcher's one SQLite connection while the store is
//   as it left it, so the schema is not read again; a store changed under it
//   gets a new connection. The dispatcher reads and hashes the next chunk on
//   a worker thread while the request before it is sent and recorded. It
//   also starts the next request on a worker thread just before the commit
//   of the response before it, or, for a chunk followed by another chunk of
//   the same upload, while that chunk is itself on its way (the NAS then
//   sees two connections at once, the second one sending nothing yet): that
//   request's fresh connection, TLS handshake and peer checks overlap the
//   exchange or the commit, and the request waits after them,
//   with nothing of it sent, until the commit has returned and the request
//   rebuilt from the committed record equals it (else it is withheld and the
//   rebuilt one is sent on its own new connection). So no request leaves
//   before the response before it is durable; the reference cannot overlap
//   anything, its commits coming after all of its requests.
//   The fair reference (ratio_vs_fair, target >= 0.8): curl sending the 200
//   PATCH requests of upload sessions opened beforehand (their starts and
//   commits are not sent), each on a fresh connection (connection closed
//   after each request, no TLS session reuse), reading each chunk from a file,
//   followed by one durable commit per response of the publication: the
//   `sqlite3` shell in the outbox's modes (rollback journal, synchronous=FULL)
//   committing one row per transaction, not interleaved with the requests; it
//   hashes and re-reads nothing.
//   Beside it, plain references that commit nothing: curl with keep-alive
//   (ratio_vs_curl) and curl with fresh connections (ratio_vs_curl_fresh).
//   Also reported: our CPU per chunk, the bench thread's, the read-ahead
//   worker's and that of the threads the requests were connected ahead on
//   (connect_ahead_, which carries each such request's whole exchange; the
//   stand-in's threads excluded), how many requests went on a connection made
//   ahead, and curl's CPU per chunk in either mode (its whole process). Note
//   the load average.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/publication/archived_publication.h"
#include "app/publication/file_backed_outbox.h"
#include "app/publication/media_ledger.h"
#include "app/publication/outbox_store.h"
#include "app/publication/publication_dispatcher.h"
#include "app/sync/publication_snapshot.h"
#include "edition_constants.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/standin_login.h"
#include "tests/support/temp_home.h"
#include "tests/support/tls.h"
#include "tests/support/workspace.h"

namespace {

using namespace hvl;
using test::writeFile;
namespace fs = std::filesystem;

constexpr int kPhotos = 8;
constexpr int64_t kPhotoBytes = 25 * 1048576;
constexpr int64_t kChunk = 1048576;
constexpr int kChunks = int(kPhotos * kPhotoBytes / kChunk);
constexpr int64_t kCursor = 1;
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

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double childrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

Json plantRecord() {
  Json doc{{"id", "bench"},    {"latin", "Genus bench"},   {"common", "Bench"},
           {"deleted", false}, {"fields", Json::object()}, {"traits", Json::object()}};
  return Json{{"id", "bench"}, {"revision", 1}, {"deleted", false}, {"plant", doc}};
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Bench : test::StandinFixture {
  test::WorkspaceFixture ws;
  platform::TemporaryFolderScope scope{fs::path("/nonexistent")};
  std::string token;
  int port = 0;
  std::vector<std::string> photos;  // bytes of each photograph
  fs::path chunkFolder;
  int round = 0;

  Bench() {
    ws.admit();
    scope.set(ws.workspace());
    ws.makeLibraryFolder();
    peers::AuthConfig config;
    config.accessClientId = kAccessId;
    config.accessClientSecret = kAccessSecret;
    addAuth(config).addAccount("bench", "bench password");
    addSyncWrite();
    state->putPlant(plantRecord()["plant"], "bench");
    port = start();
    token = test::standinLogin("bench", "bench password", kAccessId, kAccessSecret);
    chunkFolder = ws.workspace() / "curl_chunks";
    fs::create_directory(chunkFolder);
    for (int p = 0; p < kPhotos; ++p) {
      photos.push_back(pseudoRandom(size_t(kPhotoBytes), uint32_t(1000 + p)));
      writeFile(ws.library() / "photos" / ("photo-" + std::to_string(p) + ".jpg"), photos.back());
      for (int64_t offset = 0; offset < kPhotoBytes; offset += kChunk)
        writeFile(chunkFolder / (std::to_string(p) + "_" + std::to_string(offset)),
                  photos.back().substr(size_t(offset), size_t(kChunk)));
    }
  }
  ~Bench() { shutDown(); }

  std::string origin() const { return "https://" + std::string(edition::syncHost) + "/"; }
  net::Headers sessionHeaders() const {
    return {{"Authorization", "Bearer " + token},
            {"CF-Access-Client-Id", kAccessId},
            {"CF-Access-Client-Secret", kAccessSecret}};
  }
  fs::path marked(const std::string& name, const std::string& marker, const std::string& text) const {
    fs::path dir = ws.workspace() / name;
    fs::create_directory(dir);
    writeFile(dir / marker, text);
    return dir;
  }

  // A queued and archived outbox with this round's photographs (new ids, so
  // the server takes them as new).
  OutboxStore prepareOutbox() {
    const std::string tag = std::to_string(++round);
    Json baseline{{"plants", Json::array({plantRecord()})}, {"photos", Json::array()}};
    Json result = baseline;
    Json media = Json::object();
    for (int p = 0; p < kPhotos; ++p) {
      const std::string id = "round" + tag + "-photo-" + std::to_string(p);
      const std::string digest = sha256Hex(photos[size_t(p)]);
      result["photos"].push_back(Json{{"id", id},
                                      {"plant_id", "bench"},
                                      {"category", "leaf"},
                                      {"sha256", digest},
                                      {"bytes", kPhotoBytes},
                                      {"metadata_available", true},
                                      {"attribution_review_required", false},
                                      {"metadata", {{"credit", "Bench"}, {"source", "bench"}, {"updated_at", 1}}}});
      media[id] =
          Json{{"sha256", digest}, {"bytes", kPhotoBytes}, {"file_name", "photo-" + std::to_string(p) + ".jpg"}};
    }
    OutboxStore outbox(
        marked("TVN_X10B_X21B12_bench" + tag, "X10B_DISPOSABLE_ONLY.txt", "TVN_X10B_DISPOSABLE_OUTBOX_V1"));
    FileBackedOutbox::initializeFileBacked(outbox, PublicationSnapshot::fileBackedSnapshotFingerprint(baseline),
                                           baseline, kCursor);
    fs::path ledgerFolder =
        marked("TVN_X18B_X21B12_bench" + tag, "X18B_STREAMING_ONLY.txt", "TVN_X18B_DISPOSABLE_STREAMING_MEDIA_V1");
    auto ledger = MediaLedger::open(ledgerFolder);
    for (const auto& [id, entry] : media.items())
      ledger->stage(entry["sha256"].get<std::string>(), entry["file_name"].get<std::string>(), id, ws.library());
    ledger->close();
    FileBackedOutbox::enqueueFileBacked(outbox, PublicationSnapshot::fileBackedSnapshotFingerprint(result), result,
                                        media, ledgerFolder);
    ArchivedPublication::resumeFileBackedPublication(outbox);
    return outbox;
  }

  struct WorkerCpu {
    double readAhead = 0;
    double connectAhead = 0;
    int64_t sentAhead = 0;  // requests let go on a connection made ahead
  };
  // Gives the CPU time the dispatcher spent on its worker threads: reading
  // chunks ahead, and connecting the next request ahead.
  WorkerCpu publish(const OutboxStore& outbox) const {
    auto dispatcher = PublicationDispatcher::authenticatedTest(
        outbox, HttpsTransport::https(origin(), sessionHeaders(), [] { return true; }));
    while (dispatcher.runOne()) {
    }
    if (!ArchivedPublication::archivedOperationsComplete(outbox)) throw std::runtime_error("not published");
    return {dispatcher.readAheadCpuSeconds(), dispatcher.speculationCpuSeconds(), dispatcher.speculationsSent()};
  }

  // Upload sessions for the reference, opened through the service (not timed),
  // and the curl config sending every chunk of them; `fresh`: a new connection
  // and TLS handshake for each.
  fs::path prepareCurl(bool fresh) {
    const std::string tag = std::to_string(++round);
    auto transport = HttpsTransport::https(origin(), sessionHeaders(), [] { return true; });
    fs::path config = ws.workspace() / ("curl_" + tag + ".conf");
    std::ofstream out(config);
    const std::string host(edition::syncHost);
    for (int p = 0; p < kPhotos; ++p) {
      Json start{{"photo_id", "curl" + tag + "-photo-" + std::to_string(p)},
                 {"plant_id", "bench"},
                 {"category", "leaf"},
                 {"sha256", sha256Hex(photos[size_t(p)])},
                 {"bytes", kPhotoBytes},
                 {"citation", "Bench | bench"},
                 {"file_name", "photo.jpg"},
                 {"device", "Hortavel"},
                 {"request_id", sha256Hex("curl" + tag + ":" + std::to_string(p))}};
      auto answer = transport.sendPublication(PublicationRequest(
          "POST", "/sync/v1/photo-uploads", {{"Content-Type", "application/json"}}, jsonText(start)));
      if (answer.status != 201) throw std::runtime_error("upload start failed");
      const std::string upload = parseJson(answer.body)["upload_id"];
      for (int64_t offset = 0; offset < kPhotoBytes; offset += kChunk) {
        if (p > 0 || offset > 0) out << "next\n";
        out << "url = \"https://" << host << "/sync/v1/photo-uploads/" << upload << "\"\n"
            << "request = \"PATCH\"\n"
            << "silent\nshow-error\nfail\n"
            << "cacert = \"" << test::sharedAuthority().caFile().string() << "\"\n"
            << "connect-to = \"" << host << ":443:127.0.0.1:" << port << "\"\n"
            << "header = \"Authorization: Bearer " << token << "\"\n"
            << "header = \"CF-Access-Client-Id: " << kAccessId << "\"\n"
            << "header = \"CF-Access-Client-Secret: " << kAccessSecret << "\"\n"
            << "header = \"Content-Type: application/octet-stream\"\n"
            << "header = \"X-Upload-Offset: " << offset << "\"\n"
            << (fresh ? "header = \"Connection: close\"\nno-sessionid\n" : "") << "data-binary = \"@"
            << (chunkFolder / (std::to_string(p) + "_" + std::to_string(offset))).string() << "\"\n"
            << "output = \"/dev/null\"\n";
      }
    }
    return config;
  }

  // One durable commit per response, as the outbox makes them.
  void commits(int count) const {
    const fs::path script = ws.workspace() / "commits.sql";
    const fs::path database = ws.workspace() / "commits.sqlite";
    fs::remove(database);
    {
      std::ofstream out(script);
      out << "PRAGMA journal_mode=DELETE;\nPRAGMA synchronous=FULL;\n"
          << "CREATE TABLE responses(seq INTEGER PRIMARY KEY, body TEXT NOT NULL);\n";
      for (int i = 0; i < count; ++i)
        out << "BEGIN IMMEDIATE; INSERT INTO responses(body) VALUES('{\"offset\":" << i << "}'); COMMIT;\n";
    }
    const std::string command = "sqlite3 '" + database.string() + "' < '" + script.string() + "' > /dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("sqlite3 failed");
  }

  void curl(const fs::path& config) const {
    std::string command = "curl -K '" + config.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("curl failed");
  }
};

void PublishVsCurl(benchmark::State& state) {
  static Bench bench;
  double ours = 0, reference = 0, freshReference = 0, commitSeconds = 0, oursCpu = 0, aheadCpu = 0, connectCpu = 0,
         curlCpu = 0, freshCpu = 0, sentAhead = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto outbox = bench.prepareOutbox();
    auto config = bench.prepareCurl(false);
    auto freshConfig = bench.prepareCurl(true);
    bench.server->clearRequests();
    // The staging wrote 200 MiB; its write-back is no part of publishing.
    ::sync();
    state.ResumeTiming();

    double cpu0 = threadCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    const auto workers = bench.publish(outbox);
    auto t1 = std::chrono::steady_clock::now();
    double cpu1 = threadCpuSeconds() + workers.readAhead + workers.connectAhead;
    double child0 = childrenCpuSeconds();
    bench.curl(config);
    auto t2 = std::chrono::steady_clock::now();
    double child1 = childrenCpuSeconds();
    bench.curl(freshConfig);
    auto t3 = std::chrono::steady_clock::now();
    double child2 = childrenCpuSeconds();
    bench.commits(kChunks + 2 * kPhotos);
    auto t4 = std::chrono::steady_clock::now();

    ours += seconds(t1 - t0);
    reference += seconds(t2 - t1);
    freshReference += seconds(t3 - t2);
    commitSeconds += seconds(t4 - t3);
    oursCpu += cpu1 - cpu0;
    aheadCpu += workers.readAhead;
    connectCpu += workers.connectAhead;
    sentAhead += double(workers.sentAhead);
    curlCpu += child1 - child0;
    freshCpu += child2 - child1;
    state.PauseTiming();
    bench.server->clearRequests();
    state.ResumeTiming();
  }
  const double n = double(state.iterations());
  const double mib = double(kPhotos) * double(kPhotoBytes) / 1048576.0 * n;
  state.counters["publish_MiB_s"] = mib / ours;
  state.counters["curl_MiB_s"] = mib / reference;
  state.counters["curl_fresh_MiB_s"] = mib / freshReference;
  state.counters["ratio_vs_curl"] = reference / ours;
  state.counters["ratio_vs_curl_fresh"] = freshReference / ours;
  state.counters["commits_s"] = commitSeconds / n;
  state.counters["ratio_vs_fair"] = (freshReference + commitSeconds) / ours;
  state.counters["cpu_ms_per_chunk"] = oursCpu / (n * kChunks) * 1000;
  state.counters["read_ahead_cpu_ms_per_chunk"] = aheadCpu / (n * kChunks) * 1000;
  state.counters["connect_ahead_cpu_ms_per_chunk"] = connectCpu / (n * kChunks) * 1000;
  state.counters["requests_sent_ahead"] = sentAhead / n;
  state.counters["curl_cpu_ms_per_chunk"] = curlCpu / (n * kChunks) * 1000;
  state.counters["curl_fresh_cpu_ms_per_chunk"] = freshCpu / (n * kChunks) * 1000;
}
BENCHMARK(PublishVsCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
