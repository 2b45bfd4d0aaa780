/*
 * Drives the archived publication state machine against a real outbox and checks the stored
 * progress record after each step. A test places a record with setProgress, asks
 * nextArchivedRequest for the request that record calls for, and hands a made-up server answer to
 * recordArchivedResponse, which either moves the record on or refuses and leaves its text as it
 * was. The plan, rebuilt from the pending batch, ties these together: a record's index points into
 * it, and each finished item has one receipt in plan order. Later tests cover the write lock held
 * while an answer is awaited, recovery after a restart, the plant body limit and the cache shared
 * by the steps of one run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/publication/archived_publication.h"
#include "tests/publication/dispatch_fixture.h"

namespace hvl {
namespace {

using test::ArchivedOutbox;
using test::expectRefusal;

// The chunk size the requests are expected to use and the chunk_max a start answer must state.
constexpr int64_t kMiB = 1048576;
// A well-formed upload ID: 32 lowercase characters. The same length in capitals is refused when a
// request is built from the record.
const std::string kUpload(32, 'a');

class ArchivedPublicationTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so a record damaged by one test does not
  // reach the next.
  ArchivedOutbox fx;

  // Rebuilt from the pending batch on each call and returned by value, so a test may hold on to
  // its items while the progress record changes.
  std::vector<Json> plan() const { return ArchivedPublication::_plan(fx.outbox.pendingBatch()); }

  // The smallest receipt the recorder accepts for a plan item. A plant must come back one revision
  // above the expected one: aster, expected at 1, gives revision 2 and "update"; yarrow, expected
  // at 0, gives revision 1 and "create". A photograph instead echoes its plant, digest and size,
  // and is at revision 1.
  static Json receiptFor(const Json& item, int64_t seq) {
    if (item["kind"] == "plant") {
      int64_t expected = item["expected_revision"];
      return Json{{"ok", true},
                  {"id", item["id"]},
                  {"seq", seq},
                  {"revision", expected + 1},
                  {"operation", expected == 0 ? "create" : "update"}};
    }
    return Json{{"ok", true},
                {"id", item["id"]},
                {"plant_id", item["plant_id"]},
                {"sha256", item["sha256"]},
                {"bytes", item["bytes"]},
                {"revision", 1},
                {"seq", seq}};
  }
  // A record at plan position `index`, the items before it receipted at seq 8, 9, ...
  Json at(int64_t index, const std::string& phase, int64_t offset = 0, std::optional<std::string> uploadId = {},
          std::optional<std::string> resume = {}) const {
    auto items = plan();
    Json receipts = Json::array();
    // The number of receipts has to equal the index, or the record is refused when read. At index
    // 2 they carry seq 8 and 9, so the next receipt must be above 9.
    for (int64_t i = 0; i < index; ++i) receipts.push_back(receiptFor(items[size_t(i)], 8 + i));
    return Json{{"index", index},
                {"phase", phase},
                {"offset", offset},
                {"upload_id", uploadId ? Json(*uploadId) : Json(nullptr)},
                {"resume", resume ? Json(*resume) : Json(nullptr)},
                {"receipts", receipts}};
  }
  // The offset is the total the server has confirmed, not the length of the last chunk: after the
  // second full chunk it is 2097152. The defaults describe the large photograph; the small one
  // needs its own size and photo ID.
  static Json uploadAnswer(int64_t bytes, int64_t offset, const std::string& state = "open",
                           const std::string& photo = "yarrow-whole") {
    return Json{{"upload_id", kUpload}, {"photo_id", photo}, {"plant_id", "yarrow"}, {"bytes", bytes},
                {"state", state},       {"offset", offset},  {"chunk_max", kMiB}};
  }
};

TEST_F(ArchivedPublicationTest, PlansPlantsBeforePhotographsWithRequestIdsOfTheBatch) {
  auto items = plan();
  ASSERT_EQ(items.size(), 5u);
  std::vector<std::string> order;
  for (const auto& item : items) order.push_back(item["kind"].get<std::string>() + ":" + item["id"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"plant:aster", "plant:salvia", "plant:yarrow", "photo:aster-flower",
                                             "photo:yarrow-whole"}));
  // Request IDs go by position in the plan, so a change of plan order would give the same work
  // other IDs.
  for (size_t j = 0; j < items.size(); ++j) EXPECT_EQ(items[j]["request_id"], fx.requestId(j)) << j;
  // The expected revision is the one the server already holds: 1 for aster, which is therefore
  // updated, and 0 for yarrow, which the server does not have yet.
  EXPECT_EQ(items[0]["expected_revision"], 1);
  EXPECT_EQ(items[2]["expected_revision"], 0);
  EXPECT_EQ(items[3]["citation"], "A. Grower | own garden");

  // The initial record, and the same first request from a reopened outbox.
  EXPECT_EQ(fx.progressText(),
            R"({"index":0,"phase":"start","offset":0,"upload_id":null,"resume":null,"receipts":[]})");
  // The request is built twice, the second time by an outbox opened afresh on the same folder.
  // Equal identities mean that a request resent after a restart is the same request and not a
  // second change.
  auto first = ArchivedPublication::nextArchivedRequest(fx.outbox);
  OutboxStore reopened(fx.outbox.folder());
  ArchivedPublication::resumeFileBackedPublication(reopened);
  auto again = ArchivedPublication::nextArchivedRequest(reopened);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->identity(), again->identity());
  EXPECT_EQ(first->method(), "PUT");
  EXPECT_EQ(first->path(), "/sync/v1/plants/aster");
  Json body = parseJson(first->body());
  EXPECT_EQ(body["request_id"], fx.requestId(0));
  EXPECT_EQ(body["device"], "Hortavel");
  EXPECT_EQ(body["expected_revision"], 1);
  // Resuming accepts the record that is already there, as just done above, while beginning insists
  // that there is none; otherwise a second begin could throw away receipts already collected.
  expectRefusal<FormatError>([&] { ArchivedPublication::beginArchivedPublication(reopened); },
                             "Archived publication already exists");
}

// The phase table: a record, the request it asks for, an answer, and the
// record it moves to (or the refusal, which leaves it as it was).
TEST_F(ArchivedPublicationTest, PhaseTable) {
  // One row of the table. An empty next means the answer must be refused with the given message.
  // The body size and offset header are compared for PATCH requests only, so the 0 in a PUT or in
  // the POST that starts an upload does not claim an empty body.
  struct Case {
    std::string label;
    Json record;
    std::string method;
    std::string path;
    size_t bodyBytes;
    std::string offsetHeader;  // "" when the request has none
    Json answer;
    int status;
    std::optional<Json> next;  // the moved record's index, phase, offset, resume
    std::string refusal = {};
  };
  const std::string uploads = "/sync/v1/photo-uploads";
  const std::string upload = uploads + "/" + kUpload;
  auto items = plan();
  // Holds the four members compared after a move. The upload ID and the receipts are left out; the
  // receipts are checked by their count instead.
  auto moved = [](int64_t index, const std::string& phase, int64_t offset, Json resume = nullptr) {
    return Json{{"index", index}, {"phase", phase}, {"offset", offset}, {"resume", resume}};
  };
  Json start = uploadAnswer(ArchivedOutbox::kLargeBytes, 0);
  // A valid start answer except for its chunk size. The client does not adapt to a smaller
  // chunk_max but refuses the answer, so no upload ID is stored from it.
  Json narrowStart = start;
  narrowStart["chunk_max"] = 262144;
  Json committed = receiptFor(items[4], 20);
  // What an inspection finds when the commit went through but its answer was lost: the state is
  // "complete" and the result holds the receipt, which can then be recorded as if the commit had
  // answered.
  Json completed = uploadAnswer(ArchivedOutbox::kLargeBytes, ArchivedOutbox::kLargeBytes, "complete");
  completed["result"] = committed;

  // The large photograph is 2621440 bytes, so its chunks start at 0, 1048576 and 2097152, and the
  // last holds the remaining 524288. In an inspection the stored offset is where the interrupted
  // chunk began. With 1048576 stored, a server at 1048576 did not get the chunk and it is sent
  // again; a server at 2097152 did and the record moves on; 1500000 is neither and is refused.
  // Chunks and commits must be answered with 200: the same content under 201 is refused.
  const std::vector<Case> cases = {
      {"plant update", at(0, "start"), "PUT", "/sync/v1/plants/aster", 0, "", receiptFor(items[0], 8), 200,
       moved(1, "start", 0)},
      {"new plant created", at(2, "start"), "PUT", "/sync/v1/plants/yarrow", 0, "", receiptFor(items[2], 10), 201,
       moved(3, "start", 0)},
      {"upload started", at(4, "start"), "POST", uploads, 0, "", start, 201, moved(4, "chunk", 0)},
      {"start with another chunk size", at(4, "start"), "POST", uploads, 0, "", narrowStart, 201, std::nullopt,
       "Invalid upload start response"},
      {"first chunk", at(4, "chunk", 0, kUpload), "PATCH", upload, size_t(kMiB), "0",
       uploadAnswer(ArchivedOutbox::kLargeBytes, kMiB), 200, moved(4, "chunk", kMiB)},
      {"last short chunk", at(4, "chunk", 2 * kMiB, kUpload), "PATCH", upload, 524288, "2097152",
       uploadAnswer(ArchivedOutbox::kLargeBytes, ArchivedOutbox::kLargeBytes), 200,
       moved(4, "commit", ArchivedOutbox::kLargeBytes)},
      {"chunk answered 201", at(4, "chunk", 0, kUpload), "PATCH", upload, size_t(kMiB), "0",
       uploadAnswer(ArchivedOutbox::kLargeBytes, kMiB), 201, std::nullopt, "Invalid confirmed upload offset"},
      {"chunk confirmed short", at(4, "chunk", 0, kUpload), "PATCH", upload, size_t(kMiB), "0",
       uploadAnswer(ArchivedOutbox::kLargeBytes, kMiB - 1), 200, std::nullopt, "Invalid confirmed upload offset"},
      {"small photograph in one chunk", at(3, "chunk", 0, kUpload), "PATCH", upload,
       size_t(ArchivedOutbox::kSmallBytes), "0",
       uploadAnswer(ArchivedOutbox::kSmallBytes, ArchivedOutbox::kSmallBytes, "open", "aster-flower"), 200,
       moved(3, "commit", ArchivedOutbox::kSmallBytes)},
      {"commit finishes the plan", at(4, "commit", ArchivedOutbox::kLargeBytes, kUpload), "POST", upload + "/commit", 0,
       "", committed, 200, moved(5, "done", 0)},
      {"commit answered 201", at(4, "commit", ArchivedOutbox::kLargeBytes, kUpload), "POST", upload + "/commit", 0, "",
       committed, 201, std::nullopt, "Invalid upload commit response"},
      {"inspect: interrupted chunk did not arrive", at(4, "inspect", kMiB, kUpload, "chunk"), "GET", upload, 0, "",
       uploadAnswer(ArchivedOutbox::kLargeBytes, kMiB), 200, moved(4, "chunk", kMiB)},
      {"inspect: interrupted chunk arrived", at(4, "inspect", kMiB, kUpload, "chunk"), "GET", upload, 0, "",
       uploadAnswer(ArchivedOutbox::kLargeBytes, 2 * kMiB), 200, moved(4, "chunk", 2 * kMiB)},
      {"inspect: last chunk arrived", at(4, "inspect", 2 * kMiB, kUpload, "chunk"), "GET", upload, 0, "",
       uploadAnswer(ArchivedOutbox::kLargeBytes, ArchivedOutbox::kLargeBytes), 200,
       moved(4, "commit", ArchivedOutbox::kLargeBytes)},
      {"inspect: another offset", at(4, "inspect", kMiB, kUpload, "chunk"), "GET", upload, 0, "",
       uploadAnswer(ArchivedOutbox::kLargeBytes, 1500000), 200, std::nullopt, "Unexpected server-confirmed offset"},
      {"inspect: commit arrived", at(4, "inspect", ArchivedOutbox::kLargeBytes, kUpload, "commit"), "GET", upload, 0,
       "", completed, 200, moved(5, "done", 0)},
      {"inspect: commit did not arrive", at(4, "inspect", ArchivedOutbox::kLargeBytes, kUpload, "commit"), "GET",
       upload, 0, "", uploadAnswer(ArchivedOutbox::kLargeBytes, ArchivedOutbox::kLargeBytes), 200,
       moved(4, "commit", ArchivedOutbox::kLargeBytes)},
      {"inspect: complete after a chunk", at(4, "inspect", 2 * kMiB, kUpload, "chunk"), "GET", upload, 0, "", completed,
       200, std::nullopt, "Unexpected completed upload"},
      {"inspect: another upload", at(4, "inspect", kMiB, std::string(32, 'b'), "chunk"), "GET",
       uploads + "/" + std::string(32, 'b'), 0, "", uploadAnswer(ArchivedOutbox::kLargeBytes, kMiB), 200, std::nullopt,
       "Invalid upload inspection identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row writes its whole record anew, so the rows depend neither on their order nor on
    // where the row before them ended.
    fx.setProgress(c.record);
    const std::string before = fx.progressText();
    auto request = ArchivedPublication::nextArchivedRequest(fx.outbox);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method(), c.method);
    EXPECT_EQ(request->path(), c.path);
    if (c.method == "PATCH") {
      EXPECT_EQ(request->body().size(), c.bodyBytes);
      int64_t offset = c.record["offset"];
      const std::string& photo = c.record["index"] == 4 ? fx.large : fx.small;
      // The body must be exactly the slice of the photograph at the recorded offset. At 2097152
      // that is the last 524288 bytes of the large one.
      EXPECT_EQ(request->body(), photo.substr(size_t(offset), c.bodyBytes));
      EXPECT_EQ(net::headerValue(request->headers(), "X-Upload-Offset"), c.offsetHeader);
      EXPECT_EQ(net::headerValue(request->headers(), "Content-Type"), "application/octet-stream");
    } else if (c.method == "GET" || c.path.ends_with("/commit")) {
      // Inspections and commits name the upload in their path alone; they bring no headers or body
      // of their own.
      EXPECT_TRUE(request->headers().empty());
      EXPECT_TRUE(request->body().empty());
    }
    if (c.next) {
      ArchivedPublication::recordArchivedResponse(fx.outbox, *request, c.answer, c.status);
      Json after = fx.progress();
      EXPECT_EQ((Json{{"index", after["index"]},
                      {"phase", after["phase"]},
                      {"offset", after["offset"]},
                      {"resume", after["resume"]}}),
                *c.next);
      // A receipt is added only when an item is finished. A chunk at index 4 leaves 4 receipts,
      // and the commit that moves to index 5 makes it 5.
      EXPECT_EQ(after["receipts"].size(), after["index"].get<size_t>());
    } else {
      expectRefusal<FormatError>(
          [&] { ArchivedPublication::recordArchivedResponse(fx.outbox, *request, c.answer, c.status); }, c.refusal);
      // The stored text is compared, not just the four members above, so a refusal may not touch
      // the receipts or the upload ID either.
      EXPECT_EQ(fx.progressText(), before);
    }
  }
}

TEST_F(ArchivedPublicationTest, ReceiptsAreStoredAsReceivedAndFinishTheItem) {
  auto items = plan();
  fx.setProgress(at(4, "commit", ArchivedOutbox::kLargeBytes, kUpload));
  Json receipt = receiptFor(items[4], 20);
  receipt["category"] = "whole";  // extra members stay
  auto request = ArchivedPublication::nextArchivedRequest(fx.outbox);
  ArchivedPublication::recordArchivedResponse(fx.outbox, *request, receipt, 200);
  Json after = fx.progress();
  EXPECT_EQ(after["receipts"].back(), receipt);
  // The upload ID belongs to the finished photograph and is cleared with it, so that no later step
  // can address the old upload.
  EXPECT_EQ(after["upload_id"], nullptr);
  EXPECT_TRUE(ArchivedPublication::archivedOperationsComplete(fx.outbox));
  // An empty result is the normal end of the plan and not an error; a sending loop can stop on it.
  EXPECT_FALSE(ArchivedPublication::nextArchivedRequest(fx.outbox));
}

TEST_F(ArchivedPublicationTest, RefusedAnswersAndUnboundResponsesLeaveTheRecord) {
  auto items = plan();
  auto first = ArchivedPublication::nextArchivedRequest(fx.outbox);
  const std::string before = fx.progressText();
  // Conflicts raise StateError, unlike the other refusals here, so a caller can tell a server that
  // has moved on from an answer that makes no sense.
  for (int status : {409, 412})
    expectRefusal<StateError>(
        [&] {
          ArchivedPublication::recordArchivedResponse(fx.outbox, *first, Json{{"error", "x"}}, status);
        },
        "Publication conflict; pending state retained", std::to_string(status));
  // The receipt in these answers is valid, so the status alone causes the refusal. Even 202 is
  // refused, since accepted for later is not yet done.
  for (int status : {202, 400, 500})
    expectRefusal<FormatError>(
        [&] { ArchivedPublication::recordArchivedResponse(fx.outbox, *first, receiptFor(items[0], 8), status); },
        "Publication request was not accepted", std::to_string(status));
  EXPECT_EQ(fx.progressText(), before);

  // Answering the first request twice: the second answer is bound to nothing.
  ArchivedPublication::recordArchivedResponse(fx.outbox, *first, receiptFor(items[0], 8), 200);
  const std::string moved = fx.progressText();
  // The record now asks for the second plant, so the request rebuilt from it no longer matches the
  // first one. Without this check a repeated answer could be counted for the wrong item.
  expectRefusal<FormatError>(
      [&] { ArchivedPublication::recordArchivedResponse(fx.outbox, *first, receiptFor(items[0], 8), 200); },
      "Response is not bound to pending request");
  // A chunk request with other bytes than the staged ones is not the pending one.
  fx.setProgress(at(4, "chunk", 0, kUpload));
  auto chunk = ArchivedPublication::nextArchivedRequest(fx.outbox);
  // Method, path and headers are taken from the real request and only the body differs, so the
  // binding has to cover the bytes too.
  PublicationRequest forged(chunk->method(), chunk->path(), chunk->headers(), std::string(size_t(kMiB), 'x'));
  expectRefusal<FormatError>(
      [&] {
        ArchivedPublication::recordArchivedResponse(fx.outbox, forged, uploadAnswer(ArchivedOutbox::kLargeBytes, kMiB),
                                                    200);
      },
      "Response is not bound to pending request");
  EXPECT_EQ(fx.progress()["offset"], 0);
  EXPECT_NE(moved, fx.progressText());
}

// A recording is begun while its request is on its way. Until it records it
// holds the store's write lock, so the record cannot move under the bound
// request; one never recorded leaves the record as it was and the store free.
// A begin that fails holds nothing and raises its refusal only when the
// answer is recorded, ahead of the status checks, as one recording would.
TEST_F(ArchivedPublicationTest, ARecordingBegunBeforeTheAnswerHoldsTheRecordUntilItRecords) {
  auto items = plan();
  const fs::path store = fx.outbox.folder() / "client.sqlite";
  // Tells whether another connection could write now. BEGIN IMMEDIATE asks SQLite for the write
  // lock at once, where a plain BEGIN would wait until the first write and succeed even while the
  // lock is held. The rollback gives the lock back, so that the probe itself does not block the
  // next step.
  const auto writable = [&] {
    SQLite::Database other(store.string(), SQLite::OPEN_READWRITE);
    try {
      other.exec("BEGIN IMMEDIATE");
    } catch (const SQLite::Exception&) {
      return false;
    }
    other.exec("ROLLBACK");
    return true;
  };
  auto first = ArchivedPublication::nextArchivedRequest(fx.outbox);
  const std::string before = fx.progressText();
  {
    // The block ends the recording without an answer, as when sending fails. Its destructor must
    // let go of the lock, or the outbox would stay closed to other writers.
    ArchivedPublication::Recording unrecorded(fx.outbox, *first);
    EXPECT_FALSE(writable());
  }
  EXPECT_TRUE(writable());
  EXPECT_EQ(fx.progressText(), before);
  // SQLite keeps its rollback journal beside the database under this name; none may be left once
  // the recording is given up.
  EXPECT_FALSE(fs::exists(store.string() + "-journal"));

  ArchivedPublication::Recording recording(fx.outbox, *first);
  EXPECT_FALSE(writable());
  // Recording ends the transaction, so the lock is already free here although the object lives on
  // to the end of the test.
  recording.record(receiptFor(items[0], 8), 200);
  EXPECT_TRUE(writable());
  EXPECT_EQ(fx.progress()["receipts"], Json::array({receiptFor(items[0], 8)}));
  // A recording serves one answer. The second call is refused by the object itself, before the
  // question of which request is pending comes up.
  expectRefusal<StateError>([&] { recording.record(receiptFor(items[0], 8), 200); }, "Response already recorded");

  // The first request is answered now: a recording of it is bound to nothing.
  const std::string moved = fx.progressText();
  // Construction does not throw although the request is no longer pending, and no lock stays
  // behind.
  ArchivedPublication::Recording unbound(fx.outbox, *first);
  EXPECT_TRUE(writable());
  expectRefusal<FormatError>(
      [&] {
        // A status of 500 would by itself give "Publication request was not accepted". Getting the
        // binding refusal instead shows which check comes first.
        unbound.record(Json{{"error", "x"}}, 500);
      },
      "Response is not bound to pending request");
  EXPECT_EQ(fx.progressText(), moved);
}

// What a receipt must say before it is appended; a refused one changes nothing.
TEST_F(ArchivedPublicationTest, ReceiptChecks) {
  auto items = plan();
  struct Case {
    std::string label;
    int64_t index;
    // Members that overwrite those of an otherwise valid receipt, so each row has a single fault
    // to be refused for.
    Json patch;
    std::string refusal;
  };
  // The outbox cursor is 7, so the first receipt needs a seq of at least 8. The 9.0 would be high
  // enough and is refused for its type: a sequence must be a JSON integer. Aster is expected at
  // revision 1 and must come back at 2, not 3. In the last row the record already holds a receipt
  // at seq 8, so another 8 passes the cursor but does not advance.
  const std::vector<Case> cases = {
      {"not ok", 0, {{"ok", false}}, "Invalid operation receipt identity or sequence"},
      {"another id", 0, {{"id", "zinnia"}}, "Invalid operation receipt identity or sequence"},
      {"seq at the cursor", 0, {{"seq", 7}}, "Invalid operation receipt identity or sequence"},
      {"seq as text", 0, {{"seq", "9"}}, "Invalid operation receipt identity or sequence"},
      {"seq as a real", 0, {{"seq", 9.0}}, "Invalid operation receipt identity or sequence"},
      {"revision not advanced by one", 0, {{"revision", 3}}, "Invalid server-assigned plant revision"},
      {"update of a new plant", 2, {{"operation", "update"}}, "Invalid server-assigned plant revision"},
      {"revision as text", 2, {{"revision", "1"}}, "Invalid server-assigned plant revision"},
      {"seq not above the last receipt", 1, {{"seq", 8}}, "Operation receipt sequence did not advance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fx.setProgress(at(c.index, "start"));
    const std::string before = fx.progressText();
    auto request = ArchivedPublication::nextArchivedRequest(fx.outbox);
    Json receipt = receiptFor(items[size_t(c.index)], 8 + c.index);
    for (const auto& [key, value] : c.patch.items()) receipt[key] = value;
    expectRefusal<FormatError>([&] { ArchivedPublication::recordArchivedResponse(fx.outbox, *request, receipt, 200); },
                               c.refusal);
    EXPECT_EQ(fx.progressText(), before);
  }
  // A photograph receipt must echo the upload and be its first revision.
  fx.setProgress(at(4, "commit", ArchivedOutbox::kLargeBytes, kUpload));
  // One request serves the whole loop: each refusal leaves the record alone, so the commit stays
  // the pending request.
  auto commit = ArchivedPublication::nextArchivedRequest(fx.outbox);
  // The members are tried one at a time, each in a fresh receipt, so all four have to be checked
  // and not just the first to differ.
  const Json wrong{{"sha256", std::string(64, '0')}, {"bytes", 1}, {"revision", 2}, {"plant_id", "aster"}};
  for (const auto& [key, value] : wrong.items()) {
    Json receipt = receiptFor(items[4], 20);
    receipt[key] = value;
    expectRefusal<FormatError>([&] { ArchivedPublication::recordArchivedResponse(fx.outbox, *commit, receipt, 200); },
                               "Invalid committed photograph receipt", key);
  }
}

// The stored record is re-verified on every read; a bad one blocks every step.
TEST_F(ArchivedPublicationTest, StoredProgressIsVerifiedOnEveryRead) {
  auto items = plan();
  Json staleReceipt = at(1, "start");
  // Sequence 7 is the cursor itself, so the receipt would describe something the library had
  // already seen.
  staleReceipt["receipts"][0]["seq"] = 7;
  Json shortReceipts = at(2, "start");
  // Drops the second of two receipts, leaving one for an index of 2.
  shortReceipts["receipts"].erase(1);
  Json unknownPhase = at(0, "start");
  unknownPhase["phase"] = "upload";
  Json negative = at(4, "chunk", 0, kUpload);
  negative["offset"] = -1;
  Json pastPlan = at(5, "done");
  // The index is changed afterwards because the helper could not build it: the plan has five
  // items, and a sixth receipt would read past its end.
  pastPlan["index"] = 6;
  Json textReceipt = at(1, "start");
  textReceipt["receipts"][0] = "receipt";
  struct Case {
    std::string label;
    std::string text;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{index", "Invalid JSON object"},
      {"a list", "[]", "Invalid JSON object"},
      {"finished plan not done", jsonText(at(5, "start")), "Archived completion state differs"},
      {"done before the end", jsonText(at(3, "done")), "Archived completion state differs"},
      {"receipt at the cursor", jsonText(staleReceipt), "Invalid operation receipt identity or sequence"},
      {"fewer receipts than index", jsonText(shortReceipts), "Invalid archived publication progress"},
      {"unknown phase", jsonText(unknownPhase), "Invalid archived publication progress"},
      {"negative offset", jsonText(negative), "Invalid archived publication progress"},
      {"index past the plan", jsonText(pastPlan), "Invalid archived publication progress"},
      {"receipt not an object", jsonText(textReceipt), "Invalid JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      // Written straight into the database because some of these texts are not JSON and cannot go
      // through setProgress. The block closes the connection before the outbox reads the row.
      SQLite::Database db((fx.outbox.folder() / "client.sqlite").string(), SQLite::OPEN_READWRITE);
      SQLite::Statement update(db, "UPDATE archived_publication SET progress=? WHERE id=1");
      update.bind(1, c.text);
      update.exec();
    }
    // The three entry points must give the same refusal, so that neither sending, nor the
    // completion check, nor recovery works from a damaged record.
    expectRefusal<FormatError>([&] { ArchivedPublication::nextArchivedRequest(fx.outbox); }, c.refusal);
    expectRefusal<FormatError>([&] { ArchivedPublication::archivedOperationsComplete(fx.outbox); }, c.refusal);
    expectRefusal<FormatError>([&] { ArchivedPublication::recoverArchivedRequest(fx.outbox); }, c.refusal);
  }
  // Puts a valid record back first, so the changed batch digest is the only thing left to refuse.
  fx.setProgress(at(0, "start"));
  {
    SQLite::Database db((fx.outbox.folder() / "client.sqlite").string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE archived_publication SET batch_sha256='" + std::string(64, 'e') + "'");
  }
  expectRefusal<FormatError>([&] { ArchivedPublication::nextArchivedRequest(fx.outbox); },
                             "Archived publication batch identity differs");
  {
    SQLite::Database db((fx.outbox.folder() / "client.sqlite").string(), SQLite::OPEN_READWRITE);
    // A missing row is an error and is not taken for a publication still to begin or already done.
    db.exec("DELETE FROM archived_publication");
  }
  expectRefusal<FormatError>([&] { ArchivedPublication::nextArchivedRequest(fx.outbox); }, "No archived publication");
}

// These records have a known phase, an offset that is not negative and the right number of
// receipts; they are refused for what the current item needs. A commit at 1048576 of 2621440 bytes
// is too early, a chunk at the full size has nothing left to send, and a plant, such as the one at
// index 1, has no chunk phase.
TEST_F(ArchivedPublicationTest, PersistedRequestStateIsChecked) {
  fx.setProgress(at(4, "chunk", 0, std::string(32, 'A')));
  expectRefusal<FormatError>([&] { ArchivedPublication::nextArchivedRequest(fx.outbox); },
                             "Invalid persisted upload ID");
  fx.setProgress(at(4, "commit", kMiB, kUpload));
  expectRefusal<FormatError>([&] { ArchivedPublication::nextArchivedRequest(fx.outbox); }, "Upload is incomplete");
  fx.setProgress(at(4, "chunk", ArchivedOutbox::kLargeBytes, kUpload));
  expectRefusal<FormatError>([&] { ArchivedPublication::nextArchivedRequest(fx.outbox); },
                             "Invalid upload transfer state");
  fx.setProgress(at(1, "chunk", 0, kUpload));
  expectRefusal<FormatError>([&] { ArchivedPublication::nextArchivedRequest(fx.outbox); },
                             "Unexpected plant publication phase");
}

// After a restart it is unknown whether the last chunk or commit reached the server, so the record
// asks first and keeps in resume what was interrupted. A start has no upload ID to ask about and
// stays as it is. A record already inspecting is unchanged, so recovering twice does no harm.
TEST_F(ArchivedPublicationTest, RestartTurnsAnInterruptedChunkOrCommitIntoAnInspection) {
  struct Case {
    Json record;
    std::string phase;
    Json resume;
  };
  const std::vector<Case> cases = {
      {at(4, "chunk", kMiB, kUpload), "inspect", "chunk"},
      {at(4, "commit", ArchivedOutbox::kLargeBytes, kUpload), "inspect", "commit"},
      {at(4, "start"), "start", nullptr},
      {at(4, "inspect", kMiB, kUpload, "chunk"), "inspect", "chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(jsonText(c.record["phase"]));
    fx.setProgress(c.record);
    ArchivedPublication::recoverArchivedRequest(fx.outbox);
    Json after = fx.progress();
    EXPECT_EQ(after["phase"], c.phase);
    EXPECT_EQ(after["resume"], c.resume);
    // The offset must survive, because the inspection compares the server's offset with it to
    // decide whether the chunk arrived.
    EXPECT_EQ(after["offset"], c.record["offset"]);
  }
}

// The plant body limit holds on the bytes sent, not on the plant alone.
TEST(ArchivedPublicationLimits, PlantBodyAtTheServerLimitIsSentAndOneByteMoreIsNot) {
  // Publishes a plant with a filler text of the given length and returns the size of its request
  // body, or nothing when the limit refuses it. Each call needs its own suffix, which gives it a
  // separate outbox and ledger.
  auto bodyOf = [](test::PublicationFixture& fx, const std::string& suffix, size_t filler) -> std::optional<size_t> {
    fx.result["plants"][3]["plant"]["fields"]["9"] = std::string(filler, 'n');
    auto outbox = fx.initializedOutbox(suffix);
    fx.enqueue(outbox, fx.stagedLedger(suffix));
    ArchivedPublication::resumeFileBackedPublication(outbox);
    auto items = ArchivedPublication::_plan(outbox.pendingBatch());
    // Starts at index 2 so that the next request is the third plan item. The two items before it
    // need believable receipts, or the record would be refused before any body is built.
    Json progress{{"index", 2},           {"phase", "start"},  {"offset", 0},
                  {"upload_id", nullptr}, {"resume", nullptr}, {"receipts", Json::array()}};
    for (int i = 0; i < 2; ++i) {
      int64_t expected = items[size_t(i)]["expected_revision"];
      progress["receipts"].push_back(Json{{"ok", true},
                                          {"id", items[size_t(i)]["id"]},
                                          {"seq", 8 + i},
                                          {"revision", expected + 1},
                                          {"operation", "update"}});
    }
    SQLite::Database db((outbox.folder() / "client.sqlite").string(), SQLite::OPEN_READWRITE);
    SQLite::Statement update(db, "UPDATE archived_publication SET progress=? WHERE id=1");
    update.bind(1, jsonText(progress));
    update.exec();
    try {
      return ArchivedPublication::nextArchivedRequest(outbox)->body().size();
    } catch (const FormatError& e) {
      // Other format errors would end up here too; checking the message keeps them from passing as
      // the size limit.
      EXPECT_EQ(e.message(), "Plant request exceeds archived server limit");
      return std::nullopt;
    }
  };
  test::PublicationFixture fx;
  auto probe = bodyOf(fx, "probe", 1000);
  ASSERT_TRUE(probe);
  // Each filler letter takes one byte in the JSON body, so the distance to the limit can simply be
  // added to the filler. If the probe's body were 400 bytes short of the limit, the filler would
  // become 1400 letters and the body would meet the limit exactly.
  size_t exact = 1000 + (ArchivedPublication::maxPlantBody - *probe);
  EXPECT_EQ(bodyOf(fx, "exact", exact), ArchivedPublication::maxPlantBody);
  EXPECT_EQ(bodyOf(fx, "over", exact + 1), std::nullopt);
}

// Every item before the large photograph finished, its upload open at 0.
void atFirstLargeChunk(const ArchivedOutbox& box, const std::vector<Json>& items) {
  Json receipts = Json::array();
  // The first four plan items are the three plants and the small photograph. Their receipts run
  // from seq 8 to 11, and index 4 is then the large photograph.
  for (size_t i = 0; i < 4; ++i) {
    const Json& item = items[i];
    Json receipt{{"ok", true}, {"id", item["id"]}, {"seq", 8 + int64_t(i)}};
    if (item["kind"] == "plant") {
      const int64_t expected = item["expected_revision"];
      receipt["revision"] = expected + 1;
      receipt["operation"] = expected == 0 ? "create" : "update";
    } else {
      for (const char* key : {"plant_id", "sha256", "bytes"}) receipt[key] = item[key];
      receipt["revision"] = 1;
    }
    receipts.push_back(receipt);
  }
  box.setProgress(Json{{"index", 4},
                       {"phase", "chunk"},
                       {"offset", 0},
                       {"upload_id", kUpload},
                       {"resume", nullptr},
                       {"receipts", receipts}});
}

// Within one run the rebuilt chunk request and the pending batch come from
// what was verified before only while their inputs are unchanged: a change
// between sending a chunk and recording its response is still refused, and
// the record stays.
TEST(ArchivedPublicationRun, ChangesBetweenSendAndRecordAreNotHiddenByTheRun) {
  // A change made between sending and recording. It gets the outbox database and the path of the
  // staged photograph, and uses whichever it needs.
  struct Case {
    std::string name;
    std::function<void(SQLite::Database&, const fs::path&)> change;
    std::string refusal;  // empty: the response is recorded
  };
  const std::vector<Case> cases = {
      {"unchanged", [](SQLite::Database&, const fs::path&) {}, ""},
      {"staged file rewritten in place",
       [](SQLite::Database&, const fs::path& file) {
         const auto written = fs::last_write_time(file);
         {
           // Opened for both reading and writing because opening for writing alone would empty the
           // file. The size must stay the same, so that the changed content is what gets noticed.
           std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
           char first = 0;
           out.read(&first, 1);
           out.seekp(0);
           // Inverting the bits always yields a different byte, whatever the photograph begins
           // with.
           first = char(~first);
           out.write(&first, 1);
         }
         // A rewrite within the clock's tick keeps the time; this one may not.
         fs::last_write_time(file, written + std::chrono::seconds(1));
       },
       "Staged media chunk integrity differs"},
      {"chunk row digest",
       [](SQLite::Database& db, const fs::path&) {
         // The size picks out full first chunks. The small photograph also has a chunk at offset
         // 0, but a shorter one, and its row stays intact.
         db.exec("UPDATE x18_chunks SET chunk_sha256='" + std::string(64, 'f') +
                 "' WHERE offset=0 AND bytes=" + std::to_string(1048576));
       },
       "Persisted publication chunk binding differs"},
      {"pending payload",
       [](SQLite::Database& db, const fs::path&) { db.exec("UPDATE pending SET payload=payload||' '"); },
       "Pending file-backed payload differs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new outbox for each case, since the changes damage it for good.
    ArchivedOutbox box("run");
    auto items = ArchivedPublication::_plan(box.outbox.pendingBatch());
    atFirstLargeChunk(box, items);
    OutboxRunCache cache;
    // The scope covers both the sending and the recording, so the second step could be served from
    // the cache. Declared after the cache, it is destroyed before it.
    OutboxRunCache::Scope scope(cache);
    auto sent = ArchivedPublication::nextArchivedRequest(box.outbox);
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->method(), "PATCH");
    const std::string before = box.progressText();
    {
      SQLite::Database db((box.outbox.folder() / "client.sqlite").string(), SQLite::OPEN_READWRITE);
      // The outbox names the folder of its staged media, where a file is stored under the digest
      // of its content.
      const fs::path root = db.execAndGet("SELECT media_root FROM x18_file_backed").getString();
      c.change(db, root / "media" / items[4]["sha256"].get<std::string>());
    }
    Json answer{{"upload_id", kUpload}, {"bytes", ArchivedOutbox::kLargeBytes}, {"state", "open"}, {"offset", kMiB}};
    if (c.refusal.empty()) {
      // With nothing changed the answer must go through; otherwise the refusals in the other cases
      // would prove little about the changes.
      ArchivedPublication::recordArchivedResponse(box.outbox, *sent, answer, 200);
      EXPECT_EQ(box.progress()["offset"], kMiB);
      continue;
    }
    expectRefusal<FormatError>([&] { ArchivedPublication::recordArchivedResponse(box.outbox, *sent, answer, 200); },
                               c.refusal);
    EXPECT_EQ(box.progressText(), before);
  }
}

// The run hands a chunk's verified bytes to the rebuilt request once; a
// request built again within the same run reads and verifies the file again
// and carries the same bytes.
TEST(ArchivedPublicationRun, AChunkBuiltAThirdTimeInOneRunCarriesItsBytes) {
  ArchivedOutbox box("again");
  auto items = ArchivedPublication::_plan(box.outbox.pendingBatch());
  atFirstLargeChunk(box, items);
  OutboxRunCache cache;
  OutboxRunCache::Scope scope(cache);
  auto first = ArchivedPublication::nextArchivedRequest(box.outbox);
  auto second = ArchivedPublication::nextArchivedRequest(box.outbox);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->body().size(), size_t(kMiB));
  // Compared as a plain condition, so that a failure does not print a mebibyte of bytes twice.
  EXPECT_TRUE(first->body() == second->body());
  Json answer{{"upload_id", kUpload}, {"bytes", ArchivedOutbox::kLargeBytes}, {"state", "open"}, {"offset", kMiB}};
  // Recording rebuilds the chunk to check the binding, which is the third build in this run. The
  // bytes handed over once are gone by then, so an empty or stale body would show up here as a
  // refusal.
  ArchivedPublication::recordArchivedResponse(box.outbox, *first, answer, 200);
  EXPECT_EQ(box.progress()["offset"], kMiB);
}

}  // namespace
}  // namespace hvl
