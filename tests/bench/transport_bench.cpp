// Loopback throughput of the NAS transport's asset download against the curl
// command-line tool fetching the same asset from the same stand-in.
//
//   build/bench/transport_bench --benchmark_min_time=2
//
// TransportVsCurl alternates the two and reports their rates and the ratio.
// The transport trusts the system store and the test authority, so each of
// its exchanges loads the whole system bundle; CurlToolSameTrust gives curl
// the same bundle, to show what that load costs.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/net/http_client.h"
#include "app/sync/r19_x21b4_https_transport.h"
#include "edition_constants.h"
#include "tests/peers/auth_service.h"
#include "tests/peers/nas_standin.h"
#include "tests/peers/sync_read_service.h"
#include "tests/peers/sync_state.h"
#include "tests/support/standin_login.h"
#include "tests/support/tls.h"

namespace {

using namespace hvl;

constexpr size_t kAssetBytes = 50u * 1024 * 1024;
const std::string kAccessId = "bench-access-id";
const std::string kAccessSecret = "bench-access-secret";

// One stand-in for the whole run, with one 50 MiB asset.
struct Standin {
  std::unique_ptr<peers::NasStandin> server;
  std::unique_ptr<peers::AuthService> auth;
  std::unique_ptr<peers::SyncServiceState> state;
  std::unique_ptr<peers::SyncReadService> sync;
  std::unique_ptr<test::ScopedRoute> route;
  std::string token;
  std::string sha256;
  int port = 0;
  std::filesystem::path sameTrust;  // system bundle + test authority

  Standin() {
    test::trustSharedAuthority();
    const auto& cert = test::sharedServerCertificate();
    server = std::make_unique<peers::NasStandin>(cert.certFile.string(), cert.keyFile.string());
    peers::AuthConfig config;
    config.accessClientId = kAccessId;
    config.accessClientSecret = kAccessSecret;
    auth = std::make_unique<peers::AuthService>(*server, config);
    auth->addAccount("bench", "bench password");
    state = std::make_unique<peers::SyncServiceState>(server->stateMutex());
    sync = std::make_unique<peers::SyncReadService>(*server, *auth, *state);
    std::string bytes(kAssetBytes, '\0');
    uint32_t x = 12345;
    for (auto& b : bytes) {
      x = x * 1664525u + 1013904223u;
      b = char(x >> 24);
    }
    sha256 = state->putAsset(bytes);
    port = server->start();
    route = std::make_unique<test::ScopedRoute>(
        std::vector<std::string>{std::string(edition::syncHost), std::string(edition::authHost)}, port);
    token = login();
    sameTrust = test::sharedAuthority().caFile().parent_path() / "bench-same-trust.pem";
    std::ofstream out(sameTrust, std::ios::binary);
    out << std::ifstream("/etc/ssl/certs/ca-certificates.crt", std::ios::binary).rdbuf() << "\n"
        << std::ifstream(test::sharedAuthority().caFile(), std::ios::binary).rdbuf();
  }
  ~Standin() { server->stop(); }

  std::string login() { return test::standinLogin("bench", "bench password", kAccessId, kAccessSecret); }

  uint64_t viaTransport() const {
    auto transport = X21B4HttpsTransport::https("https://" + std::string(edition::syncHost) + "/",
                                                {{"Authorization", "Bearer " + token},
                                                 {"CF-Access-Client-Id", kAccessId},
                                                 {"CF-Access-Client-Secret", kAccessSecret}},
                                                [] { return true; });
    uint64_t received = 0;
    transport.downloadAsset([&](std::string_view chunk) { received += chunk.size(); }, sha256, kAssetBytes);
    return received;
  }

  void viaCurl(bool sameTrustAsTransport = false) const {
    std::string host(edition::syncHost);
    std::string trust = sameTrustAsTransport ? sameTrust.string() : test::sharedAuthority().caFile().string();
    std::string command = "curl -sS --fail -o /dev/null --cacert '" + trust + "' --connect-to " + host +
                          ":443:127.0.0.1:" + std::to_string(port) + " -H 'Authorization: Bearer " + token +
                          "' -H 'CF-Access-Client-Id: " + kAccessId +
                          "' -H 'CF-Access-Client-Secret: " + kAccessSecret + "' https://" + host + "/sync/v1/assets/" +
                          sha256;
    if (std::system(command.c_str()) != 0) throw std::runtime_error("curl failed");
  }
};

Standin& standin() {
  static Standin s;
  return s;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void DownloadAsset(benchmark::State& state) {
  auto& s = standin();
  for (auto _ : state) benchmark::DoNotOptimize(s.viaTransport());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAssetBytes));
}
BENCHMARK(DownloadAsset)->Unit(benchmark::kMillisecond)->UseRealTime();

void CurlTool(benchmark::State& state) {
  auto& s = standin();
  for (auto _ : state) s.viaCurl();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAssetBytes));
}
BENCHMARK(CurlTool)->Unit(benchmark::kMillisecond)->UseRealTime();

void CurlToolSameTrust(benchmark::State& state) {
  auto& s = standin();
  for (auto _ : state) s.viaCurl(true);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAssetBytes));
}
BENCHMARK(CurlToolSameTrust)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both in turn in each iteration, so load on the machine hits both alike.
void TransportVsCurl(benchmark::State& state) {
  auto& s = standin();
  double transport = 0, curl = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(s.viaTransport());
    auto t1 = std::chrono::steady_clock::now();
    s.viaCurl();
    auto t2 = std::chrono::steady_clock::now();
    transport += seconds(t1 - t0);
    curl += seconds(t2 - t1);
  }
  const double mib = double(kAssetBytes) / (1024.0 * 1024.0) * double(state.iterations());
  state.counters["transport_MiB_s"] = mib / transport;
  state.counters["curl_MiB_s"] = mib / curl;
  state.counters["ratio_vs_curl"] = curl / transport;
}
BENCHMARK(TransportVsCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
