// Loopback cost of the NAS transport against plain libcurl and the curl tool,
// each fetching the same asset from the same stand-in.
//
//   build/bench/transport_bench --benchmark_min_time=2
//
// SmallRequestVsLibcurl: a 1 KiB asset, each exchange on a new connection
//   with a full TLS handshake and certificate check. The reference is libcurl
//   itself with a fresh easy handle per request (no connection or TLS session
//   reused) and the same trust anchors parsed once, so the ratio (ours over
//   libcurl's time: lower is better) is the price of the transport's own
//   checks, timer and client. Target: ratio_vs_libcurl <= 1.5.
// TransportVsCurl: a 50 MiB asset on one connection, streamed into a sink
//   that only counts, against the curl tool writing it to /dev/null on one
//   connection of its own: neither side flushes, hashes or stores anything.
//   Target: ratio_vs_curl >= 0.95 (curl's time over ours).
//   TransportVsLibcurl streams the same against the in-process reference.
// Both alternate the two sides in every iteration, so load on the machine
// hits both alike.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/net/http_client.h"
#include "app/sync/https_transport.h"
#include "edition_constants.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/standin_login.h"

namespace {

using namespace hvl;

constexpr size_t kAssetBytes = 50u * 1024 * 1024;
constexpr size_t kSmallBytes = 1024;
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

void addCertificates(X509_STORE* store, const std::string& path) {
  BIO* file = BIO_new_file(path.c_str(), "r");
  if (!file) throw std::runtime_error("cannot read " + path);
  while (X509* certificate = PEM_read_bio_X509_AUX(file, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
  }
  BIO_free(file);
}

CURLcode useReferenceStore(CURL*, void* context, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

size_t countBytes(char*, size_t size, size_t count, void* user) {
  *static_cast<size_t*>(user) += size * count;
  return size * count;
}

// One stand-in for the whole run, with a 50 MiB and a 1 KiB asset.
struct Standin : test::StandinFixture {
  std::string token;
  std::string largeSha;
  std::string smallSha;
  int port = 0;
  // The reference's trust: the transport's anchors (the system bundle and the
  // test authority), parsed once.
  X509_STORE* referenceStore = nullptr;

  Standin() {
    peers::AuthConfig config;
    config.accessClientId = kAccessId;
    config.accessClientSecret = kAccessSecret;
    addAuth(config).addAccount("bench", "bench password");
    addSync();
    largeSha = state->putAsset(pseudoRandom(kAssetBytes, 12345));
    smallSha = state->putAsset(pseudoRandom(kSmallBytes, 678));
    port = start();
    token = test::standinLogin("bench", "bench password", kAccessId, kAccessSecret);
    referenceStore = X509_STORE_new();
    addCertificates(referenceStore, "/etc/ssl/certs/ca-certificates.crt");
    addCertificates(referenceStore, test::sharedAuthority().caFile().string());
  }
  ~Standin() {
    shutDown();
    X509_STORE_free(referenceStore);
  }

  std::string assetUrl(const std::string& sha) const {
    return "https://" + std::string(edition::syncHost) + "/sync/v1/assets/" + sha;
  }

  uint64_t viaTransport(const std::string& sha, size_t bytes) const {
    auto transport = HttpsTransport::https("https://" + std::string(edition::syncHost) + "/",
                                           {{"Authorization", "Bearer " + token},
                                            {"CF-Access-Client-Id", kAccessId},
                                            {"CF-Access-Client-Secret", kAccessSecret}},
                                           [] { return true; });
    uint64_t received = 0;
    transport.downloadAsset([&](std::string_view chunk) { received += chunk.size(); }, sha, bytes);
    return received;
  }

  // libcurl with a new easy handle, a new connection and no session reuse.
  size_t viaLibcurl(const std::string& sha) const {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const std::string& line :
         {"Authorization: Bearer " + token, "CF-Access-Client-Id: " + kAccessId,
          "CF-Access-Client-Secret: " + kAccessSecret, std::string("Accept-Encoding: identity")})
      headers = curl_slist_append(headers, line.c_str());
    std::string connect = std::string(edition::syncHost) + ":443:127.0.0.1:" + std::to_string(port);
    curl_slist* connectTo = curl_slist_append(nullptr, connect.c_str());
    const std::string url = assetUrl(sha);
    size_t received = 0;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, useReferenceStore);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, referenceStore);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, countBytes);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
    CURLcode result = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_slist_free_all(connectTo);
    curl_easy_cleanup(easy);
    if (result != CURLE_OK || status != 200) throw std::runtime_error("libcurl reference failed");
    return received;
  }

  void viaCurlTool(const std::string& sha) const {
    std::string host(edition::syncHost);
    std::string command = "curl -sS --fail -o /dev/null --cacert '" + test::sharedAuthority().caFile().string() +
                          "' --connect-to " + host + ":443:127.0.0.1:" + std::to_string(port) +
                          " -H 'Authorization: Bearer " + token + "' -H 'CF-Access-Client-Id: " + kAccessId +
                          "' -H 'CF-Access-Client-Secret: " + kAccessSecret + "' " + assetUrl(sha);
    if (std::system(command.c_str()) != 0) throw std::runtime_error("curl failed");
  }
};

Standin& standin() {
  static Standin s;
  return s;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void SmallRequestTransport(benchmark::State& state) {
  auto& s = standin();
  for (auto _ : state) benchmark::DoNotOptimize(s.viaTransport(s.smallSha, kSmallBytes));
}
BENCHMARK(SmallRequestTransport)->Unit(benchmark::kMillisecond)->UseRealTime();

void SmallRequestLibcurl(benchmark::State& state) {
  auto& s = standin();
  for (auto _ : state) benchmark::DoNotOptimize(s.viaLibcurl(s.smallSha));
}
BENCHMARK(SmallRequestLibcurl)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs ours, then the reference, in every iteration; the seconds each took in all.
template <class Ours, class Reference>
std::pair<double, double> alternate(benchmark::State& state, Ours ours, Reference reference) {
  double oursTotal = 0, referenceTotal = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ours();
    auto t1 = std::chrono::steady_clock::now();
    reference();
    auto t2 = std::chrono::steady_clock::now();
    oursTotal += seconds(t1 - t0);
    referenceTotal += seconds(t2 - t1);
  }
  return {oursTotal, referenceTotal};
}

void SmallRequestVsLibcurl(benchmark::State& state) {
  auto& s = standin();
  auto [transport, libcurl] = alternate(
      state, [&] { benchmark::DoNotOptimize(s.viaTransport(s.smallSha, kSmallBytes)); },
      [&] { benchmark::DoNotOptimize(s.viaLibcurl(s.smallSha)); });
  const double n = double(state.iterations());
  state.counters["transport_ms"] = transport / n * 1000;
  state.counters["libcurl_ms"] = libcurl / n * 1000;
  state.counters["ratio_vs_libcurl"] = transport / libcurl;
}
BENCHMARK(SmallRequestVsLibcurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

void DownloadAsset(benchmark::State& state) {
  auto& s = standin();
  for (auto _ : state) benchmark::DoNotOptimize(s.viaTransport(s.largeSha, kAssetBytes));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAssetBytes));
}
BENCHMARK(DownloadAsset)->Unit(benchmark::kMillisecond)->UseRealTime();

void CurlTool(benchmark::State& state) {
  auto& s = standin();
  for (auto _ : state) s.viaCurlTool(s.largeSha);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAssetBytes));
}
BENCHMARK(CurlTool)->Unit(benchmark::kMillisecond)->UseRealTime();

void TransportVsCurl(benchmark::State& state) {
  auto& s = standin();
  auto [transport, curl] = alternate(
      state, [&] { benchmark::DoNotOptimize(s.viaTransport(s.largeSha, kAssetBytes)); },
      [&] { s.viaCurlTool(s.largeSha); });
  const double mib = double(kAssetBytes) / (1024.0 * 1024.0) * double(state.iterations());
  state.counters["transport_MiB_s"] = mib / transport;
  state.counters["curl_MiB_s"] = mib / curl;
  state.counters["ratio_vs_curl"] = curl / transport;
}
BENCHMARK(TransportVsCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The same stream against in-process libcurl, without the tool's start-up.
void TransportVsLibcurl(benchmark::State& state) {
  auto& s = standin();
  auto [transport, libcurl] = alternate(
      state, [&] { benchmark::DoNotOptimize(s.viaTransport(s.largeSha, kAssetBytes)); },
      [&] { benchmark::DoNotOptimize(s.viaLibcurl(s.largeSha)); });
  const double mib = double(kAssetBytes) / (1024.0 * 1024.0) * double(state.iterations());
  state.counters["transport_MiB_s"] = mib / transport;
  state.counters["libcurl_MiB_s"] = mib / libcurl;
  state.counters["ratio_vs_libcurl"] = libcurl / transport;
}
BENCHMARK(TransportVsLibcurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
