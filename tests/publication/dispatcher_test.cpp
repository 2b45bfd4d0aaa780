#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/base/errors.h"
#include "app/platform/fault.h"
#include "app/publication/archived_publication.h"
#include "app/publication/publication_dispatcher.h"
#include "tests/publication/dispatch_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/test_clock.h"

namespace hvl {
namespace {

using test::ArchivedOutbox;
using test::DispatchStandin;
using test::expectRefusal;

class DispatcherTest : public ::testing::Test {
 protected:
  ArchivedOutbox fx;
  DispatchStandin nas;

  // Publishes with a new dispatcher after every failure, as the next attempt
  // would; the failure messages in order.
  std::vector<std::string> publishThroughFailures(int attempts = 20) {
    std::vector<std::string> failures;
    for (int n = 0; n < attempts; ++n) {
      auto dispatcher = nas.dispatcher(fx.outbox);
      try {
        test::dispatchAll(dispatcher);
        return failures;
      } catch (const Failure& e) {
        failures.push_back(e.message());
        EXPECT_TRUE(dispatcher.failed());
        expectRefusal<StateError>([&] { dispatcher.runOne(); }, "Failed dispatcher must be replaced");
      }
    }
    ADD_FAILURE() << "publication never finished";
    return failures;
  }

  // The receipts agree with what the server holds now, and every change was
  // applied exactly once.
  void expectPublishedOnce() {
    ASSERT_TRUE(ArchivedPublication::archivedOperationsComplete(fx.outbox));
    Json receipts = ArchivedPublication::archivedReceipts(fx.outbox);
    ASSERT_EQ(receipts.size(), 5u);
    std::vector<int64_t> seqs;
    for (const auto& r : receipts) seqs.push_back(r["seq"]);
    EXPECT_EQ(seqs, (std::vector<int64_t>{8, 9, 10, 11, 12}));
    EXPECT_EQ(nas.state->entry("aster")->revision, 2);
    EXPECT_EQ(nas.state->entry("aster")->plant["common"], "Blue aster");
    EXPECT_TRUE(nas.state->entry("salvia")->deleted);
    EXPECT_EQ(nas.state->entry("yarrow")->revision, 1);
    EXPECT_EQ(nas.state->latestSeq(), 12);
    for (const auto& [id, bytes] : {std::pair{"aster-flower", &fx.small}, std::pair{"yarrow-whole", &fx.large}}) {
      auto photo = nas.state->photo(id);
      ASSERT_TRUE(photo) << id;
      EXPECT_EQ(photo->revision, 1);
      EXPECT_EQ(photo->sha256, sha256Hex(*bytes));
      EXPECT_EQ(nas.state->asset(photo->sha256), *bytes);
      EXPECT_EQ(photo->metadata->value("citation", ""), "A. Grower | own garden");
    }
    // 3 plants, 2 upload starts, 1 + 3 chunks, 2 commits.
    EXPECT_EQ(nas.syncWrite->appliedCount(), 11);
  }
};

TEST_F(DispatcherTest, PublishesRequestByRequestWithEveryReceiptRecorded) {
  auto dispatcher = nas.dispatcher(fx.outbox);
  std::vector<size_t> receiptsAfterEachCall;
  while (dispatcher.runOne()) receiptsAfterEachCall.push_back(fx.progress()["receipts"].size());
  EXPECT_EQ(receiptsAfterEachCall, (std::vector<size_t>{1, 2, 3, 3, 3, 4, 4, 4, 4, 4, 5}));

  auto writes = nas.writes();
  ASSERT_EQ(writes.size(), 11u);
  const std::string first = writes[4].substr(6);  // "PATCH /sync/v1/photo-uploads/<id>"
  const std::string second = writes[7].substr(6);
  EXPECT_EQ(writes,
            (std::vector<std::string>{"PUT /sync/v1/plants/aster", "PUT /sync/v1/plants/salvia",
                                      "PUT /sync/v1/plants/yarrow", "POST /sync/v1/photo-uploads", "PATCH " + first,
                                      "POST " + first + "/commit", "POST /sync/v1/photo-uploads", "PATCH " + second,
                                      "PATCH " + second, "PATCH " + second, "POST " + second + "/commit"}));
  expectPublishedOnce();
  // Every chunk but the first of the run was read on the dispatcher's worker.
  EXPECT_GT(dispatcher.readAheadCpuSeconds(), 0.0);
  // Done: nothing more to send, and the dispatcher stays usable.
  EXPECT_FALSE(dispatcher.runOne());
  EXPECT_FALSE(dispatcher.failed());
  EXPECT_EQ(nas.writes().size(), 11u);
}

TEST_F(DispatcherTest, OnlyTheApprovedEditionNasIsAccepted) {
  // Both origins are ones the transport itself takes.
  for (const std::string& origin :
       {std::string("https://sync.other.example/"), "https://" + std::string(edition::syncHost) + ":8443/"}) {
    auto transport = HttpsTransport::https(origin, nas.sessionHeaders(), [] { return true; });
    expectRefusal<StateError>([&] { PublicationDispatcher::authenticatedTest(fx.outbox, transport); },
                              "Authenticated publication requires the approved edition NAS", origin);
  }
  EXPECT_TRUE(nas.writes().empty());
}

// Refused answers name the phase, the method, the status and a known server
// word; a new dispatcher inspects an interrupted upload and goes on.
TEST_F(DispatcherTest, RefusedAnswersNameThePhaseAndTheServerWord) {
  auto refuse = [&](peers::WriteRoute route, int status, const std::string& body) {
    nas.fault(route, [&](peers::WriteFault& f) {
      f.refuse = status;
      f.body = body;
    });
  };
  refuse(peers::WriteRoute::plants, 412, R"({"error":"plant_missing_or_deleted"})");
  refuse(peers::WriteRoute::uploadStart, 409, R"({"error":"photo_id_already_pending"})");
  refuse(peers::WriteRoute::uploadChunk, 409, R"({"error":"offset_conflict"})");
  refuse(peers::WriteRoute::uploadInspect, 404, R"({"error":"Unknown upload"})");
  refuse(peers::WriteRoute::uploadChunk, 409, R"({"error":"Offset conflict."})");
  refuse(peers::WriteRoute::uploadChunk, 409, "<html>busy</html>");
  refuse(peers::WriteRoute::uploadCommit, 500, R"({"error":"Upload storage unavailable"})");
  const std::string p = "Publication request not accepted: ";
  EXPECT_EQ(publishThroughFailures(), (std::vector<std::string>{
                                          p + "phase=plant, method=PUT, HTTP 412, plant_missing_or_deleted",
                                          p + "phase=start, method=POST, HTTP 409, photo_id_already_pending",
                                          p + "phase=chunk, method=PATCH, HTTP 409, offset_conflict",
                                          p + "phase=inspect, method=GET, HTTP 404, Unknown upload",
                                          p + "phase=chunk, method=PATCH, HTTP 409, unclassified server response",
                                          p + "phase=chunk, method=PATCH, HTTP 409, unclassified server response",
                                          p + "phase=commit, method=POST, HTTP 500, Upload storage unavailable",
                                      }));
  expectPublishedOnce();
}

TEST(DispatcherWords, EveryServerWordIsReportedAndAnythingElseIsUnclassified) {
  for (const char* word :
       {"Invalid upload request", "Upload storage unavailable", "Unknown upload", "Not found", "request_id_conflict",
        "upload_aborted", "photo_id_already_exists", "photo_id_already_pending", "plant_missing_or_deleted",
        "too_many_pending_uploads", "upload_not_open", "offset_conflict", "checksum_mismatch", "already_committed"})
    EXPECT_EQ(PublicationDispatcher::_errorWord(jsonText(Json{{"error", word}})), word);
  for (const std::string& body :
       {std::string(R"({"error":"offset conflict"})"), std::string(R"({"error":["Not found"]})"),
        std::string(R"(["offset_conflict"])"), std::string("offset_conflict"),
        std::string(R"({"message":"Not found"})"), std::string("")})
    EXPECT_EQ(PublicationDispatcher::_errorWord(body), "unclassified server response") << body;
}

// An answer lost after the server applied the request: the next dispatcher
// resends a plant or an upload start with its request id, and inspects an
// upload whose chunk or commit may have arrived.
TEST_F(DispatcherTest, LostAnswersAfterTheServerAppliedAreResumedWithoutApplyingTwice) {
  for (auto route : {peers::WriteRoute::plants, peers::WriteRoute::uploadStart, peers::WriteRoute::uploadChunk,
                     peers::WriteRoute::uploadCommit})
    nas.fault(route, [](peers::WriteFault& f) { f.dropResponse = true; });
  auto failures = publishThroughFailures();
  EXPECT_EQ(failures.size(), 4u);
  expectPublishedOnce();

  // The resent PUT and upload start carried the request ids of the first ones.
  std::vector<std::string> asterIds, startIds;
  for (const auto& r : nas.server->requests()) {
    if (r.method == "PUT" && r.path == "/sync/v1/plants/aster") asterIds.push_back(parseJson(r.body)["request_id"]);
    if (r.method == "POST" && r.path == "/sync/v1/photo-uploads") startIds.push_back(parseJson(r.body)["request_id"]);
  }
  EXPECT_EQ(asterIds, (std::vector<std::string>{fx.requestId(0), fx.requestId(0)}));
  ASSERT_EQ(startIds.size(), 3u);
  EXPECT_EQ(startIds[0], fx.requestId(3));
  EXPECT_EQ(startIds[1], fx.requestId(3));
  EXPECT_EQ(startIds[2], fx.requestId(4));
  // After the lost chunk and the lost commit, the upload was inspected.
  size_t inspections = 0;
  for (const auto& r : nas.server->requests()) inspections += r.method == "GET";
  EXPECT_EQ(inspections, 2u);
}

TEST_F(DispatcherTest, ASilentServerMeetsThe30SecondDeadline) {
  test::TestClock clock(test::TestClock::kJanuary2026);
  TransportLimits limits;
  limits.deadlineClock = &clock;
  auto dispatcher = nas.dispatcher(fx.outbox, limits);
  nas.fault(peers::WriteRoute::plants, [](peers::WriteFault& f) {
    f.dripBytes = 1;
    f.dripMicros = 1'000'000;
  });
  std::optional<std::string> outcome;
  std::atomic<bool> finished{false};
  std::thread send([&] {
    try {
      dispatcher.runOne();
      outcome = "(sent)";
    } catch (const TimeoutError& e) {
      outcome = e.message();
    } catch (const Failure& e) {
      outcome = std::string(e.typeName()) + ": " + e.message();
    }
    finished = true;
  });
  ASSERT_TRUE(test::eventually([&] { return nas.syncWrite->appliedCount() == 1; }));
  clock.advance(29 * kMicrosPerSecond);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(finished.load()) << "gave up before 30 seconds";
  auto advanced = std::chrono::steady_clock::now();
  clock.advance(1 * kMicrosPerSecond);
  send.join();
  EXPECT_EQ(outcome, "Transport deadline expired");
  EXPECT_LT(std::chrono::steady_clock::now() - advanced, std::chrono::seconds(5)) << "not the injected clock";
  EXPECT_TRUE(dispatcher.failed());
  EXPECT_EQ(fx.progress()["index"], 0);

  // The next attempt gets the stored answer of the applied request.
  auto next = nas.dispatcher(fx.outbox);
  EXPECT_TRUE(next.runOne());
  EXPECT_EQ(fx.progress()["index"], 1);
  EXPECT_EQ(nas.state->entry("aster")->revision, 2);
}

// What the answer to a plant request must be before it is recorded; the
// server applied the request each time, so the next attempt resends it.
TEST_F(DispatcherTest, AnswersAreBoundedTypedAndChecked) {
  struct Case {
    std::string label;
    std::function<void(peers::WriteFault&)> set;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"declared 65,537 bytes", [](auto& f) { f.oversize = 65537; }, "Receipt too large"},
      {"chunked 65,537 bytes",
       [](auto& f) {
         f.oversize = 65537;
         f.oversizeDeclared = false;
       },
       "Receipt too large"},
      {"refused status, oversize",
       [](auto& f) {
         f.status = 500;
         f.oversize = 70000;
       },
       "Receipt too large"},
      {"text/plain", [](auto& f) { f.contentType = "text/plain"; }, "Expected JSON publication response"},
      {"no content type", [](auto& f) { f.contentType = ""; }, "Expected JSON publication response"},
      {"a list", [](auto& f) { f.body = "[1,2]"; }, "Expected JSON object"},
      {"malformed JSON", [](auto& f) { f.body = "{\"ok\":"; }, "Invalid JSON."},
      {"malformed UTF-8", [](auto& f) { f.body = "{\"ok\":true,\"id\":\"\xff\"}"; }, "Invalid JSON."},
      {"seq as text",
       [](auto& f) {
         f.patch = Json{{"seq", "8"}};
       },
       "Invalid operation receipt identity or sequence"},
      {"revision skipped",
       [](auto& f) {
         f.patch = Json{{"revision", 3}};
       },
       "Invalid server-assigned plant revision"},
      {"receipt without ok",
       [](auto& f) {
         f.patch = Json{{"ok", nullptr}};
       },
       "Invalid operation receipt identity or sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    nas.fault(peers::WriteRoute::plants, c.set);
    auto dispatcher = nas.dispatcher(fx.outbox);
    try {
      dispatcher.runOne();
      ADD_FAILURE() << "recorded";
    } catch (const Failure& e) {
      EXPECT_EQ(e.message(), c.refusal);
      EXPECT_EQ(e.typeName(), std::string("FormatException"));
    }
    EXPECT_TRUE(dispatcher.failed());
    EXPECT_EQ(fx.progress()["index"], 0);
  }
  // 65,536 bytes, as JSON with a charset parameter, is a receipt.
  nas.fault(peers::WriteRoute::plants, [](auto& f) {
    f.oversize = 65536;
    f.contentType = "application/json; charset=utf-8";
  });
  auto dispatcher = nas.dispatcher(fx.outbox);
  EXPECT_TRUE(dispatcher.runOne());
  // A second receipt whose seq does not rise above the first is refused.
  nas.fault(peers::WriteRoute::plants, [](auto& f) { f.patch = Json{{"seq", 8}}; });
  expectRefusal<FormatError>([&] { dispatcher.runOne(); }, "Operation receipt sequence did not advance");
  EXPECT_EQ(fx.progress()["index"], 1);
  EXPECT_EQ(nas.state->entry("aster")->revision, 2);
}

TEST_F(DispatcherTest, OneCallAtATime) {
  auto dispatcher = nas.dispatcher(fx.outbox);
  nas.fault(peers::WriteRoute::plants, [](peers::WriteFault& f) {
    f.dripBytes = 16;
    f.dripMicros = 100'000;
  });
  std::atomic<bool> sent{false};
  std::thread first([&] { sent = dispatcher.runOne(); });
  ASSERT_TRUE(test::eventually([&] { return nas.syncWrite->appliedCount() == 1; }));
  EXPECT_TRUE(dispatcher.running());
  expectRefusal<StateError>([&] { dispatcher.runOne(); }, "Publication operation already running");
  first.join();
  EXPECT_TRUE(sent.load());
  EXPECT_FALSE(dispatcher.failed());
  EXPECT_EQ(fx.progress()["index"], 1);
  EXPECT_TRUE(dispatcher.runOne());
}

// The next chunk is read while the one before is sent and recorded. A staged
// file that changes after that read is met as it is now, so the request for
// the changed chunk never leaves.
TEST(DispatcherReadAhead, AStagedFileChangedAfterTheNextChunkWasReadIsRefusedAsItIsNow) {
  namespace fs = std::filesystem;
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> change;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"second chunk rewritten in place",
       [](const fs::path& file) {
         std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
         out.seekp(1048576 + 17);
         out.put('\x5a');
       },
       "Staged media chunk integrity differs"},
      {"cut after the first chunk", [](const fs::path& file) { fs::resize_file(file, 1048576 + 100); },
       "Staged upload media differs"},
      {"removed", [](const fs::path& file) { fs::remove(file); }, "Missing or linked file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ArchivedOutbox fx;
    DispatchStandin nas;
    SQLite::Database db((fx.outbox.folder() / "client.sqlite").string(), SQLite::OPEN_READONLY);
    const fs::path staged = fs::path(db.execAndGet("SELECT media_root FROM x18_file_backed WHERE id=1").getString()) /
                            "media" / sha256Hex(fx.large);
    auto dispatcher = nas.dispatcher(fx.outbox);
    // Three plants, the small photograph, the large one's start and first chunk.
    for (int n = 0; n < 8; ++n) ASSERT_TRUE(dispatcher.runOne());
    ASSERT_EQ(fx.progress()["offset"], 1048576);
    c.change(staged);
    expectRefusal<FormatError>([&] { dispatcher.runOne(); }, c.refusal);
    EXPECT_EQ(nas.writes().size(), 8u);
    EXPECT_EQ(fx.progress()["offset"], 1048576);
  }
}

struct FaultReset {
  ~FaultReset() { platform::setFaultHandler({}); }
};

// The next request is connected while the response before it commits, but
// none of its bytes leaves before that commit has returned: each request
// reaches the server after the commit of the response before it, even with
// the commit held back long enough for an early request to arrive.
TEST_F(DispatcherTest, NoRequestLeavesBeforeTheResponseBeforeItIsDurable) {
  FaultReset reset;
  std::vector<Micros> committed;  // when each response's commit returned
  platform::setFaultHandler([&](std::string_view point) {
    if (point == "archive.progress.before-commit") std::this_thread::sleep_for(std::chrono::milliseconds(40));
    if (point == "archive.progress.committed") committed.push_back(steadyMicros());
  });
  auto dispatcher = nas.dispatcher(fx.outbox);
  EXPECT_EQ(test::dispatchAll(dispatcher), 11);
  platform::setFaultHandler({});

  std::vector<peers::SeenRequest> sent;
  for (const auto& r : nas.server->requests())
    if (r.path.rfind("/sync/v1/plants/", 0) == 0 || r.path.rfind("/sync/v1/photo-", 0) == 0) sent.push_back(r);
  ASSERT_EQ(sent.size(), 11u);
  ASSERT_EQ(committed.size(), 11u);
  for (size_t i = 1; i < sent.size(); ++i)
    EXPECT_GT(sent[i].arrivedAt, committed[i - 1]) << i << ": " << sent[i].method << " " << sent[i].path;
  // Every request but the first went on a connection made ahead.
  EXPECT_EQ(dispatcher.speculationsSent(), 10);
  expectPublishedOnce();
}

// A request connected ahead goes only as the committed record asks for it,
// while the session is authorized: otherwise it is withheld with nothing of
// it sent, and the record's own request goes as usual or is refused as usual.
TEST(DispatcherConnectAhead, ARequestTheRecordNoLongerAsksForIsWithheldUnsent) {
  struct Case {
    std::string label;
    std::function<void(ArchivedOutbox&, std::atomic<bool>& authorized)> change;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"record turned to an inspection",
       [](ArchivedOutbox& fx, std::atomic<bool>&) { ArchivedPublication::recoverArchivedRequest(fx.outbox); },
       std::nullopt},
      {"authorization withdrawn", [](ArchivedOutbox&, std::atomic<bool>& authorized) { authorized = false; },
       "Synchronization transport not authorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ArchivedOutbox fx;
    DispatchStandin nas;
    std::atomic<bool> authorized{true};
    auto dispatcher = PublicationDispatcher::authenticatedTest(
        fx.outbox, HttpsTransport::https(DispatchStandin::origin(), nas.sessionHeaders(),
                                         [&authorized] { return authorized.load(); }));
    // Three plants, the small photograph, the large one's start: the record
    // asks for its first chunk, connected ahead and held.
    for (int n = 0; n < 7; ++n) ASSERT_TRUE(dispatcher.runOne());
    ASSERT_EQ(fx.progress()["phase"], "chunk");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(nas.writes().size(), 7u);
    c.change(fx, authorized);
    if (c.refusal) {
      expectRefusal<StateError>([&] { dispatcher.runOne(); }, *c.refusal);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(nas.writes().size(), 7u);
      continue;
    }
    test::dispatchAll(dispatcher);
    EXPECT_TRUE(ArchivedPublication::archivedOperationsComplete(fx.outbox));
    auto writes = nas.writes();
    ASSERT_EQ(writes.size(), 12u);
    // The inspection comes first, then each chunk once.
    ASSERT_EQ(writes[7].substr(0, 4), "GET ");
    const std::string upload = writes[7].substr(4);
    std::vector<std::string> offsets;
    for (const auto& r : nas.server->requests())
      if (r.method == "PATCH" && r.path == upload) offsets.push_back(r.headers.find("X-Upload-Offset")->second);
    EXPECT_EQ(offsets, (std::vector<std::string>{"0", "1048576", "2097152"}));
  }
}

// The chunk after a chunk is connected while that chunk is on its way. When
// the chunk is refused, its successor never leaves; the next dispatcher
// inspects the upload and sends each chunk from there.
TEST(DispatcherConnectAhead, AChunkRefusedWhileItsSuccessorWasConnectedLeavesTheSuccessorUnsent) {
  ArchivedOutbox fx;
  DispatchStandin nas;
  const auto patchOffsets = [&] {
    std::vector<std::string> offsets;
    for (const auto& r : nas.server->requests())
      if (r.method == "PATCH") offsets.push_back(r.headers.find("X-Upload-Offset")->second);
    return offsets;
  };
  auto dispatcher = nas.dispatcher(fx.outbox);
  // Three plants, the small photograph, the large one's start and first chunk.
  for (int n = 0; n < 8; ++n) ASSERT_TRUE(dispatcher.runOne());
  ASSERT_EQ(fx.progress()["offset"], 1048576);
  nas.fault(peers::WriteRoute::uploadChunk, [](peers::WriteFault& f) {
    f.refuse = 409;
    f.body = R"({"error":"offset_conflict"})";
  });
  expectRefusal<StateError>([&] { dispatcher.runOne(); },
                            "Publication request not accepted: phase=chunk, method=PATCH, HTTP 409, offset_conflict");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(patchOffsets(), (std::vector<std::string>{"0", "0", "1048576"}));
  EXPECT_EQ(fx.progress()["offset"], 1048576);

  auto next = nas.dispatcher(fx.outbox);
  test::dispatchAll(next);
  EXPECT_TRUE(ArchivedPublication::archivedOperationsComplete(fx.outbox));
  EXPECT_EQ(patchOffsets(), (std::vector<std::string>{"0", "0", "1048576", "1048576", "2097152"}));
}

TEST(DispatcherWithoutBatch, AnOutboxWithoutPendingBatchFailsTheDispatcher) {
  test::PublicationFixture fx;
  auto outbox = fx.initializedOutbox();
  auto transport =
      HttpsTransport::https(DispatchStandin::origin(), {{"Authorization", "Bearer token"}}, [] { return true; });
  auto dispatcher = PublicationDispatcher::authenticatedTest(outbox, transport);
  expectRefusal<StateError>([&] { dispatcher.runOne(); }, "No pending publication");
  EXPECT_TRUE(dispatcher.failed());
  EXPECT_FALSE(dispatcher.running());
  expectRefusal<StateError>([&] { dispatcher.runOne(); }, "Failed dispatcher must be replaced");
}

// Later calls check for the batch on the connection that builds the request.
TEST_F(DispatcherTest, ABatchGoneBetweenTwoCallsFailsTheNextOne) {
  auto dispatcher = nas.dispatcher(fx.outbox);
  ASSERT_TRUE(dispatcher.runOne());
  {
    SQLite::Database db((fx.outbox.folder() / "client.sqlite").string(), SQLite::OPEN_READWRITE);
    db.exec("DELETE FROM pending");
  }
  expectRefusal<StateError>([&] { dispatcher.runOne(); }, "No pending publication");
  EXPECT_EQ(nas.writes().size(), 1u);
}

}  // namespace
}  // namespace hvl
