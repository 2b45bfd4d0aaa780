// Downloading a 500 MiB application package from the update stand-in through
// the application's downloader against a fair reference, in the same run.
//
// Ours: one HTTPS request (fresh connection, full certificate checks), the
// cancel check and SHA-256 per chunk as it streams, written to package.partial,
// fsync, the rename to package.zip, and one more SHA-256 pass reading the
// renamed file back.
// Reference: the curl tool fetching the same bytes from the same stand-in
// over a fresh connection, `sync` of the written file (the same fsync), and
// one `openssl dgst -sha256` pass over it. The reference does not rename the
// file, check a cancel flag or hash while it streams.
//
//   build/bench/update_download_bench
//
// Both sides alternate in every iteration, so load on the machine hits both
// alike; note the load average beside the figures. Target: ratio_vs_fair >=
// 0.95 (the reference's wall time over ours).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/sync/https_transport.h"
#include "app/update/application_release_verifier.h"
#include "app/update/application_update_download.h"
#include "app/update/update_endpoints.h"
#include "edition_constants.h"
#include "tests/peers/update_service.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/standin_login.h"
#include "tests/support/temp_home.h"

namespace {

using namespace hvl;
namespace fs = std::filesystem;

constexpr size_t kPackageBytes = 500u * 1024 * 1024;
const std::string kAccessId = "bench-access-id";
const std::string kAccessSecret = "bench-access-secret";

std::shared_ptr<const std::string> pseudoRandom(size_t size, uint32_t seed) {
  auto bytes = std::make_shared<std::string>(size, '\0');
  for (auto& b : *bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = char(seed >> 24);
  }
  return bytes;
}

struct Standin : test::StandinFixture {
  std::unique_ptr<peers::UpdateService> updates;
  peers::UpdateRelease release;
  std::string token;
  int port = 0;
  test::TempDir dir;
  fs::path staging = dir / "application-updates";
  ApplicationReleaseVerifier verifier{UpdateChannel::production, peers::UpdateService::publicKey()};
  ApplicationVersion installed = ApplicationVersion::parse("0.4.8+46");

  Standin() {
    peers::AuthConfig config;
    config.accessClientId = kAccessId;
    config.accessClientSecret = kAccessSecret;
    addAuth(config).addAccount("bench", "bench password");
    updates = std::make_unique<peers::UpdateService>(*server, *auth);
    release.package = pseudoRandom(kPackageBytes, 4242);
    updates->publish(release);
    port = start();
    token = test::standinLogin("bench", "bench password", kAccessId, kAccessSecret);
    fs::create_directories(staging);
  }
  ~Standin() { shutDown(); }

  HttpsTransport transport() const {
    return HttpsTransport::https("https://" + std::string(edition::syncHost) + "/",
                                 {{"Authorization", "Bearer " + token},
                                  {"CF-Access-Client-Id", kAccessId},
                                  {"CF-Access-Client-Secret", kAccessSecret}},
                                 [] { return true; });
  }

  void viaDownloader() const {
    HttpsTransport t = transport();
    UpdateEndpoints endpoints(t);
    const VerifiedApplicationRelease verified = endpoints.fetchApplicationRelease(verifier);
    const VerifiedApplicationPackage package = ApplicationUpdateDownloader(endpoints).download(
        [] { return false; }, installed, [](const ApplicationDownloadProgress&) {}, verified, staging);
    fs::remove_all(package.file.parent_path());
  }

  void viaCurl() const {
    const std::string host(edition::syncHost);
    const fs::path file = dir / "curl-package.zip";
    // The service's header rules: no Accept, no-cache, identity encoding.
    const std::string command =
        "curl -sS --fail -o '" + file.string() + "' --cacert '" + test::sharedAuthority().caFile().string() +
        "' --connect-to " + host + ":443:127.0.0.1:" + std::to_string(port) +
        " -H 'Accept:' -H 'Cache-Control: " + "no-cache' -H 'Accept-Encoding: identity' -H 'Authorization: Bearer " +
        token + "' -H 'CF-Access-Client-Id: " + kAccessId + "' -H 'CF-Access-Client-Secret: " + kAccessSecret +
        "' https://" + host + "/updates/v1/production/" + release.packagePath + " && sync '" + file.string() +
        "' && openssl dgst -sha256 '" + file.string() + "' >/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("curl, sync or openssl failed");
    fs::remove(file);
  }
};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void DownloaderVsCurl(benchmark::State& state) {
  static Standin s;
  double ours = 0, reference = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    s.viaDownloader();
    auto t1 = std::chrono::steady_clock::now();
    s.viaCurl();
    auto t2 = std::chrono::steady_clock::now();
    ours += seconds(t1 - t0);
    reference += seconds(t2 - t1);
  }
  const double mib = double(kPackageBytes) / (1024 * 1024) * double(state.iterations());
  state.counters["downloader_MiB_s"] = mib / ours;
  state.counters["curl_sync_openssl_MiB_s"] = mib / reference;
  state.counters["ratio_vs_fair"] = reference / ours;
}
BENCHMARK(DownloaderVsCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
