#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/update/application_release_verifier.h"
#include "app/update/windows_runtime_inventory.h"

namespace hvl {

// A release whose whole Windows evidence chain the publisher signed: the
// manifest, both runtime inventories and the installation binding.
struct VerifiedWindowsReleaseBinding {
  VerifiedApplicationRelease release;
};

// The binding signature's check over the fifteen-line payload.
class WindowsReleaseBinding {
 public:
  // StateError "Invalid publisher trust key." unless 32 bytes, not all zero.
  WindowsReleaseBinding(std::string_view publicKey, UpdateChannel channel);

  VerifiedWindowsReleaseBinding verify(const ApplicationVersion& installed, const VerifiedApplicationRelease& release,
                                       std::string_view bindingSignature,
                                       const VerifiedWindowsRuntimeTransition& transition) const;
  static std::string signingPayload(const VerifiedApplicationRelease& release,
                                    const VerifiedWindowsRuntimeTransition& transition);

 private:
  std::string _key;
  UpdateChannel _channel;
};

// The chain from the built-in publisher key down to the seven evidence files.
class WindowsInstallationAuthorization {
 public:
  WindowsInstallationAuthorization(ApplicationVersion installed, std::string_view publicKey, UpdateChannel channel);
  // From the build's update configuration.
  static WindowsInstallationAuthorization fromBuild();
  static WindowsInstallationAuthorization fromKeyText(std::string_view keyText);

  // Each argument is the exact content of one evidence file.
  VerifiedWindowsReleaseBinding authorize(std::string_view bindingSignature, std::string_view incomingInventory,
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
struct WindowsPackageAuthorization {
  static void verify(const VerifiedWindowsReleaseBinding& binding, const std::filesystem::path& file);
};

}  // namespace hvl
