#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/base/errors.h"
#include "app/update/application_update_manifest.h"

namespace hvl {

// A publisher-key or signature refusal; shown as its sentence.
class UpdateTrustFailure : public Failure {
 public:
  explicit UpdateTrustFailure(std::string message);
  std::string display() const override;
};

// A manifest whose signature the publisher made, with the exact bytes that
// were verified: later steps verify again from these, never from the fields.
struct VerifiedApplicationRelease {
  ApplicationUpdateManifest manifest;
  std::string manifestBytes;
  std::string signatureBytes;  // 64 bytes
};

// Accepts a manifest only when the publisher's Ed25519 key signed its exact bytes.
class ApplicationReleaseVerifier {
 public:
  // UpdateTrustFailure unless the key is 32 bytes and not all zero.
  ApplicationReleaseVerifier(UpdateChannel channel, std::string_view publicKey);

  static std::string _validatedKey(std::string_view key);
  // Trust failures for size, signature and key; the manifest's own format
  // errors once the signature holds.
  VerifiedApplicationRelease verify(std::string_view manifestBytes, std::string_view signatureBytes) const;

  UpdateChannel channel() const { return _channel; }
  const std::string& publicKey() const { return _key; }

 private:
  UpdateChannel _channel;
  std::string _key;
};

// The installed version and the publisher's key this build was made with.
struct ApplicationUpdateConfiguration {
  ApplicationVersion installedVersion;
  ApplicationReleaseVerifier verifier;

  // None when the build's key is malformed or all zero: updates are off.
  static std::optional<ApplicationUpdateConfiguration> parse();
  static std::optional<ApplicationUpdateConfiguration> parse(std::string_view keyText);
};

// True when Ed25519 `signature` over `message` verifies with `publicKey`;
// none when the check itself could not run.
std::optional<bool> verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace hvl
