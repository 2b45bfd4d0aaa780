// The NAS stand-in alone, for scripts/run: serves the authentication service
// with one demo account and the sync service's read side with a few sample
// entries on 127.0.0.1 until it is interrupted, and its write side, so
// publications, photograph changes and layouts made in the program land, and
// an update service offering one signed demo release.
//
//   hvl-nas-standin [--port N] [--cert FILE --key FILE | --ca-out FILE]
//                   [--user NAME] [--password TEXT] [--access-id ID --access-secret SECRET]
//
// Without --cert/--key it makes a test authority and a certificate for the
// edition's hosts, and writes the authority's certificate to --ca-out (the
// client's HVL_DEV_CA_FILE). It prints "PORT <n>" once it listens.

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "app/platform/token.h"
#include "tests/peers/auth_service.h"
#include "tests/peers/nas_standin.h"
#include "tests/peers/sync_read_service.h"
#include "tests/peers/sync_state.h"
#include "tests/peers/sync_write_service.h"
#include "tests/peers/update_service.h"
#include "tests/support/tls.h"

namespace {

hvl::peers::NasStandin* running = nullptr;

void onSignal(int) {
  // stop() is not async-signal-safe; hand it to a thread of its own.
  static const char note[] = "stopping\n";
  [[maybe_unused]] auto n = ::write(2, note, sizeof note - 1);
  std::thread([] {
    if (running) running->stop();
  }).detach();
}

int usage() {
  std::cerr << "usage: hvl-nas-standin [--port N] [--cert FILE --key FILE | --ca-out FILE] [--user NAME]"
               " [--password TEXT] [--access-id ID --access-secret SECRET]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string cert, key, caOut, user = "demo", password, accessId, accessSecret;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--port")
      port = std::atoi(v.c_str());
    else if (a == "--cert")
      cert = v;
    else if (a == "--key")
      key = v;
    else if (a == "--ca-out")
      caOut = v;
    else if (a == "--user")
      user = v;
    else if (a == "--password")
      password = v;
    else if (a == "--access-id")
      accessId = v;
    else if (a == "--access-secret")
      accessSecret = v;
    else
      return usage();
  }
  if (cert.empty() != key.empty()) return usage();
  if (accessId.empty() != accessSecret.empty()) return usage();
  // No password is built in: without one the demo account gets a fresh one.
  bool madePassword = password.empty();
  if (madePassword) password = hvl::newToken().substr(0, 12);

  try {
    if (cert.empty()) {
      const auto& shared = hvl::test::sharedServerCertificate();
      cert = shared.certFile.string();
      key = shared.keyFile.string();
      if (!caOut.empty())
        std::filesystem::copy_file(hvl::test::sharedAuthority().caFile(), caOut,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    hvl::peers::NasStandin server(cert, key);
    hvl::peers::AuthConfig config;
    config.accessClientId = accessId;
    config.accessClientSecret = accessSecret;
    hvl::peers::AuthService auth(server, config);
    auth.addAccount(user, password, true);
    hvl::peers::SyncServiceState state(server.stateMutex());
    hvl::peers::SyncReadService sync(server, auth, state);
    hvl::peers::SyncWriteService write(server, auth, state);
    state.putPlant(hvl::peers::SyncServiceState::samplePlant("sample-acer-rubrum", "Acer rubrum", "Red maple"), user);
    state.putPlant(
        hvl::peers::SyncServiceState::samplePlant("sample-cornus-florida", "Cornus florida", "Flowering dogwood"),
        user);
    state.putPlant(hvl::peers::SyncServiceState::samplePlant("sample-ilex-opaca", "Ilex opaca", "American holly"),
                   user);
    hvl::peers::SyncWriteService::seedGallery(state, user);
    // A newer release signed by the development publisher, so the update
    // panel has something to check, download and prepare.
    hvl::peers::UpdateService updates(server, auth);
    hvl::peers::UpdateRelease release;
    release.releaseNotes = "Demo release of the NAS stand-in.";
    release.package = std::make_shared<std::string>(std::string(4 * 1048576, 'u'));
    updates.publish(release);
    updates.publishTransition(release, "0.4.8+46");
    int bound = server.start(port);
    running = &server;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::cout << "PORT " << bound << "\n";
    std::cout << "USER " << user << "\n";
    if (madePassword) std::cout << "PASSWORD " << password << "\n";
    std::cout << "EDIT_PASSWORD " << config.editPassword << "\n";
    std::cout << "ADMIN_PASSWORD " << config.adminPassword << "\n";
    std::cout.flush();
    server.wait();
    running = nullptr;
  } catch (const std::exception& e) {
    std::cerr << "hvl-nas-standin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
