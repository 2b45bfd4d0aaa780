/*
 * Runs the downloader and the package clean-up against a staging directory on disk. Releases are
 * fetched from the fixture's service and verified first, then downloaded into staging, where a
 * success leaves one new folder and a refusal or a cancel leaves nothing. The clean-up is tested
 * by itself on hand-made files, to show which paths it agrees to delete.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/platform/fs.h"
#include "app/update/application_update_download.h"
#include "tests/support/failures.h"
#include "tests/support/temp_home.h"
#include "tests/update/update_fixture.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

class UpdateDownloadTest : public UpdateStandinTest {
 protected:
  void SetUp() override {
    UpdateStandinTest::SetUp();
    updates->publish(release());
    // Created here because a download refuses a missing staging directory.
    fs::create_directories(staging);
  }

  VerifiedApplicationRelease fetched() {
    HttpsTransport t = transport();
    return UpdateEndpoints(t).fetchApplicationRelease(verifier);
  }

  // Fetches the release outside failureOf, so that a failed check is not taken for the download's
  // failure. The cancelled callback is polled during the download; by default it answers no.
  std::string downloadFailure(const std::function<bool()>& cancelled = [] { return false; }) {
    VerifiedApplicationRelease verified = fetched();
    HttpsTransport t = transport();
    UpdateEndpoints endpoints(t);
    return failureOf([&] {
      ApplicationUpdateDownloader(endpoints).download(
          cancelled, installed, [](const ApplicationDownloadProgress&) {}, verified, staging);
    });
  }

  TempDir dir;
  fs::path staging = dir / "application-updates";
};

TEST_F(UpdateDownloadTest, ProvesThePackageInItsOwnFolder) {
  VerifiedApplicationRelease verified = fetched();
  HttpsTransport t = transport();
  UpdateEndpoints endpoints(t);
  std::vector<ApplicationDownloadProgress> progress;
  VerifiedApplicationPackage package = ApplicationUpdateDownloader(endpoints).download(
      [] { return false; }, installed, [&](const ApplicationDownloadProgress& p) { progress.push_back(p); }, verified,
      staging);
  EXPECT_EQ(package.file.filename(), "package.zip");
  EXPECT_EQ(package.file.parent_path().parent_path(), staging);
  EXPECT_EQ(package.file.parent_path().filename().string().rfind("hvl-update-", 0), 0u);
  EXPECT_EQ(readFile(package.file), *release().package);
  // No partial file may stay beside the finished one.
  EXPECT_EQ(platform::listNames(package.file.parent_path()), std::vector<std::string>{"package.zip"});
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front().receivedBytes, 0);
  EXPECT_EQ(progress.back().receivedBytes, 300000);
  EXPECT_EQ(progress.back().totalBytes, 300000);

  // A second download never reuses the folder.
  VerifiedApplicationPackage second =
      ApplicationUpdateDownloader(endpoints).download([] { return false; }, installed, [](auto&) {}, verified, staging);
  EXPECT_NE(second.file.parent_path(), package.file.parent_path());

  fs::remove(package.file);
  EXPECT_EQ(failureOf([&] { package.verifyPersistedFile(); }), "Verified application package is missing.");
}

// Every refused body leaves the staging directory as it was.
TEST_F(UpdateDownloadTest, RefusedBodiesLeaveNoFolder) {
  // delta shifts the body from the 300000 bytes of the package, and chunked sends it without a
  // declared length. So 1 gives 300001 bytes, found only while reading, while the same body with a
  // declared length is refused by that length.
  struct Case {
    const char* label;
    int64_t delta;
    bool chunked;
    const char* failure;
  } cases[] = {
      {"one byte more, no length", 1, true, "FormatException: Application package exceeded expected length."},
      {"one byte short, no length", -1, true, "FormatException: Incomplete application package."},
      {"wrong declared length", 1, false, "FormatException: Application package length differs."},
  };
  for (const Case& c : cases) {
    updates->setPackageBody(c.delta, c.chunked);
    EXPECT_EQ(downloadFailure(), c.failure) << c.label;
    EXPECT_TRUE(platform::listNames(staging).empty()) << c.label;
  }
  // Back to the right length, so that the flipped bit is the one difference: the size still
  // matches and only the digest can refuse the body.
  updates->setPackageBody(0, false);
  auto altered = std::make_shared<std::string>(*release().package);
  (*altered)[1000] ^= 1;
  updates->setPackage(release().packagePath, altered);
  EXPECT_EQ(downloadFailure(), "Application package SHA-256 verification failed.");
  EXPECT_TRUE(platform::listNames(staging).empty());
}

TEST_F(UpdateDownloadTest, CancelRemovesTheFolder) {
  // The first three polls answer no and the fourth answers yes, so the download has already
  // started when it stops.
  int calls = 0;
  // Cancelled once the body has begun.
  EXPECT_EQ(downloadFailure([&] { return ++calls > 3; }), "Application download cancelled.");
  EXPECT_TRUE(platform::listNames(staging).empty());
  fs::remove(staging);
  EXPECT_EQ(downloadFailure(), "Application update staging directory is missing.");
}

TEST(ApplicationUpdateCleanup, DeletesOnlyAnApprovedPackage) {
  TempDir dir;
  const fs::path staging = dir / "application-updates";
  const fs::path folder = staging / "hvl-update-abc";
  fs::create_directories(folder);
  writeFile(folder / "package.zip", "zip");
  writeFile(staging / "package.zip", "zip");
  writeFile(staging / "hvl-update-" / "package.zip", "zip");
  writeFile(folder / "other.zip", "zip");
  ApplicationUpdateCleanup cleanup(staging);
  // Each path breaks one rule: no download folder, nothing after the prefix, another file name,
  // and the right shape under a different root. The last one was never written, so it is refused
  // for its location and not for being absent.
  for (const fs::path& refused : {staging / "package.zip", staging / "hvl-update-" / "package.zip",
                                  folder / "other.zip", dir / "hvl-update-abc" / "package.zip"}) {
    EXPECT_EQ(failureOf([&] { cleanup.discard(refused); }), "Bad state: Unapproved update cleanup location.")
        << refused;
  }
  EXPECT_TRUE(fs::exists(folder / "package.zip"));

  // The package goes; the folder stays while it holds something else.
  cleanup.discard(folder / "package.zip");
  EXPECT_FALSE(fs::exists(folder / "package.zip"));
  EXPECT_TRUE(fs::exists(folder / "other.zip"));
  // With nothing but the package left inside, the next discard removes the folder too.
  fs::remove(folder / "other.zip");
  writeFile(folder / "package.zip", "zip");
  cleanup.discard(folder / "package.zip");
  EXPECT_FALSE(fs::exists(folder));
  // Already gone: nothing to do.
  cleanup.discard(folder / "package.zip");

  // A redirected download folder is refused and its target kept.
  const fs::path elsewhere = dir / "elsewhere";
  writeFile(elsewhere / "package.zip", "zip");
  fs::create_directory_symlink(elsewhere, staging / "hvl-update-link");
  // The link's name fits the rule, so the refusal comes from its being a link; following it would
  // delete a file outside staging.
  EXPECT_EQ(failureOf([&] { cleanup.discard(staging / "hvl-update-link" / "package.zip"); }),
            "Bad state: Redirected update directory rejected.");
  EXPECT_TRUE(fs::exists(elsewhere / "package.zip"));
}

}  // namespace
}  // namespace hvl::test
