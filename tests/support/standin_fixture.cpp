#include "tests/support/standin_fixture.h"

#include <stdexcept>

#include "edition_constants.h"
#include "tests/support/standin_login.h"

namespace hvl::test {

std::vector<std::string> StandinFixture::editionHosts() {
  return {std::string(edition::authHost), std::string(edition::syncHost)};
}

StandinFixture::StandinFixture() {
  trustSharedAuthority();
  const auto& cert = sharedServerCertificate();
  server = std::make_unique<peers::NasStandin>(cert.certFile.string(), cert.keyFile.string());
}

StandinFixture::~StandinFixture() { shutDown(); }

peers::AuthService& StandinFixture::addAuth(peers::AuthConfig config) {
  auth = std::make_unique<peers::AuthService>(*server, std::move(config));
  return *auth;
}

peers::SyncReadService& StandinFixture::addSync() {
  if (!auth) throw std::logic_error("the sync stand-in needs the auth service first");
  state = std::make_unique<peers::SyncServiceState>(server->stateMutex());
  sync = std::make_unique<peers::SyncReadService>(*server, *auth, *state);
  return *sync;
}

peers::SyncWriteService& StandinFixture::addSyncWrite() {
  // addSync() throws when there is no auth service, so its check guards this path too.
  if (!sync) addSync();
  syncWrite = std::make_unique<peers::SyncWriteService>(*server, *auth, *state);
  return *syncWrite;
}

peers::ResponsesService& StandinFixture::addResponses(peers::ResponsesConfig config) {
  responses = std::make_unique<peers::ResponsesService>(*server, std::move(config));
  return *responses;
}

std::string StandinFixture::startSignedIn(const std::string& accessId, const std::string& accessSecret,
                                          const std::string& user, const std::string& password) {
  peers::AuthConfig config;
  config.accessClientId = accessId;
  config.accessClientSecret = accessSecret;
  addAuth(config).addAccount(user, password);
  addSyncWrite();
  // The login below names its host without a port, so it needs the routes that start() sets up by
  // default.
  start();
  return standinLogin(user, password, accessId, accessSecret);
}

int StandinFixture::start(const std::vector<std::string>& hosts) {
  int port = server->start();
  std::vector<std::string> routed = hosts;
  // An empty `hosts` means no routes even with a Responses service; the default two hosts plus
  // that service give three.
  if (responses && !routed.empty()) routed.push_back(responses->host());
  if (!routed.empty()) route = std::make_unique<ScopedRoute>(routed, port);
  return port;
}

void StandinFixture::shutDown() {
  if (sync) sync->releaseStalls();
  if (server) server->stop();
  route.reset();
}

namespace {

const ServerCertificate& photoCertificate() {
  // Issued once per process, and the files land in the shared authority's folder, which is removed
  // at exit.
  static const ServerCertificate cert = sharedAuthority().issue(peers::PhotoSources::hostNames(), "photo-sources");
  return cert;
}

}  // namespace

PhotoStandin::PhotoStandin() {
  trustSharedAuthority();
  const auto& cert = photoCertificate();
  server = std::make_unique<peers::NasStandin>(cert.certFile.string(), cert.keyFile.string());
  sources = std::make_unique<peers::PhotoSources>(*server);
}

PhotoStandin::~PhotoStandin() { shutDown(); }

int PhotoStandin::start() {
  int port = server->start();
  route = std::make_unique<ScopedRoute>(peers::PhotoSources::hostNames(), port);
  return port;
}

void PhotoStandin::shutDown() {
  if (sources) sources->release();
  if (server) server->stop();
  route.reset();
}

}  // namespace hvl::test
