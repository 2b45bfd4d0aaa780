#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/update/application_release_verifier.h"
#include "app/update/runtime_inventory.h"

namespace hvl {

// A release whose whole Windows evidence chain the publisher signed: the
// manifest, both runtime inventories and the installation binding.
struct VerifiedReleaseBinding {
  VerifiedApplicationRelease release;
};

// The binding signature's check over the fifteen-line payload.
class ReleaseBinding {
 public:
  // StateError "Invalid publisher trust key." unless 32 bytes, not all zero.
  ReleaseBinding(std::string_view publicKey, UpdateChannel channel);

  VerifiedReleaseBinding verify(const ApplicationVersion& installed, const VerifiedApplicationRelease& release,
                                std::string_view bindingSignature, const VerifiedRuntimeTransition& transition) const;
  static std::string signingPayload(const VerifiedApplicationRelease& release,
                                    const VerifiedRuntimeTransition& transition);

 private:
  std::string _key;
  UpdateChannel _channel;
};

// The chain from the built-in publisher key down to the seven evidence files.
class InstallationAuthorization {
 public:
  InstallationAuthorization(ApplicationVersion installed, std::string_view publicKey, UpdateChannel channel);
  // From the build's update configuration.
  static InstallationAuthorization fromBuild();
  static InstallationAuthorization fromKeyText(std::string_view keyText);

  // Each argument is the exact content of one evidence file.
  VerifiedReleaseBinding authorize(std::string_view bindingSignature, std::string_view incomingInventory,
                                   std::string_view incomingSignature, std::string_view manifest,
                                   std::string_view manifestSignature, std::string_view previousInventory,
                                   std::string_view previousSignature) const;

  const ApplicationVersion& installedVersion() const { return _installed; }

 private:
  ApplicationVersion _installed;
  std::string _key;
  UpdateChannel _channel;
};

// A package file checked against what the binding signed.
struct PackageAuthorization {
  static void verify(const VerifiedReleaseBinding& binding, const std::filesystem::path& file);
};

}  // namespace hvl
