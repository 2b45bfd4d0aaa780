// Photograph mutations: the queue row, the remembered upload id and the
// replacement copy are each written once and flushed, so a cut leaves the
// queue in one of its states. The next start finds the row, and dispatching
// the same request id again finishes it: a remembered upload is inspected
// and continued from the server's offset, never started again.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/base/sha256.h"
#include "app/platform/fs.h"
#include "app/platform/token.h"
#include "app/publication/photo_mutation_dispatcher.h"
#include "app/publication/photo_mutation_queue.h"
#include "tests/publication/dispatch_fixture.h"
#include "tests/support/crash_table.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

// Three chunks of a quarter mebibyte at most.
std::string replacementBytes() {
  std::string bytes(600000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 13 + 5) & 0xff);
  return bytes;
}

// The library's queue as a start opens it.
struct MutationScene {
  explicit MutationScene(const fs::path& dir)
      : db(PhotoMutationQueue::openDatabase(dir / "library")),
        queue(*db, PhotoMutationQueue::folderFor(dir / "library")) {}
  PhotoMutationDispatcher dispatcher(const DispatchStandin& nas) {
    return PhotoMutationDispatcher(
        kDispatchUser, queue, [] { return true; }, nas.transport());
  }
  // What the publication does for one approved replacement of aster-leaf.
  std::string publish(const DispatchStandin& nas) {
    const std::string requestId = newToken();
    const std::string bytes = replacementBytes();
    PhotoMutationMedia media;
    media.mediaPath = queue.writeReplacementCopy(requestId, ".png", bytes).string();
    media.fileName = requestId + ".png";
    media.digest = sha256Hex(bytes);
    media.bytes = int64_t(bytes.size());
    media.citation = "A. Grower";
    media.credit = "A. Grower";
    media.device = "Kitchen laptop";
    queue.enqueue(kDispatchUser, 3, "replace", "aster-leaf", "aster", requestId, media);
    dispatcher(nas).dispatch(requestId);
    return requestId;
  }
  std::unique_ptr<SQLite::Database> db;
  PhotoMutationQueue queue;
};

// The next start resumes the one outstanding row; the server ends up with
// the replacement applied once. Gives the requests it sent.
std::vector<std::string> resume(DispatchStandin& nas, const fs::path& dir) {
  MutationScene scene(dir);
  Json rows = scene.queue.outstanding(kDispatchUser);
  EXPECT_EQ(rows.size(), 1u);
  if (rows.empty()) return {};
  const std::string requestId = rows[0]["request_id"];
  EXPECT_EQ(rows[0]["state"], "pending");
  nas.server->clearRequests();
  EXPECT_TRUE(scene.dispatcher(nas).dispatch(requestId));
  EXPECT_EQ(scene.queue.record(requestId, kDispatchUser)["state"], "acknowledged");
  EXPECT_EQ(nas.state->photo("aster-leaf")->revision, 4);
  EXPECT_EQ(nas.state->asset(sha256Hex(replacementBytes())), replacementBytes());
  return nas.writes();
}

CrashCase cutAt(const std::string& point, int occurrence,
                std::function<void(DispatchStandin&, const fs::path& dir)> check) {
  auto nas = std::make_shared<DispatchStandin>();
  return CrashCase{
      .point = point,
      .occurrence = occurrence,
      .prepare =
          [nas](const fs::path& dir) {
            fs::create_directories(dir / "library");
            nas->server->clearRequests();
          },
      .run = [nas](const fs::path& dir) { MutationScene(dir).publish(*nas); },
      .check = [nas, check](const fs::path& dir) { check(*nas, dir); },
  };
}

std::string uploadPath(const fs::path& dir) {
  MutationScene scene(dir);
  Json rows = scene.queue.outstanding(kDispatchUser);
  if (rows.empty() || !rows[0]["upload_id"].is_string()) return "(no upload id)";
  return "/sync/v1/photo-uploads/" + rows[0]["upload_id"].get<std::string>();
}

HVL_CRASH_CASE(MutationCutAfterTheCopyWasWritten) {
  return cutAt("mutation.copy.written", 1, [](DispatchStandin& nas, const fs::path& dir) {
    // No row yet: nothing to resume, nothing was sent, and a new approval
    // goes through beside the leftover copy.
    EXPECT_TRUE(nas.writes().empty());
    MutationScene scene(dir);
    EXPECT_TRUE(scene.queue.outstanding(kDispatchUser).empty());
    std::vector<std::string> copies;
    for (const auto& name : platform::listNames(scene.queue.folder()))
      if (name != "mutation_queue.sqlite") copies.push_back(name);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(platform::readFile(scene.queue.folder() / copies[0]), replacementBytes());
    const std::string requestId = scene.publish(nas);
    EXPECT_EQ(scene.queue.record(requestId, kDispatchUser)["state"], "acknowledged");
    EXPECT_EQ(nas.state->photo("aster-leaf")->revision, 4);
  });
}

HVL_CRASH_CASE(MutationCutAfterItsRowWasQueued) {
  return cutAt("mutation.queue.enqueued", 1, [](DispatchStandin& nas, const fs::path& dir) {
    EXPECT_TRUE(nas.writes().empty());
    EXPECT_EQ(uploadPath(dir), "(no upload id)");
    auto sent = resume(nas, dir);
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0], "POST /sync/v1/photo-uploads");
  });
}

HVL_CRASH_CASE(MutationCutAfterTheUploadIdWasRemembered) {
  return cutAt("mutation.upload.remembered", 1, [](DispatchStandin& nas, const fs::path& dir) {
    const std::string upload = uploadPath(dir);
    EXPECT_EQ(resume(nas, dir), (std::vector<std::string>{"GET " + upload, "PATCH " + upload, "PATCH " + upload,
                                                          "PATCH " + upload, "POST " + upload + "/commit"}));
  });
}

HVL_CRASH_CASE(MutationCutBetweenChunks) {
  return cutAt("mutation.chunk.sent", 1, [](DispatchStandin& nas, const fs::path& dir) {
    const std::string upload = uploadPath(dir);
    EXPECT_EQ(resume(nas, dir), (std::vector<std::string>{"GET " + upload, "PATCH " + upload, "PATCH " + upload,
                                                          "POST " + upload + "/commit"}));
    // The server's offset, not the start of the file.
    for (const auto& r : nas.server->requests())
      if (r.method == "PATCH") {
        EXPECT_EQ(r.headers.find("X-Upload-Offset")->second, "262144");
        break;
      }
  });
}

}  // namespace
}  // namespace hvl::test
