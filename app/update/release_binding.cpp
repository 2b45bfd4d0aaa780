/*
 * Checks that a signed release, the two signed runtime inventories around it and a separate
 * binding signature describe the same Windows update, and later that a package file matches that
 * release. InstallationAuthorization verifies the release first, because its version is what the
 * incoming inventory must carry, then pairs the inventories into a transition and hands both to
 * ReleaseBinding. ReleaseBinding rebuilds the signed text from the verified parts and checks the
 * signature over it. The result is what PackageAuthorization compares a file on disk with. Failed
 * checks throw, so a returned value means the whole chain held.
 */
#include "app/update/release_binding.h"

#include "app/base/encoding.h"
#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/platform/file_hash.h"
#include "app/platform/fs.h"
#include "edition_constants.h"

namespace hvl {

namespace {

bool usableKey(std::string_view key) { return key.size() == 32 && key.find_first_not_of('\0') != std::string::npos; }

// The answer points into `release`, so the release must outlive it; null means the manifest lists
// no Windows package, and both callers turn that into an error.
const ApplicationUpdatePackage* windowsPackage(const VerifiedApplicationRelease& release) {
  for (const auto& [platform, package] : release.manifest.packages)
    if (platform == UpdatePlatform::windows) return &package;
  return nullptr;
}

}  // namespace

ReleaseBinding::ReleaseBinding(std::string_view publicKey, UpdateChannel channel) : _key(publicKey), _channel(channel) {
  need(usableKey(_key), "Invalid publisher trust key.");
}

// Builds the exact bytes the binding signature covers: fifteen lines joined by "\n" with none
// after the last. A change in order, spelling or separator makes existing signatures fail.
std::string ReleaseBinding::signingPayload(const VerifiedApplicationRelease& release,
                                           const VerifiedRuntimeTransition& transition) {
  const ApplicationUpdatePackage* package = windowsPackage(release);
  need(package != nullptr, "Windows release package missing.");
  // Without this the payload could name a release from one channel or version beside inventories
  // from another.
  need(release.manifest.channel == transition.previous.channel &&
           release.manifest.channel == transition.incoming.channel &&
           release.manifest.version == transition.incoming.version,
       "Release and runtime identity differ.");
  // The manifest, the inventories and their signatures enter as digests of their raw bytes, so the
  // same JSON with different spacing gives a different payload.
  const std::string lines[] = {"HVL-WINDOWS-INSTALLATION-BINDING-V1",
                               "hortavel",
                               "windows",
                               std::string(channelName(release.manifest.channel)),
                               transition.previous.version.text(),
                               transition.incoming.version.text(),
                               package->path,
                               std::to_string(package->sizeBytes),
                               package->sha256,
                               sha256Hex(release.manifestBytes),
                               sha256Hex(release.signatureBytes),
                               sha256Hex(transition.previous.inventoryBytes),
                               sha256Hex(transition.previous.signatureBytes),
                               sha256Hex(transition.incoming.inventoryBytes),
                               sha256Hex(transition.incoming.signatureBytes)};
  std::string payload;
  for (size_t i = 0; i < std::size(lines); ++i) payload += (i ? "\n" : "") + lines[i];
  return payload;
}

// The cheap comparisons run first, then the release is verified again under this object's own key
// and channel, and the binding signature comes last.
VerifiedReleaseBinding ReleaseBinding::verify(const ApplicationVersion& installed,
                                              const VerifiedApplicationRelease& release,
                                              std::string_view bindingSignature,
                                              const VerifiedRuntimeTransition& transition) const {
  need(release.manifest.channel == _channel && transition.previous.channel == _channel &&
           transition.incoming.channel == _channel,
       "Installation channel unavailable.");
  need(bindingSignature.size() == 64, "Invalid installation proof.");
  need(_key == transition.previous.publicKey && _key == transition.incoming.publicKey,
       "Runtime publisher trust differs.");
  need(transition.previous.version == installed, "Installed version differs.");
  // The payload and the answer are built from this fresh result, so they rest on the release's
  // bytes and not on the parsed fields the caller passed in.
  VerifiedApplicationRelease again =
      ApplicationReleaseVerifier(_channel, _key).verify(release.manifestBytes, release.signatureBytes);
  need(again.manifest.candidateFor(installed).has_value(), "No eligible Windows update.");
  const std::string payload = signingPayload(again, transition);
  std::optional<bool> verified = verifyEd25519(_key, payload, bindingSignature);
  // No value means the check itself could not be carried out, which is reported apart from a
  // signature that was checked and did not match.
  if (!verified) throw StateError("Installation binding signature could not be verified.");
  need(*verified, "Installation binding signature rejected.");
  return {std::move(again)};
}

InstallationAuthorization::InstallationAuthorization(ApplicationVersion installed, std::string_view publicKey,
                                                     UpdateChannel channel)
    : _installed(installed), _key(publicKey), _channel(channel) {
  need(usableKey(_key), "Invalid installed publisher identity.");
}

InstallationAuthorization InstallationAuthorization::fromBuild() { return fromKeyText(edition::updatePublisherKey); }

// The length test comes before decoding: 64 hex digits give the 32 bytes the constructor asks for.
// The installed version and channel come from the configuration parsed from the same text.
InstallationAuthorization InstallationAuthorization::fromKeyText(std::string_view keyText) {
  std::optional<std::string> key = keyText.size() == 64 ? hexDecode(keyText) : std::nullopt;
  need(key.has_value(), "Trusted publisher configuration unavailable.");
  std::optional<ApplicationUpdateConfiguration> configuration = ApplicationUpdateConfiguration::parse(keyText);
  need(configuration.has_value(), "Trusted installation configuration unavailable.");
  return InstallationAuthorization(configuration->installedVersion, *key, configuration->verifier.channel());
}

// All seven arguments have the same type, so the compiler cannot notice two being swapped; callers
// must keep this order.
VerifiedReleaseBinding InstallationAuthorization::authorize(
    std::string_view bindingSignature, std::string_view incomingInventory, std::string_view incomingSignature,
    std::string_view manifest, std::string_view manifestSignature, std::string_view previousInventory,
    std::string_view previousSignature) const {
  ApplicationReleaseVerifier releaseVerifier(_channel, ApplicationReleaseVerifier::_validatedKey(_key));
  VerifiedApplicationRelease release = releaseVerifier.verify(manifest, manifestSignature);
  need(release.manifest.candidateFor(_installed).has_value(), "No eligible Windows application update.");
  RuntimeInventoryVerifier inventories(_channel, _key);
  // Each inventory is tied to its own version: the previous one to what is installed, the incoming
  // one to what the manifest offers.
  VerifiedRuntimeInventory previous = inventories.verify(previousInventory, _installed, previousSignature);
  VerifiedRuntimeInventory incoming =
      inventories.verify(incomingInventory, release.manifest.version, incomingSignature);
  VerifiedRuntimeTransition transition = VerifiedRuntimeTransition::create(incoming, previous);
  return ReleaseBinding(_key, _channel).verify(_installed, release, bindingSignature, transition);
}

void PackageAuthorization::verify(const VerifiedReleaseBinding& binding, const std::filesystem::path& file) {
  const ApplicationUpdatePackage* package = windowsPackage(binding.release);
  need(package != nullptr, "Windows package unavailable.");
  need(platform::kindOf(file) == platform::EntryKind::file && platform::resolvesToItself(file),
       "Unsafe package location.");
  // The length is compared before hashing, so a file of the wrong size is refused without being
  // read through, and again afterwards in case it changed while it was read.
  need(platform::regularFileSize(file) == uint64_t(package->sizeBytes), "Signed package length differs.");
  const std::string digest = sha256File(file);
  need(digest == package->sha256 && platform::regularFileSize(file) == uint64_t(package->sizeBytes),
       "Signed package content differs.");
}

}  // namespace hvl
