/*
 * Checks the chain of signatures that ties an update's manifest, its two runtime inventories and
 * its package together. SetUp builds one valid set of evidence; the tests pass it on as it is, or
 * copy it, alter an entry and expect a certain failure message, which shows the step that refused.
 * Authorizing comes first and yields a binding, and the package file is then verified against that
 * binding.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/update/release_binding.h"
#include "tests/peers/update_service.h"
#include "tests/support/failures.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;
using peers::UpdateService;

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r.package = std::make_shared<std::string>(5000, 'z');
    evidence = UpdateService::transitionEvidence(r, "0.4.8+46");
    evidence["manifest.json"] = UpdateService::manifestText(r);
    // The signature covers the exact manifest text, so it has to be made after that text is
    // stored.
    evidence["manifest.sig"] = UpdateService::sign(evidence["manifest.json"]);
  }
  std::string authorizeFailure(std::map<std::string, std::string> files) {
    return failureOf([&] { authorize(files); });
  }
  // The lookups use operator[], which needs a mutable map and inserts an empty string for a
  // missing name, so an absent file reaches the authorizer as empty text.
  VerifiedReleaseBinding authorize(std::map<std::string, std::string>& f) {
    return authorization.authorize(f["installation.binding.sig"], f["incoming.inventory.json"],
                                   f["incoming.inventory.sig"], f["manifest.json"], f["manifest.sig"],
                                   f["previous.inventory.json"], f["previous.inventory.sig"]);
  }

  peers::UpdateRelease r;
  std::map<std::string, std::string> evidence;
  InstallationAuthorization authorization = InstallationAuthorization::fromBuild();
};

TEST_F(BindingTest, AuthorizesTheWholeChainFromTheBuiltInKey) {
  VerifiedReleaseBinding binding = authorize(evidence);
  EXPECT_EQ(binding.release.manifest.version.text(), "0.4.9+47");

  TempDir dir;
  writeFile(dir / "package.zip", *r.package);
  PackageAuthorization::verify(binding, dir / "package.zip");
  // The link points at the package that has just passed, so the refusal comes from the link
  // itself.
  fs::create_symlink(dir / "package.zip", dir / "linked.zip");
  EXPECT_EQ(failureOf([&] { PackageAuthorization::verify(binding, dir / "linked.zip"); }),
            "Bad state: Unsafe package location.");
  // This leaves 4999 of the 5000 bytes, and the length is what gets reported.
  writeFile(dir / "short.zip", r.package->substr(1));
  EXPECT_EQ(failureOf([&] { PackageAuthorization::verify(binding, dir / "short.zip"); }),
            "Bad state: Signed package length differs.");
  // Equal length gets past the size check, leaving the content to tell the two apart.
  writeFile(dir / "other.zip", std::string(5000, 'y'));
  EXPECT_EQ(failureOf([&] { PackageAuthorization::verify(binding, dir / "other.zip"); }),
            "Bad state: Signed package content differs.");
}

// One byte of any evidence file, re-signed where a signature covers it,
// breaks the chain: the binding names them all.
TEST_F(BindingTest, AnyChangedEvidenceFailsTheChain) {
  for (const char* name : {"previous.inventory.json", "incoming.inventory.json", "manifest.json"}) {
    auto files = evidence;
    std::string& bytes = files[name];
    bytes.insert(bytes.size() - 1, " ");  // still the same JSON
    // Swaps the last four letters for sig, so manifest.json gives manifest.sig. With a fresh
    // signature the file itself verifies, and the failure has to come from the installation
    // binding.
    files[std::string(name).replace(std::string(name).size() - 4, 4, "sig")] = UpdateService::sign(bytes);
    EXPECT_EQ(authorizeFailure(files), "Bad state: Installation binding signature rejected.") << name;
  }
  auto trailing = evidence;
  // A binding signed over the same lines with a closing line feed.
  const std::string key = UpdateService::publicKey();
  VerifiedApplicationRelease release = ApplicationReleaseVerifier(UpdateChannel::production, key)
                                           .verify(evidence["manifest.json"], evidence["manifest.sig"]);
  RuntimeInventoryVerifier inventories(UpdateChannel::production, key);
  auto transition = VerifiedRuntimeTransition::create(
      inventories.verify(evidence["incoming.inventory.json"], release.manifest.version,
                         evidence["incoming.inventory.sig"]),
      inventories.verify(evidence["previous.inventory.json"], ApplicationVersion::parse("0.4.8+46"),
                         evidence["previous.inventory.sig"]));
  const std::string payload = ReleaseBinding::signingPayload(release, transition);
  // Equal signatures show that the payload rebuilt here is the one the fixture signed; without
  // that, the line feed case below could fail for another reason.
  EXPECT_EQ(UpdateService::sign(payload), evidence["installation.binding.sig"]);
  trailing["installation.binding.sig"] = UpdateService::sign(payload + "\n");
  EXPECT_EQ(authorizeFailure(trailing), "Bad state: Installation binding signature rejected.");
  // A proof of 63 bytes is refused as malformed, with a different message from a signature that
  // does not match.
  trailing["installation.binding.sig"] = std::string(63, 'b');
  EXPECT_EQ(authorizeFailure(trailing), "Bad state: Invalid installation proof.");
}

TEST_F(BindingTest, RefusesEvidenceForAnotherStep) {
  auto older = UpdateService::transitionEvidence(r, "0.4.8+45");
  // The valid manifest pair is put back, so what remains different is the starting step, +45
  // instead of +46.
  older["manifest.json"] = evidence["manifest.json"];
  older["manifest.sig"] = evidence["manifest.sig"];
  EXPECT_EQ(authorizeFailure(older), "Bad state: Runtime inventory identity differs.");

  peers::UpdateRelease same = r;
  // The release now equals the version the step starts from, and an update must be newer.
  same.version = "0.4.8+46";
  auto notNewer = evidence;
  notNewer["manifest.json"] = UpdateService::manifestText(same);
  notNewer["manifest.sig"] = UpdateService::sign(notNewer["manifest.json"]);
  EXPECT_EQ(authorizeFailure(notNewer), "Bad state: No eligible Windows application update.");

  peers::UpdateRelease later = r;
  later.version = "0.4.10+48";
  auto otherIncoming = UpdateService::transitionEvidence(later, "0.4.8+46");
  // The manifest still names 0.4.9+47 while the incoming inventory was made for 0.4.10+48, so
  // their versions disagree.
  otherIncoming["manifest.json"] = evidence["manifest.json"];
  otherIncoming["manifest.sig"] = evidence["manifest.sig"];
  EXPECT_EQ(authorizeFailure(otherIncoming), "Bad state: Runtime inventory identity differs.");
}

TEST(InstallationAuthorization, NeedsTheBuildsPublisherKey) {
  EXPECT_EQ(failureOf([] { InstallationAuthorization::fromKeyText(std::string(63, 'a')); }),
            "Bad state: Trusted publisher configuration unavailable.");
  EXPECT_EQ(failureOf([] { InstallationAuthorization::fromKeyText(std::string(64, '0')); }),
            "Bad state: Trusted installation configuration unavailable.");
}

}  // namespace
}  // namespace hvl::test
