#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "app/base/sha256.h"
#include "app/platform/fs.h"
#include "app/sync/revision_sync_readonly.h"
#include "tests/support/failing_writer.h"
#include "tests/support/temp_home.h"
#include "tests/sync/sync_fixture.h"

namespace hvl::test {
namespace {

using Clock = std::chrono::steady_clock;

// Streaming and downloading both refuse with this same text when the reader came from client()
// instead of verifiedClient().
const std::string kNeedBaseline = "Verify the isolated NAS baseline before reading synchronization data.";

class PhotoRoadsTest : public SyncStandinTest {
 protected:
  // Overriding SetUp replaces the base version, so it has to be called by hand, before addPhoto
  // uses the fixture.
  void SetUp() override {
    SyncStandinTest::SetUp();
    // The length matters to later tests: it lies well above the 65536-byte stall point and the
    // 100000-byte disk, so those transfers break off with part of the photograph delivered.
    bytes = patternBytes(300000);
    meta = addPhoto("ph-1", "plant-1", bytes);
  }
  std::string bytes;
  SyncPhotoMeta meta;
};

TEST_F(PhotoRoadsTest, StreamedPhotographTravelsThroughTheTransportWithoutAccept) {
  auto reader = verifiedClient();
  // Drops whatever verifying the client sent, so that the count of one below covers the stream
  // alone.
  server->clearRequests();
  std::string received;
  reader->streamVerifiedPhotoTo(
      meta, [&](std::string_view chunk) { received.append(chunk); }, [] { return true; });
  EXPECT_EQ(received, bytes);
  auto seen = server->requests();
  // Stops the test here if nothing was recorded, because the next lines index the first request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/sync/v1/assets/" + meta.sha256);
  EXPECT_EQ(seen[0].headers.count("Accept"), 0u);
  EXPECT_EQ(seen[0].headers.find("Authorization")->second, "Bearer " + token);
  EXPECT_EQ(seen[0].headers.find("CF-Access-Client-Id")->second, kAccessId);
  // "identity" asks for the body without compression, so the bytes on the wire can be held against
  // the stored length and digest.
  EXPECT_EQ(seen[0].headers.find("Accept-Encoding")->second, "identity");
}

// Local refusals come first and must not reach the server; after them come the ones that need a
// response to compare.
TEST_F(PhotoRoadsTest, StreamedPhotographRefusals) {
  auto noSink = [](std::string_view) {};
  auto yes = [] { return true; };
  auto unverified = client();
  expectFailure<SyncPreviewFailure>([&] { unverified->streamVerifiedPhotoTo(meta, noSink, yes); }, kNeedBaseline);

  auto reader = verifiedClient();
  server->clearRequests();
  // Authorization that is missing from the start gives a SyncPreviewFailure, unlike authorization
  // lost during the transfer, which gives a StateError.
  expectFailure<SyncPreviewFailure>([&] { reader->streamVerifiedPhotoTo(meta, noSink, [] { return false; }); },
                                    "Photograph staging authorization changed.");
  struct Case {
    const char* label;
    std::function<void(SyncPhotoMeta&)> edit;
  };
  // The size limit is 50 MiB, 50 * 1048576 = 52428800, so 52428801 is one byte too many. The
  // digest must be checked before use because it becomes the end of the request path:
  // "../../health" would turn "/sync/v1/assets/" into a route to "/sync/health".
  const Case cases[] = {
      {"no bytes", [](auto& m) { m.bytes = 0; }},
      {"too many bytes", [](auto& m) { m.bytes = 52428801; }},
      {"upper-case digest", [](auto& m) { m.sha256 = std::string(64, 'A'); }},
      {"digest of a path", [](auto& m) { m.sha256 = "../../health"; }},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy, so that one bad field is tested at a time.
    SyncPhotoMeta bad = meta;
    c.edit(bad);
    expectFailure<SyncPreviewFailure>([&] { reader->streamVerifiedPhotoTo(bad, noSink, yes); },
                                      "Invalid photograph transfer identity.", c.label);
  }
  // Nothing was sent since clearRequests(), so these refusals were all decided before a connection
  // was used.
  EXPECT_TRUE(server->requests().empty());

  // The transport's own refusals pass out as they are.
  peers::AssetFault f;
  // Well formed but different from the photograph's digest, so it is the comparison that fails and
  // not the format.
  f.digestHeader = std::string(64, 'c');
  sync->setAssetFault(f);
  expectFailure<FormatError>([&] { reader->streamVerifiedPhotoTo(meta, noSink, yes); },
                             "Asset response digest differs");
  // The wrong digest header has to go first, or it could hide the length difference tested next.
  sync->setAssetFault(std::nullopt);
  SyncPhotoMeta longer = meta;
  // The metadata now says 300001 bytes while the server still states 300000.
  longer.bytes += 1;
  expectFailure<FormatError>([&] { reader->streamVerifiedPhotoTo(longer, noSink, yes); },
                             "Asset content length differs");
}

// The sink itself withdraws authorization on the first chunk, which shows that the predicate is
// asked again during the transfer and not just at its start.
TEST_F(PhotoRoadsTest, StreamStopsWhenTheCallerLosesAuthorization) {
  auto reader = verifiedClient();
  std::atomic<bool> authorized{true};
  size_t delivered = 0;
  expectFailure<StateError>(
      [&] {
        reader->streamVerifiedPhotoTo(
            meta,
            [&](std::string_view chunk) {
              delivered += chunk.size();
              authorized = false;
            },
            [&] { return authorized.load(); });
      },
      "Synchronization transport not authorized");
  // Together the two bounds prove that the stream had begun and was cut short.
  EXPECT_GT(delivered, 0u);
  EXPECT_LT(delivered, bytes.size());
}

// Staging a photograph into a file on a full disk: the caller gets the disk's
// own error, not a staging failure that would send the user to the NAS, and
// the session is no worse for it.
TEST_F(PhotoRoadsTest, DiskFullWhileStagingPassesTheDiskErrorAndTheReaderStreamsAgain) {
  auto reader = verifiedClient();
  TempDir dir("hvl-photo-disk-full");
  // The writer gives out after 100000 of the 300000 bytes, so the error starts inside the sink
  // while the transfer is running.
  FailingWriter staged(dir / "staged", 100000);
  try {
    reader->streamVerifiedPhotoTo(meta, staged.sink(), [] { return true; });
    // Without this line a stream that ended quietly would pass the test.
    ADD_FAILURE() << "no failure";
  } catch (const FileSystemError& error) {
    // The catch clause would also accept a derived class; comparing typeid insists on the exact
    // type.
    EXPECT_EQ(typeid(error), typeid(FileSystemError));
    EXPECT_EQ(error.osError(), ENOSPC);
    EXPECT_EQ(error.path(), (dir / "staged").string());
  }
  EXPECT_EQ(platform::readFile(dir / "staged"), bytes.substr(0, 100000));

  // This writer has room for exactly the whole photograph, and the same reader is used again.
  FailingWriter retry(dir / "retry", bytes.size());
  reader->streamVerifiedPhotoTo(meta, retry.sink(), [] { return true; });
  EXPECT_FALSE(retry.failed());
  EXPECT_EQ(platform::readFile(dir / "retry"), bytes);
}

TEST_F(PhotoRoadsTest, StreamTimesOutAtItsDeadline) {
  peers::AssetFault stall;
  stall.stallAfter = 65536;
  sync->setAssetFault(stall);
  RevisionSyncTimeouts quick;
  // In microseconds, so 0.3 s. The server stops after 65536 bytes, and the bound of 1500 ms below
  // leaves slack for a slow machine.
  quick.assetDeadline = 300000;
  auto reader = verifiedClient(quick);
  auto start = Clock::now();
  expectFailure<TimeoutError>(
      [&] {
        reader->streamVerifiedPhotoTo(
            meta, [](std::string_view) {}, [] { return true; });
      },
      "Transport deadline expired");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
}

// The checks run in stages, each with its own message: size in the metadata, then status and
// headers, then the number of bytes received, and last the checksum.
TEST_F(PhotoRoadsTest, DownloadedPhotographIsCheckedInMemory) {
  auto reader = verifiedClient();
  EXPECT_EQ(reader->downloadVerifiedPhoto(meta), bytes);
  EXPECT_EQ(reader->verifyPhoto(meta), int64_t(bytes.size()));

  struct Case {
    const char* label;
    // A case can bend the server's answer, the client's metadata, or both.
    std::function<void(peers::AssetFault&, SyncPhotoMeta&)> arrange;
    std::string message;
  };
  // "HTTP 200" in a message means that the status was fine but a header did not match. The altered
  // byte keeps the length right, so only the checksum can reveal it.
  const Case cases[] = {
      {"no bytes", [](auto&, auto& m) { m.bytes = 0; }, "Photograph exceeds the preview size limit."},
      {"too many bytes", [](auto&, auto& m) { m.bytes = 52428801; }, "Photograph exceeds the preview size limit."},
      {"not found", [](auto& f, auto&) { f.status = 404; }, "Photograph response failed validation (HTTP 404)."},
      {"redirect", [](auto& f, auto&) { f.status = 302; }, "Photograph response failed validation (HTTP 302)."},
      {"other digest header", [](auto& f, auto&) { f.digestHeader = std::string(64, 'd'); },
       "Photograph response failed validation (HTTP 200)."},
      {"no digest header", [](auto& f, auto&) { f.omitDigest = true; },
       "Photograph response failed validation (HTTP 200)."},
      {"stated length differs", [](auto&, auto& m) { m.bytes -= 1; },
       "Photograph response failed validation (HTTP 200)."},
      {"longer than advertised", [](auto& f, auto&) { f.extend = 1; }, "Photograph exceeded its advertised size."},
      {"shorter than advertised", [](auto& f, auto&) { f.truncate = 1; }, "Incomplete photograph download."},
      {"altered byte", [](auto& f, auto&) { f.flipFirstByte = true; },
       "The downloaded photograph checksum does not match the NAS metadata."},
  };
  for (const auto& c : cases) {
    peers::AssetFault f;
    SyncPhotoMeta m = meta;
    c.arrange(f, m);
    sync->setAssetFault(f);
    expectFailure<SyncPreviewFailure>([&] { reader->downloadVerifiedPhoto(m); }, c.message, c.label);
  }
  sync->setAssetFault(std::nullopt);
  expectFailure<SyncPreviewFailure>([&] { client()->downloadVerifiedPhoto(meta); }, kNeedBaseline);
}

// Two separate waits are covered: for the headers, where the server never answers, and for more
// body, where it stops after 65536 bytes.
TEST_F(PhotoRoadsTest, DownloadWaitsAreBounded) {
  RevisionSyncTimeouts quick;
  quick.photoHeaders = 300000;
  quick.photoIdle = 300000;
  auto reader = verifiedClient(quick);
  auto silent = fault("/sync/v1/assets/" + meta.sha256);
  silent.silent = true;
  server->addFault(silent);
  expectFailure<SyncPreviewFailure>([&] { reader->downloadVerifiedPhoto(meta); },
                                    "Photograph download connection failed.");
  // Otherwise the second download would again get no headers and never reach the idle wait.
  server->clearFaults();
  peers::AssetFault stall;
  stall.stallAfter = 65536;
  sync->setAssetFault(stall);
  expectFailure<SyncPreviewFailure>([&] { reader->downloadVerifiedPhoto(meta); },
                                    "Photograph transfer was interrupted.");
}

// After close() the plain reads fail with the same texts as a lost connection, while a stream on
// the same reader still delivers the whole photograph.
TEST_F(PhotoRoadsTest, CloseEndsPlainReadsAndDownloadsButNotStreams) {
  auto reader = verifiedClient();
  reader->close();
  expectFailure<SyncPreviewFailure>(
      [&] { reader->allChanges(); },
      "Could not reach the private test sync service. Check its Cloudflare route and Access policy.");
  expectFailure<SyncPreviewFailure>([&] { reader->downloadVerifiedPhoto(meta); },
                                    "Photograph download connection failed.");
  std::string received;
  reader->streamVerifiedPhotoTo(
      meta, [&](std::string_view chunk) { received.append(chunk); }, [] { return true; });
  EXPECT_EQ(received, bytes);
}

TEST_F(PhotoRoadsTest, CloseFromAnotherThreadAbortsTheReadInFlight) {
  {
    auto reader = verifiedClient();
    auto silent = fault("/sync/v1/changes");
    silent.silent = true;
    server->addFault(silent);
    // Closing waits until the server has counted the request, so it hits a read that is under way
    // and not one yet to start.
    std::thread closer([&] {
      EXPECT_TRUE(eventually([&] { return server->requestCount("/sync/v1/changes") == 1; }));
      reader->close();
    });
    auto start = Clock::now();
    expectFailure<SyncPreviewFailure>(
        [&] { reader->allChanges(); },
        "Could not reach the private test sync service. Check its Cloudflare route and Access policy.");
    // Destroying a std::thread that is still joinable ends the program, and the thread uses the
    // reader of this scope.
    closer.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  }
  server->clearFaults();
  auto reader = verifiedClient();
  peers::AssetFault stall;
  stall.stallAfter = 65536;
  sync->setAssetFault(stall);
  std::thread closer([&] {
    // Waiting for a stalled body means the headers have already arrived, hence "interrupted" below
    // and not "connection failed".
    EXPECT_TRUE(eventually([&] { return sync->stalledBodies() == 1; }));
    reader->close();
  });
  expectFailure<SyncPreviewFailure>([&] { reader->downloadVerifiedPhoto(meta); },
                                    "Photograph transfer was interrupted.");
  closer.join();
}

TEST_F(PhotoRoadsTest, UpdateTransportCarriesTheSessionWithoutAccept) {
  auto reader = client();  // neither check is needed
  expectFailure<SyncPreviewFailure>([&] { reader->applicationUpdateTransport([] { return false; }); },
                                    "Application update connection is unavailable.");
  // A missing predicate is refused just like one that answers false.
  expectFailure<SyncPreviewFailure>([&] { reader->applicationUpdateTransport(nullptr); },
                                    "Application update connection is unavailable.");
  std::atomic<bool> authorized{true};
  // The lambda reads the flag by reference, so clearing it later affects the transport that
  // already exists.
  auto transport = reader->applicationUpdateTransport([&] { return authorized.load(); });
  EXPECT_EQ(transport.origin(), origin());
  const auto& headers = transport.sessionHeaders();
  // Exactly three headers, with lower-case names, which leaves no place for an Accept header.
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0].name, "cf-access-client-id");
  EXPECT_EQ(headers[1].name, "cf-access-client-secret");
  EXPECT_EQ(headers[2].name, "authorization");
  EXPECT_EQ(headers[2].value, "Bearer " + token);
  std::string received;
  transport.downloadAsset([&](std::string_view chunk) { received.append(chunk); }, meta.sha256, bytes.size());
  EXPECT_EQ(sha256Hex(received), meta.sha256);
  // The caller's predicate is used unchanged.
  authorized = false;
  expectFailure<StateError>([&] { transport.requireAuthorized(); }, "Synchronization transport not authorized");
}

}  // namespace
}  // namespace hvl::test
