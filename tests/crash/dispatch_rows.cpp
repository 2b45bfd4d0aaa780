// Dispatch: every response is recorded in one BEGIN IMMEDIATE transaction of
// the outbox, so a cut before its COMMIT leaves the record before the response
// (the server may already have applied the request) and a cut after it the
// record after. The next start opens the outbox with either state, and a new
// dispatcher resends a plant or an upload start with its request id, or
// inspects an interrupted upload and goes on from the server's offset. The
// NAS stand-in serves from the parent's threads for the child and the next
// start alike, so the server's state runs through the whole row.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/platform/folders.h"
#include "app/publication/archived_publication.h"
#include "app/publication/publication_dispatcher.h"
#include "tests/publication/dispatch_fixture.h"
#include "tests/support/crash_table.h"
#include "tests/support/failures.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

fs::path workspace() { return platform::applicationSupportFolder() / "HVL_ProductionWorkspace"; }

// Recorded responses of a whole publication, in order: 1-3 the plants, 4 the
// small photograph's start, 5 its chunk, 6 its commit, 7 the large one's
// start, 8-10 its chunks, 11 its commit.
constexpr int kSmallStart = 4;
constexpr int kSmallCommit = 6;
constexpr int kFirstLargeChunk = 8;

struct DispatchScene {
  explicit DispatchScene(bool layOut) : fx(workspace(), layOut) {}
  OutboxStore outbox() const { return OutboxStore(workspace() / "TVN_X10B_X21B12_crash"); }
  // Read as the next start opens the store, a leftover journal included.
  Json progress() const {
    auto db = outbox()._open();
    return parseJson(db->execAndGet("SELECT progress FROM archived_publication WHERE id=1").getString());
  }
  PublicationFixture fx;
};

void prepareQueued(const fs::path&) {
  DispatchScene scene(true);
  auto outbox = scene.fx.initializedOutbox("crash");
  scene.fx.enqueue(outbox, scene.fx.stagedLedger("crash"));
}

void prepareArchived(const fs::path& dir) {
  prepareQueued(dir);
  ArchivedPublication::resumeFileBackedPublication(DispatchScene(false).outbox());
}

void publish(const DispatchStandin& nas) {
  auto dispatcher = nas.dispatcher(DispatchScene(false).outbox());
  dispatchAll(dispatcher);
}

// The next start: a new dispatcher finishes the publication, and the server
// applied every change once. Gives the requests the next start sent.
std::vector<std::string> finish(DispatchStandin& nas) {
  nas.server->clearRequests();
  DispatchScene scene(false);
  auto dispatcher = nas.dispatcher(scene.outbox());
  dispatchAll(dispatcher);
  EXPECT_TRUE(ArchivedPublication::archivedOperationsComplete(scene.outbox()));
  Json receipts = ArchivedPublication::archivedReceipts(scene.outbox());
  EXPECT_EQ(receipts.size(), 5u);
  for (size_t i = 0; i < receipts.size(); ++i) EXPECT_EQ(receipts[i]["seq"], int64_t(8 + i)) << i;
  EXPECT_EQ(nas.syncWrite->appliedCount(), 11);
  EXPECT_EQ(nas.state->entry("aster")->revision, 2);
  auto large = nas.state->photo("yarrow-whole");
  EXPECT_TRUE(large && nas.state->asset(large->sha256) == scene.fx.large);
  return nas.writes();
}

// Cut while a response was being recorded, or right after.
CrashCase cutInRecord(const std::string& point, int occurrence,
                      std::function<void(DispatchStandin&, const Json& progress)> check) {
  auto nas = std::make_shared<DispatchStandin>();
  return CrashCase{
      .point = point,
      .occurrence = occurrence,
      .prepare = prepareArchived,
      .run = [nas](const fs::path&) { publish(*nas); },
      .check = [nas, check](const fs::path&) { check(*nas, DispatchScene(false).progress()); },
  };
}

HVL_CRASH_CASE(DispatchCutBetweenChunks) {
  return cutInRecord("archive.progress.committed", kFirstLargeChunk, [](DispatchStandin& nas, const Json& progress) {
    EXPECT_EQ(progress["phase"], "chunk");
    EXPECT_EQ(progress["offset"], 1048576);
    std::string upload = "/sync/v1/photo-uploads/" + progress["upload_id"].get<std::string>();
    EXPECT_EQ(finish(nas), (std::vector<std::string>{"GET " + upload, "PATCH " + upload, "PATCH " + upload,
                                                     "POST " + upload + "/commit"}));
    // The inspection found the server at the recorded offset: the next chunk went on from it.
    auto chunks = nas.server->requests();
    EXPECT_EQ(chunks[1].headers.find("X-Upload-Offset")->second, "1048576");
  });
}

HVL_CRASH_CASE(DispatchCutBeforeAChunkWasRecorded) {
  return cutInRecord("archive.progress.before-commit", kFirstLargeChunk,
                     [](DispatchStandin& nas, const Json& progress) {
                       // The record before the chunk; the server holds the chunk.
                       EXPECT_EQ(progress["phase"], "chunk");
                       EXPECT_EQ(progress["offset"], 0);
                       std::string upload = "/sync/v1/photo-uploads/" + progress["upload_id"].get<std::string>();
                       auto sent = finish(nas);
                       EXPECT_EQ(sent, (std::vector<std::string>{"GET " + upload, "PATCH " + upload, "PATCH " + upload,
                                                                 "POST " + upload + "/commit"}));
                       EXPECT_EQ(nas.server->requests()[1].headers.find("X-Upload-Offset")->second, "1048576");
                     });
}

// Cut while a chunk is on its way, its recording begun: the store is held
// for writing but nothing of the record is written. The next start finds the
// record before the chunk; the inspection tells whether the server got it.
HVL_CRASH_CASE(DispatchCutWhileAChunkIsOnItsWay) {
  return cutInRecord("archive.progress.bound", kFirstLargeChunk + 1, [](DispatchStandin& nas, const Json& progress) {
    EXPECT_EQ(progress["phase"], "chunk");
    EXPECT_EQ(progress["offset"], 1048576);
    std::string upload = "/sync/v1/photo-uploads/" + progress["upload_id"].get<std::string>();
    auto sent = finish(nas);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent.front(), "GET " + upload);
    EXPECT_EQ(sent.back(), "POST " + upload + "/commit");
  });
}

HVL_CRASH_CASE(DispatchCutBeforeAPlantReceiptWasRecorded) {
  return cutInRecord("archive.progress.before-commit", 1, [](DispatchStandin& nas, const Json& progress) {
    EXPECT_EQ(progress["index"], 0);
    EXPECT_EQ(nas.state->entry("aster")->revision, 2);  // applied before the cut
    auto sent = finish(nas);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], "PUT /sync/v1/plants/aster");
    EXPECT_EQ(parseJson(nas.server->requests()[0].body)["request_id"],
              sha256Hex(DispatchScene(false).outbox().pendingBatch().batchSha256() + ":0"));
  });
}

HVL_CRASH_CASE(DispatchCutBeforeAnUploadStartWasRecorded) {
  return cutInRecord("archive.progress.before-commit", kSmallStart, [](DispatchStandin& nas, const Json& progress) {
    EXPECT_EQ(progress["index"], 3);
    EXPECT_EQ(progress["phase"], "start");
    auto sent = finish(nas);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], "POST /sync/v1/photo-uploads");
    EXPECT_EQ(parseJson(nas.server->requests()[0].body)["request_id"],
              sha256Hex(DispatchScene(false).outbox().pendingBatch().batchSha256() + ":3"));
  });
}

HVL_CRASH_CASE(DispatchCutBeforeACommitWasRecorded) {
  return cutInRecord("archive.progress.before-commit", kSmallCommit, [](DispatchStandin& nas, const Json& progress) {
    EXPECT_EQ(progress["phase"], "commit");
    std::string upload = "/sync/v1/photo-uploads/" + progress["upload_id"].get<std::string>();
    auto sent = finish(nas);
    // The upload was found complete and its result taken as the receipt.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], "GET " + upload);
    EXPECT_EQ(sent[1], "POST /sync/v1/photo-uploads");
  });
}

// Cut in the restart recovery of a new dispatcher: the record is the chunk
// phase or the inspection, and either way the next dispatcher goes on.
CrashCase cutInRecovery(const std::string& point, const std::string& phase) {
  auto nas = std::make_shared<DispatchStandin>();
  return CrashCase{
      .point = point,
      .prepare =
          [nas](const fs::path& dir) {
            prepareArchived(dir);
            auto dispatcher = nas->dispatcher(DispatchScene(false).outbox());
            for (int n = 0; n < kFirstLargeChunk; ++n) dispatcher.runOne();
          },
      .run = [nas](const fs::path&) { publish(*nas); },
      .check =
          [nas, phase](const fs::path&) {
            Json progress = DispatchScene(false).progress();
            EXPECT_EQ(progress["phase"], phase);
            EXPECT_EQ(progress["offset"], 1048576);
            auto sent = finish(*nas);
            ASSERT_EQ(sent.size(), 4u);
            EXPECT_EQ(sent[0].substr(0, 4), "GET ");
          },
  };
}

HVL_CRASH_CASE(DispatchCutInItsRestartRecovery) { return cutInRecovery("archive.recover.before-commit", "chunk"); }
HVL_CRASH_CASE(DispatchCutAfterItsRestartRecovery) { return cutInRecovery("archive.recover.committed", "inspect"); }

// Cut while the archived publication began: no record, or the initial one.
HVL_CRASH_CASE(ArchivedPublicationCutBeforeItBegan) {
  auto nas = std::make_shared<DispatchStandin>();
  return CrashCase{
      .point = "archive.begin.before-commit",
      .prepare = prepareQueued,
      .run = [](const fs::path&) { ArchivedPublication::resumeFileBackedPublication(DispatchScene(false).outbox()); },
      .check =
          [nas](const fs::path&) {
            DispatchScene scene(false);
            EXPECT_EQ(failureOf([&] { ArchivedPublication::nextArchivedRequest(scene.outbox()); }),
                      "FormatException: No archived publication");
            ArchivedPublication::resumeFileBackedPublication(scene.outbox());
            EXPECT_EQ(scene.progress()["phase"], "start");
            EXPECT_EQ(finish(*nas).size(), 11u);
          },
  };
}

HVL_CRASH_CASE(ArchivedPublicationCutAfterItBegan) {
  auto nas = std::make_shared<DispatchStandin>();
  return CrashCase{
      .point = "archive.begin.committed",
      .prepare = prepareQueued,
      .run = [](const fs::path&) { ArchivedPublication::resumeFileBackedPublication(DispatchScene(false).outbox()); },
      .check =
          [nas](const fs::path&) {
            DispatchScene scene(false);
            ArchivedPublication::resumeFileBackedPublication(scene.outbox());
            EXPECT_EQ(jsonText(scene.progress()),
                      R"({"index":0,"phase":"start","offset":0,"upload_id":null,"resume":null,"receipts":[]})");
            EXPECT_EQ(finish(*nas).size(), 11u);
          },
  };
}

}  // namespace
}  // namespace hvl::test
