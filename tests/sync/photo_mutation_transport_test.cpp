#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/base/sha256.h"
#include "tests/peers/sample_images.h"
#include "tests/sync/sync_write_fixture.h"

namespace hvl::test {
namespace {

// Has the form of a valid fingerprint, 64 lower-case hex characters, but belongs to no layout on
// the server. It passes the client's format check and is then refused as a mismatch when a test
// publishes against it.
const std::string kFingerprint(64, 'a');

// Seeds the server with one plant, two "leaf" photographs and one "whole" photograph, each at
// revision 1. The tests depend on these numbers: a first mutation expects revision 1 and yields 2,
// and the change feed starts at sequence 4, one event for the plant and one for each photograph.
class PhotoMutationTransportTest : public SyncWriteStandinTest {
 protected:
  // The base class is set up before its state is used, and the plant goes in before the
  // photographs that name it.
  void SetUp() override {
    SyncWriteStandinTest::SetUp();
    state->publishPlant(peers::SyncServiceState::samplePlant("acer-rubrum", "Acer rubrum", "Red maple"), kUser);
    for (const char* id : {"acer-leaf-1", "acer-leaf-2"}) addServerPhoto(id, "leaf");
    addServerPhoto("acer-whole-1", "whole");
  }

  // Writes straight into the server's state rather than through a transport, so it does not raise
  // the writeRequests() count that several tests expect to be zero.
  void addServerPhoto(const std::string& id, const std::string& category) {
    peers::SyncServiceState::Photo photo;
    photo.id = id;
    photo.plantId = "acer-rubrum";
    photo.category = category;
    photo.metadata = Json{{"credit", "A. Grower"}, {"updated_at", 1}};
    state->putPhoto(photo, peers::samplePng(64, 48, ++_seed), kUser);
  }

  // Cuts a SHA-256 digest to its first 32 hex digits, the lower-case form the transport accepts as
  // a request id. The result depends on n alone: calling rid(1) twice makes a resend, while rid(2)
  // makes a new request.
  static std::string rid(int n) { return sha256Hex("mutation " + std::to_string(n)).substr(0, 32); }

  // Queues one altered answer for a route. The tests add a fault before each call they want bent
  // and expect the call after it to be answered normally, so a fault must not be queued without a
  // request to use it up.
  void fault(peers::WriteRoute route, const std::function<void(peers::WriteFault&)>& shape) {
    peers::WriteFault f;
    f.route = route;
    shape(f);
    syncWrite->addFault(f);
  }

  // Opens a replacement of acer-leaf-1 against revision 1. The citation is padded with spaces on
  // purpose and the source is absent, so the request body can show that the first is trimmed and
  // the second left out. Passing the same n and bytes again is a resend.
  Json startReplacement(const HttpsTransport& t, const std::string& bytes, int n = 1) {
    return t.startPhotoReplacement("acer-leaf-1", "acer-rubrum", rid(n), 1, "leaf_new.png", sha256Hex(bytes),
                                   int64_t(bytes.size()), "  A. Grower  ", std::string("A. Grower"), std::nullopt,
                                   "Kitchen laptop");
  }

  // Raised before each use, so every photograph added in a test gets its own image seed: 1, 2 and
  // 3 in SetUp, then 4 onward.
  uint32_t _seed = 0;
};

TEST_F(PhotoMutationTransportTest, ADeletionIsReceiptedAndReachesFeedStatusAndLayout) {
  // The photograph about to be deleted is also the primary one, so the deletion has to repair two
  // things in this layout: the id list and the primary choice.
  state->putLayout({"acer-rubrum", "leaf", 1, {"acer-leaf-1", "acer-leaf-2"}, "acer-leaf-1"});
  auto t = transport();
  Json receipt = t.sendPhotoDeletion(1, "acer-leaf-1", "acer-rubrum", rid(1));
  EXPECT_EQ(receipt["revision"], 2);
  EXPECT_EQ(receipt["operation"], "delete");
  const auto seen = server->requests().back();
  // Compares the body as text, not as parsed JSON, so the order of the keys and the lack of spaces
  // are part of what is checked. Reordering fields in the transport breaks this line.
  EXPECT_EQ(seen.body,
            "{\"operation\":\"delete\",\"photo_id\":\"acer-leaf-1\",\"plant_id\":\"acer-rubrum\",\"request_id\":\"" +
                rid(1) + "\",\"expected_revision\":1}");
  EXPECT_EQ(seen.headers.find("Content-Type")->second, "application/json");

  auto client = verifiedClient();
  // Three photographs were seeded and one was deleted, which leaves two.
  EXPECT_EQ(client->status().photos, 2);
  auto feed = client->allChanges();
  EXPECT_EQ(feed.back().seq, receipt["seq"].get<int64_t>());
  EXPECT_EQ(feed.back().operation, "delete");
  auto layout = state->layout("acer-rubrum", "leaf");
  EXPECT_EQ(layout.orderedIds, std::vector<std::string>{"acer-leaf-2"});
  // With acer-leaf-1 gone, the remaining photograph takes over as primary.
  EXPECT_EQ(layout.primaryId, "acer-leaf-2");

  // The same request id again: the same receipt, nothing applied twice.
  EXPECT_EQ(t.sendPhotoDeletion(1, "acer-leaf-1", "acer-rubrum", rid(1)), receipt);
  // The latest sequence is still the one in the first receipt, so the resend added no second event
  // to the feed.
  EXPECT_EQ(state->latestSeq(), receipt["seq"].get<int64_t>());
}

// Each case spoils one argument of an otherwise good deletion. The closing request count shows
// that the refusal came from the client, since a server refusal would also have raised an error
// but would have counted as a write.
TEST_F(PhotoMutationTransportTest, ArgumentsAreRefusedBeforeAnythingIsSent) {
  auto t = transport();
  struct Case {
    const char* label;
    int64_t revision;
    std::string photo, plant, request;
  };
  // The identity cases sit just outside the accepted form: an id of 129 characters, a dot or colon
  // inside an id, upper-case hex digits, and a request id cut from 32 to 31 characters by
  // substr(1).
  const Case cases[] = {
      {"revision 0", 0, "acer-leaf-1", "acer-rubrum", rid(1)},
      {"photo id with a dot", 1, "acer.leaf", "acer-rubrum", rid(1)},
      {"photo id of 129", 1, std::string(129, 'p'), "acer-rubrum", rid(1)},
      {"empty plant id", 1, "acer-leaf-1", "", rid(1)},
      {"plant id with a colon", 1, "acer-leaf-1", "acer:rubrum", rid(1)},
      {"upper-case request id", 1, "acer-leaf-1", "acer-rubrum", "0123456789ABCDEF0123456789abcdef"},
      {"request id of 31", 1, "acer-leaf-1", "acer-rubrum", rid(1).substr(1)},
  };
  for (const auto& c : cases)
    expectFailure<FormatError>([&] { t.sendPhotoDeletion(c.revision, c.photo, c.plant, c.request); },
                               "Invalid photograph mutation identity or revision.", c.label);

  expectFailure<FormatError>([&] { t.inspectPhotoReplacement("0123456789ABCDEF0123456789abcdef"); },
                             "Invalid replacement upload identity.");
  // The offset and the bytes are acceptable here, so the upload id "x" is what gets refused.
  expectFailure<FormatError>([&] { t.sendPhotoReplacementChunk("x", 0, "abc"); },
                             "Invalid replacement upload identity.");
  EXPECT_EQ(writeRequests(), 0u);
}

// Covers two separate gates: the origin the transport was built for, and the callback that says
// whether it may still be used. Both raise a StateError before a write request reaches the server.
TEST_F(PhotoMutationTransportTest, OnlyTheApprovedNasWithAuthorizationCarriesMutations) {
  struct Case {
    const char* label;
    std::string origin;
  };
  // The first origin has the right host and differs just by its port, which shows that the host
  // name alone is not enough.
  const Case cases[] = {
      {"with a port", "https://" + std::string(edition::syncHost) + ":8443/"},
      {"another host", "https://" + std::string(edition::authHost) + "/"},
  };
  for (const auto& c : cases) {
    auto other = HttpsTransport::https(c.origin, sessionHeaders(), [] { return true; });
    expectFailure<StateError>([&] { other.sendPhotoDeletion(1, "acer-leaf-1", "acer-rubrum", rid(1)); },
                              "Photo mutations require the approved edition NAS.", c.label);
    // Reading the layouts passes the same origin check as a deletion, although it changes nothing.
    expectFailure<StateError>([&] { other.fetchPhotoPresentation(); },
                              "Photo mutations require the approved edition NAS.", c.label);
  }
  // The origin is the accepted one this time, so the error must come from the callback returning
  // false.
  auto withdrawn = transport({}, [] { return false; });
  expectFailure<StateError>([&] { withdrawn.sendPhotoDeletion(1, "acer-leaf-1", "acer-rubrum", rid(1)); },
                            "Synchronization transport not authorized");
  EXPECT_EQ(writeRequests(), 0u);
  EXPECT_TRUE(state->photo("acer-leaf-1"));
}

// Calls the shared exchange function directly, with methods, paths and sizes that the public calls
// would not produce. This tests its own checks apart from those made earlier by sendPhotoDeletion
// and the others.
TEST_F(PhotoMutationTransportTest, TheExchangeAcceptsOnlyTheMutationOperationsAndBoundedBodies) {
  auto t = transport();
  const std::string upload = "/sync/v1/photo-uploads/0123456789abcdef0123456789abcdef";
  struct Case {
    const char* label;
    std::string method, path;
  };
  // Several entries use a real path with the wrong method, so method and path have to be matched
  // as a pair. The last one is a valid read request that still has no place among the mutations.
  const Case operations[] = {
      {"DELETE of the layouts", "DELETE", "/sync/v1/photo-presentation"},
      {"PUT of a plant", "PUT", "/sync/v1/plants/acer-rubrum"},
      {"GET of the mutations", "GET", "/sync/v1/photo-mutations"},
      {"GET of the uploads", "GET", "/sync/v1/photo-uploads"},
      {"PATCH of the commit", "PATCH", upload + "/commit"},
      {"upper-case upload id", "GET", "/sync/v1/photo-uploads/0123456789ABCDEF0123456789abcdef"},
      {"the read side", "GET", "/sync/v1/status"},
  };
  for (const auto& c : operations)
    expectFailure<FormatError>([&] { t._photoMutationExchange({200}, c.method, c.path); },
                               "Invalid photograph mutation operation.", c.label);

  Json big{{"text", std::string(8193 - 11, 'x')}};  // {"text":"..."} of 8,193 bytes
  // Guards the arithmetic above: the JSON around the text takes 11 bytes, so 8,182 letters give
  // 8,193 bytes. If the serializer added spaces, the case would no longer sit one byte past the
  // accepted size.
  ASSERT_EQ(jsonText(big).size(), 8193u);
  expectFailure<FormatError>([&] { t._photoMutationExchange({200}, "POST", "/sync/v1/photo-mutations", big); },
                             "Mutation metadata exceeds size limit.");

  struct Chunk {
    const char* label;
    std::string method;
    size_t size;
    int64_t offset;
  };
  // The third case starts at 52,428,800 - 262,143 and carries 262,144 bytes, so it ends at
  // 52,428,801. Its size and its offset are each acceptable alone; it is their sum that goes too
  // far.
  const Chunk chunks[] = {
      {"262,145 bytes", "PATCH", 262145, 0},
      {"empty", "PATCH", 0, 0},
      {"one byte past 50 MiB", "PATCH", 262144, 52428800 - 262143},
      {"negative offset", "PATCH", 1, -1},
      {"not a PATCH", "POST", 1, 0},
  };
  for (const auto& c : chunks) {
    // The POST case gets a path that fits its method. With the upload path it would be refused as
    // an unknown operation and never reach the chunk check.
    std::string path = c.method == "PATCH" ? upload : "/sync/v1/photo-uploads";
    expectFailure<FormatError>(
        [&] { t._photoMutationExchange({200}, c.method, path, std::nullopt, std::string(c.size, 'x'), c.offset); },
        "Invalid replacement chunk.", c.label);
  }
  // Must stay ahead of the next call, which does send a request.
  EXPECT_EQ(writeRequests(), 0u);
  // Ending exactly at 50 MiB is a valid chunk: it is sent (and the stand-in
  // knows no such upload).
  expectFailure<StateError>(
      [&] {
        t._photoMutationExchange({200}, "PATCH", upload, std::nullopt, std::string(262144, 'x'), 52428800 - 262144);
      },
      "Photograph mutation rejected (HTTP 404).");
  // The offset travels in a header because the body holds raw image bytes: 52,428,800 - 262,144 =
  // 52,166,656.
  EXPECT_EQ(server->requests().back().headers.find("X-Upload-Offset")->second, std::to_string(52428800 - 262144));
}

// Runs one deletion per case against a bent answer. The accepted cases mark the edges of the
// rules: a JSON content type may differ in letter case and carry a charset, and a receipt may
// reach 65,536 bytes.
TEST_F(PhotoMutationTransportTest, ReceiptsMustBeBoundedJsonObjectsOfAnAcceptedStatus) {
  auto t = transport();
  using peers::WriteFault;
  struct Case {
    const char* label;
    std::function<void(WriteFault&)> shape;
    // Without a message the call must succeed; with one, the flag below picks the expected error
    // type.
    std::optional<std::string> message;  // none: accepted
    bool state = false;                  // a state error rather than a format error
  };
  // A receipt of 65,537 bytes fails in two ways. When the length is declared, it is refused as
  // invalid; when it is not, the limit is met while reading and gives a different message. Even a
  // 201 is refused, because a deletion expects exactly 200.
  const Case cases[] = {
      {"charset parameter", [](WriteFault& f) { f.contentType = "Application/JSON ; charset=utf-8"; }, std::nullopt},
      {"text/plain", [](WriteFault& f) { f.contentType = "text/plain"; }, "Invalid photograph mutation receipt."},
      {"declared 65,537 bytes", [](WriteFault& f) { f.oversize = 65537; }, "Invalid photograph mutation receipt."},
      {"declared 65,536 bytes", [](WriteFault& f) { f.oversize = 65536; }, std::nullopt},
      {"65,537 bytes undeclared",
       [](WriteFault& f) {
         f.oversize = 65537;
         f.oversizeDeclared = false;
       },
       "Photograph mutation receipt exceeds limit."},
      {"a list", [](WriteFault& f) { f.body = "[]"; }, "Expected photograph mutation receipt."},
      {"malformed", [](WriteFault& f) { f.body = "{\"ok\":"; }, "Invalid photograph mutation receipt."},
      {"201", [](WriteFault& f) { f.status = 201; }, "Photograph mutation rejected (HTTP 201).", true},
      {"409", [](WriteFault& f) { f.refuse = 409; }, "Photograph mutation rejected (HTTP 409).", true},
      {"412", [](WriteFault& f) { f.refuse = 412; }, "Photograph mutation rejected (HTTP 412).", true},
      {"500", [](WriteFault& f) { f.refuse = 500; }, "Photograph mutation rejected (HTTP 500).", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    fault(peers::WriteRoute::mutations, c.shape);
    // Each case deletes a photograph of its own at revision 1 under its own request id. A bent
    // receipt does not mean the deletion failed on the server, so reusing a photograph would let
    // one case disturb the next.
    std::string photo = "acer-photo-" + std::to_string(++n);
    addServerPhoto(photo, "flower");
    auto call = [&] { t.sendPhotoDeletion(1, photo, "acer-rubrum", rid(n)); };
    if (!c.message) {
      EXPECT_NO_THROW(call()) << c.label;
    } else if (c.state) {
      expectFailure<StateError>(call, *c.message, c.label);
    } else {
      expectFailure<FormatError>(call, *c.message, c.label);
    }
  }
}

// An error on the client does not prove that nothing happened on the server. The caller's way out
// is to resend with the same request id, which returns the receipt of the deletion already made.
TEST_F(PhotoMutationTransportTest, ALostOrTricklingReceiptFailsAfterTheServerApplied) {
  auto t = transport();
  fault(peers::WriteRoute::mutations, [](peers::WriteFault& f) { f.dropResponse = true; });
  EXPECT_THROW(t.sendPhotoDeletion(1, "acer-leaf-1", "acer-rubrum", rid(1)), Failure);
  // The photograph is gone although the caller saw a failure.
  EXPECT_FALSE(state->photo("acer-leaf-1"));
  // Resent with its request id, the deletion gets its receipt.
  EXPECT_EQ(t.sendPhotoDeletion(1, "acer-leaf-1", "acer-rubrum", rid(1))["revision"], 2);

  TransportLimits limits;
  limits.mutationDeadline = 400 * 1000;
  auto hurried = transport(limits);
  // At 8 bytes every 100 ms, about 32 bytes arrive in 400 ms, too few for a whole receipt. Data
  // keeps coming all the while, so a timeout that restarted with each read would not fire; the
  // deadline has to cover the exchange as a whole.
  fault(peers::WriteRoute::mutations, [](peers::WriteFault& f) {
    f.dripBytes = 8;
    f.dripMicros = 100 * 1000;
  });
  auto started = std::chrono::steady_clock::now();
  expectFailure<TimeoutError>([&] { hurried.sendPhotoDeletion(1, "acer-leaf-2", "acer-rubrum", rid(2)); },
                              "Transport deadline expired");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

// The callback allows the request at first and refuses it about 150 ms later, while the receipt is
// still trickling in. The call can fail this way only if the callback is asked again during the
// exchange and not just at its start.
TEST_F(PhotoMutationTransportTest, AuthorizationWithdrawnWhileTheReceiptArrivesStopsTheExchange) {
  // Atomic because the helper thread writes it while the transport's callback reads it.
  std::atomic<bool> allowed{true};
  auto t = transport({}, [&] { return allowed.load(); });
  fault(peers::WriteRoute::mutations, [](peers::WriteFault& f) {
    f.dripBytes = 8;
    f.dripMicros = 50 * 1000;
  });
  std::thread withdraw([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    allowed = false;
  });
  expectFailure<StateError>([&] { t.sendPhotoDeletion(1, "acer-leaf-1", "acer-rubrum", rid(1)); },
                            "Synchronization transport not authorized");
  // Joined before the end of the scope: the thread uses the local flag, and destroying a
  // std::thread that is still joinable ends the program.
  withdraw.join();
}

// Each patch changes one field of a genuine receipt, and one wrong field is enough to refuse it. A
// receipt thus counts as proof only when it names the approved photograph, plant, operation and
// next revision.
TEST_F(PhotoMutationTransportTest, DeletionReceiptsMustEchoTheApproval) {
  auto t = transport();
  // The approved revision is 1, so the receipt must say exactly 2: neither 1, nor 3, nor the
  // string "2" will do. The sequence must be a positive whole number, which rules out 0, null and
  // 1.5.
  const Json patches[] = {
      {{"ok", false}},   {{"ok", nullptr}},  {{"id", "acer-leaf-2"}}, {{"plant_id", "other"}},
      {{"revision", 1}}, {{"revision", 3}},  {{"revision", "2"}},     {{"operation", "replace"}},
      {{"seq", 0}},      {{"seq", nullptr}}, {{"seq", 1.5}},
  };
  int n = 0;
  for (const auto& patch : patches) {
    std::string photo = "acer-photo-" + std::to_string(++n);
    addServerPhoto(photo, "fruit");
    fault(peers::WriteRoute::mutations, [&](peers::WriteFault& f) { f.patch = patch; });
    expectFailure<FormatError>([&] { t.sendPhotoDeletion(1, photo, "acer-rubrum", rid(n)); },
                               "Deletion receipt does not match approved mutation.", patch.dump());
  }
}

TEST_F(PhotoMutationTransportTest, AReplacementRunsStartChunksInspectionAndCommit) {
  auto t = transport();
  std::string png = peers::samplePng(500, 400, 77);
  // More than two full chunks of data are needed, so that the loop below sends a first chunk, at
  // least one in the middle and a last one.
  ASSERT_GT(png.size(), 262144u * 2);
  Json started = startReplacement(t, png);
  // The padded citation arrives trimmed, and the missing source has no key at all rather than a
  // null.
  EXPECT_EQ(server->requests().back().body,
            "{\"operation\":\"replace\",\"photo_id\":\"acer-leaf-1\",\"plant_id\":\"acer-rubrum\",\"request_id\":\"" +
                rid(1) + "\",\"expected_revision\":1,\"file_name\":\"leaf_new.png\",\"sha256\":\"" + sha256Hex(png) +
                "\",\"bytes\":" + std::to_string(png.size()) +
                ",\"citation\":\"A. Grower\",\"credit\":\"A. Grower\",\"device\":\"Kitchen laptop\"}");
  std::string uploadId = started["upload_id"];
  EXPECT_EQ(started["chunk_max"], 262144);

  for (size_t offset = 0; offset < png.size(); offset += 262144) {
    // substr stops at the end of the string, so the last chunk is shorter when the size is not a
    // multiple of 262,144. The receipt then reports the full size instead of offset + 262,144,
    // hence the min.
    Json receipt = t.sendPhotoReplacementChunk(png.substr(offset, 262144), int64_t(offset), uploadId);
    EXPECT_EQ(receipt["offset"], std::min(offset + 262144, png.size()));
    if (offset == 0) {
      // Asking the server mid-way returns the offset reached so far, which is where a broken
      // upload could go on.
      EXPECT_EQ(t.inspectPhotoReplacement(uploadId)["offset"], 262144);
    }
  }
  Json committed =
      t.commitPhotoReplacement(int64_t(png.size()), sha256Hex(png), 1, "acer-leaf-1", "acer-rubrum", uploadId);
  EXPECT_EQ(committed["revision"], 2);
  EXPECT_EQ(committed["operation"], "replace");

  auto client = verifiedClient();
  auto photos = client->allPhotos();
  auto replaced = std::find_if(photos.begin(), photos.end(), [](const auto& p) { return p.id == "acer-leaf-1"; });
  ASSERT_NE(replaced, photos.end());
  EXPECT_EQ(replaced->sha256, sha256Hex(png));
  EXPECT_EQ(replaced->category, "leaf");
  // Reads the photograph back through the separate read client, so the bytes are compared after
  // the whole trip and not just by the digest in a receipt.
  EXPECT_EQ(client->downloadVerifiedPhoto(*replaced), png);
  EXPECT_EQ(client->allChanges().back().seq, committed["seq"].get<int64_t>());
  // The photograph moved on: a replacement against the old revision conflicts.
  expectFailure<StateError>([&] { startReplacement(t, png, 2); }, "Photograph mutation rejected (HTTP 409).");
}

TEST_F(PhotoMutationTransportTest, ReplacementMetadataIsCheckedBeforeSending) {
  auto t = transport();
  // The defaults form a valid set of metadata apart from the flag, and each case overrides just
  // the field it tests. A new field needs a valid default too, or the accepted cases start to
  // fail.
  struct Case {
    const char* label;
    std::string fileName = "leaf.jpg";
    std::string sha256 = sha256Hex("x");
    int64_t bytes = 10;
    std::string citation = "A. Grower";
    std::optional<std::string> credit = std::nullopt;
    std::optional<std::string> source = std::nullopt;
    std::string device = "Kitchen laptop";
    bool valid = false;
  };
  // Limits apply at different moments. A citation is measured after trimming, so 2 + 600 + 2
  // characters pass. A device name is measured before, so 110 letters and 11 spaces make 121 and
  // fail, although 110 would remain. The 50 MiB case just declares its size; no image data is sent
  // by this call.
  std::vector<Case> cases = {
      {.label = "plain", .valid = true},
      {.label = "upper-case extension", .fileName = "LEAF.JPEG", .valid = true},
      {.label = "png", .fileName = "leaf_2-b.png", .valid = true},
      {.label = "gif", .fileName = "leaf.gif"},
      {.label = "space in name", .fileName = "a leaf.jpg"},
      {.label = "no stem", .fileName = ".jpg"},
      {.label = "name of 200,000 characters", .fileName = std::string(200000, 'a') + ".jpg"},
      {.label = "upper-case digest", .sha256 = std::string(64, 'A')},
      {.label = "no bytes", .bytes = 0},
      {.label = "over 50 MiB", .bytes = 52428801},
      {.label = "50 MiB", .bytes = 52428800, .valid = true},
      {.label = "blank citation", .citation = "   "},
      {.label = "citation of 600 after trimming", .citation = "  " + std::string(600, 'c') + "  ", .valid = true},
      {.label = "citation of 601", .citation = std::string(601, 'c')},
      {.label = "credit of 600", .credit = std::string(600, 'c'), .valid = true},
      {.label = "credit of 601", .credit = std::string(601, 'c')},
      {.label = "credit with a line feed", .credit = "A.\nGrower"},
      {.label = "source with a control", .source = std::string("own\x01")},
      {.label = "blank device", .device = " \t"},
      {.label = "device of 121 that trims shorter", .device = std::string(110, 'd') + std::string(11, ' ')},
      {.label = "device of 120", .device = std::string(120, 'd'), .valid = true},
      {.label = "device with DEL", .device = "laptop\x7f"},
  };
  for (const auto& c : cases) {
    auto call = [&] {
      t.startPhotoReplacement("acer-leaf-1", "acer-rubrum", rid(1), 1, c.fileName, c.sha256, c.bytes, c.citation,
                              c.credit, c.source, c.device);
    };
    if (c.valid) {
      // Sent; the stand-in answers the first with an upload, the rest as resends
      // of one request id with other content.
      try {
        // Reaching the server is what proves the metadata valid, so a 409 counts as success here.
        // A FormatError is not caught and would fail the test.
        call();
      } catch (const StateError& e) {
        EXPECT_EQ(e.message(), "Photograph mutation rejected (HTTP 409).") << c.label;
      }
    } else {
      // Earlier valid cases have already sent requests, so the count is compared with its value
      // just before the call and not with zero.
      size_t before = writeRequests();
      expectFailure<FormatError>(call, "Invalid photograph replacement metadata.", c.label);
      EXPECT_EQ(writeRequests(), before) << c.label;
    }
  }
}

// Walks one upload through its three steps and spoils the receipt of each. The server does its
// work each time despite the bad receipt, which is why the next step can follow without starting
// over.
TEST_F(PhotoMutationTransportTest, ReplacementReceiptsMustEchoTheApproval) {
  auto t = transport();
  fault(peers::WriteRoute::uploadStart, [](peers::WriteFault& f) {
    f.patch = Json{{"upload_id", "0123456789ABCDEF0123456789abcdef"}};
  });
  std::string png = peers::samplePng(60, 40, 3);
  expectFailure<FormatError>([&] { startReplacement(t, png, 1); }, "Invalid replacement upload identity.");
  // The server did open it; the resend gives the real id.
  std::string uploadId = startReplacement(t, png, 1)["upload_id"];

  // The image is small enough to go in one chunk. Its receipt is refused on the client, yet the
  // server kept the bytes, so the commits below work without sending them again.
  fault(peers::WriteRoute::uploadChunk, [](peers::WriteFault& f) { f.patch = Json{{"offset", 1}}; });
  expectFailure<FormatError>([&] { t.sendPhotoReplacementChunk(png, 0, uploadId); },
                             "Replacement chunk receipt has unexpected offset.");
  const Json patches[] = {
      {{"revision", 1}}, {{"revision", 3}},       {{"operation", "delete"}}, {{"sha256", sha256Hex("y")}},
      {{"bytes", 1}},    {{"id", "acer-leaf-2"}}, {{"plant_id", "x"}},       {{"ok", false}},
      {{"seq", 0}},
  };
  for (const auto& patch : patches) {
    // The same commit is repeated for each patch. Since it always carries the same upload id and
    // values, the server answers again with the receipt of the first one, and the patch is the
    // only difference.
    fault(peers::WriteRoute::uploadCommit, [&](peers::WriteFault& f) { f.patch = patch; });
    expectFailure<FormatError>(
        [&] {
          t.commitPhotoReplacement(int64_t(png.size()), sha256Hex(png), 1, "acer-leaf-1", "acer-rubrum", uploadId);
        },
        "Replacement receipt differs from approved photograph.", patch.dump());
  }
  // Unpatched, the commit (already applied by the first try) echoes the approval.
  EXPECT_EQ(t.commitPhotoReplacement(int64_t(png.size()), sha256Hex(png), 1, "acer-leaf-1", "acer-rubrum",
                                     uploadId)["revision"],
            2);
}

// Checks the layout rules on their own, through a static function and without a server. Publishing
// and fetching layouts both report the same message when a layout breaks them.
TEST(PresentationLayoutCheck, NormalizesOrRefusesEachRule) {
  Json good{{"primary_id", "b"}, {"ordered_ids", {"a", "b"}}, {"fingerprint", kFingerprint},
            {"revision", 4},     {"category", "leaf"},        {"plant_id", "acer-rubrum"}};
  Json normalized = HttpsTransport::_validatePresentationLayout(good);
  // The input lists its keys in another order, so this shows that the result is rebuilt in a fixed
  // one.
  EXPECT_EQ(jsonText(normalized),
            "{\"plant_id\":\"acer-rubrum\",\"category\":\"leaf\",\"revision\":4,\"fingerprint\":\"" + kFingerprint +
                "\",\"ordered_ids\":[\"a\",\"b\"],\"primary_id\":\"b\"}");
  Json empty = good;
  empty["ordered_ids"] = Json::array();
  empty.erase("primary_id");
  // A layout without photographs may leave out its primary id, and the result then holds an
  // explicit null.
  EXPECT_TRUE(HttpsTransport::_validatePresentationLayout(empty)["primary_id"].is_null());

  // Copies the good layout and changes one key. A discarded value serves as the sign to remove the
  // key, because null is a value that primary_id may really hold.
  auto with = [&](const char* key, Json value) {
    Json layout = good;
    if (value.is_discarded()) {
      layout.erase(key);
    } else {
      layout[key] = std::move(value);
    }
    return layout;
  };
  Json tooMany = Json::array();
  for (int i = 0; i < 10001; ++i) tooMany.push_back("p" + std::to_string(i));
  // Type and form count as well as value: 1.0 is refused as a revision though it equals a whole
  // number, and a fingerprint of the right length is refused for its upper-case letters.
  const std::pair<const char*, Json> cases[] = {
      {"primary without ids", with("ordered_ids", Json::array())},
      {"primary outside the list", with("primary_id", "c")},
      {"no primary", with("primary_id", Json(Json::value_t::discarded))},
      {"repeated id", with("ordered_ids", {"a", "b", "a"})},
      {"10,001 ids", with("ordered_ids", tooMany)},
      {"propagation", with("category", "propagation")},
      {"unknown category", with("category", "habit")},
      {"negative revision", with("revision", -1)},
      {"real revision", with("revision", 1.0)},
      {"upper-case fingerprint", with("fingerprint", std::string(64, 'A'))},
      {"plant id with a dot", with("plant_id", "acer.rubrum")},
      {"id with a space", with("ordered_ids", {"a", "b c"})},
      {"ids not a list", with("ordered_ids", "a")},
      {"not an object", Json::array()},
  };
  for (const auto& [label, layout] : cases)
    expectFailure<FormatError>([&] { HttpsTransport::_validatePresentationLayout(layout); },
                               "Invalid photograph presentation layout.", label);
}

// Publishing names both the revision and the fingerprint the caller last saw, and the server
// refuses when either is out of date. A layout that was never published counts as revision 0 with
// the fingerprint of an empty one.
TEST_F(PhotoMutationTransportTest, ALayoutIsPublishedAgainstItsRevisionAndFingerprint) {
  auto t = transport();
  peers::SyncServiceState::Layout none{"acer-rubrum", "leaf", 0, {}, std::nullopt};
  std::string fresh = peers::SyncServiceState::layoutFingerprint(none);
  Json ack = t.publishPhotoPresentation("acer-rubrum", "leaf", rid(1), 0, fresh, {"acer-leaf-2", "acer-leaf-1"},
                                        std::string("acer-leaf-2"));
  EXPECT_EQ(ack["revision"], 1);
  EXPECT_EQ(ack["ordered_ids"], (Json{"acer-leaf-2", "acer-leaf-1"}));
  // The caller gets the checked and rebuilt layout, not the raw answer, so the "ok" flag is gone.
  EXPECT_FALSE(ack.contains("ok"));
  EXPECT_EQ(state->layout("acer-rubrum", "leaf").revision, 1);

  // The same layout again keeps its revision: the acknowledgement may equal the expected one.
  std::string current = ack["fingerprint"];
  // Uses a new request id, so this is a fresh request for an unchanged layout and not a resend of
  // the first.
  Json same = t.publishPhotoPresentation("acer-rubrum", "leaf", rid(2), 1, current, {"acer-leaf-2", "acer-leaf-1"},
                                         std::string("acer-leaf-2"));
  EXPECT_EQ(same["revision"], 1);
  EXPECT_EQ(same["fingerprint"], current);
  // A stale revision or fingerprint is a conflict.
  expectFailure<StateError>(
      [&] { t.publishPhotoPresentation("acer-rubrum", "leaf", rid(3), 0, fresh, {}, std::nullopt); },
      "Photograph mutation rejected (HTTP 409).");
  // The revision is right this time and just the fingerprint is wrong, which gives 412 where a
  // wrong revision gives 409.
  expectFailure<StateError>(
      [&] { t.publishPhotoPresentation("acer-rubrum", "leaf", rid(4), 1, kFingerprint, {}, std::nullopt); },
      "Photograph mutation rejected (HTTP 412).");
  // Layouts make no feed event.
  EXPECT_EQ(state->latestSeq(), 4);

  // Revision and fingerprint are current in this call and the next, so the error can come only
  // from the request id here and from the category there.
  expectFailure<FormatError>(
      [&] { t.publishPhotoPresentation("acer-rubrum", "leaf", "not-a-request", 1, current, {}, std::nullopt); },
      "Invalid presentation request identity.");
  expectFailure<FormatError>(
      [&] {
        t.publishPhotoPresentation("acer-rubrum", "propagation", rid(5), 1, current, {"acer-leaf-1"},
                                   std::string("acer-leaf-1"));
      },
      "Invalid photograph presentation layout.");
}

// The approval expects revision 0, so an acknowledgement of 2 is one step too far. The "other ids"
// patch changes the primary id as well, to stay a valid layout: it must fail because it differs
// from the approval, not because it is malformed. The last two cases break the layout rules
// themselves and get that message instead.
TEST_F(PhotoMutationTransportTest, LayoutAcknowledgementsMustEchoTheApproval) {
  auto t = transport();
  peers::SyncServiceState::Layout none{"acer-rubrum", "whole", 0, {}, std::nullopt};
  std::string fresh = peers::SyncServiceState::layoutFingerprint(none);
  struct Case {
    const char* label;
    Json patch;
    std::string message;
  };
  const std::string differs = "Presentation acknowledgement differs from approval.";
  const Case cases[] = {
      {"expected revision plus 2", {{"revision", 2}}, differs},
      {"ok false", {{"ok", false}}, differs},
      {"no ok", {{"ok", nullptr}}, differs},
      {"other ids", {{"ordered_ids", {"acer-leaf-1"}}, {"primary_id", "acer-leaf-1"}}, differs},
      {"other category", {{"category", "leaf"}}, differs},
      {"an extra id", {{"ordered_ids", {"acer-whole-1", "acer-leaf-1"}}}, differs},
      {"bad fingerprint", {{"fingerprint", "x"}}, "Invalid photograph presentation layout."},
      {"no revision", {{"revision", nullptr}}, "Invalid photograph presentation layout."},
  };
  int n = 10;
  for (const auto& c : cases) {
    // Revision 0 and the empty fingerprint match the server only because the layout is put back
    // after each case; without that, the second case would meet a conflict instead of its patched
    // answer.
    fault(peers::WriteRoute::presentation, [&](peers::WriteFault& f) { f.patch = c.patch; });
    expectFailure<FormatError>(
        [&] {
          t.publishPhotoPresentation("acer-rubrum", "whole", rid(++n), 0, fresh, {"acer-whole-1"},
                                     std::string("acer-whole-1"));
        },
        c.message, c.label);
    // Each was applied; set the layout back for the next case.
    state->putLayout(none);
  }
}

TEST_F(PhotoMutationTransportTest, TheInventoryIsCheckedWholeAndKeepsServerOrder) {
  state->putLayout({"acer-rubrum", "whole", 3, {"acer-whole-1"}, "acer-whole-1"});
  // Stored second but listed first by the server. Its primary id is also not the first in the
  // list, so neither the layouts nor the ids may be reordered on the way.
  state->putLayout({"acer-rubrum", "leaf", 1, {"acer-leaf-2", "acer-leaf-1"}, "acer-leaf-1"});
  auto t = transport();
  auto layouts = t.fetchPhotoPresentation();
  ASSERT_EQ(layouts.size(), 2u);
  EXPECT_EQ(layouts[0]["category"], "leaf");
  EXPECT_EQ(layouts[0]["ordered_ids"], (Json{"acer-leaf-2", "acer-leaf-1"}));
  EXPECT_EQ(layouts[1]["revision"], 3);

  // Builds a layout that is valid when the category is, with the first id as primary or null for
  // an empty list.
  auto layout = [](const char* category, std::vector<std::string> ids) {
    Json list = Json::array();
    for (const auto& id : ids) list.push_back(id);
    return Json{
        {"plant_id", "acer-rubrum"},   {"category", category}, {"revision", 1},
        {"fingerprint", kFingerprint}, {"ordered_ids", list},  {"primary_id", ids.empty() ? Json() : Json(ids[0])}};
  };
  struct Case {
    const char* label;
    Json body;
    std::string message;
  };
  // In the first two cases each layout is valid alone, and the fault shows only when they are
  // compared: a category may appear once per plant, and "a" may not be in both leaf and fruit. One
  // bad item refuses the whole inventory.
  const Case cases[] = {
      {"two layouts of one category",
       {{"layouts", {layout("leaf", {"a"}), layout("leaf", {"b"})}}},
       "Duplicate NAS photograph category."},
      {"one photograph in two categories",
       {{"layouts", {layout("leaf", {"a"}), layout("fruit", {"b", "a"})}}},
       "Duplicate NAS photograph identity."},
      {"not a list", {{"layouts", Json::object()}}, "Invalid NAS photograph presentation inventory."},
      {"no layouts", Json::object(), "Invalid NAS photograph presentation inventory."},
      {"an item not an object", {{"layouts", {layout("leaf", {}), "leaf"}}}, "Invalid NAS photograph layout."},
      {"an invalid item", {{"layouts", {layout("propagation", {})}}}, "Invalid photograph presentation layout."},
  };
  for (const auto& c : cases) {
    fault(peers::WriteRoute::presentation, [&](peers::WriteFault& f) { f.body = jsonText(c.body); });
    expectFailure<FormatError>([&] { t.fetchPhotoPresentation(); }, c.message, c.label);
  }
}

// Connects the two halves of the client: the endpoint and headers of a verified read session are
// enough to build a transport that may send mutations.
TEST_F(PhotoMutationTransportTest, TheReadClientsSessionBuildsAWorkingMutationTransport) {
  auto client = verifiedClient();
  net::Headers headers = client->transportHeaders();
  // The order of the three headers is fixed by the checks that follow, which read them by
  // position.
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0].name, "Authorization");
  EXPECT_EQ(headers[0].value, "Bearer " + client->token());
  EXPECT_EQ(headers[1].value, client->accessClientId());
  EXPECT_EQ(headers[2].value, client->accessClientSecret());
  auto t = HttpsTransport::https(client->endpoint(), headers, [] { return true; });
  EXPECT_EQ(t.sendPhotoDeletion(1, "acer-whole-1", "acer-rubrum", rid(9))["operation"], "delete");
}

}  // namespace
}  // namespace hvl::test
