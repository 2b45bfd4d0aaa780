// The research stand-ins alone, for scripts/run: the Responses API and the
// photo sources in their demo modes on 127.0.0.1, so that a research runs end
// to end with plausible, clearly fictitious text and generated images, and no
// paid call is ever made. Serves until it is interrupted.
//
//   hvl-research-standin [--ca-out FILE]
//
// It makes a test authority and certificates for the hosts it answers, writes
// the authority's certificate to --ca-out (to be added to the client's
// HVL_DEV_CA_FILE), and prints "ROUTING <host>=127.0.0.1:<port>;..." (for
// HVL_DEV_ROUTING) once both servers listen. Any API key that is not blank
// is accepted.

#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "edition_constants.h"
#include "tests/peers/nas_standin.h"
#include "tests/peers/photo_sources.h"
#include "tests/peers/responses_service.h"
#include "tests/support/tls.h"

namespace {

std::vector<hvl::peers::NasStandin*> running;

void onSignal(int) {
  static const char note[] = "stopping\n";
  [[maybe_unused]] auto n = ::write(2, note, sizeof note - 1);
  // stop() is not async-signal-safe; hand it to a thread of its own.
  std::thread([] {
    for (auto* server : running) server->stop();
  }).detach();
}

std::string apiHost() {
  std::string host(hvl::edition::openAiOrigin);
  if (host.starts_with("https://")) host.erase(0, 8);
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

int usage() {
  std::cerr << "usage: hvl-research-standin [--ca-out FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string caOut;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--ca-out" && i + 1 < argc)
      caOut = argv[++i];
    else
      return usage();
  }
  try {
    const auto& authority = hvl::test::sharedAuthority();
    if (!caOut.empty())
      std::filesystem::copy_file(authority.caFile(), caOut, std::filesystem::copy_options::overwrite_existing);

    const std::string host = apiHost();
    const auto apiCert = authority.issue({host}, "responses");
    hvl::peers::NasStandin api(apiCert.certFile.string(), apiCert.keyFile.string());
    hvl::peers::ResponsesConfig config;
    config.demo = true;
    config.apiKey.clear();
    hvl::peers::ResponsesService responses(api, config);

    const std::vector<std::string> photoHosts = hvl::peers::PhotoSources::hostNames();
    const auto photoCert = authority.issue(photoHosts, "photo-sources");
    hvl::peers::NasStandin photoServer(photoCert.certFile.string(), photoCert.keyFile.string());
    hvl::peers::PhotoSources photos(photoServer);
    photos.enableDemo();

    const int apiPort = api.start(0);
    const int photoPort = photoServer.start(0);
    running = {&api, &photoServer};
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    std::string routing = host + "=127.0.0.1:" + std::to_string(apiPort);
    for (const std::string& h : photoHosts) routing += ";" + h + "=127.0.0.1:" + std::to_string(photoPort);
    std::cout << "ROUTING " << routing << "\n";
    std::cout.flush();
    api.wait();
    photos.release();
    photoServer.stop();
    photoServer.wait();
    running.clear();
  } catch (const std::exception& e) {
    std::cerr << "hvl-research-standin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
