/*
 * Checks a release manifest against the publisher's Ed25519 key before reading it. The key is
 * checked once, at construction; verify then checks sizes, runs OpenSSL over the raw bytes and
 * parses them last. ApplicationUpdateConfiguration::parse builds the verifier from the hexadecimal
 * key in the edition constants and reports trouble as none instead of throwing.
 */
#include "app/update/application_release_verifier.h"

#include <openssl/evp.h>

#include <memory>

#include "app/base/encoding.h"
#include "edition_constants.h"

namespace hvl {

UpdateTrustFailure::UpdateTrustFailure(std::string message) : Failure("UpdateTrustFailure", std::move(message)) {}

std::string UpdateTrustFailure::display() const { return message(); }

std::optional<bool> verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  // A key that OpenSSL does not accept, for instance one of the wrong length, gives null here and
  // ends as none, not as false.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
                                  publicKey.size()),
      &EVP_PKEY_free);
  if (!key) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named and the message goes through in a single
  // EVP_DigestVerify call.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
  int result =
      EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
  if (result == 1) return true;
  if (result == 0) return false;
  // OpenSSL answers a signature that does not verify with an error as well;
  // with the sizes already checked, that is a refused signature.
  return false;
}

ApplicationReleaseVerifier::ApplicationReleaseVerifier(UpdateChannel channel, std::string_view publicKey)
    : _channel(channel), _key(_validatedKey(publicKey)) {}

// Returns an owned copy, so the verifier does not depend on the caller's buffer; the
// configuration's parse passes a local string.
std::string ApplicationReleaseVerifier::_validatedKey(std::string_view key) {
  if (key.size() != 32) throw UpdateTrustFailure("Invalid trusted publisher key.");
  if (key.find_first_not_of('\0') == std::string_view::npos)
    throw UpdateTrustFailure("Publisher key is not configured.");
  return std::string(key);
}

VerifiedApplicationRelease ApplicationReleaseVerifier::verify(std::string_view manifestBytes,
                                                              std::string_view signatureBytes) const {
  // Sizes are checked first, so oversized input never reaches OpenSSL or the parser.
  if (manifestBytes.empty() || manifestBytes.size() > ApplicationUpdateManifest::maxBytes)
    throw UpdateTrustFailure("Invalid signed manifest bytes.");
  if (signatureBytes.size() != 64) throw UpdateTrustFailure("Invalid release signature.");
  std::optional<bool> verified = verifyEd25519(_key, manifestBytes, signatureBytes);
  if (!verified) throw UpdateTrustFailure("Release signature verification failed.");
  if (!*verified) throw UpdateTrustFailure("Release signature is not trusted.");
  // Parsed only after the signature holds.
  return {ApplicationUpdateManifest::parse(manifestBytes, _channel), std::string(manifestBytes),
          std::string(signatureBytes)};
}

std::optional<ApplicationUpdateConfiguration> ApplicationUpdateConfiguration::parse() {
  return parse(edition::updatePublisherKey);
}

std::optional<ApplicationUpdateConfiguration> ApplicationUpdateConfiguration::parse(std::string_view keyText) {
  // Two hexadecimal digits per byte: 64 characters make the 32-byte key.
  if (keyText.size() != 64) return std::nullopt;
  // Parsing the version and building the verifier may both throw; either way the caller gets none.
  try {
    ApplicationVersion installed = ApplicationVersion::parse(kInstalledVersionText);
    std::optional<std::string> key = hexDecode(keyText);
    if (!key || key->size() != 32) return std::nullopt;
    if (key->find_first_not_of('\0') == std::string::npos) return std::nullopt;
    return ApplicationUpdateConfiguration{installed, ApplicationReleaseVerifier(UpdateChannel::production, *key)};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace hvl
