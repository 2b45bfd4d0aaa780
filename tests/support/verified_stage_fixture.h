/*
 * Builds a small staged snapshot in memory, writes it to disk and captures folder trees for
 * comparison. The manifest holds the plant, photo and change records, while the asset map holds
 * the photo bytes under their SHA-256 digests. A test starts from empty() or sample(), adds
 * records, calls recount() and then write(). The add methods don't refresh the totals, so without
 * recount() the counts would disagree with the records. Content is fixed or derived from the
 * arguments, so the same calls give the same bytes.
 */
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/base/sha256.h"
#include "tests/support/temp_home.h"

namespace hvl::test {

// A staged snapshot laid out on disk as staging writes it: `snapshot.json`
// (compact, keys in the staging order) and one asset per distinct digest.
struct StageContent {
  Json manifest;
  std::map<std::string, std::string> assets;  // digest -> bytes

  // Keeps the summary and counts in agreement with the records.
  void recount() {
    int64_t deleted = 0;
    for (const Json& plant : manifest["plants"]) deleted += plant["deleted"].get<bool>() ? 1 : 0;
    // Keyed by digest, so photographs that share an asset count once in the file count and the
    // byte total.
    std::map<std::string, int64_t> sizes;
    int64_t review = 0;
    for (const Json& photo : manifest["photos"]) {
      sizes[photo["sha256"].get<std::string>()] = photo["bytes"].get<int64_t>();
      review += photo["attribution_review_required"].get<bool>() ? 1 : 0;
    }
    int64_t bytes = 0;
    for (const auto& [digest, size] : sizes) bytes += size;
    manifest["server_counts"] = {
        {"plants", manifest["plants"].size()}, {"deleted", deleted}, {"photos", manifest["photos"].size()}};
    manifest["provenance_review"]["review_required_count"] = review;
    manifest["unique_media_files"] = sizes.size();
    manifest["media_bytes"] = bytes;
  }

  void addPlant(const std::string& id, int64_t revision, bool deleted) {
    Json plant = {{"id", id},
                  {"latin", "Quercus " + id},
                  {"deleted", deleted},
                  {"fields", {{"Growth habit", {"Tree"}}}},
                  {"traits", Json::object()}};
    // The deleted flag stands both in the record and in the nested plant, and the two must agree;
    // recount() reads the outer one.
    manifest["plants"].push_back({{"id", id}, {"revision", revision}, {"deleted", deleted}, {"plant", plant}});
    // The argument is built before the push, so the first change gets seq 1 and the next one 2.
    manifest["changes"].push_back({{"seq", manifest["changes"].size() + 1},
                                   {"kind", "plant"},
                                   {"id", id},
                                   {"revision", revision},
                                   {"operation", deleted ? "delete" : "update"},
                                   {"actor", "admin"}});
    // Equals the seq of the change just added, because seq numbers run from 1 without gaps.
    manifest["latest_event_id"] = manifest["changes"].size();
  }

  // `credited` photographs carry a credit; others have no metadata at all.
  void addPhoto(const std::string& id, const std::string& plantId, const std::string& bytes, bool credited) {
    std::string digest = sha256Hex(bytes);
    // The default Json is null, so an uncredited photograph still has the metadata key, with a
    // null value.
    Json metadata = credited ? Json{{"credit", "J. Doe"}, {"source", "field survey"}} : Json();
    manifest["photos"].push_back({{"id", id},
                                  {"plant_id", plantId},
                                  {"category", "leaf"},
                                  {"sha256", digest},
                                  {"bytes", bytes.size()},
                                  {"metadata", metadata},
                                  {"metadata_available", credited},
                                  {"provenance_status", credited ? "credit_recorded" : "metadata_unavailable"},
                                  {"attribution_review_required", !credited}});
    // Equal bytes land on the same key, so a second photograph with the same content adds no
    // asset.
    assets[digest] = bytes;
  }

  static StageContent empty() {
    StageContent stage;
    stage.manifest = {{"format", "tvn-v046-nas-stage-4e1"},
                      {"kind", "read-only-test-snapshot"},
                      {"created_utc", "2026-12-19T03:00:00.000Z"},
                      {"source_sha256", sha256Hex("source database")},
                      {"latest_event_id", 0},
                      {"server_counts", Json::object()},
                      {"changes", Json::array()},
                      {"plants", Json::array()},
                      {"photos", Json::array()},
                      {"provenance_review",
                       {{"policy", "tvn-v046-provenance-v1"},
                        {"review_required_count", 0},
                        {"counts", Json::object()},
                        {"reviewed_by_admin", false}}},
                      {"unique_media_files", 0},
                      {"media_bytes", 0},
                      {"attribution_complete", false},
                      {"apply_enabled", false},
                      {"publish_enabled", false}};
    // Fills server_counts, which starts as an empty object, with zeros.
    stage.recount();
    return stage;
  }

  // Three plants (one a tombstone) and three photographs, two of which share
  // one asset.
  static StageContent sample() {
    StageContent stage = empty();
    stage.addPlant("acer", 4, false);
    stage.addPlant("betula", 2, true);
    stage.addPlant("cornus", 1, false);
    stage.addPhoto("ph-1", "acer", bytesOf(3000, 1), true);
    stage.addPhoto("ph-2", "acer", bytesOf(5000, 2), false);
    stage.addPhoto("ph-3", "cornus", bytesOf(5000, 2), true);
    // Gives three plants with one deleted, three photographs with one needing review, and two
    // media files of 3000 + 5000 = 8000 bytes. The photographs' own sizes add up to 13000, since
    // the 5000-byte asset is used twice.
    stage.recount();
    return stage;
  }

  // Bytes that are not all alike, so an altered byte changes the digest.
  static std::string bytesOf(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // Unsigned arithmetic wraps around by definition, so the same size and seed give the same
    // bytes on each run. That is how ph-2 and ph-3 come to share a digest.
    unsigned value = seed * 2654435761u;
    for (char& c : bytes) {
      value = value * 1103515245u + 12345u;
      // Takes the top byte of a 32-bit value, because the low bits of this kind of generator
      // repeat after short cycles.
      c = char(value >> 24);
    }
    return bytes;
  }

  std::string manifestText() const { return jsonText(manifest); }

  // Writes the ready folder (created with its parents).
  void write(const std::filesystem::path& ready) const {
    // Also creates `ready` itself, which the manifest write below relies on.
    std::filesystem::create_directories(ready / "assets");
    writeFile(ready / "snapshot.json", manifestText());
    // The file name is the bare digest, without an extension. Assets from an earlier write to the
    // same folder stay there.
    for (const auto& [digest, bytes] : assets) writeFile(ready / "assets" / digest, bytes);
  }
};

// Every entry below a folder, read without following links: a file's bytes, a
// link's target, a folder's name. Equal trees mean nothing was changed.
inline std::map<std::string, std::string> treeOf(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  // Sorted by relative path, so two trees compare equal whatever order the file system lists
  // entries in.
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string key = fs::relative(it->path(), root).string();
    // The link test must come first, because is_regular_file() follows links and would record a
    // link to a file as the file's bytes. The prefixes keep the kinds apart: a file containing
    // "dir" gives "file:dir", a folder just "dir".
    if (it->is_symlink())
      tree[key] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      tree[key] = "file:" + readFile(it->path());
    else
      tree[key] = "dir";
  }
  return tree;
}

}  // namespace hvl::test
