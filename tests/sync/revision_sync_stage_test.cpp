/*
 * Runs revision staging against a scripted sync server and checks both outcomes: a complete ready
 * folder, or a refusal that leaves the staging root as it was. A test fills `state` with plants
 * and photos, may arm faults or hooks on `server` and `sync`, then calls `stage()`, which copies
 * the server's records into a folder under `root`. Success is judged from the returned counts,
 * snapshot.json, the asset files and the number of requests sent; failure from the exact message
 * and an unchanged folder listing. Faults, hooks and timeouts must be in place before `stage()` is
 * called, because each call builds its client and reads the server from the start. The last tests
 * call the static helpers for budget, disk space, root creation and photo comparison directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/sync/revision_stage_review.h"
#include "app/sync/revision_sync_stage.h"
#include "tests/support/temp_home.h"
#include "tests/sync/sync_fixture.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;
using State = peers::SyncServiceState;

// Two tests compare a failure with this text byte for byte, so a change of wording in the staging
// code has to be repeated here.
constexpr const char* kUnauthorized = "NAS session changed or staging was cancelled. No local records were changed.";

// Holds the staging root, the switch for authorization and the record of progress lines. Each test
// gets its own root, which matters because one finished stage in a root blocks the next.
class RevisionSyncStageTest : public SyncStandinTest {
 protected:
  // The base class is set up first. The root then holds the marker file alone, so any further name
  // in a listing was put there by staging or by the test itself.
  void SetUp() override {
    SyncStandinTest::SetUp();
    root = dir.path() / "TVN_X17_STAGE_X21B12_test";
    fs::create_directories(root);
    platform::createExclusive(root / RevisionSyncStage::markerName, RevisionSyncStage::markerText);
  }

  // Both callbacks read the fixture at the moment they are called, not when staging is built. A
  // test can therefore withdraw authorization in the middle of a run and have the next check see
  // it.
  RevisionStageResult stage(RevisionSyncReadOnly& c) {
    RevisionSyncStage staging(
        c, root, [this] { return authorized.load(); },
        [this](const std::string& line) {
          // The line is stored before the hook runs, so a hook that withdraws authorization still
          // leaves the line that triggered it in `progress`.
          progress.push_back(line);
          if (onProgress) onProgress(line);
        });
    return staging.stage();
  }
  // Builds a new client for each call from the current `timeouts`. A case that wants a shorter
  // deadline must set it before calling.
  RevisionStageResult stage() {
    auto c = client(timeouts);
    return stage(*c);
  }

  // Expects the staging to fail with `message` and to leave the root as it was.
  template <class Error = SyncPreviewFailure>
  void expectStageFailure(const std::string& message, const std::string& label = {}) {
    // The listing is taken just before the run, so entries that a test placed in the root
    // beforehand, such as an earlier ready folder, count as part of the expected state.
    auto before = platform::listNames(root);
    expectFailure<Error>([&] { stage(); }, message, label);
    EXPECT_EQ(platform::listNames(root), before) << label << ": the pending folder must be gone";
  }

  // Calling this again with the same id writes the same plant once more: the feed gains an event
  // and the plant count stays the same.
  void addPlant(const std::string& id) {
    state->putPlant(State::samplePlant(id, "Latin " + id, "Common " + id), kUser);
  }

  // Photos with equal bytes share a digest whatever their ids, which is how tests build several
  // records for one file. An empty `metadata` gives a record without metadata, which is different
  // from an empty object.
  void addPhoto(const std::string& id, const std::string& plantId, const std::string& bytes,
                std::optional<Json> metadata) {
    State::Photo photo;
    photo.id = id;
    photo.plantId = plantId;
    photo.category = "flower";
    photo.metadata = std::move(metadata);
    state->putPhoto(photo, bytes, kUser);
  }

  // A status answer of the expected baseline with these counts.
  static std::string statusBody(int64_t plants, int64_t deleted, int64_t photos, int64_t latest) {
    // Service, schema and source digest keep the expected values, so a refusal in a test using
    // this body comes from the counts or the event number and not from the identity check.
    return jsonText(Json{{"service", std::string(edition::syncServiceIdentity)},
                         {"schema", "4C1"},
                         {"source_sha256", std::string(edition::sourceSha256)},
                         {"production_data", true},
                         {"plants", plants},
                         {"deleted", deleted},
                         {"photos", photos},
                         {"latest_event_id", latest}});
  }

  // Starts from a default fault each time, so settings from an earlier call do not carry over into
  // the new one.
  void setAsset(const std::function<void(peers::AssetFault&)>& change) {
    peers::AssetFault f;
    change(f);
    sync->setAssetFault(f);
  }

  // `rfind` with position 0 matches only at the start of the path, and each match adds one.
  // Prefixes ending in a slash count single records and leave out the listing of the same name.
  size_t requestsUnder(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& r : server->requests()) n += r.path.rfind(prefix, 0) == 0;
    return n;
  }

  // Parses the file from disk, so the checks cover what was really written and not a value held in
  // memory.
  Json readManifest(const RevisionStageResult& result) {
    return parseJson(readFile(fs::path(result.path) / "snapshot.json"));
  }

  TempDir dir{"hvl-stage"};
  fs::path root;
  // Atomic because one test clears it while staging runs on another thread.
  std::atomic<bool> authorized{true};
  // Appended to without a lock. The tests read it only after `stage()` has returned.
  std::vector<std::string> progress;
  // Empty unless a test sets it; the progress callback skips it then.
  std::function<void(const std::string&)> onProgress;
  RevisionSyncTimeouts timeouts;
};

// Returns keys in the order the object holds them, so comparing the result with a list checks the
// order as well as the set of names.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST_F(RevisionSyncStageTest, StagesTheWholeServerIntoAReadyFolder) {
  // Out of id order, with a tombstone and a plant written three times.
  for (const char* id : {"zinnia", "aster", "Monarda", "salvia"}) addPlant(id);
  // The second write of this id raises its revision to 2 without adding a plant, so the feed is
  // longer than the list of plants.
  state->putPlant(State::samplePlant("aster", "Aster novae-angliae", "New England aster"), kUser);
  state->deletePlant("salvia", kUser);
  // Used by two photos, so three photo records come down to two files of 70000 and 1234 bytes.
  const std::string shared = patternBytes(70000, 1);
  const std::string other = patternBytes(1234, 2);
  addPhoto("ph-1", "aster", shared, Json{{"credit", "A. Grower"}, {"updated_at", 5}});
  addPhoto("ph-2", "zinnia", shared, std::nullopt);
  addPhoto("ph-3", "Monarda", other, Json{{"source_type", "scan"}, {"credit", " "}});
  // Read from the server's own state before staging, which gives the manifest a value to match
  // that did not pass through the client.
  const int64_t latest = state->latestSeq();

  RevisionStageResult result = stage();

  // The name is compared by pattern because its number and its 16 hex digits differ from run to
  // run.
  EXPECT_TRUE(std::regex_match(fs::path(result.path).filename().string(), std::regex("ready_[0-9]+_[0-9a-f]{16}")));
  EXPECT_EQ(fs::path(result.path).parent_path(), root);
  // Marker and ready folder are the only entries, which also shows that no pending folder is left
  // after success.
  EXPECT_EQ(platform::listNames(root),
            (std::vector<std::string>{"X17_STAGE_ONLY.txt", fs::path(result.path).filename().string()}));
  // The tombstone counts: three live plants and the deleted salvia make 4.
  EXPECT_EQ(result.plants, 4);
  EXPECT_EQ(result.photos, 3);
  EXPECT_EQ(result.latestEventId, latest);
  EXPECT_EQ(platform::listNames(result.path), (std::vector<std::string>{"assets", "snapshot.json"}));

  // Compact text with the keys in their fixed order.
  const std::string text = readFile(fs::path(result.path) / "snapshot.json");
  Json m = parseJson(text);
  // Writing the parsed value again must give the same text, so any extra space or line break in
  // the file would fail here.
  EXPECT_EQ(jsonText(m), text);
  EXPECT_EQ(keysOf(m), (std::vector<std::string>{"format", "kind", "created_utc", "source_sha256", "latest_event_id",
                                                 "server_counts", "changes", "plants", "photos", "provenance_review",
                                                 "unique_media_files", "media_bytes", "attribution_complete",
                                                 "apply_enabled", "publish_enabled"}));
  EXPECT_EQ(m["format"], "tvn-v046-nas-stage-4e1");
  EXPECT_EQ(m["kind"], "read-only-test-snapshot");
  // Accepts three or six fractional digits, and the closing Z requires UTC.
  EXPECT_TRUE(std::regex_match(m["created_utc"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?Z)")));
  EXPECT_EQ(m["source_sha256"], std::string(edition::sourceSha256));
  EXPECT_EQ(m["latest_event_id"], latest);
  // Deleted plants are a part of `plants`, not an addition to it: 4 includes the 1.
  EXPECT_EQ(jsonText(m["server_counts"]), R"({"plants":4,"deleted":1,"photos":3})");

  ASSERT_EQ(m["changes"].size(), size_t(latest));
  // The limit of 100 is well above the few events written here, so this is the whole feed.
  auto feed = state->eventsAfter(0, 100);
  for (size_t i = 0; i < feed.size(); ++i) {
    const Json& c = m["changes"][i];
    EXPECT_EQ(keysOf(c), (std::vector<std::string>{"seq", "kind", "id", "revision", "operation", "actor"}));
    EXPECT_EQ(c["seq"], feed[i].seq);
    EXPECT_EQ(c["id"], feed[i].id);
    EXPECT_EQ(c["operation"], feed[i].operation);
  }

  // One record per plant, by id in code-unit order (capitals first).
  std::vector<std::string> plantIds;
  for (const auto& p : m["plants"]) {
    EXPECT_EQ(keysOf(p), (std::vector<std::string>{"id", "revision", "deleted", "plant"}));
    plantIds.push_back(p["id"]);
  }
  // A plain code comparison puts M before a, so Monarda comes first. Sorting without regard to
  // case would put aster first and fail.
  EXPECT_EQ(plantIds, (std::vector<std::string>{"Monarda", "aster", "salvia", "zinnia"}));
  // aster was written twice, once by the loop and once with its new names, hence revision 2. The
  // next check shows that the later content is the one staged.
  EXPECT_EQ(m["plants"][1]["revision"], 2);
  EXPECT_EQ(m["plants"][1]["plant"], state->entry("aster")->plant);
  EXPECT_EQ(m["plants"][2]["deleted"], true);
  EXPECT_EQ(m["plants"][0]["deleted"], false);

  const Json& photos = m["photos"];
  ASSERT_EQ(photos.size(), 3u);
  EXPECT_EQ(keysOf(photos[0]),
            (std::vector<std::string>{"id", "plant_id", "category", "sha256", "bytes", "metadata", "metadata_available",
                                      "provenance_status", "attribution_review_required"}));
  EXPECT_EQ(jsonText(photos[0]["metadata"]), R"({"credit":"A. Grower","updated_at":5})");
  EXPECT_EQ(photos[0]["provenance_status"], "credit_recorded");
  EXPECT_EQ(photos[0]["attribution_review_required"], false);
  // A photo without metadata keeps the key with a null value. The separate flag below then tells
  // the absence explicitly.
  EXPECT_TRUE(photos[1]["metadata"].is_null());
  EXPECT_EQ(photos[1]["metadata_available"], false);
  EXPECT_EQ(photos[1]["provenance_status"], "metadata_unavailable");
  EXPECT_EQ(photos[1]["attribution_review_required"], true);
  // The server's key order is kept.
  EXPECT_EQ(jsonText(photos[2]["metadata"]), R"({"source_type":"scan","credit":" "})");
  // The credit of this photo is a single space. It does not count as a recorded credit, so the
  // remaining contributor data decides the status.
  EXPECT_EQ(photos[2]["provenance_status"], "contributor_metadata_only");

  // Two of three need review: ph-2 has no metadata and ph-3 has a blank credit. Every status
  // appears in the counts, even at zero, and the order of keys is part of the comparison.
  EXPECT_EQ(jsonText(m["provenance_review"]),
            R"({"policy":"tvn-v046-provenance-v1","review_required_count":2,"counts":{"metadata_unavailable":1,)"
            R"("malformed_provenance_fields":0,"credit_recorded":1,"source_only":0,"citation_only":0,)"
            R"("contributor_metadata_only":1,"legacy_unknown":0},"reviewed_by_admin":false})");
  EXPECT_EQ(m["unique_media_files"], 2);
  // Shared bytes count once: 70000 + 1234 = 71234, not the 141234 that three separate photos would
  // give.
  EXPECT_EQ(m["media_bytes"], int64_t(shared.size() + other.size()));
  EXPECT_EQ(m["attribution_complete"], false);
  EXPECT_EQ(m["apply_enabled"], false);
  EXPECT_EQ(m["publish_enabled"], false);

  // One file per distinct digest holding exactly its bytes.
  const fs::path assets = fs::path(result.path) / "assets";
  std::vector<std::string> expected{sha256Hex(shared), sha256Hex(other)};
  // Which digest sorts first depends on the bytes, so the expected names are sorted to match the
  // listing.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(platform::listNames(assets), expected);
  EXPECT_EQ(readFile(assets / sha256Hex(shared)), shared);
  EXPECT_EQ(readFile(assets / sha256Hex(other)), other);
  // One request per distinct digest: ph-1 and ph-2 are served by the same download.
  EXPECT_EQ(requestsUnder("/sync/v1/assets/"), 2u);

  // The review is built from the manifest alone and must arrive at the same totals, among them 4
  // plants, 1 deleted, 3 photos, 2 files and 71234 bytes.
  EXPECT_EQ(RevisionStageReview::fromVerifiedManifest(m), (RevisionStageReview{4, 1, 3, 2, 71234, 2, 1}));
  EXPECT_EQ(progress.front(), "Verifying isolated test service and revision...");
  // Searched for anywhere in the list, since only the first and last lines have a fixed place in
  // this test.
  EXPECT_NE(std::find(progress.begin(), progress.end(), "Retrieved 4/4 plant records..."), progress.end());
  EXPECT_EQ(progress.back(), "Verified 2/2 distinct photos; 71234 bytes staged...");
}

// With nothing to copy, staging still succeeds and writes a full manifest. The lists are empty
// arrays, not null, and the assets folder exists without files.
TEST_F(RevisionSyncStageTest, AnEmptyServerStagesAnEmptySnapshot) {
  RevisionStageResult result = stage();
  Json m = readManifest(result);
  EXPECT_EQ(m["latest_event_id"], 0);
  EXPECT_EQ(m["changes"], Json::array());
  EXPECT_EQ(m["plants"], Json::array());
  EXPECT_EQ(m["photos"], Json::array());
  EXPECT_EQ(m["unique_media_files"], 0);
  EXPECT_EQ(m["media_bytes"], 0);
  EXPECT_TRUE(platform::listNames(fs::path(result.path) / "assets").empty());
  EXPECT_EQ(result.plants, 0);
}

TEST_F(RevisionSyncStageTest, PlantsAreFetchedOnceAndReportedEveryTenRecords) {
  for (int i = 0; i < 23; ++i) addPlant("plant-" + std::to_string(100 + i));
  // Five more writes of an existing plant make 28 events for 23 plants. Fetching by event would
  // send 28 requests; the test allows 23.
  for (int i = 0; i < 5; ++i) addPlant("plant-105");
  RevisionStageResult result = stage();
  EXPECT_EQ(result.plants, 23);
  EXPECT_EQ(requestsUnder("/sync/v1/plants/"), 23u);
  std::vector<std::string> retrieved;
  for (const auto& line : progress)
    if (line.rfind("Retrieved ", 0) == 0) retrieved.push_back(line);
  // A line comes at each tenth record and at the last one, so 23 plants give 10, 20 and 23.
  EXPECT_EQ(retrieved, (std::vector<std::string>{"Retrieved 10/23 plant records...", "Retrieved 20/23 plant records...",
                                                 "Retrieved 23/23 plant records..."}));
}

TEST_F(RevisionSyncStageTest, TheFeedIsReadAsFarAsItsLatestEventReaches) {
  // 10,050 events: 101 pages, one more than a plain read allows.
  for (int i = 0; i < 50; ++i) addPlant("p" + std::to_string(i));
  // Rewrites the same 50 plants 200 times: 50 + 200 * 50 = 10050 events, while the plant count
  // stays low enough to stage.
  for (int round = 1; round < 201; ++round)
    for (int i = 0; i < 50; ++i) addPlant("p" + std::to_string(i));
  ASSERT_EQ(state->latestSeq(), 10050);
  RevisionStageResult result = stage();
  EXPECT_EQ(result.latestEventId, 10050);
  EXPECT_EQ(readManifest(result)["changes"].size(), 10050u);
  EXPECT_EQ(requestsUnder("/sync/v1/changes"), 101u);

  // A plain read of the same feed stops at its hundred pages.
  auto c = verifiedClient();
  expectFailure<SyncPreviewFailure>([&] { c->allChanges(); }, "The change feed exceeded the preview page limit.");
}

TEST_F(RevisionSyncStageTest, AFeedLongerThanItsLatestEventAllowsIsRefused) {
  for (int i = 0; i < 150; ++i) addPlant("p" + std::to_string(i % 40));
  // The 150 events now take three pages of 50, where pages of 100 would need two. The latest event
  // number sets how many pages may be read, and the third is beyond it.
  sync->setPageSize(50);
  expectStageFailure("The change feed exceeded the preview page limit.");
}

// Writes landing on the server while the snapshot is copied.
TEST_F(RevisionSyncStageTest, EveryChangeDuringStagingIsRefused) {
  // `arm` installs one hook that writes to the server at a chosen moment. The message shows which
  // of the later checks noticed the write.
  struct Case {
    const char* label;
    std::function<void()> arm;
    const char* message;
  };
  // The fifth case reuses this after the third has already created the plant. It is then a
  // rewrite, so the plant count stays and the event number alone gives the change away.
  auto newPlant = [this] { addPlant("late-plant"); };
  // Same id and same bytes, with only the credit changed. Digest, size and photo count stay equal,
  // so the comparison of metadata between the two listings has to find it.
  auto retitle = [this] { addPhoto("ph-a", "aster", patternBytes(5000, 3), Json{{"credit", "Someone else"}}); };
  const Case cases[] = {
      {"photo added before the first listing",
       [&] {
         sync->setBeforePhotosPage([&](int page) {
           if (page == 1) addPhoto("ph-new", "aster", "x", {});
         });
       },
       "The NAS snapshot counts changed during staging."},
      {"metadata changed before the second listing",
       [&] {
         sync->setBeforePhotosPage([&](int page) {
           if (page == 2) retitle();
         });
       },
       "Remote photograph metadata changed during staging."},
      {"plant written during the asset transfer",
       [&] {
         sync->setBeforeAsset([&](int n) {
           if (n == 1) newPlant();
         });
       },
       "The NAS revision changed while staging; no snapshot was accepted."},
      {"plant deleted before the second status",
       [&] {
         sync->setBeforeStatus([&](int n) {
           if (n == 2) state->deletePlant("aster", kUser);
         });
       },
       "The NAS revision changed while staging; no snapshot was accepted."},
      {"plant written before the third status",
       [&] {
         sync->setBeforeStatus([&](int n) {
           if (n == 3) newPlant();
         });
       },
       "The remote revision changed during final verification."},
  };
  addPlant("aster");
  addPhoto("ph-a", "aster", patternBytes(5000, 3), Json{{"credit", "A. Grower"}});
  addPhoto("ph-b", "aster", patternBytes(300, 4), Json{{"credit", "A. Grower"}});
  // The cases share one server and their writes stay. Each starts from the consistent state the
  // previous one left, and the hooks are cleared first so that an old one cannot fire in a new
  // case.
  for (const auto& c : cases) {
    sync->setBeforePhotosPage(nullptr);
    sync->setBeforeAsset(nullptr);
    sync->setBeforeStatus(nullptr);
    c.arm();
    expectStageFailure(c.message, c.label);
  }
}

// Answers that cannot describe one consistent server.
TEST_F(RevisionSyncStageTest, InconsistentAnswersAreRefused) {
  addPlant("aster");
  addPlant("zinnia");
  addPhoto("ph-a", "aster", "bytes a", Json{{"credit", "A"}});
  const int64_t latest = state->latestSeq();  // 3
  // Each case replaces the status answer while the real server keeps 2 plants, 1 photo and 3
  // events, so exactly one figure disagrees with what the listings and the feed return.
  struct Case {
    const char* label;
    std::string status;
    const char* message;
  };
  const Case cases[] = {
      {"more plants than staging allows", statusBody(5001, 0, 1, latest),
       "The remote snapshot exceeds safe test limits."},
      {"more photos than staging allows", statusBody(2, 0, 10001, latest),
       "The remote snapshot exceeds safe test limits."},
      {"listing shorter than the photo count", statusBody(2, 0, 2, latest),
       "The NAS snapshot counts changed during staging."},
      {"feed longer than the latest event", statusBody(2, 0, 1, latest - 1),
       "The NAS snapshot counts changed during staging."},
      {"feed ends before the latest event", statusBody(2, 0, 1, latest + 1),
       "The NAS snapshot counts changed during staging."},
      {"feed names fewer plants than counted", statusBody(3, 0, 1, latest),
       "Remote plant count changed during staging."},
  };
  for (const auto& c : cases) {
    // Removes the status answer of the previous case before adding the next one.
    server->clearFaults();
    auto f = fault("/sync/v1/status");
    f.body = c.status;
    server->addFault(f);
    expectStageFailure(c.message, c.label);
  }
}

TEST_F(RevisionSyncStageTest, AnEmptyFeedNeedsLatestEventZero) {
  auto f = fault("/sync/v1/status");
  // Claims five events while the server has none. Without a last event in the feed to compare, the
  // claimed number itself must be zero.
  f.body = statusBody(0, 0, 0, 5);
  server->addFault(f);
  expectStageFailure("The NAS snapshot counts changed during staging.");
}

TEST_F(RevisionSyncStageTest, OneDigestWithTwoSizesIsRefused) {
  addPlant("aster");
  // The digest belongs to one byte, but the listing below gives it with sizes 1 and 2. At most one
  // of them can be true.
  const std::string digest = sha256Hex("x");
  auto photo = [&](const char* id, int bytes) {
    return Json{{"id", id}, {"plant_id", "aster"}, {"category", "habit"}, {"sha256", digest}, {"bytes", bytes}};
  };
  auto listing = fault("/sync/v1/photos");
  listing.body =
      jsonText(Json{{"photos", Json::array({photo("a", 1), photo("b", 2)})}, {"has_more", false}, {"next_after", "b"}});
  server->addFault(listing);
  auto status = fault("/sync/v1/status");
  // Latest event is 1, from the single plant written. The two photos exist only in the replaced
  // listing and never entered the feed.
  status.body = statusBody(1, 0, 2, 1);
  server->addFault(status);
  expectStageFailure("Conflicting file sizes for the same remote checksum.");
  // The conflict is found from the listing alone, before any photo is downloaded.
  EXPECT_EQ(requestsUnder("/sync/v1/assets/"), 0u);
}

TEST_F(RevisionSyncStageTest, TwoRecordsOfOneFileShareOneAsset) {
  addPlant("aster");
  // Past several write blocks and a writeback step, and not a multiple of either.
  const std::string bytes = patternBytes((9 << 20) + 17);
  addPhoto("ph-1", "aster", bytes, Json{{"credit", "A"}});
  addPhoto("ph-2", "aster", bytes, Json{{"credit", "A"}});
  RevisionStageResult result = stage();
  Json m = readManifest(result);
  EXPECT_EQ(m["photos"].size(), 2u);
  EXPECT_EQ(m["unique_media_files"], 1);
  EXPECT_EQ(m["media_bytes"], int64_t(bytes.size()));
  // Two records, one transfer: the second photo relies on the file the first one brought.
  EXPECT_EQ(requestsUnder("/sync/v1/assets/"), 1u);
  EXPECT_EQ(readFile(fs::path(result.path) / "assets" / sha256Hex(bytes)), bytes);
}

TEST_F(RevisionSyncStageTest, TransferFaultsRemoveThePendingFolder) {
  addPlant("aster");
  addPhoto("ph-a", "aster", patternBytes(200000, 5), Json{{"credit", "A"}});
  // Failures here have different types, so a case names the type as text and the loop catches the
  // common base class instead of using `expectStageFailure`.
  struct Case {
    const char* label;
    std::function<void()> arm;
    const char* type;  // the failure's type name
    const char* message;
  };
  // The altered byte keeps the length right, so only the digest can reveal it. Short and long
  // bodies are stopped by the length during the transfer, before a digest would matter.
  const Case cases[] = {
      {"altered byte", [&] { setAsset([](peers::AssetFault& f) { f.flipFirstByte = true; }); }, "SyncPreviewFailure",
       "A streamed photograph failed disk verification."},
      {"body cut short", [&] { setAsset([](peers::AssetFault& f) { f.truncate = 10; }); }, "FormatException",
       "Incomplete asset transfer"},
      {"body too long", [&] { setAsset([](peers::AssetFault& f) { f.extend = 10; }); }, "FormatException",
       "Asset exceeded expected length"},
      {"asset refused", [&] { setAsset([](peers::AssetFault& f) { f.status = 500; }); }, "StateError",
       "Asset request not accepted"},
      {"oversized plant record",
       [&] {
         auto f = fault("/sync/v1/plants/aster");
         // One byte over 1 MiB (1048576). This one fails while plants are read, before any photo
         // is requested.
         f.oversize = 1048577;
         server->addFault(f);
       },
       "SyncPreviewFailure", "The test API response exceeded its size limit."},
      {"slow drip past the deadline",
       [&] {
         // 200000 bytes in pieces of 4096 with 20 ms between them need about 49 pieces, close to a
         // second, which is longer than this deadline.
         timeouts.assetDeadline = 300000;
         setAsset([](peers::AssetFault& f) {
           f.dripBytes = 4096;
           f.dripPauseMicros = 20000;
         });
       },
       "TimeoutException", "Transport deadline expired"},
  };
  // Photo fault, server faults and timeouts are all reset, so the short deadline or a fault of one
  // case cannot decide the result of the next.
  for (const auto& c : cases) {
    sync->setAssetFault(std::nullopt);
    server->clearFaults();
    timeouts = {};
    c.arm();
    auto before = platform::listNames(root);
    try {
      stage();
      ADD_FAILURE() << c.label << ": staged";
    } catch (const Failure& e) {
      EXPECT_EQ(e.typeName(), c.type) << c.label << ": " << e.message();
      EXPECT_EQ(e.message(), c.message) << c.label;
    }
    EXPECT_EQ(platform::listNames(root), before) << c.label;
  }
}

TEST_F(RevisionSyncStageTest, AnExistingReadyEntryRefusesBeforeAnyRequest) {
  // A plain file, not a folder: the name prefix is enough to refuse. The file must also survive
  // unread and unchanged.
  writeFile(root / "ready_left", "not a stage");
  expectStageFailure("A verified NAS stage already exists. Keep it for review; a second snapshot was not downloaded.");
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(readFile(root / "ready_left"), "not a stage");
}

TEST_F(RevisionSyncStageTest, ASecondStagingIntoOneRootIsRefused) {
  addPlant("aster");
  RevisionStageResult first = stage();
  expectStageFailure("A verified NAS stage already exists. Keep it for review; a second snapshot was not downloaded.");
  // The refusal must not cost the first snapshot, which stays complete in its folder.
  EXPECT_TRUE(fs::exists(fs::path(first.path) / "snapshot.json"));
}

TEST_F(RevisionSyncStageTest, WithdrawnAuthorizationStopsAtTheNextPoint) {
  for (int i = 0; i < 100; ++i) addPlant("plant-" + std::to_string(i));

  // Before anything: no request and no folder.
  authorized = false;
  // This root does not exist yet, so the test can also tell that authorization is checked before
  // the folder is made.
  fs::path fresh = dir.path() / "TVN_X17_STAGE_X21B12_fresh";
  {
    auto c = client();
    RevisionSyncStage staging(
        *c, fresh, [] { return false; }, [](const std::string&) {});
    expectFailure<SyncPreviewFailure>([&] { staging.stage(); }, kUnauthorized);
  }
  EXPECT_FALSE(present(fresh));
  EXPECT_TRUE(server->requests().empty());

  // Between plant records: the reads already sent end, and no other record
  // is asked for.
  authorized = true;
  size_t seenAtWithdrawal = 0;
  onProgress = [&](const std::string& line) {
    // Acts on the first report only. Authorization is withdrawn there and the requests seen so far
    // are counted, to be compared with the total at the end.
    if (line != "Retrieved 10/100 plant records...") return;
    authorized = false;
    seenAtWithdrawal = requestsUnder("/sync/v1/plants/");
  };
  expectStageFailure(kUnauthorized);
  const size_t sent = requestsUnder("/sync/v1/plants/");
  // Reads already under way may reach the server after the count was taken, at most one for each
  // read in flight.
  EXPECT_LE(sent, seenAtWithdrawal + RevisionSyncStage::plantReadsInFlight);
  // A second limit that does not depend on timing: 10 records were delivered, and reads may run
  // ahead of them by no more than the window.
  EXPECT_LE(sent, 10 + RevisionSyncStage::plantReadsInFlight * RevisionSyncStage::plantReadsAheadPerRead);
}

TEST_F(RevisionSyncStageTest, ASlowRecordHoldsBackNoReadWithinTheWindow) {
  for (int i = 0; i < 60; ++i) addPlant("plant-" + std::to_string(100 + i));
  // plant-100 is first in id order, so while it waits no later record can be delivered and the
  // window cannot move.
  auto slow = fault("/sync/v1/plants/plant-100");
  slow.delayMicros = 30'000'000;  // until the faults are cleared
  server->addFault(slow);
  auto running = std::async(std::launch::async, [this] { return stage(); });
  // While the first record waits, the reads go on, but no further than the
  // window past it.
  const size_t window = RevisionSyncStage::plantReadsInFlight * RevisionSyncStage::plantReadsAheadPerRead;
  const bool filled = eventually([&] { return requestsUnder("/sync/v1/plants/") >= window; });
  // Gives a read beyond the window time to arrive. Without the pause, the count could be taken
  // just before an excess request.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const size_t whileHeld = requestsUnder("/sync/v1/plants/");
  // Must come before the wait for the result, or the run would sit out the 30 seconds of the held
  // record.
  server->clearFaults();
  const RevisionStageResult result = running.get();
  EXPECT_TRUE(filled);
  EXPECT_EQ(whileHeld, window);
  EXPECT_EQ(result.plants, 60);
  // Each record was asked for once, so waiting on the slow one caused no repeated reads.
  EXPECT_EQ(requestsUnder("/sync/v1/plants/"), 60u);
}

TEST_F(RevisionSyncStageTest, ReadsInFlightGiveTheManifestAndTheFailureOfOneByOne) {
  // Sets the number of parallel reads for a scope. The setting is static and outlives the test, so
  // the destructor puts the normal value back even when an assertion leaves early.
  struct ReadsInFlight {
    explicit ReadsInFlight(size_t reads) { RevisionSyncStage::setPlantReadsInFlightForTesting(reads); }
    ~ReadsInFlight() { RevisionSyncStage::setPlantReadsInFlightForTesting(RevisionSyncStage::plantReadsInFlight); }
  };
  // Written from plant-139 down to plant-100, so the order of the feed is the reverse of the id
  // order the manifest needs.
  for (int i = 39; i >= 0; --i) addPlant("plant-" + std::to_string(100 + i));
  state->putPlant(State::samplePlant("plant-117", "Changed", "Changed"), kUser);
  state->deletePlant("plant-131", kUser);
  // Early records answer last, so answers arrive out of id order.
  for (const char* slow : {"/sync/v1/plants/plant-100", "/sync/v1/plants/plant-104"}) {
    auto f = fault(slow);
    f.delayMicros = 150000;
    server->addFault(f);
  }
  // Returns a manifest that can be compared between runs. The creation time is dropped because it
  // differs, and the ready folder is removed because its presence would refuse the next run.
  auto stageOnce = [&](size_t reads) {
    ReadsInFlight scope(reads);
    Json manifest = readManifest(stage());
    manifest.erase("created_utc");
    for (const auto& name : platform::listNames(root))
      if (name.rfind("ready_", 0) == 0) fs::remove_all(root / name);
    return manifest;
  };
  const Json oneByOne = stageOnce(1);
  // Guards the comparison below: 40 records, the deleted plant-131 among them, show that the
  // reference run is complete.
  ASSERT_EQ(oneByOne["plants"].size(), 40u);
  EXPECT_EQ(stageOnce(RevisionSyncStage::plantReadsInFlight), oneByOne);

  // The first failure in id order is reported even when a later one comes first.
  auto failing = fault("/sync/v1/plants/plant-110");
  // With parallel reads, the wrong answer for plant-112 arrives during this delay. Reporting
  // whichever failure came first would then give a different message than reading one by one.
  failing.delayMicros = 150000;
  failing.status = 500;
  server->addFault(failing);
  auto foreign = fault("/sync/v1/plants/plant-112");
  foreign.body = jsonText(Json{{"id", "plant-999"}, {"revision", 1}, {"deleted", false}, {"plant", Json::object()}});
  server->addFault(foreign);
  for (size_t reads : {size_t(1), RevisionSyncStage::plantReadsInFlight}) {
    ReadsInFlight scope(reads);
    expectStageFailure("Test synchronization service returned HTTP 500.", "reads in flight " + std::to_string(reads));
  }
}

TEST_F(RevisionSyncStageTest, WithdrawnAuthorizationInsideAnAssetStopsBeforeTheNextChunk) {
  addPlant("aster");
  addPhoto("ph-a", "aster", patternBytes(1 << 20, 9), Json{{"credit", "A"}});
  // Sends 65536 of the 1048576 bytes and then holds the body, which keeps the transfer open at a
  // known point.
  setAsset([](peers::AssetFault& f) { f.stallAfter = 65536; });
  auto c = client();
  auto running = std::async(std::launch::async, [&] {
    try {
      // Runs on another thread because this call blocks while the body is held. The failure is
      // returned as text so the test thread can compare it.
      stage(*c);
      return std::string("staged");
    } catch (const Failure& e) {
      return e.message();
    }
  });
  ASSERT_TRUE(eventually([&] { return sync->stalledBodies() == 1; }));
  // The first part of the asset is on disk in the pending folder.
  std::vector<std::string> names = platform::listNames(root);
  // The marker and the pending folder. This confirms that there is something to remove when the
  // run is stopped.
  ASSERT_EQ(names.size(), 2u);
  // Withdrawn while the body is still held. Releasing first could let the transfer finish before
  // the change is seen.
  authorized = false;
  sync->releaseStalls();
  std::string message = running.get();
  // The transport's own check may see it first.
  EXPECT_TRUE(message == kUnauthorized || message == "Synchronization transport not authorized") << message;
  EXPECT_EQ(platform::listNames(root), (std::vector<std::string>{"X17_STAGE_ONLY.txt"}));
}

TEST_F(RevisionSyncStageTest, AssetBudgetCountsEachDigestOnce) {
  using Sizes = std::vector<std::pair<std::string, int64_t>>;
  const std::string a(64, 'a');
  const int64_t most = SyncPhotoMeta::maxBytes;
  // All 328 entries carry the same digest and still add up to the limit. The function sums what it
  // is given and does not fold repeats.
  Sizes full;  // exactly 16 GiB
  for (int i = 0; i < 327; ++i) full.emplace_back(a, most);
  // The last entry is whatever remains after 327 files of the largest size, so the sum meets the
  // limit exactly without any entry being too large.
  full.emplace_back(a, RevisionSyncStage::maxTotalBytes - 327 * most);
  EXPECT_EQ(RevisionSyncStage::validateAssetBudget(full), RevisionSyncStage::maxTotalBytes);
  Sizes over = full;
  // One more byte, with an entry valid in itself, so only the total can be the reason for the
  // refusal.
  over.emplace_back(a, 1);
  EXPECT_EQ(RevisionSyncStage::validateAssetBudget(Sizes{{a, 1}, {std::string(64, 'b'), most}}), most + 1);
  EXPECT_EQ(RevisionSyncStage::validateAssetBudget({}), 0);

  struct Case {
    const char* label;
    Sizes sizes;
    const char* message;
  };
  // The first four fail on a single entry: digests must be 64 lowercase hex characters, and sizes
  // run from 1 to the maximum. The last fails on the sum.
  const Case cases[] = {
      {"digest in capitals", {{std::string(64, 'A'), 1}}, "Invalid photograph size or digest."},
      {"digest short", {{std::string(63, 'a'), 1}}, "Invalid photograph size or digest."},
      {"empty file", {{a, 0}}, "Invalid photograph size or digest."},
      {"file too large", {{a, most + 1}}, "Invalid photograph size or digest."},
      {"one byte over 16 GiB", over, "Snapshot exceeds the 16 GiB staging limit."},
  };
  for (const auto& c : cases)
    expectFailure<SyncPreviewFailure>([&] { RevisionSyncStage::validateAssetBudget(c.sizes); }, c.message, c.label);
}

TEST_F(RevisionSyncStageTest, LargeStagesNeedALocalDiskWithRoomToSpare) {
  const int64_t gib = RevisionSyncStage::probeThreshold;
  const uint64_t reserve = RevisionSyncStage::freeSpaceReserve;
  const fs::path folder = dir.path() / "pending";
  fs::create_directories(folder);
  int probes = 0;
  // Makes a probe with a fixed answer that counts its calls, so a test can tell a passed check
  // from one that never asked.
  auto probe = [&](std::optional<platform::VolumeSpace> answer) {
    return [&probes, answer](const fs::path&) {
      ++probes;
      return answer;
    };
  };
  // Free space is exactly one byte over the threshold plus the reserve, the least that a request
  // of `gib + 1` needs.
  const platform::VolumeSpace roomy{"ext4", true, uint64_t(gib) + 1 + reserve};

  // Up to 1 GiB nothing is asked, whatever the folder.
  RevisionSyncStage::requireStagingCapacity(dir.path() / "missing", gib, probe(std::nullopt));
  // The folder was missing and the probe had no answer, yet nothing was refused: at the threshold
  // itself both checks are skipped.
  EXPECT_EQ(probes, 0);
  // Exactly the total and the reserve is enough.
  RevisionSyncStage::requireStagingCapacity(folder, gib + 1, probe(roomy));
  EXPECT_EQ(probes, 1);
  // The platform's answer for this test folder's disk.
  RevisionSyncStage::requireStagingCapacity(folder, gib + 1);

  // `inner` is a real folder that is reached through a link. It lets the cases tell a linked
  // destination from a link higher up in the path.
  fs::create_directory_symlink(folder, dir.path() / "link");
  fs::create_directories(dir.path() / "link" / "inner");
  const char* noSpace = "Insufficient or unverifiable free space for the large snapshot.";
  struct Case {
    const char* label;
    fs::path folder;
    int64_t bytes;
    std::optional<platform::VolumeSpace> answer;
    const char* message;
  };
  // A request of `gib + 2` is one byte more than `roomy` can hold. The network volume has 2^50
  // bytes free and is refused for not being local; an unreadable volume counts as having no room.
  const Case cases[] = {
      {"negative request", folder, -1, roomy, "Invalid staging capacity request."},
      {"above 16 GiB", folder, RevisionSyncStage::maxTotalBytes + 1, roomy, "Invalid staging capacity request."},
      {"missing folder", dir.path() / "missing", gib + 1, roomy, "Invalid large-stage destination."},
      {"a file", dir.path() / "file", gib + 1, roomy, "Invalid large-stage destination."},
      {"a link", dir.path() / "link", gib + 1, roomy, "Invalid large-stage destination."},
      {"reached through a link", dir.path() / "link" / "inner", gib + 1, roomy,
       "Linked large-stage destination rejected."},
      {"one byte short", folder, gib + 2, roomy, noSpace},
      {"network volume", folder, gib + 1, platform::VolumeSpace{"nfs4", false, uint64_t(1) << 50}, noSpace},
      {"volume unreadable", folder, gib + 1, std::nullopt, noSpace},
  };
  // Must exist before the loop, or the file case would only repeat the missing folder.
  writeFile(dir.path() / "file", "x");
  for (const auto& c : cases)
    expectFailure<SyncPreviewFailure>(
        [&] { RevisionSyncStage::requireStagingCapacity(c.folder, c.bytes, probe(c.answer)); }, c.message, c.label);

  // tmpfs is not a disk.
  if (fs::is_directory("/dev/shm"))
    expectFailure<SyncPreviewFailure>([&] { RevisionSyncStage::requireStagingCapacity("/dev/shm", gib + 1); }, noSpace,
                                      "tmpfs");
}

TEST(RevisionSyncStageRoot, AFreshRootWithItsMarkerInTheTemporaryFolder) {
  TempDir temp("hvl-stage-temp");
  // Redirects the temporary folder for this scope, so the roots are made inside `temp` and are
  // removed with it.
  platform::TemporaryFolderScope scope(temp.path());
  fs::path a = RevisionSyncStage::createStageRoot();
  fs::path b = RevisionSyncStage::createStageRoot();
  // Two calls in a row give different folders, so separate stagings do not share a root.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), temp.path());
  EXPECT_TRUE(std::regex_match(a.filename().string(), std::regex("TVN_X17_STAGE_X21B12_[0-9a-f]{32}")));
  EXPECT_EQ(platform::listNames(a), (std::vector<std::string>{"X17_STAGE_ONLY.txt"}));
  EXPECT_EQ(readFile(a / "X17_STAGE_ONLY.txt"), "TVN_X17_VERIFIED_STAGE_ONLY_V1");
}

TEST(RevisionSyncStagePhotoIndex, ComparesEveryFieldAndTheMetadataText) {
  // Two metadata keys are needed here; with one there would be no other order to test.
  SyncPhotoMeta base{"p", "a", "habit", std::string(64, 'a'), 5, Json{{"credit", "A"}, {"source", "B"}}};
  struct Case {
    const char* label;
    std::function<void(SyncPhotoMeta&)> change;
  };
  // Each case changes a single field on a new copy, so a comparison that skipped one field would
  // fail under that label. The last case has equal keys and values in another order and must still
  // count as different.
  const Case cases[] = {
      {"id", [](SyncPhotoMeta& p) { p.id = "q"; }},
      {"plant", [](SyncPhotoMeta& p) { p.plantId = "b"; }},
      {"category", [](SyncPhotoMeta& p) { p.category = "leaf"; }},
      {"digest", [](SyncPhotoMeta& p) { p.sha256 = std::string(64, 'b'); }},
      {"size", [](SyncPhotoMeta& p) { p.bytes = 6; }},
      {"metadata gone", [](SyncPhotoMeta& p) { p.metadata.reset(); }},
      {"metadata key order",
       [](SyncPhotoMeta& p) {
         p.metadata = Json{{"source", "B"}, {"credit", "A"}};
       }},
  };
  EXPECT_TRUE(RevisionSyncStage::_samePhotoIndex({base}, {base}));
  // Every record of the shorter list has a match in the longer one, so the lengths must be
  // compared too.
  EXPECT_FALSE(RevisionSyncStage::_samePhotoIndex({base}, {base, base}));
  for (const auto& c : cases) {
    SyncPhotoMeta other = base;
    c.change(other);
    EXPECT_FALSE(RevisionSyncStage::_samePhotoIndex({base}, {other})) << c.label;
  }
}

}  // namespace
}  // namespace hvl::test
