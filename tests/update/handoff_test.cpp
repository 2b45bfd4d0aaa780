/*
 * Checks how a downloaded package is copied into an installer folder, how that folder is verified
 * again from its own files, and how it is removed. SetUp publishes a release, fetches its verified
 * metadata and downloads the package into `staging`, and the tests start from that `downloaded`
 * value. They then alter files, paths or the authorization answer and compare the failure text.
 * Where preparation is refused, they also look in `staging` for a leftover folder.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/platform/fs.h"
#include "app/update/update_handoff.h"
#include "tests/support/failures.h"
#include "tests/support/temp_home.h"
#include "tests/update/update_fixture.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

class HandoffTest : public UpdateStandinTest {
 protected:
  void SetUp() override {
    UpdateStandinTest::SetUp();
    // 3,145,733 bytes: large enough to be cut by two mebibytes later and still hold data, and not
    // a whole number of mebibytes.
    updates->publish(release(3 * 1048576 + 5));
    fs::create_directories(staging);
    HttpsTransport t = transport();
    UpdateEndpoints endpoints(t);
    VerifiedApplicationRelease verified = endpoints.fetchApplicationRelease(verifier);
    downloaded = std::make_unique<VerifiedApplicationPackage>(ApplicationUpdateDownloader(endpoints).download(
        [] { return false; }, installed, [](auto&) {}, verified, staging));
  }

  std::string prepareFailure(const std::function<bool()>& authorized = [] { return true; }) {
    return failureOf([&] { UpdateHandoff::prepare(installed, *downloaded, staging, authorized, verifier); });
  }
  // The downloaded package lives in `staging` too, so names are filtered by prefix and only
  // prepared folders are counted.
  std::vector<std::string> installFolders() {
    std::vector<std::string> names;
    for (const std::string& name : platform::listNames(staging))
      if (name.rfind("hvl-install-", 0) == 0) names.push_back(name);
    return names;
  }

  // Declared before `staging`, whose initializer reads it; members are initialized in declaration
  // order.
  TempDir dir;
  fs::path staging = dir / "application-updates";
  std::unique_ptr<VerifiedApplicationPackage> downloaded;
};

TEST_F(HandoffTest, PreparesAFolderThatProvesItself) {
  auto handoff = UpdateHandoff::prepare(
      installed, *downloaded, staging, [] { return true; }, verifier);
  EXPECT_EQ(handoff->folder.parent_path(), staging);
  EXPECT_EQ(platform::listNames(handoff->folder),
            (std::vector<std::string>{"manifest.json", "manifest.sig", "package.zip"}));
  EXPECT_EQ(readFile(handoff->packageFile()), readFile(downloaded->file));
  EXPECT_EQ(readFile(handoff->manifestFile()), downloaded->release.manifestBytes);
  // Throws on refusal, so the bare call is itself the check that an untouched folder passes.
  handoff->verifyEvidence(installed, verifier);

  // The folder is judged by its own files alone.
  EXPECT_EQ(failureOf([&] { handoff->verifyEvidence(ApplicationVersion::parse("0.4.9+47"), verifier); }),
            "Bad state: Installer release is not newer.");
  // Kept so that the good signature can be put back. Otherwise the length failure would hide the
  // link and digest cases that follow.
  const std::string signature = readFile(handoff->signatureFile());
  fs::remove(handoff->signatureFile());
  writeFile(handoff->signatureFile(), signature.substr(0, 63));
  EXPECT_EQ(failureOf([&] { handoff->verifyEvidence(installed, verifier); }),
            "Bad state: Installer metadata length invalid.");
  fs::remove(handoff->signatureFile());
  writeFile(handoff->signatureFile(), signature);
  const fs::path moved = dir / "package.zip";
  fs::rename(handoff->packageFile(), moved);
  // The link leads to the very same bytes, so the refusal is about the file being a link and not
  // about its content.
  fs::create_symlink(moved, handoff->packageFile());
  EXPECT_EQ(failureOf([&] { handoff->verifyEvidence(installed, verifier); }),
            "Bad state: Installer evidence file missing or redirected.");
  // Removes the link and not its target, which is why `moved` can still be read on the next line.
  fs::remove(handoff->packageFile());
  std::string bytes = readFile(moved);
  // Flips a single bit and keeps the size, so only the digest can tell the difference.
  bytes[100] ^= 1;
  writeFile(handoff->packageFile(), bytes);
  EXPECT_EQ(failureOf([&] { handoff->verifyEvidence(installed, verifier); }),
            "Bad state: Installer package digest differs.");
}

TEST_F(HandoffTest, RefusesBeforeAnyFolderWhenTheEvidenceDiffers) {
  // A changed copy: its package path no longer agrees with the manifest it carries, while the
  // shared `downloaded` stays good for the later checks.
  auto other = *downloaded;
  other.package.path = "windows/Other.zip";
  EXPECT_EQ(failureOf([&] {
              UpdateHandoff::prepare(
                  installed, other, staging, [] { return true; }, verifier);
            }),
            "Bad state: Installer release evidence differs.");
  EXPECT_EQ(prepareFailure([] { return false; }), "Bad state: Update authorization unavailable.");
  EXPECT_TRUE(installFolders().empty());

  // A staging directory reached through a link.
  const fs::path link = dir / "linked";
  // The link points at the temporary directory, so `redirected` names the same real directory as
  // `staging`. It is refused for the route taken to it.
  fs::create_directory_symlink(dir.path(), link);
  const fs::path redirected = link / "application-updates";
  EXPECT_EQ(failureOf([&] {
              UpdateHandoff::prepare(
                  installed, *downloaded, redirected, [] { return true; }, verifier);
            }),
            "Bad state: Redirected installer staging rejected.");
}

// The copy re-asks the predicate before each chunk: the predicate here also
// changes the downloaded file under the copy.
TEST_F(HandoffTest, APackageThatChangesDuringTheCopyLeavesNoFolder) {
  struct Case {
    const char* label;
    // Growing takes the file from 3,145,733 to 5,242,885 bytes, and shrinking takes it to
    // 1,048,581. The signed size stays the same in both cases.
    std::function<void(const fs::path&)> change;
    const char* failure;
  } cases[] = {
      {"grows", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) + 2 * 1048576); },
       "Bad state: Installer package exceeds signed size."},
      {"shrinks", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 2 * 1048576); },
       "Bad state: Installer package is incomplete."},
  };
  for (const Case& c : cases) {
    // The rows share one downloaded file, so its bytes are saved here and written back before the
    // next row.
    const std::string original = readFile(downloaded->file);
    int calls = 0;
    EXPECT_EQ(prepareFailure([&] {
                // Equality makes the change happen once, on the third question, however often the
                // predicate is asked after that.
                if (++calls == 3) c.change(downloaded->file);
                return true;
              }),
              c.failure)
        << c.label;
    EXPECT_TRUE(installFolders().empty()) << c.label;
    fs::remove(downloaded->file);
    writeFile(downloaded->file, original);
  }
  int calls = 0;
  // Answers yes three times and no on the fourth. The text differs from the "unavailable" given
  // when the first answer is already no.
  EXPECT_EQ(prepareFailure([&] { return ++calls < 4; }), "Bad state: Update authorization expired.");
  EXPECT_TRUE(installFolders().empty());
}

TEST_F(HandoffTest, DiscardRemovesOnlyAFolderOfEvidence) {
  auto handoff = UpdateHandoff::prepare(
      installed, *downloaded, staging, [] { return true; }, verifier);
  writeFile(handoff->folder / "notes.txt", "mine");
  EXPECT_EQ(failureOf([&] { PreparedEvidenceCleanup::discard(*handoff); }),
            "Bad state: Unexpected installer evidence preserved.");
  // Three evidence files plus the note: the refusal must come before anything is deleted, not
  // halfway through.
  EXPECT_EQ(platform::listNames(handoff->folder).size(), 4u);
  fs::remove(handoff->folder / "notes.txt");
  PreparedEvidenceCleanup::discard(*handoff);
  EXPECT_FALSE(fs::exists(handoff->folder));

  // The folder name has the expected prefix, but its parent is not a staging directory, so the
  // location alone refuses it.
  const fs::path elsewhere = dir / "other-updates" / "hvl-install-x";
  writeFile(elsewhere / "manifest.json", "{}");
  EXPECT_EQ(failureOf([&] { PreparedEvidenceCleanup::discard(UpdateHandoff{elsewhere}); }),
            "Bad state: Unapproved installer staging directory.");
  // A folder with just one of the evidence files can still be discarded, so an incomplete one need
  // not stay behind.
  const fs::path lone = staging / "hvl-install-lone";
  writeFile(lone / "manifest.json", "{}");
  PreparedEvidenceCleanup::discard(UpdateHandoff{lone});
  EXPECT_FALSE(fs::exists(lone));
}

}  // namespace
}  // namespace hvl::test
