#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/core/production_guards.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/publication/file_backed_outbox.h"
#include "app/publication/media_ledger.h"
#include "app/publication/outbox_store.h"
#include "app/publication/publication_identity.h"
#include "app/sync/publication_snapshot.h"
#include "tests/support/temp_home.h"
#include "tests/support/workspace.h"

namespace hvl::test {

// An admitted workspace (also the system temporary folder) with a library
// folder, and two snapshots of it: the baseline the server last accepted and
// a result with a changed entry, a tombstone, a new entry and two new
// photographs whose files lie in the library's photos/. The large photograph
// has 2.5 MiB, so it takes three 1 MiB chunks (1 MiB, 1 MiB, 0.5 MiB).
//
// Baseline: aster (rev 1, one photo "aster-leaf"), zinnia (rev 2), salvia (rev 1).
// Result:   aster rev 2 (common name changed), zinnia unchanged, salvia rev 2
//           tombstoned, yarrow rev 1 (new); new photos "aster-flower" (small,
//           on aster) and "yarrow-whole" (large, on yarrow).
class PublicationFixture {
 public:
  static constexpr int64_t kCursor = 7;
  static constexpr int64_t kLargeBytes = 2621440;
  static constexpr const char* kDevice = "device-0123456789abcdef";

  // A fresh temporary home with its workspace, admitted and laid out.
  PublicationFixture() : _owned(std::make_unique<WorkspaceFixture>()) { setUp(_owned->workspace(), true); }
  // The workspace of the current home (crash rows: the parent lays it out,
  // the child and the next start only admit it).
  PublicationFixture(const std::filesystem::path& workspace, bool layOut) { setUp(workspace, layOut); }

  std::filesystem::path workspace() const { return _workspace; }
  std::filesystem::path library() const { return _workspace / "TVN_X12_X21B11_persistent"; }
  std::filesystem::path photos() const { return library() / "photos"; }
  std::string baselineFingerprint() const { return PublicationSnapshot::fileBackedSnapshotFingerprint(baseline); }
  std::string resultFingerprint() const { return PublicationSnapshot::fileBackedSnapshotFingerprint(result); }

  // Bytes that differ from chunk to chunk, so a misplaced chunk changes digests.
  static std::string patterned(int64_t size, unsigned seed) {
    std::string bytes(size_t(size), '\0');
    uint32_t x = 2463534242u ^ seed;
    for (auto& c : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = char(x & 0xff);
    }
    return bytes;
  }
  static Json plant(const std::string& id, int64_t revision, bool deleted, const std::string& common) {
    Json doc{{"id", id},           {"latin", "Genus " + id},           {"common", common},
             {"deleted", deleted}, {"fields", {{"2", "Genus " + id}}}, {"traits", Json::object()}};
    return Json{{"id", id}, {"revision", revision}, {"deleted", deleted}, {"plant", doc}};
  }
  static Json photo(const std::string& id, const std::string& plantId, const std::string& category,
                    const std::string& bytes) {
    return Json{{"id", id},
                {"plant_id", plantId},
                {"category", category},
                {"sha256", sha256Hex(bytes)},
                {"bytes", int64_t(bytes.size())}};
  }
  static Json newPhoto(const std::string& id, const std::string& plantId, const std::string& category,
                       const std::string& bytes) {
    Json record = photo(id, plantId, category, bytes);
    record["metadata_available"] = true;
    record["attribution_review_required"] = false;
    record["metadata"] = Json{{"credit", "A. Grower"}, {"source", "own garden"}, {"updated_at", 1700000000000000}};
    return record;
  }
  static Json mediaEntry(const std::string& bytes, const std::string& fileName) {
    return Json{{"sha256", sha256Hex(bytes)}, {"bytes", int64_t(bytes.size())}, {"file_name", fileName}};
  }

  // A marked folder directly in the workspace.
  std::filesystem::path markedFolder(const std::string& name, const std::string& markerName,
                                     const std::string& markerText) const {
    std::filesystem::path dir = workspace() / name;
    std::filesystem::create_directory(dir);
    writeFile(dir / markerName, markerText);
    return dir;
  }
  OutboxStore newOutbox(const std::string& suffix = "fixture") const {
    return OutboxStore(markedFolder(std::string("TVN_X10B_X21B12_") + suffix, "X10B_DISPOSABLE_ONLY.txt",
                                    "TVN_X10B_DISPOSABLE_OUTBOX_V1"));
  }
  std::filesystem::path newLedgerFolder(const std::string& suffix = "fixture") const {
    return markedFolder(std::string("TVN_X18B_X21B12_") + suffix, "X18B_STREAMING_ONLY.txt",
                        "TVN_X18B_DISPOSABLE_STREAMING_MEDIA_V1");
  }
  // An outbox created for the baseline at kCursor.
  OutboxStore initializedOutbox(const std::string& suffix = "fixture") const {
    OutboxStore outbox = newOutbox(suffix);
    FileBackedOutbox::initializeFileBacked(outbox, baselineFingerprint(), baseline, kCursor);
    return outbox;
  }
  // A ledger folder holding every new photograph of `media`, staged.
  std::filesystem::path stagedLedger(const std::string& suffix = "fixture") const {
    std::filesystem::path folder = newLedgerFolder(suffix);
    auto ledger = MediaLedger::open(folder);
    for (const auto& [id, entry] : media.items())
      ledger->stage(entry["sha256"].get<std::string>(), entry["file_name"].get<std::string>(), id, library());
    ledger->close();
    return folder;
  }
  // Initialized, staged and enqueued; returns the batch digest.
  std::string enqueue(const OutboxStore& outbox, const std::filesystem::path& ledger) const {
    return FileBackedOutbox::enqueueFileBacked(outbox, resultFingerprint(), result, media, ledger);
  }
  // Pending and bound to the library, this device and `inspection`.
  void bind(const OutboxStore& outbox, const std::string& batch,
            const std::string& inspection = std::string(64, 'c')) const {
    PublicationIdentity::bindPending(outbox, library(), batch, kDevice, inspection);
  }

  // An outbox on its way to the server: initialized, staged, enqueued and
  // bound to the library, this device and `inspection`.
  struct Pending {
    OutboxStore outbox;
    std::filesystem::path ledger;
    std::string batch;
  };
  Pending pendingBound(const std::string& suffix = "fixture",
                       const std::string& inspection = std::string(64, 'c')) const {
    Pending pending{initializedOutbox(suffix), stagedLedger(suffix), {}};
    pending.batch = enqueue(pending.outbox, pending.ledger);
    bind(pending.outbox, pending.batch, inspection);
    return pending;
  }

  // Every entry below a folder with its kind, size and digest, one a line:
  // what "the outbox as it was" is compared by.
  static std::string listing(const std::filesystem::path& folder) {
    std::map<std::string, std::string> lines;
    for (auto it = std::filesystem::recursive_directory_iterator(folder); it != std::filesystem::end(it); ++it) {
      const auto rel = std::filesystem::relative(it->path(), folder).string();
      auto status = it->symlink_status();
      if (std::filesystem::is_symlink(status))
        lines[rel] = "link";
      else if (std::filesystem::is_directory(status))
        lines[rel] = "dir";
      else
        lines[rel] = std::to_string(std::filesystem::file_size(it->path())) + " " + sha256Hex(readFile(it->path()));
    }
    std::string text;
    for (const auto& [name, line] : lines) text += name + " " + line + "\n";
    return text;
  }

  std::unique_ptr<WorkspaceFixture> _owned;
  std::filesystem::path _workspace;
  platform::TemporaryFolderScope scope{std::filesystem::path("/nonexistent")};
  std::string large;
  std::string small;
  Json baseline;
  Json result;
  Json media;

 private:
  void setUp(const std::filesystem::path& workspace, bool layOut) {
    _workspace = workspace;
    if (layOut) {
      std::filesystem::create_directories(workspace);
      writeFile(workspace / "HVL_WORKSPACE.txt", "HVL_PRODUCTION_WORKSPACE_V1");
    }
    HvlProductionStorage::admitWorkspace(workspace);
    scope.set(workspace);
    large = patterned(kLargeBytes, 11);
    small = patterned(40000, 3);
    if (layOut) {
      WorkspaceFixture::makeGeneration(library());
      writeFile(library() / "X12_DISPOSABLE_ONLY.txt", "TVN_X12_DISPOSABLE_STORAGE_MAINTENANCE_V1");
      writeFile(photos() / "yarrow-whole.jpg", large);
      writeFile(photos() / "aster-flower.png", small);
    }
    baseline = Json{{"plants", Json::array({plant("aster", 1, false, "Aster"), plant("zinnia", 2, false, "Zinnia"),
                                            plant("salvia", 1, false, "Sage")})},
                    {"photos", Json::array({photo("aster-leaf", "aster", "leaf", patterned(5000, 1))})}};
    result = baseline;
    result["plants"][0] = plant("aster", 2, false, "Blue aster");
    result["plants"][2] = plant("salvia", 2, true, "Sage");
    result["plants"].push_back(plant("yarrow", 1, false, "Yarrow"));
    result["photos"].push_back(newPhoto("aster-flower", "aster", "flower", small));
    result["photos"].push_back(newPhoto("yarrow-whole", "yarrow", "whole", large));
    media = Json::object();
    media["aster-flower"] = mediaEntry(small, "aster-flower.png");
    media["yarrow-whole"] = mediaEntry(large, "yarrow-whole.jpg");
  }
};

}  // namespace hvl::test
