/*
 * Judges a staged snapshot folder by where it lies, what its manifest says and what its asset
 * files hold. Each public entry point proves the location first and then hands the path to
 * inspectVerified. There the manifest is read once and hashed, its photo sizes become a map keyed
 * by digest, and the assets folder is matched against that map. A failed check leaves as an
 * exception, so a returned result has passed them all.
 */
#include "app/sync/disk_verified_stage.h"

#include <limits>
#include <map>
#include <regex>
#include <set>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/platform/file_hash.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"

namespace hvl {
namespace fs = std::filesystem;
using platform::EntryKind;
using platform::kindOf;

namespace {

constexpr const char* kReadyPrefix = "ready_";
constexpr const char* kMarkerName = "X17_STAGE_ONLY.txt";
constexpr const char* kMarkerText = "TVN_X17_VERIFIED_STAGE_ONLY_V1";

// Both helpers make the path absolute before splitting it, so a one-part relative path still has a
// parent to compare.
std::string nameOf(const fs::path& path) { return platform::absoluteNormal(path).filename().string(); }
fs::path parentOf(const fs::path& path) { return platform::absoluteNormal(path).parent_path(); }

// A JSON integer that fits 64 bits; a real such as 3.0 is not one.
bool integerOf(const Json& object, const char* key, int64_t* out) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  // Tested first because is_number_integer is also true for unsigned values: 9223372036854775808
  // would otherwise turn negative in the conversion. On false, *out stays untouched.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    *out = int64_t(it->get<uint64_t>());
    return true;
  }
  if (!it->is_number_integer()) return false;
  *out = it->get<int64_t>();
  return true;
}

}  // namespace

StageReviewDecision ReadOnlyStageSeam::inspect(const StageEvidence& evidence) {
  const std::string& id = evidence.stageIdentifier;
  // ".." is sought anywhere in the text, not just as a path part, so "ready_a..b" is refused too.
  bool valid = !text::trim(id).empty() && id.find("..") == std::string::npos && id.find('/') == std::string::npos &&
               id.find('\\') == std::string::npos;
  StageReviewDecision decision;
  decision.permitted = valid;
  decision.message = valid ? "Read-only review permitted; Apply and Publish blocked" : "Invalid stage identifier";
  return decision;
}

void DiskVerifiedStage::requireSafePath(const fs::path& folder) {
  needFormat(kindOf(folder) == EntryKind::directory, "Stage contains a missing or linked directory");
  // The first test judges the folder itself; this one resolves the whole path, so a link higher up
  // is refused as well.
  needFormat(platform::resolvesToItself(folder), "Stage resolves outside the expected path");
}

void DiskVerifiedStage::requireSafeDisposableStage(const fs::path& stage) {
  const fs::path temp = platform::absoluteNormal(platform::systemTemporaryFolder());
  const fs::path target = platform::absoluteNormal(stage);
  needFormat(platform::isWithin(temp, target) && text::startsWith(target.filename().string(), kReadyPrefix),
             "Only OS-temp ready_ fixtures permitted");
  // Each folder below the temporary folder, the stage included, read as itself:
  // a link anywhere on the way would let the stage lie elsewhere.
  fs::path walked = temp;
  for (const fs::path& part : target.lexically_relative(temp)) {
    walked /= part;
    needFormat(kindOf(walked) == EntryKind::directory, "Missing or linked stage directory");
  }
  // Only strangers are refused here. A missing snapshot.json or assets folder is found later, by
  // inspectVerified.
  for (const std::string& name : platform::listNames(target))
    needFormat(name == "snapshot.json" || name == "assets", "Unexpected stage entry");
}

DiskVerifiedStage DiskVerifiedStage::inspectLargeDisposable(const fs::path& stage) {
  requireSafeDisposableStage(stage);
  const fs::path parent = parentOf(stage);
  static const std::regex markedName("^TVN_X17_STAGE_[A-Za-z0-9_-]+$");
  // Narrows the earlier check, which accepts any depth below the temporary folder, to exactly two
  // levels, such as TVN_X17_STAGE_a/ready_1.
  needFormat(platform::samePath(parent.parent_path(), platform::systemTemporaryFolder()) &&
                 std::regex_match(parent.filename().string(), markedName),
             "Large stage requires marked disposable fixture");
  requireSafePath(parent);
  // The marker lies beside the stage, not in it, where it would count as an unexpected entry.
  // Trimming lets a final newline pass.
  auto marker = platform::readMarker(parent / kMarkerName, markerLimit);
  needFormat(marker && text::trim(*marker) == kMarkerText, "Large stage marker differs");
  return inspectVerified(stage, true);
}

void DiskVerifiedStage::requireChildStage(const fs::path& applicationRoot, const fs::path& stage,
                                          const fs::path& stageRoot) {
  const std::string name = nameOf(stage);
  // The length test refuses a bare "ready_", while "ready_1" passes.
  needFormat(platform::samePath(parentOf(stageRoot), applicationRoot) &&
                 platform::samePath(parentOf(stage), stageRoot) && text::startsWith(name, kReadyPrefix) &&
                 name.size() > std::string_view(kReadyPrefix).size(),
             "Stage is not an immediate application-stage child");
  requireSafePath(applicationRoot);
  requireSafePath(stageRoot);
  requireSafePath(stage);
}

void DiskVerifiedStage::requireSafeApplicationStage(const fs::path& applicationRoot, const fs::path& stage,
                                                    const fs::path& stageRoot) {
  // Resolved first, so a program started through a link is compared by its real folder; if that
  // fails, the stage is refused.
  auto executable = platform::resolvedPath(platform::executableFolder());
  needFormat(executable && platform::samePath(parentOf(applicationRoot), *executable),
             "Active application root is not executable-local");
  requireChildStage(applicationRoot, stage, stageRoot);
}

DiskVerifiedStage DiskVerifiedStage::inspectApplicationStage(const fs::path& applicationRoot, const fs::path& stage,
                                                             const fs::path& stageRoot) {
  requireSafeApplicationStage(applicationRoot, stage, stageRoot);
  return inspectVerified(stage, false);
}

DiskVerifiedStage DiskVerifiedStage::inspectVerified(const fs::path& stage, bool largeDisposable) {
  const fs::path folder = platform::absoluteNormal(stage);
  const fs::path manifestFile = folder / "snapshot.json";
  // 134217728 bytes are 128 MiB, 15728640 are 15 MiB.
  const uint64_t limit = largeDisposable ? largeManifestLimit : applicationManifestLimit;
  auto size = platform::regularFileSize(manifestFile);
  needFormat(size.has_value(), "Snapshot manifest missing or linked");
  needFormat(*size >= 1 && *size <= limit, "Manifest size invalid");

  // The digest is of the bytes actually read, so a file that changed after the
  // size check is judged, and later compared, as what was read.
  std::string bytes;
  try {
    bytes = platform::readFile(manifestFile, limit);
  } catch (const FileSystemError&) {
    // The file can vanish or grow after the size check. Looking again picks the sentence: gone or
    // linked gives this one, any other read failure counts as a size fault.
    needFormat(platform::regularFileSize(manifestFile).has_value(), "Snapshot manifest missing or linked");
    throw FormatError("Manifest size invalid");
  }
  needFormat(!bytes.empty(), "Manifest size invalid");
  DiskVerifiedStage result;
  result.manifestSha256 = sha256Hex(bytes);
  Json manifest;
  try {
    manifest = parseJson(bytes, "Invalid manifest JSON root");
  } catch (const FormatError&) {
    throw FormatError("Invalid manifest JSON root");
  }
  needFormat(manifest.is_object(), "Invalid manifest JSON root");
  std::string().swap(bytes);  // a large manifest need not be held twice

  // Must precede the sum check below, which compares against the mediaBytes it yields.
  result.review = RevisionStageReview::fromVerifiedManifest(manifest);

  std::map<std::string, int64_t> sizes;
  for (const Json& photo : manifest.at("photos")) {
    int64_t photoBytes = 0;
    auto sha = photo.find("sha256");
    needFormat(sha != photo.end() && isDigest(*sha) && integerOf(photo, "bytes", &photoBytes) && photoBytes >= 1 &&
                   photoBytes <= assetLimit,
               "Invalid photo digest or size");
    // emplace keeps an existing entry, so two photos sharing a digest at 500 bytes count once, as
    // 500; 500 and then 600 is refused.
    auto [it, fresh] = sizes.emplace(sha->get<std::string>(), photoBytes);
    needFormat(fresh || it->second == photoBytes, "Conflicting sizes for shared photo");
  }
  // Sizes are at most 50 MiB each and checked against the limit as they are
  // added, so the sum cannot overflow.
  int64_t total = 0;
  for (const auto& entry : sizes) {
    total += entry.second;
    // The limit is 16 GiB: 327 distinct photos of the full 50 MiB fit, a 328th does not.
    needFormat(total <= stagedBytesLimit, "Staged bytes exceed allowed limit");
  }
  needFormat(total == result.review.mediaBytes, "Manifest media byte count mismatch");

  const fs::path assets = folder / "assets";
  needFormat(kindOf(assets) == EntryKind::directory, "Assets directory missing or linked");
  std::set<std::string> seen;
  for (const std::string& name : platform::listNames(assets)) {
    const fs::path file = assets / name;
    needFormat(kindOf(file) == EntryKind::file && platform::resolvesToItself(file), "Unexpected asset directory entry");
    // An asset's file name must be the bare digest; with an extension added it finds no entry and
    // counts as extra.
    auto recorded = sizes.find(name);
    needFormat(recorded != sizes.end() && seen.insert(name).second, "Extra or repeated asset");
    // Length comes before the hash, so a file of the wrong size is refused without being read
    // through.
    auto length = platform::regularFileSize(file);
    needFormat(length && int64_t(*length) == recorded->second, "Photograph length mismatch");
    needFormat(sha256File(file) == name, "Photograph SHA256 mismatch");
  }
  // The loop proved that each file is recorded; equal counts prove the reverse. Three digests with
  // two files fail here.
  needFormat(seen.size() == sizes.size(), "Referenced photograph missing");

  // A folder named "ready_a..b" can pass the location checks and is denied only here.
  result.decision = ReadOnlyStageSeam::inspect({folder.filename().string()});
  need(result.decision.permitted, "Read-only review decision denied");
  return result;
}

}  // namespace hvl
