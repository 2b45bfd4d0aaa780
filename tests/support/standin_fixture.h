#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/peers/auth_service.h"
#include "tests/peers/nas_standin.h"
#include "tests/peers/photo_sources.h"
#include "tests/peers/responses_service.h"
#include "tests/peers/sync_read_service.h"
#include "tests/peers/sync_state.h"
#include "tests/peers/sync_write_service.h"
#include "tests/support/tls.h"

namespace hvl::test {

// The NAS stand-in as the tests meet it: a server over real HTTPS on a
// loopback port with the shared test certificate, the client trusting the
// shared test authority, and host names routed to the server once it starts.
// Services are added before start(). Use it as a member, or as a base of a
// test fixture so the tests reach `server`, `auth`, ... by name.
class StandinFixture {
 public:
  // The edition's authentication and sync hosts.
  static std::vector<std::string> editionHosts();

  // Trusts the shared authority and makes the server (not yet serving).
  StandinFixture();
  ~StandinFixture();
  StandinFixture(const StandinFixture&) = delete;
  StandinFixture& operator=(const StandinFixture&) = delete;

  // The authentication service on the server.
  peers::AuthService& addAuth(peers::AuthConfig config = {});
  // The sync read side over a fresh state, for sessions of the auth service.
  peers::SyncReadService& addSync();
  // The sync write side over the same state (adds the read side if missing).
  peers::SyncWriteService& addSyncWrite();
  // The Responses API on the same server; start() also routes its host.
  peers::ResponsesService& addResponses(peers::ResponsesConfig config = {});
  // Serves on a free port and routes `hosts` to it (none: no routes); the port.
  int start(const std::vector<std::string>& hosts = editionHosts());
  // The authentication service with one access client and one account, and
  // both sync sides; serves, then signs the account in: its session token.
  std::string startSignedIn(const std::string& accessId, const std::string& accessSecret, const std::string& user,
                            const std::string& password);
  // Lets held asset bodies go, stops the server and drops the routes. Safe to
  // call twice; the destructor calls it.
  void shutDown();

  std::unique_ptr<peers::NasStandin> server;
  std::unique_ptr<peers::AuthService> auth;
  std::unique_ptr<peers::SyncServiceState> state;
  std::unique_ptr<peers::SyncReadService> sync;
  std::unique_ptr<peers::SyncWriteService> syncWrite;
  std::unique_ptr<peers::ResponsesService> responses;
  std::unique_ptr<ScopedRoute> route;
};

// The photo sources over real HTTPS: their own frame with a certificate for
// their hosts from the shared authority, the client trusting that authority,
// and the hosts routed to the frame once it starts.
class PhotoStandin {
 public:
  PhotoStandin();
  ~PhotoStandin();
  PhotoStandin(const PhotoStandin&) = delete;
  PhotoStandin& operator=(const PhotoStandin&) = delete;

  int start();
  // Ends streams, stops the server and drops the routes; safe to call twice.
  void shutDown();

  std::unique_ptr<peers::NasStandin> server;
  std::unique_ptr<peers::PhotoSources> sources;
  std::unique_ptr<ScopedRoute> route;
};

}  // namespace hvl::test
