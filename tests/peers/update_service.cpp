/*
 * Signs update metadata with an Ed25519 key and serves it with the packages over a single GET
 * route. publish builds and signs a manifest, while the setters put chosen bytes in place without
 * checking them, so mismatched or damaged updates can be offered too. Each request passes admit,
 * which enforces access, token and header rules, before serve looks up the path. The stored
 * content is shared between test and server threads and guarded by the server's state mutex.
 */
#include "tests/peers/update_service.h"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "app/base/encoding.h"
#include "app/base/json.h"
#include "app/base/sha256.h"
#include "edition_constants.h"

namespace hvl::peers {

namespace {

// The private half of the development edition's update publisher key. It
// lives here, in the stand-in, and nowhere in the application.
constexpr std::string_view kPublisherSeed = "820aea3db0f058359874e0464012255903c5baa606c4cd28550be433c1282b00";
// A key no build trusts.
constexpr std::string_view kForeignSeed = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Expects the hex text of a 32-byte seed. The decoded value is dereferenced unchecked, so pass
// only valid hex such as the constants above; a wrong length makes OpenSSL return null and ends in
// the exception.
Key privateKey(std::string_view seedHex) {
  std::string seed = *hexDecode(seedHex);
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                       seed.size()),
          &EVP_PKEY_free);
  if (!key) throw std::runtime_error("bad publisher seed");
  return key;
}

// Ed25519 is deterministic, so signing the same text twice gives the same 64 bytes.
// transitionEvidence relies on this when it signs the manifest again instead of being handed the
// published signature.
std::string signWith(std::string_view seedHex, std::string_view message) {
  Key key = privateKey(seedHex);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string signature(64, '\0');
  size_t length = signature.size();
  // No digest is named because Ed25519 does its own hashing, and OpenSSL accepts it only in this
  // one-shot form.
  if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != 64)
    throw std::runtime_error("signing failed");
  return signature;
}

constexpr size_t kChunk = 64 * 1024;

}  // namespace

std::string UpdateService::sign(std::string_view message) { return signWith(kPublisherSeed, message); }

std::string UpdateService::signWithForeignKey(std::string_view message) { return signWith(kForeignSeed, message); }

// Derived from the seed at each call, so it cannot drift from the key that sign uses.
std::string UpdateService::publicKey() {
  Key key = privateKey(kPublisherSeed);
  std::string raw(32, '\0');
  size_t length = raw.size();
  EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
  return raw;
}

// The same release gives the same text, which lets the hashes in a transition match the manifest
// that publish serves. A release without a package is listed with size 0 and the digest of no
// bytes.
std::string UpdateService::manifestText(const UpdateRelease& release) {
  Json packages = Json::object();
  const std::string& bytes = release.package ? *release.package : std::string();
  packages["windows"] = {{"path", release.packagePath}, {"size_bytes", bytes.size()}, {"sha256", sha256Hex(bytes)}};
  // The Android row has the right shape but made-up values, and publish stores no bytes for it.
  if (release.includeAndroid)
    packages["android"] = {{"path", "android/Hortavel.apk"}, {"size_bytes", 1}, {"sha256", std::string(64, 'a')}};
  Json manifest = {{"schema", 1},
                   {"application", "hortavel"},
                   {"channel", release.channel},
                   {"version", release.version},
                   {"published_at", release.publishedAt},
                   {"release_notes", release.releaseNotes},
                   {"packages", packages}};
  return jsonText(manifest);
}

UpdateService::UpdateService(NasStandin& server, AuthService& auth) : _server(server), _auth(auth) {
  _server.routePatternForHost(std::string(edition::syncHost), "GET", "/updates/v1/.+",
                              [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
}

// Packages of earlier releases stay available under their own paths. A release without one changes
// the metadata only.
void UpdateService::publish(const UpdateRelease& release) {
  std::string manifest = manifestText(release);
  std::lock_guard lock(_server.stateMutex());
  // Signing has to come before the move, which leaves the local text unspecified.
  _signature = sign(manifest);
  _manifest = std::move(manifest);
  if (release.package) _packages[release.packagePath] = release.package;
}

// The pair is stored as given, so a test can serve a signature that does not fit its manifest.
void UpdateService::setMetadata(std::string manifest, std::string signature) {
  std::lock_guard lock(_server.stateMutex());
  _manifest = std::move(manifest);
  _signature = std::move(signature);
}

// Leaves the manifest alone, so the bytes can differ from the signed size and digest. The pointer
// must not be null, because serve reads through it.
void UpdateService::setPackage(const std::string& path, std::shared_ptr<const std::string> bytes) {
  std::lock_guard lock(_server.stateMutex());
  _packages[path] = std::move(bytes);
}

// The key is the part of the path after "transitions/windows/", so serve can look it up without
// taking it apart.
void UpdateService::setTransitionFile(const std::string& identity, const std::string& name, std::string bytes) {
  std::lock_guard lock(_server.stateMutex());
  _transitionFiles[identity + "/" + name] = std::move(bytes);
}

// Applies to every package served until the next call. A delta of 0 sends the true length.
void UpdateService::setPackageBody(int64_t delta, bool chunked) {
  std::lock_guard lock(_server.stateMutex());
  _packageDelta = delta;
  _packageChunked = chunked;
}

std::vector<std::string> UpdateService::violations() const {
  std::lock_guard lock(_server.stateMutex());
  return _violations;
}

// Writes the refusal itself and returns false, so the caller just stops. Missing access or a bad
// token is not recorded as a violation; only an authenticated request that breaks a header rule
// is.
bool UpdateService::admit(const httplib::Request& req, httplib::Response& res, std::string_view cacheControl) {
  if (!_auth.accessAllowed(req)) {
    res.status = 403;
    res.set_content("<html><body>Forbidden</body></html>", "text/html");
    return false;
  }
  std::string header = req.get_header_value("Authorization");
  if (header.rfind("Bearer ", 0) != 0 || !_auth.userForToken(header.substr(7))) {
    NasStandin::error(res, 401, "Authentication required.");
    return false;
  }
  // The chain stops at the first broken rule, so a request adds at most one violation.
  std::string broken;
  if (req.has_header("Accept"))
    broken = "accept header sent";
  else if (req.get_header_value("Cache-Control") != cacheControl)
    broken = "cache-control is not " + std::string(cacheControl);
  else if (req.get_header_value("Accept-Encoding") != "identity")
    broken = "accept-encoding is not identity";
  if (!broken.empty()) {
    // admit takes the lock here by itself, which is why serve must call it before locking.
    std::lock_guard lock(_server.stateMutex());
    _violations.push_back(req.path + ": " + broken);
    NasStandin::error(res, 400, "Request header rules broken.");
    return false;
  }
  return true;
}

// Transition files require "no-store" and everything else "no-cache", so the path is classified
// before admit runs. Metadata that is not set yet falls through to the lookups and ends as 404.
void UpdateService::serve(const httplib::Request& req, httplib::Response& res) {
  const std::string prefix = "/updates/v1/production/";
  const std::string transitions = prefix + "transitions/windows/";
  const bool transition = req.path.rfind(transitions, 0) == 0;
  if (!admit(req, res, transition ? "no-store" : "no-cache")) return;
  std::lock_guard lock(_server.stateMutex());
  auto sendBytes = [&](const std::string& bytes, const char* type) { res.set_content(bytes, type); };
  if (req.path == prefix + "manifest.json" && _manifest) return sendBytes(*_manifest, "application/json");
  if (req.path == prefix + "manifest.sig" && _signature) return sendBytes(*_signature, "application/octet-stream");
  if (transition) {
    auto file = _transitionFiles.find(req.path.substr(transitions.size()));
    if (file != _transitionFiles.end()) return sendBytes(file->second, "application/octet-stream");
  } else if (req.path.rfind(prefix, 0) == 0) {
    auto package = _packages.find(req.path.substr(prefix.size()));
    if (package != _packages.end()) {
      // The provider runs after the lock is released, when setPackage may already have replaced
      // the entry. This copy of the pointer keeps the bytes alive until the transfer ends.
      std::shared_ptr<const std::string> bytes = package->second;
      // For 100 stored bytes, a delta of -30 sends 70, 5 sends 105, and -200 is held at 0 instead
      // of wrapping to a huge size.
      const size_t actual = size_t(std::max<int64_t>(0, int64_t(bytes->size()) + _packageDelta));
      auto write = [bytes, actual](size_t offset, httplib::DataSink& sink) {
        size_t length = std::min(kChunk, actual - offset);
        // Chunks inside the package go out directly; others are filled up with 'x'. With 65530
        // bytes and a delta of 10, the first chunk has 65530 real bytes and 6 fillers, the second
        // has 4 fillers.
        if (offset + length <= bytes->size()) return sink.write(bytes->data() + offset, length);
        std::string chunk;
        for (size_t i = offset; i < offset + length; ++i) chunk.push_back(i < bytes->size() ? (*bytes)[i] : 'x');
        return sink.write(chunk.data(), chunk.size());
      };
      // The declared length below is the altered one, so the transfer itself is consistent and
      // only the manifest reveals the difference. Chunked replies give no length at all.
      if (_packageChunked) {
        res.set_chunked_content_provider("application/zip", [write, actual](size_t offset, httplib::DataSink& sink) {
          if (offset >= actual) {
            sink.done();
            return true;
          }
          return write(offset, sink);
        });
      } else {
        res.set_content_provider(actual, "application/zip", [write](size_t offset, size_t, httplib::DataSink& sink) {
          return write(offset, sink);
        });
      }
      return;
    }
  }
  NasStandin::error(res, 404, "Not found.");
}

// Pairs of path and file content. The contents are short words, enough to give each row a size and
// a digest.
UpdateService::RuntimeRows UpdateService::requiredRuntime() {
  return {{"halvenor", "runner"},
          {"hvl_ui_engine.dll", "engine"},
          {"data/app.so", "application"},
          {"data/icudtl.dat", "icu"},
          {"data/engine_assets/assetmanifest.bin", "assets"}};
}

// Rows keep the order they are given in, and that order is part of the signed text.
std::string UpdateService::inventoryText(const std::string& version, const RuntimeRows& rows) {
  Json files = Json::array();
  for (const auto& [path, bytes] : rows)
    files.push_back({{"path", path}, {"size_bytes", bytes.size()}, {"sha256", sha256Hex(bytes)}});
  return jsonText({{"schema", 1},
                   {"application", "hortavel"},
                   {"platform", "windows"},
                   {"channel", "production"},
                   {"version", version},
                   {"files", files}});
}

// Builds the evidence for going from one installed version to a release: two inventories, their
// signatures and a signature that ties them to the package and manifest. Nothing is stored here,
// so a caller can alter a file before serving it.
std::map<std::string, std::string> UpdateService::transitionEvidence(const UpdateRelease& release,
                                                                     const std::string& installed) {
  const std::string manifest = manifestText(release);
  const std::string previous = inventoryText(installed, requiredRuntime());
  RuntimeRows incomingRows = requiredRuntime();
  // The additional font makes the two inventories differ in their files and not just in their
  // version.
  incomingRows.push_back({"data/engine_assets/fonts/leaf.otf", "font"});
  const std::string incoming = inventoryText(release.version, incomingRows);
  std::map<std::string, std::string> files = {{"previous.inventory.json", previous},
                                              {"previous.inventory.sig", sign(previous)},
                                              {"incoming.inventory.json", incoming},
                                              {"incoming.inventory.sig", sign(incoming)}};
  // The binding names everything else the update rests on.
  const std::string& bytes = release.package ? *release.package : std::string();
  // Fifteen lines joined by newlines, with none at the end. The signature covers these exact
  // bytes, so the order and separators are part of the format. The payload itself is not returned;
  // whoever verifies it has to rebuild it from the other files.
  std::string payload = "HVL-WINDOWS-INSTALLATION-BINDING-V1\nhortavel\nwindows\nproduction\n" + installed + "\n" +
                        release.version + "\n" + release.packagePath + "\n" + std::to_string(bytes.size()) + "\n" +
                        sha256Hex(bytes) + "\n" + sha256Hex(manifest) + "\n" + sha256Hex(sign(manifest)) + "\n" +
                        sha256Hex(previous) + "\n" + sha256Hex(files["previous.inventory.sig"]) + "\n" +
                        sha256Hex(incoming) + "\n" + sha256Hex(files["incoming.inventory.sig"]);
  files["installation.binding.sig"] = sign(payload);
  return files;
}

// Stores the files under a name such as "1.0.0-to-1.1.0". The manifest is not published here, so
// publish needs the same release for the bound hashes to match what is served.
void UpdateService::publishTransition(const UpdateRelease& release, const std::string& installed) {
  for (auto& [name, bytes] : transitionEvidence(release, installed))
    setTransitionFile(installed + "-to-" + release.version, name, bytes);
}

}  // namespace hvl::peers
