/*
 * Checks the inspection of staged snapshots on disk, each a ready_ folder with a snapshot.json and
 * an assets folder of photographs named by their digest. The fixture redirects the temporary and
 * the executable folder into a temp home, writes a good stage there, and a test then changes one
 * thing and compares the refusal text. There are two entry points: large stages must lie in a
 * marked folder of the temporary folder, application stages two levels below a root beside the
 * executable. They share the content checks but differ in location rules, manifest limit and
 * tolerance of extra files. Inspection must leave the files unchanged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/base/sha256.h"
#include "app/platform/folders.h"
#include "app/sync/disk_verified_stage.h"
#include "tests/support/failures.h"
#include "tests/support/temp_home.h"
#include "tests/support/verified_stage_fixture.h"

namespace hvl::test {
namespace {
namespace fs = std::filesystem;

using Stage = DiskVerifiedStage;

// A large stage in the temporary folder (TMPDIR of the temp home) and an
// application stage beside a stand-in executable folder.
class DiskVerifiedStageTest : public ::testing::Test {
 protected:
  fs::path temp() const { return home.root() / "tmp"; }
  // The accepted shape of a large stage is temporary folder, then marked folder, then ready
  // folder, with no level between them; the location tests each break one part of it.
  fs::path marked() const { return temp() / "TVN_X17_STAGE_X21B12_a1"; }
  fs::path largeReady() const { return marked() / "ready_1766113200000000_0123456789abcdef"; }
  fs::path install() const { return home.root() / "install"; }
  fs::path appRoot() const { return install() / "HalvenorData"; }
  fs::path stageRoot() const { return appRoot() / "NAS_Phase4E1_Stage"; }
  fs::path appReady() const { return stageRoot() / "ready_1766113200000000_fedcba9876543210"; }

  // The folders are made before the scopes that point at them. The scopes last until the fixture
  // is destroyed, so the paths stay in force for the whole test.
  void SetUp() override {
    fs::create_directories(temp());
    temporary = std::make_unique<platform::TemporaryFolderScope>(temp());
    fs::create_directories(install());
    executable = std::make_unique<platform::ExecutableFolderScope>(install());
  }

  // The marker goes beside the ready folder, not into it: an extra file next to the manifest would
  // itself make a large stage fail.
  void writeLarge(const StageContent& content = StageContent::sample()) {
    fs::create_directories(marked());
    writeFile(marked() / "X17_STAGE_ONLY.txt", "TVN_X17_VERIFIED_STAGE_ONLY_V1");
    content.write(largeReady());
  }
  // Writes no marker, since an application stage is recognised by its place below the root alone.
  void writeApplication(const StageContent& content = StageContent::sample()) { content.write(appReady()); }

  std::string largeFailure(const fs::path& stage) {
    return failureOf([&] { Stage::inspectLargeDisposable(stage); });
  }
  std::string applicationFailure(const fs::path& root, const fs::path& stage, const fs::path& stages) {
    return failureOf([&] { Stage::inspectApplicationStage(root, stage, stages); });
  }
  std::string applicationFailure() { return applicationFailure(appRoot(), appReady(), stageRoot()); }

  // Declared before the scopes and so destroyed after them: the redirections end before the
  // folders they point to go away.
  TempHome home;
  std::unique_ptr<platform::TemporaryFolderScope> temporary;
  std::unique_ptr<platform::ExecutableFolderScope> executable;
};

TEST_F(DiskVerifiedStageTest, LargeStageGivesCountsReadOnlyDecisionAndManifestDigest) {
  StageContent content = StageContent::sample();
  writeLarge(content);
  // Taken after the stage is written, so the comparison at the end covers the effect of the
  // inspection alone.
  auto before = treeOf(home.root());
  Stage stage = Stage::inspectLargeDisposable(largeReady());
  EXPECT_EQ(stage.manifestSha256, sha256Hex(content.manifestText()));
  EXPECT_EQ(stage.review.plants, 3);
  EXPECT_EQ(stage.review.deleted, 1);
  EXPECT_EQ(stage.review.photos, 3);
  EXPECT_EQ(stage.review.uniqueMediaFiles, 2);  // two photographs share one asset
  // One asset of 5000 bytes used by two photographs and one of 3000; the shared one counts once,
  // otherwise the sum would be 13000.
  EXPECT_EQ(stage.review.mediaBytes, 8000);
  EXPECT_TRUE(stage.decision.permitted);
  // Permission to review does not carry permission to apply or publish: a good stage still gets
  // both refused.
  EXPECT_FALSE(stage.decision.applyPermitted);
  EXPECT_FALSE(stage.decision.publishPermitted);
  EXPECT_EQ(stage.decision.message, "Read-only review permitted; Apply and Publish blocked");
  EXPECT_EQ(treeOf(home.root()), before);
}

TEST_F(DiskVerifiedStageTest, ApplicationStageBesideTheExecutablePasses) {
  StageContent content = StageContent::sample();
  writeApplication(content);
  writeFile(appReady() / "notes.txt", "beside the manifest");  // allowed in an application stage
  Stage stage = Stage::inspectApplicationStage(appRoot(), appReady(), stageRoot());
  EXPECT_EQ(stage.manifestSha256, sha256Hex(content.manifestText()));
  EXPECT_EQ(stage.review.photosRequiringAttributionReview, 1);
  EXPECT_TRUE(stage.decision.permitted);
}

TEST_F(DiskVerifiedStageTest, EmptyStagePasses) {
  // No plants and no photographs is a valid stage, not a missing one; the counts come out as 0.
  writeLarge(StageContent::empty());
  Stage stage = Stage::inspectLargeDisposable(largeReady());
  EXPECT_EQ(stage.review.plants, 0);
  EXPECT_EQ(stage.review.mediaBytes, 0);
}

// One change at a time to a good stage, each found with its own message; the
// inspection itself leaves every file as it was.
TEST_F(DiskVerifiedStageTest, TamperedStagesFailWithTheirMessageAndStayUntouched) {
  struct Case {
    const char* name;
    // Receives the ready folder and the content just written there, from which the asset file
    // names can be found.
    std::function<void(const fs::path& ready, const StageContent& content)> tamper;
    std::string failure;
  };
  // Path of the i-th asset in the order of the content's asset map, whose keys are the file names.
  auto asset = [](const fs::path& ready, const StageContent& content, size_t i) {
    return ready / "assets" / std::next(content.assets.begin(), long(i))->first;
  };
  // Replaces the manifest with one built from a changed sample and leaves the asset files alone,
  // so that the manifest is the one thing that differs.
  auto rewrite = [](const fs::path& ready, const std::function<void(StageContent&)>& change) {
    StageContent content = StageContent::sample();
    change(content);
    fs::remove(ready / "snapshot.json");
    writeFile(ready / "snapshot.json", content.manifestText());
  };
  const std::string f = "FormatException: ";
  const Case cases[] = {
      {"one asset byte changed",
       [&](const fs::path& r, const StageContent& c) {
         std::string bytes = readFile(asset(r, c, 0));
         // Flips one bit and keeps the length, so the length check passes and the digest has to
         // catch it.
         bytes[100] = char(bytes[100] ^ 1);
         writeFile(asset(r, c, 0), bytes);
       },
       f + "Photograph SHA256 mismatch"},
      {"asset truncated",
       [&](const fs::path& r, const StageContent& c) {
         std::string bytes = readFile(asset(r, c, 1));
         // One byte short makes the digest wrong too; the length is what must be reported.
         writeFile(asset(r, c, 1), bytes.substr(0, bytes.size() - 1));
       },
       f + "Photograph length mismatch"},
      {"asset renamed",
       [&](const fs::path& r, const StageContent& c) {
         // The new name is a well-formed digest that the manifest does not list. The original is
         // now missing as well, but the extra file is the one reported.
         fs::rename(asset(r, c, 0), r / "assets" / sha256Hex("another name"));
       },
       f + "Extra or repeated asset"},
      {"stray file in assets", [](const fs::path& r, const StageContent&) { writeFile(r / "assets" / "x.jpg", "x"); },
       f + "Extra or repeated asset"},
      {"asset missing", [&](const fs::path& r, const StageContent& c) { fs::remove(asset(r, c, 1)); },
       f + "Referenced photograph missing"},
      {"asset is a link to its own bytes",
       [&](const fs::path& r, const StageContent& c) {
         // The bytes behind the link are still correct, so the refusal is due to the link itself.
         // The original is kept beside the ready folder, because a further file inside it would
         // bring a different refusal.
         fs::rename(asset(r, c, 0), r.parent_path() / "kept");
         fs::create_symlink(r.parent_path() / "kept", asset(r, c, 0));
       },
       f + "Unexpected asset directory entry"},
      {"folder inside assets",
       [](const fs::path& r, const StageContent&) { fs::create_directory(r / "assets" / sha256Hex("folder")); },
       f + "Unexpected asset directory entry"},
      {"assets is a link to a real folder",
       [](const fs::path& r, const StageContent&) {
         // The same idea for the whole folder: the target is complete and valid, yet the link is
         // refused.
         fs::rename(r / "assets", r.parent_path() / "real-assets");
         fs::create_directory_symlink(r.parent_path() / "real-assets", r / "assets");
       },
       f + "Assets directory missing or linked"},
      {"manifest is a link",
       [](const fs::path& r, const StageContent&) {
         fs::rename(r / "snapshot.json", r.parent_path() / "real.json");
         fs::create_symlink(r.parent_path() / "real.json", r / "snapshot.json");
       },
       f + "Snapshot manifest missing or linked"},
      {"manifest missing", [](const fs::path& r, const StageContent&) { fs::remove(r / "snapshot.json"); },
       f + "Snapshot manifest missing or linked"},
      {"manifest empty", [](const fs::path& r, const StageContent&) { writeFile(r / "snapshot.json", ""); },
       f + "Manifest size invalid"},
      {"manifest a list", [](const fs::path& r, const StageContent&) { writeFile(r / "snapshot.json", "[]"); },
       f + "Invalid manifest JSON root"},
      {"manifest cut short",
       [](const fs::path& r, const StageContent&) {
         std::string text = readFile(r / "snapshot.json");
         writeFile(r / "snapshot.json", text.substr(0, text.size() - 1));
       },
       f + "Invalid manifest JSON root"},
      {"apply enabled",
       [&](const fs::path& r, const StageContent&) {
         rewrite(r, [](StageContent& c) { c.manifest["apply_enabled"] = true; });
       },
       f + "Not a disabled, read-only NAS stage."},
      {"shared asset counted twice",
       [&](const fs::path& r, const StageContent&) {
         // 13000 is 5000 + 5000 + 3000, the total when the shared asset is counted for each
         // photograph; the right total is 8000.
         rewrite(r, [](StageContent& c) { c.manifest["media_bytes"] = 13000; });
       },
       f + "Manifest media byte count mismatch"},
      {"shared digest with two sizes",
       [&](const fs::path& r, const StageContent&) {
         // This photograph shares its digest with another one listed at 5000 bytes, and one digest
         // cannot have two lengths.
         rewrite(r, [](StageContent& c) { c.manifest["photos"][2]["bytes"] = 5001; });
       },
       f + "Conflicting sizes for shared photo"},
      {"photograph above 50 MiB",
       [&](const fs::path& r, const StageContent&) {
         // 50 MiB is 52428800 bytes, so this is one byte over. The size is refused as stated in
         // the manifest, whatever the length of the file.
         rewrite(r, [](StageContent& c) { c.manifest["photos"][0]["bytes"] = 52428801; });
       },
       f + "Invalid photo digest or size"},
      {"file beside the manifest", [](const fs::path& r, const StageContent&) { writeFile(r / "notes.txt", "x"); },
       f + "Unexpected stage entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also clears what an earlier row moved aside ("kept", "real-assets", "real.json"), since
    // those lie inside the marked folder.
    fs::remove_all(marked());
    StageContent content = StageContent::sample();
    writeLarge(content);
    c.tamper(largeReady(), content);
    // Taken after the tampering, so a difference could come only from the inspection.
    auto before = treeOf(temp());
    EXPECT_EQ(largeFailure(largeReady()), c.failure);
    EXPECT_EQ(treeOf(temp()), before);
  }
}

TEST_F(DiskVerifiedStageTest, StagedBytesAboveSixteenGibibytesAreRefused) {
  StageContent content = StageContent::sample();
  // No asset files exist for the listed photographs, so the limit must be applied to the
  // manifest's sizes before the files are looked for; otherwise the answer would be a missing
  // photograph. The sum is 328 x 52428800 = 17196646400 bytes against 17179869184.
  content.assets.clear();
  content.manifest["photos"] = Json::array();
  for (int i = 0; i < 328; ++i)  // 328 distinct assets of 50 MiB: just above 16 GiB
    content.manifest["photos"].push_back({{"id", "ph" + std::to_string(i)},
                                          {"plant_id", "acer"},
                                          {"category", "leaf"},
                                          {"sha256", sha256Hex(std::to_string(i))},
                                          {"bytes", 52428800},
                                          {"metadata", nullptr},
                                          {"metadata_available", false},
                                          {"provenance_status", "metadata_unavailable"},
                                          {"attribution_review_required", true}});
  content.recount();
  writeLarge(content);
  EXPECT_EQ(largeFailure(largeReady()), "FormatException: Staged bytes exceed allowed limit");
}

TEST_F(DiskVerifiedStageTest, DeniedStageIdentifierIsAStateError) {
  // The folder has the ready_ prefix, a marker and good content, so it gets as far as the
  // decision, which rejects the identifier with its two dots. That is reported as a bad state, not
  // as a format error.
  StageContent::sample().write(marked() / "ready_a..b");
  writeFile(marked() / "X17_STAGE_ONLY.txt", "TVN_X17_VERIFIED_STAGE_ONLY_V1");
  EXPECT_EQ(largeFailure(marked() / "ready_a..b"), "Bad state: Read-only review decision denied");
  // The same decision asked directly, without a disk: a blank identifier and one with a backslash
  // are denied by an answer, not by an exception.
  EXPECT_FALSE(ReadOnlyStageSeam::inspect({"  "}).permitted);
  EXPECT_EQ(ReadOnlyStageSeam::inspect({"a\\b"}).message, "Invalid stage identifier");
}

TEST_F(DiskVerifiedStageTest, LargeStageMustLieInAMarkedFolderOfTheTemporaryFolder) {
  struct Case {
    const char* name;
    // Runs on a good large stage and returns the path to inspect, which may differ from the place
    // where the stage was first written.
    std::function<fs::path()> prepare;  // gives the ready folder to inspect
    std::string failure;
  };
  const std::string f = "FormatException: ";
  const Case cases[] = {
      {"outside the temporary folder",
       [&] {
         StageContent::sample().write(home.root() / "TVN_X17_STAGE_x" / "ready_1");
         return home.root() / "TVN_X17_STAGE_x" / "ready_1";
       },
       f + "Only OS-temp ready_ fixtures permitted"},
      {"not named ready_",
       [&] {
         fs::rename(largeReady(), marked() / "pending_1");
         return marked() / "pending_1";
       },
       f + "Only OS-temp ready_ fixtures permitted"},
      {"marked folder is a link",
       [&] {
         // The path to inspect is unchanged and still leads to a complete stage, but one of its
         // folders is now a link.
         fs::rename(marked(), home.root() / "elsewhere");
         fs::create_directory_symlink(home.root() / "elsewhere", marked());
         return largeReady();
       },
       f + "Missing or linked stage directory"},
      {"marked folder one level too deep",
       [&] {
         fs::create_directories(temp() / "deeper");
         // Name, marker and content stay valid; only the extra level between the temporary and the
         // marked folder is wrong.
         fs::rename(marked(), temp() / "deeper" / marked().filename());
         return temp() / "deeper" / marked().filename() / largeReady().filename();
       },
       f + "Large stage requires marked disposable fixture"},
      {"folder without the prefix",
       [&] {
         // This name still begins with TVN_X17_STAGE_; it differs from the accepted one in the
         // part after that, which holds a dot.
         fs::rename(marked(), temp() / "TVN_X17_STAGE_a.b");
         return temp() / "TVN_X17_STAGE_a.b" / largeReady().filename();
       },
       f + "Large stage requires marked disposable fixture"},
      {"marker missing",
       [&] {
         fs::remove(marked() / "X17_STAGE_ONLY.txt");
         return largeReady();
       },
       f + "Large stage marker differs"},
      {"marker text differs",
       [&] {
         writeFile(marked() / "X17_STAGE_ONLY.txt", "TVN_X17_VERIFIED_STAGE_ONLY_V2");
         return largeReady();
       },
       f + "Large stage marker differs"},
      {"marker of 1025 bytes",
       [&] {
         // The text has 30 characters, so 995 spaces make 1025 bytes, one over what is accepted.
         writeFile(marked() / "X17_STAGE_ONLY.txt", "TVN_X17_VERIFIED_STAGE_ONLY_V1" + std::string(995, ' '));
         return largeReady();
       },
       f + "Large stage marker differs"},
      {"marker is a link",
       [&] {
         fs::rename(marked() / "X17_STAGE_ONLY.txt", home.root() / "marker.txt");
         fs::create_symlink(home.root() / "marker.txt", marked() / "X17_STAGE_ONLY.txt");
         return largeReady();
       },
       f + "Large stage marker differs"},
      {"marker with a line break and 1024 bytes",
       [&] {
         // 30 characters, a line break and 993 spaces make exactly 1024 bytes: the size limit is
         // inclusive, and white space after the text does not count as a difference.
         writeFile(marked() / "X17_STAGE_ONLY.txt", "TVN_X17_VERIFIED_STAGE_ONLY_V1\n" + std::string(993, ' '));
         return largeReady();
       },
       "(passed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows move folders both inside and outside the temporary folder, so both places are cleared
    // before a good stage is written again.
    fs::remove_all(temp());
    fs::remove_all(home.root() / "elsewhere");
    fs::remove_all(home.root() / "TVN_X17_STAGE_x");
    fs::create_directories(temp());
    writeLarge();
    fs::path ready = c.prepare();
    EXPECT_EQ(largeFailure(ready), c.failure);
  }
}

TEST_F(DiskVerifiedStageTest, LinkedTemporaryFolderIsRefused) {
  writeLarge();
  fs::create_directory_symlink(temp(), home.root() / "linked-tmp");
  // The linked folder becomes the temporary folder itself, so the path lies below it as written.
  // It is refused because resolving the link leads somewhere else. As a local object this scope
  // ends before the fixture's own.
  platform::TemporaryFolderScope linked(home.root() / "linked-tmp");
  EXPECT_EQ(largeFailure(home.root() / "linked-tmp" / marked().filename() / largeReady().filename()),
            "FormatException: Stage resolves outside the expected path");
}

TEST_F(DiskVerifiedStageTest, ApplicationStageMustBeTwoLevelsBelowARootBesideTheExecutable) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    // Passed to the inspection as they are: the application root, the stage, and the folder that
    // holds the stages.
    fs::path root, stage, stages;
    std::string failure;
  };
  const std::string f = "FormatException: ";
  const fs::path other = home.root() / "other";
  const Case cases[] = {
      {"root not beside the executable", [] {}, other / "HalvenorData", other / "HalvenorData/NAS/ready_1",
       other / "HalvenorData/NAS", f + "Active application root is not executable-local"},
      {"stage named only ready_", [&] { fs::create_directories(stageRoot() / "ready_"); }, appRoot(),
       stageRoot() / "ready_", stageRoot(), f + "Stage is not an immediate application-stage child"},
      {"stage one level too deep", [&] { StageContent::sample().write(stageRoot() / "x" / "ready_1"); }, appRoot(),
       stageRoot() / "x" / "ready_1", stageRoot(), f + "Stage is not an immediate application-stage child"},
      {"stage root outside the root", [&] { StageContent::sample().write(install() / "NAS" / "ready_1"); }, appRoot(),
       install() / "NAS" / "ready_1", install() / "NAS", f + "Stage is not an immediate application-stage child"},
      {"application root is a link",
       [&] {
         // In the three link rows the real folder is moved out and a link put in its place, at the
         // root, the stage root and the stage in turn. The content can still be reached, so each
         // level has to be checked for links by itself.
         fs::rename(appRoot(), home.root() / "real-root");
         fs::create_directory_symlink(home.root() / "real-root", appRoot());
       },
       appRoot(), appReady(), stageRoot(), f + "Stage contains a missing or linked directory"},
      {"stage root is a link",
       [&] {
         fs::rename(stageRoot(), home.root() / "real-stages");
         fs::create_directory_symlink(home.root() / "real-stages", stageRoot());
       },
       appRoot(), appReady(), stageRoot(), f + "Stage contains a missing or linked directory"},
      {"stage is a link",
       [&] {
         fs::rename(appReady(), home.root() / "real-ready");
         fs::create_directory_symlink(home.root() / "real-ready", appReady());
       },
       appRoot(), appReady(), stageRoot(), f + "Stage contains a missing or linked directory"},
      {"stage missing", [&] { fs::remove_all(appReady()); }, appRoot(), appReady(), stageRoot(),
       f + "Stage contains a missing or linked directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install());
    // Removing the install folder deletes a link there but not the folder it points to, so the
    // folders moved aside are removed by name.
    for (const char* name : {"real-root", "real-stages", "real-ready", "other"}) fs::remove_all(home.root() / name);
    writeApplication();
    c.prepare();
    EXPECT_EQ(applicationFailure(c.root, c.stage, c.stages), c.failure);
  }
}

TEST_F(DiskVerifiedStageTest, ManifestLimitsDifferByEntryPoint) {
  // Trailing white space pads a valid manifest to an exact length.
  auto padded = [](const StageContent& content, size_t size) {
    std::string text = content.manifestText();
    // The manifest must not be longer than size, because the unsigned subtraction would wrap to a
    // huge count.
    return text + std::string(size - text.size(), ' ');
  };
  StageContent content = StageContent::sample();
  writeApplication(content);
  writeLarge(content);
  const size_t app = Stage::applicationManifestLimit;

  // Exactly the limit passes and one byte more fails. The large entry point accepts that same
  // length, which shows that its limit is a separate, higher one.
  writeFile(appReady() / "snapshot.json", padded(content, app));
  EXPECT_EQ(applicationFailure(), "(passed)");
  writeFile(appReady() / "snapshot.json", padded(content, app + 1));
  EXPECT_EQ(applicationFailure(), "FormatException: Manifest size invalid");
  writeFile(largeReady() / "snapshot.json", padded(content, app + 1));
  EXPECT_EQ(largeFailure(largeReady()), "(passed)");
  writeFile(largeReady() / "snapshot.json", padded(content, Stage::largeManifestLimit + 1));
  EXPECT_EQ(largeFailure(largeReady()), "FormatException: Manifest size invalid");
}

TEST_F(DiskVerifiedStageTest, EveryInspectionReadsTheDiskAgain) {
  StageContent content = StageContent::sample();
  writeLarge(content);
  // This first pass matters: a result kept from it would hide the change made below.
  ASSERT_EQ(largeFailure(largeReady()), "(passed)");
  fs::path file = largeReady() / "assets" / content.assets.begin()->first;
  std::string bytes = readFile(file);
  // Changes the last byte and keeps the length, so the second inspection notices it only by
  // hashing the file to its end.
  bytes.back() = char(bytes.back() ^ 0x80);
  writeFile(file, bytes);
  EXPECT_EQ(largeFailure(largeReady()), "FormatException: Photograph SHA256 mismatch");
}

}  // namespace
}  // namespace hvl::test
