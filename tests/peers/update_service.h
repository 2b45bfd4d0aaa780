#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tests/peers/auth_service.h"
#include "tests/peers/nas_standin.h"

namespace hvl::peers {

// A release as the publisher puts it on the update service.
struct UpdateRelease {
  std::string version = "0.4.9+47";
  std::string channel = "production";
  std::string publishedAt = "2026-12-01T08:00:00.000Z";
  std::string releaseNotes = "Faster library search.";
  std::string packagePath = "windows/Hortavel-0.4.9.zip";
  std::shared_ptr<const std::string> package;  // the bytes served at packagePath
  bool includeAndroid = false;
};

// The update side of the NAS sync service: the signed release manifest and
// its signature, the packages and the transition evidence under /updates/v1/.
// Like the real service it wants the Access headers and a live session, and
// it holds the client to the update requests' header rules: no Accept, the
// operation's cache-control, identity encoding only. A request that breaks a
// rule is answered 400 and recorded in `violations()`.
class UpdateService {
 public:
  UpdateService(NasStandin& server, AuthService& auth);

  // The development edition's publisher: its key pair is the test key whose
  // public half the development build trusts.
  static std::string sign(std::string_view message);
  static std::string publicKey();  // raw 32 bytes
  // Signs with another key, for tests of an untrusted publisher.
  static std::string signWithForeignKey(std::string_view message);

  // The manifest text of a release, as the publisher writes it.
  static std::string manifestText(const UpdateRelease& release);
  // Serves the release: manifest, its signature and the package.
  void publish(const UpdateRelease& release);
  // Serves exactly these bytes as the manifest and its signature.
  void setMetadata(std::string manifest, std::string signature);
  void setPackage(const std::string& path, std::shared_ptr<const std::string> bytes);
  // One transition file of `identity` ("0.4.8+46-to-0.4.9+47").
  void setTransitionFile(const std::string& identity, const std::string& name, std::string bytes);
  // Package bodies cut or lengthened by `delta` bytes (a longer one repeats
  // "x"), sent with their actual length or, when `chunked`, with none.
  void setPackageBody(int64_t delta, bool chunked);

  std::vector<std::string> violations() const;

 private:
  bool admit(const httplib::Request& req, httplib::Response& res, std::string_view cacheControl);
  void serve(const httplib::Request& req, httplib::Response& res);

  NasStandin& _server;
  AuthService& _auth;
  std::optional<std::string> _manifest;
  std::optional<std::string> _signature;
  std::map<std::string, std::shared_ptr<const std::string>> _packages;  // channel-relative path
  std::map<std::string, std::string> _transitionFiles;                  // identity/name
  int64_t _packageDelta = 0;
  bool _packageChunked = false;
  std::vector<std::string> _violations;
};

}  // namespace hvl::peers
