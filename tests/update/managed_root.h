#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "app/platform/fs.h"
#include "app/update/managed_evidence.h"
#include "tests/peers/update_service.h"
#include "tests/support/temp_home.h"

namespace hvl::test {

// A managed installation root under `base` (base/HVL/v0.4.8/ManagedInstallation
// with its marker and current/), and a prepared installation of a signed
// release beside it, with the release's transition evidence.
struct ManagedRootFixture {
  explicit ManagedRootFixture(const std::filesystem::path& base)
      : root(base / "HVL" / "v0.4.8" / "ManagedInstallation"),
        owner(root),
        prepared{base / "application-updates" / "hvl-install-test"} {
    std::filesystem::create_directories(root / "current");
    writeFile(root / "HVL_INSTALLATION.txt", std::string(UpdateOwnership::marker));
    release.package = std::make_shared<std::string>(3 * 1048576 + 17, 'q');
    for (size_t i = 0; i < release.package->size(); i += 4093) const_cast<std::string&>(*release.package)[i] = char(i);
    const std::string manifest = peers::UpdateService::manifestText(release);
    writeFile(prepared.manifestFile(), manifest);
    writeFile(prepared.signatureFile(), peers::UpdateService::sign(manifest));
    writeFile(prepared.packageFile(), *release.package);
    transition = peers::UpdateService::transitionEvidence(release, "0.4.8+46");
  }

  // Every file under the root with its bytes.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
      files[std::filesystem::relative(entry.path(), root).string()] =
          entry.is_regular_file() ? readFile(entry.path()) : std::string("<dir>");
    return files;
  }

  std::filesystem::path root;
  UpdateOwnership owner;
  UpdateHandoff prepared;
  peers::UpdateRelease release;
  std::map<std::string, std::string> transition;
};

}  // namespace hvl::test
