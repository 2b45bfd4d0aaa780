#include "app/sync/https_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/base/sha256.h"
#include "tests/support/failing_writer.h"
#include "tests/support/temp_home.h"
#include "tests/sync/sync_fixture.h"

namespace hvl::test {
namespace {

using Clock = std::chrono::steady_clock;

// The owner's answer in tests that are not about authorization: the session is still valid.
auto allow = [] { return true; };

// Puts a valid bearer header ahead of the extra ones, so a case fails for its extra header and not
// for a missing session.
net::Headers withBearer(net::Headers extra) {
  net::Headers headers{{"Authorization", "Bearer token-1"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return headers;
}

// Two messages are told apart: one for a header that may not be sent at all, the other for a set
// without a usable bearer token. The value limit is probed from both sides, with 16384 characters
// accepted and 16385 refused.
TEST(TransportHeaders, ValidationRefusesEachBadSessionHeader) {
  struct Case {
    const char* label;
    net::Headers headers;
    std::optional<std::string> message;  // none: accepted
  };
  const Case cases[] = {
      {"two spellings of one name", withBearer({{"authorization", "Bearer other"}}), "Invalid session header"},
      {"Accept", withBearer({{"Accept", "application/json"}}), "Invalid session header"},
      {"unknown name", withBearer({{"X-Trace", "1"}}), "Invalid session header"},
      {"value of 16385", withBearer({{"CF-Access-Client-Secret", std::string(16385, 's')}}), "Invalid session header"},
      {"value of 16384", withBearer({{"CF-Access-Client-Secret", std::string(16384, 's')}}), std::nullopt},
      {"line feed", withBearer({{"CF-Access-Client-Id", "id\nx"}}), "Invalid session header"},
      {"carriage return", withBearer({{"CF-Access-Client-Id", "id\rx"}}), "Invalid session header"},
      {"blank value", withBearer({{"CF-Access-Client-Id", "   "}}), "Invalid session header"},
      {"bearer of spaces", {{"Authorization", "Bearer    "}}, "Authenticated session required"},
      {"no authorization", {{"CF-Access-Client-Id", "id"}}, "Authenticated session required"},
      {"lower-case scheme", {{"Authorization", "bearer abc"}}, "Authenticated session required"},
      {"every allowed name",
       withBearer(
           {{"CF-Access-Client-Id", "id"}, {"cf-access-client-secret", "s"}, {"CF-Access-JWT-Assertion", "jwt"}}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.message) {
      expectFailure<FormatError>([&] { HttpsTransport::_validatedHeaders(c.headers); }, *c.message, c.label);
    } else {
      // The accepted cases keep the rules from growing too strict; mixed-case spellings of the
      // allowed names must pass.
      EXPECT_NO_THROW(HttpsTransport::_validatedHeaders(c.headers)) << c.label;
    }
  }
}

// Values go out as given, so the spaces around the id and the double space after the scheme
// survive. Only the names are put in lower case, which lets two spellings of one name be
// recognised as the same.
TEST(TransportHeaders, KeepsOrderLowerCasesNamesAndLeavesValuesUntrimmed) {
  auto headers =
      HttpsTransport::_validatedHeaders({{"CF-Access-Client-Id", " id "}, {"Authorization", "Bearer  tok "}});
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].name, "cf-access-client-id");
  EXPECT_EQ(headers[0].value, " id ");
  EXPECT_EQ(headers[1].name, "authorization");
  EXPECT_EQ(headers[1].value, "Bearer  tok ");
}

TEST(TransportOrigin, OnlyAPlainHttpsOriginIsApproved) {
  struct Case {
    const char* origin;
    bool approved;
  };
  // A port and a missing final slash are fine. A path, query, fragment, user information, another
  // scheme or no scheme at all makes the origin more or less than a plain HTTPS origin.
  const Case cases[] = {
      {"https://sync.hvl.test/", true},
      {"https://sync.hvl.test", true},
      {"https://sync.hvl.test:8443/", true},
      {"https://sync.hvl.test/api", false},
      {"https://sync.hvl.test/?q=1", false},
      {"https://user@sync.hvl.test/", false},
      {"https://sync.hvl.test/#top", false},
      {"http://sync.hvl.test/", false},
      {"sync.hvl.test", false},
  };
  for (const auto& c : cases) {
    if (c.approved) {
      EXPECT_NO_THROW(HttpsTransport::https(c.origin, withBearer({}), allow)) << c.origin;
    } else {
      expectFailure<FormatError>([&] { HttpsTransport::https(c.origin, withBearer({}), allow); },
                                 "Invalid approved HTTPS origin", c.origin);
    }
  }
  // A bad header is reported ahead of a bad origin.
  expectFailure<FormatError>(
      [] {
        // Both arguments are wrong here, since the origin has a path and Accept is not an allowed
        // name, so the message shows which check comes first.
        HttpsTransport::https("https://sync.hvl.test/api", {{"Accept", "x"}}, allow);
      },
      "Invalid session header");
}

class TransportTest : public SyncStandinTest {
 protected:
  // Hides nothing of the real construction: the origin and headers are those of the logged-in
  // session, and a test varies just the authorization callback or the limits.
  HttpsTransport transport(std::function<bool()> authorized = allow, TransportLimits limits = {}) {
    return HttpsTransport::https(origin(), sessionHeaders(), std::move(authorized), limits);
  }

  // Builds the URL from the host directly, so path must begin with a slash.
  GuardedRequest get(const std::string& path) {
    GuardedRequest request;
    request.url = "https://" + std::string(edition::syncHost) + path;
    request.headers = sessionHeaders();
    return request;
  }

  // Runs one exchange that reads the whole body; gives the status.
  int exchangeStatus(const HttpsTransport& t, const GuardedRequest& request, Micros deadline) {
    ExchangeHandler<int> handler;
    // The body is thrown away. Calling check twice for one chunk shows that it may be repeated
    // without using anything up.
    handler.chunk = [](std::string_view, const ExchangeCheck& check) {
      check();
      check();
    };
    // The status is returned from the end handler, so a value comes back only when the exchange
    // ran to its end; failures leave through the exception.
    handler.end = [](const GuardedResponse& response, const ExchangeCheck&) { return response.status; };
    return t._exchange(request, deadline, handler);
  }
};

// Each URL differs from the approved origin in one respect, or keeps it and asks for redirects to
// be followed. All give the same message, and the empty request list at the end shows that none
// was sent.
TEST_F(TransportTest, RefusesForeignDestinationsBeforeConnecting) {
  const std::string host(edition::syncHost);
  struct Case {
    const char* label;
    std::string url;
    bool follow;
  };
  const Case cases[] = {
      {"other port", "https://" + host + ":444/health", false},
      {"query", "https://" + host + "/health?x=1", false},
      {"fragment", "https://" + host + "/health#x", false},
      {"user information", "https://me@" + host + "/health", false},
      {"other host", "https://" + std::string(edition::authHost) + "/health", false},
      {"plain http", "http://" + host + "/health", false},
      {"following redirects", "https://" + host + "/health", true},
  };
  auto t = transport();
  for (const auto& c : cases) {
    // Starts from a valid request with real session headers, so the destination or the redirect
    // flag is the one thing left to refuse.
    GuardedRequest request = get("/");
    request.url = c.url;
    request.followRedirects = c.follow;
    expectFailure<FormatError>([&] { exchangeStatus(t, request, kMicrosPerSecond); }, "Request destination rejected",
                               c.label);
  }
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(TransportTest, UnauthorizedOwnerSendsNothing) {
  // The callback is asked at the time of use, not when the transport is built: construction
  // succeeds, and both the direct check and the exchange then fail.
  auto t = transport([] { return false; });
  expectFailure<StateError>([&] { t.requireAuthorized(); }, "Synchronization transport not authorized");
  expectFailure<StateError>([&] { exchangeStatus(t, get("/health"), kMicrosPerSecond); },
                            "Synchronization transport not authorized");
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(TransportTest, SendsIdentityEncodingAndTheRequestHeadersOnly) {
  auto t = transport();
  EXPECT_EQ(exchangeStatus(t, get("/health"), 5 * kMicrosPerSecond), 200);
  auto seen = server->requests();
  // A hard stop, because the next line reads the first element.
  ASSERT_EQ(seen.size(), 1u);
  const auto& h = seen[0].headers;
  // Gives a marker for a missing header, so absence can be compared like a value and shows clearly
  // in a failure message.
  auto value = [&](const char* name) {
    auto it = h.find(name);
    return it == h.end() ? std::string("<absent>") : it->second;
  };
  // Asking for identity keeps the body as the stored bytes, which is what lengths and digests are
  // measured against.
  EXPECT_EQ(value("Accept-Encoding"), "identity");
  EXPECT_EQ(value("Authorization"), "Bearer " + token);
  // Absent because the request did not name it; the transport adds no default of its own.
  EXPECT_EQ(value("Accept"), "<absent>");
  EXPECT_EQ(value("Content-Length"), "0");
  EXPECT_EQ(h.count("Authorization"), 1u);
}

// The range is taken whole, from 300 to 399, including 304, which is not a redirect to another
// address, and 399, which has no standard meaning.
TEST_F(TransportTest, EveryRedirectStatusIsRefused) {
  auto t = transport();
  for (int status : {300, 301, 302, 303, 304, 307, 308, 399}) {
    // Without this the fault of the previous status would still be in place beside the new one.
    server->clearFaults();
    auto f = fault("/health");
    f.status = status;
    server->addFault(f);
    expectFailure<StateError>([&] { exchangeStatus(t, get("/health"), 5 * kMicrosPerSecond); }, "Unexpected redirect",
                              std::to_string(status));
  }
  server->clearFaults();
  auto redirect = fault("/health");
  // Points at a path on the same approved host, so the refusal cannot be put down to a foreign
  // destination. Had the redirect been followed, the status path would show up in the request
  // count below.
  redirect.redirectTo = "https://" + std::string(edition::syncHost) + "/sync/v1/status";
  server->addFault(redirect);
  expectFailure<StateError>([&] { exchangeStatus(t, get("/health"), 5 * kMicrosPerSecond); }, "Unexpected redirect");
  EXPECT_EQ(server->requestCount("/sync/v1/status"), 0u);
}

TEST_F(TransportTest, OnlyIdentityContentEncodingIsAccepted) {
  std::string bytes = patternBytes(70000);
  auto meta = addPhoto("p1", "plant-1", bytes);
  auto t = transport();
  struct Case {
    const char* encoding;
    bool accepted;
  };
  // The comparison ignores case, and a list that merely begins with identity is refused.
  for (const Case& c : {Case{"IDENTITY", true}, Case{"identity", true}, Case{"Identity", true}, Case{"gzip", false},
                        Case{"br", false}, Case{"identity, gzip", false}}) {
    peers::AssetFault af;
    af.contentEncoding = c.encoding;
    sync->setAssetFault(af);
    // Declared inside the loop so each encoding starts with an empty buffer.
    std::string received;
    auto run = [&] {
      t.downloadAsset([&](std::string_view chunk) { received.append(chunk); }, meta.sha256, bytes.size());
    };
    if (c.accepted) {
      EXPECT_NO_THROW(run()) << c.encoding;
      EXPECT_EQ(received, bytes) << c.encoding;
    } else {
      expectFailure<FormatError>(run, "Unexpected response encoding", c.encoding);
      // No byte reached the sink, so the encoding is judged before the body is handed on.
      EXPECT_TRUE(received.empty()) << c.encoding;
    }
  }
}

TEST_F(TransportTest, SilentServerEndsAtTheDeadlineWithTheConnectionAborted) {
  auto f = fault("/health");
  f.silent = true;
  server->addFault(f);
  auto t = transport();
  // In microseconds, so 300 ms.
  const Micros deadline = 300000;
  auto start = Clock::now();
  try {
    exchangeStatus(t, get("/health"), deadline);
    ADD_FAILURE() << "no time-out";
  } catch (const TimeoutError& error) {
    EXPECT_EQ(error.message(), "Transport deadline expired");
    // The error carries the deadline that was set, not the time that really passed.
    EXPECT_EQ(error.durationMicros(), deadline);
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // The lower bound leaves 10 ms for clock rounding below 300 ms. The upper one is loose enough
  // for a slow machine, yet still shows that the wait was cut off and did not run on with the
  // silent server.
  EXPECT_GE(elapsed, 290);
  EXPECT_LT(elapsed, 1500);
}

TEST_F(TransportTest, AnyFailureAfterTheDeadlineBecomesTheTimeout) {
  std::string bytes = patternBytes(300000);
  auto meta = addPhoto("p1", "plant-1", bytes);
  // The limit is 200 ms, and the sink below sleeps 250 ms before it throws, so its own error comes
  // too late to be the one reported.
  auto t = transport(allow, TransportLimits{200000});
  // A sink that fails on its own after the deadline: the deadline is the reason.
  expectFailure<TimeoutError>(
      [&] {
        t.downloadAsset(
            [](std::string_view) {
              std::this_thread::sleep_for(std::chrono::milliseconds(250));
              throw std::runtime_error("disk full");
            },
            meta.sha256, bytes.size());
      },
      "Transport deadline expired");
  // A body that stops half way ends at the deadline too.
  peers::AssetFault stall;
  // Sends 65536 of the 300000 bytes and then nothing, so here the deadline passes while the
  // transport waits for data, not inside the sink.
  stall.stallAfter = 65536;
  sync->setAssetFault(stall);
  expectFailure<TimeoutError>([&] { t.downloadAsset([](std::string_view) {}, meta.sha256, bytes.size()); },
                              "Transport deadline expired");
}

// The counterpart of the late failure above: with time left, the sink's exception reaches the
// caller with its own type and text, not wrapped as a transport error.
TEST_F(TransportTest, SinkFailureBeforeTheDeadlinePassesUnchanged) {
  std::string bytes = patternBytes(1000);
  auto meta = addPhoto("p1", "plant-1", bytes);
  auto t = transport();
  try {
    t.downloadAsset([](std::string_view) { throw std::runtime_error("disk full"); }, meta.sha256, bytes.size());
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "disk full");
  }
}

TEST_F(TransportTest, DiskFullMidBodyPassesUnchangedAndStopsTheBody) {
  std::string bytes = patternBytes(400000);
  auto meta = addPhoto("p1", "plant-1", bytes);
  auto t = transport();
  TempDir dir("hvl-transport-disk-full");
  // Takes 150000 of the 400000 bytes and then fails as a full disk would, so the error comes in
  // the middle of the body.
  FailingWriter file(dir / "asset", 150000);
  int chunksAfterTheFailure = 0;
  auto sink = [&](std::string_view chunk) {
    // Tested before the write, so the call that fails is not counted itself; only a chunk handed
    // over after it would be.
    if (file.failed()) ++chunksAfterTheFailure;
    file.write(chunk);
  };
  try {
    t.downloadAsset(sink, meta.sha256, bytes.size());
    ADD_FAILURE() << "no failure";
  } catch (const FileSystemError& error) {
    EXPECT_EQ(error.osError(), ENOSPC);
    EXPECT_EQ(error.path(), (dir / "asset").string());
  }
  // The bytes before the failure stay in the file, in order and without a gap. Removing a partial
  // file is left to the caller of the transport.
  EXPECT_EQ(readFile(dir / "asset"), bytes.substr(0, 150000));
  EXPECT_EQ(chunksAfterTheFailure, 0);
}

TEST_F(TransportTest, AuthorizationLostMidBodyStopsBeforeTheNextChunk) {
  std::string bytes = patternBytes(400000);
  auto meta = addPhoto("p1", "plant-1", bytes);
  peers::AssetFault stall;
  // The first 131072 bytes arrive and the rest waits, which gives the other thread a fixed point
  // at which to end the session.
  stall.stallAfter = 131072;
  sync->setAssetFault(stall);
  // Both values are shared between the owner thread and the transfer, so they are atomic.
  std::atomic<bool> authorized{true};
  std::atomic<size_t> delivered{0};
  auto t = transport([&] { return authorized.load(); });
  std::thread owner([&] {
    // The session ends while the transfer waits for the rest of the body.
    EXPECT_TRUE(eventually([&] { return delivered.load() == 131072 && sync->stalledBodies() == 1; }));
    // Must come before the stall is released. The other way round, a further chunk could be
    // delivered while the session still counts as valid.
    authorized = false;
    sync->releaseStalls();
  });
  expectFailure<StateError>(
      [&] { t.downloadAsset([&](std::string_view chunk) { delivered += chunk.size(); }, meta.sha256, bytes.size()); },
      "Synchronization transport not authorized");
  // Joined before the locals that the thread uses by reference go out of scope, and before the
  // final count is read.
  owner.join();
  // Exactly the bytes from before the stall: the remaining 268928 were available again but were
  // not passed on.
  EXPECT_EQ(delivered.load(), 131072u);
}

TEST_F(TransportTest, AssetIdentityAndLengthAreCheckedBeforeAnyRequest) {
  const std::string digest(64, 'a');
  struct Case {
    const char* label;
    std::string sha256;
    uint64_t bytes;
  };
  // The length must be from 1 to 52428800 (50 MiB), and the digest 64 lower-case hex digits. The
  // case with a slash has the right length of 64, so it fails on its characters; the digest
  // becomes part of the request path.
  const Case cases[] = {
      {"length 0", digest, 0},
      {"length 52428801", digest, 52428801},
      {"upper-case digest", std::string(64, 'A'), 10},
      {"short digest", std::string(63, 'a'), 10},
      {"digest with a slash", std::string(62, 'a') + "/a", 10},
  };
  auto t = transport();
  for (const auto& c : cases)
    expectFailure<FormatError>([&] { t.downloadAsset([](std::string_view) {}, c.sha256, c.bytes); },
                               "Invalid asset identity or length", c.label);
  EXPECT_TRUE(server->requests().empty());
  // The largest length passes the check and is asked for (this digest is unknown).
  expectFailure<StateError>([&] { t.downloadAsset([](std::string_view) {}, digest, 52428800); },
                            "Asset request not accepted");
  EXPECT_EQ(server->requestCount("/sync/v1/assets/" + digest), 1u);
}

// Takes the answer apart one property at a time: status, digest header, stated length, and the
// bytes that really arrive. Where no length is stated, the byte count is what finds the
// difference: with 200000 bytes sent, expecting 199999 is an excess and expecting 200001 an
// incomplete transfer.
TEST_F(TransportTest, AssetAnswersThatDifferFromTheRequestAreRefused) {
  std::string bytes = patternBytes(200000);
  auto meta = addPhoto("p1", "plant-1", bytes);
  const uint64_t size = bytes.size();
  struct Case {
    const char* label;
    peers::AssetFault fault;
    uint64_t expected;
    std::string message;
    bool state;  // a StateError rather than a FormatError
  };
  // Edits a default fault, so each case names just the field it changes.
  auto make = [](auto edit) {
    peers::AssetFault f;
    edit(f);
    return f;
  };
  const Case cases[] = {
      {"status 404", make([](auto& f) { f.status = 404; }), size, "Asset request not accepted", true},
      {"status 204", make([](auto& f) { f.status = 204; }), size, "Asset request not accepted", true},
      {"no digest header", make([](auto& f) { f.omitDigest = true; }), size, "Asset response digest differs", false},
      {"other digest header", make([](auto& f) { f.digestHeader = std::string(64, 'b'); }), size,
       "Asset response digest differs", false},
      {"upper-case digest header", make([&](auto& f) {
         // The header must match the requested digest character for character; the same digest in
         // capitals is refused.
         std::string upper = meta.sha256;
         // The cast matters because toupper is undefined for negative values of a plain char.
         for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
         f.digestHeader = upper;
       }),
       size, "Asset response digest differs", false},
      {"stated length differs", peers::AssetFault{}, size - 1, "Asset content length differs", false},
      {"one byte too many, no length", make([](auto& f) { f.extend = 1; }), size, "Asset exceeded expected length",
       false},
      {"one byte short, no length", make([](auto& f) { f.truncate = 1; }), size, "Incomplete asset transfer", false},
      {"unstated length, less expected", make([](auto& f) { f.chunked = true; }), size - 1,
       "Asset exceeded expected length", false},
      {"unstated length, more expected", make([](auto& f) { f.chunked = true; }), size + 1, "Incomplete asset transfer",
       false},
  };
  auto t = transport();
  for (const auto& c : cases) {
    sync->setAssetFault(c.fault);
    // Counted anew for each case, since a refusal may come after part of the body has been
    // delivered.
    uint64_t delivered = 0;
    auto run = [&] {
      t.downloadAsset([&](std::string_view chunk) { delivered += chunk.size(); }, meta.sha256, c.expected);
    };
    if (c.state) {
      expectFailure<StateError>(run, c.message, c.label);
    } else {
      expectFailure<FormatError>(run, c.message, c.label);
    }
    // Nothing beyond the expected length ever reaches the sink.
    EXPECT_LE(delivered, c.expected) << c.label;
  }
  // And the true answer streams whole.
  sync->setAssetFault(std::nullopt);
  // With the fault removed the same transport still works, so the refusals above left it usable.
  std::string received;
  t.downloadAsset([&](std::string_view chunk) { received.append(chunk); }, meta.sha256, size);
  EXPECT_EQ(sha256Hex(received), meta.sha256);
}

}  // namespace
}  // namespace hvl::test
