#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/base/errors.h"
#include "app/update/application_release_verifier.h"
#include "tests/peers/update_service.h"

namespace hvl::test {

// Each input is signed by the development publisher, so it passes the
// signature and reaches the manifest's own rules, as a release from a
// compromised or careless publishing step would. True when the manifest is
// accepted. Failures of the system's own kinds are the expected answers to bad
// input; anything else escapes and is a finding.
inline bool fuzzReleaseManifest(const uint8_t* data, size_t size) {
  static const std::optional<ApplicationUpdateConfiguration> configuration = ApplicationUpdateConfiguration::parse();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const VerifiedApplicationRelease release = configuration->verifier.verify(bytes, peers::UpdateService::sign(bytes));
    release.manifest.candidateFor(configuration->installedVersion);
    return true;
  } catch (const Failure&) {
    return false;
  }
}

}  // namespace hvl::test
