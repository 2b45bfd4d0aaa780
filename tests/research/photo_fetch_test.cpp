/*
 * Checks single downloads through PhotoResearch::fetch against a local test server: the request
 * sent, and the status, size, redirect and time rules that can end it. A test registers replies by
 * host and path, fetches directly or through outcome, and compares the body or the failure text;
 * the server's log and byte counts then show what was really asked for and sent. The kind, image
 * or page, decides where a redirect may lead. The time tests shorten the limits so that they end
 * quickly.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/base/errors.h"
#include "app/research/photo_research.h"
#include "tests/support/standin_fixture.h"

namespace hvl {
namespace {

using peers::PhotoReply;
using peers::PhotoSources;
using Kind = PhotoResearch::FetchKind;

const std::string kUpload = "upload.wikimedia.test";
const std::string kStatic = "static.inaturalist.test";
const std::string kToolbox = "plants.ces.ncsu.test";
const std::string kCommons = "commons.wikimedia.test";

std::string https(const std::string& host, const std::string& path) { return "https://" + host + path; }

// The failure text a fetch ends with, or "ok".
std::string outcome(const std::string& url, Kind kind, const PhotoFetchLimits& limits = {}) {
  // Turns success and each sort of failure into plain text, so the tables below can hold both in
  // one column. The body is dropped.
  try {
    PhotoResearch::fetch(url, kind, limits);
    return "ok";
  } catch (...) {
    return describeFailure(std::current_exception());
  }
}

class PhotoFetch : public ::testing::Test {
 protected:
  void SetUp() override { standin.start(); }
  // Must stay above sources, whose initialiser reads it; members are built in the order of
  // declaration.
  test::PhotoStandin standin;
  PhotoSources& sources = *standin.sources;
};

TEST_F(PhotoFetch, SendsOneGetWithTheUserAgentAndReturnsTheBody) {
  std::string jpeg = peers::makeJpeg(320, 240, 1);
  sources.serve(kUpload, "/a/acer.jpg", PhotoReply::image(jpeg));
  EXPECT_EQ(PhotoResearch::fetch(https(kUpload, "/a/acer.jpg"), Kind::image), jpeg);
  auto seen = sources.requestsTo(kUpload);
  // One log entry means that there was neither a probe beforehand nor a second attempt.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].userAgent, "Halvenor/0.3 (personal botanical catalog)");
}

TEST_F(PhotoFetch, AStatusOtherThan200FailsWithItsCode) {
  sources.serve(kToolbox, "/plants/gone/", PhotoReply::failure(404));
  sources.serve(kToolbox, "/plants/busy/", PhotoReply::failure(503));
  EXPECT_EQ(outcome(https(kToolbox, "/plants/gone/"), Kind::page),
            "HttpException: HTTP 404, uri = https://plants.ces.ncsu.test/plants/gone/");
  EXPECT_EQ(outcome(https(kToolbox, "/plants/busy/"), Kind::page),
            "HttpException: HTTP 503, uri = https://plants.ces.ncsu.test/plants/busy/");
}

TEST_F(PhotoFetch, SizeLimitAtTheExactByte) {
  constexpr uint64_t kLimit = PhotoFetchLimits::kMaxBytes;
  // 12 * 1024 * 1024 = 12582912, so the "12 MB" in the failure text is counted in binary units.
  ASSERT_EQ(kLimit, 12582912u);
  std::string exact(kLimit, 'x');
  std::string over(kLimit + 1, 'x');
  struct Case {
    const char* name;
    PhotoReply reply;
    const char* expected;
  };
  // Sets no length and sends 64 KiB at a time, so fetch learns the size only by counting what it
  // reads.
  auto streamed = [](uint64_t bytes) {
    PhotoReply r;
    r.contentType = "image/jpeg";
    r.body = "\xFF\xD8\xFF\xE0";
    r.generatedBytes = bytes;
    r.chunkBytes = 65536;
    return r;
  };
  // Announces a length that the few bytes sent never reach, so a refusal can rest only on the
  // header.
  auto declared = [](uint64_t length) {
    PhotoReply r = PhotoReply::image("\xFF\xD8\xFF\xE0 short");
    r.declaredLength = length;
    return r;
  };
  // Two checks with different texts are covered: a declared length above the limit is refused as
  // too large, and an undeclared body fails once the count passes the limit. The limit itself is
  // allowed, so 12582912 bytes pass and 12582913 do not.
  const Case cases[] = {
      {"exactly the limit with its length", PhotoReply::image(exact), "ok"},
      {"exactly the limit streamed", streamed(kLimit), "ok"},
      {"one byte more with its length", PhotoReply::image(over), "FormatException: Image or page too large."},
      {"one byte more declared only", declared(kLimit + 1), "FormatException: Image or page too large."},
      {"one byte more streamed", streamed(kLimit + 1), "FormatException: Download exceeds 12 MB."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sources.serve(kUpload, "/big.jpg", c.reply);
    EXPECT_EQ(outcome(https(kUpload, "/big.jpg"), Kind::image), c.expected);
  }
}

TEST_F(PhotoFetch, AnEndlessStreamIsCutWhileReading) {
  PhotoReply endless;
  endless.contentType = "image/jpeg";
  endless.generatedBytes = uint64_t(1) << 34;  // 16 GiB: never held, never finished
  endless.chunkBytes = 65536;
  sources.serve(kUpload, "/endless.jpg", endless);
  EXPECT_EQ(outcome(https(kUpload, "/endless.jpg"), Kind::image), "FormatException: Download exceeds 12 MB.");
  // The server got no further than the limit and what sat in the buffers.
  EXPECT_LT(sources.bytesSent(kUpload, "/endless.jpg"), uint64_t(64) << 20);
}

TEST_F(PhotoFetch, RedirectHopsAreCheckedBeforeTheyAreFollowed) {
  std::string png = peers::makePng(160, 120, 2);
  sources.serve(kStatic, "/photos/1/medium.png", PhotoReply::image(png, "image/png"));
  sources.serve(kToolbox, "/plants/acer-rubrum/", PhotoReply::html("<title>Acer rubrum</title>"));
  sources.serve(kUpload, "/to-static", PhotoReply::redirect(https(kStatic, "/photos/1/medium.png"), 301));
  sources.serve(kUpload, "/to-foreign", PhotoReply::redirect("https://images.hvl.test/a.png"));
  sources.serve(kUpload, "/to-http", PhotoReply::redirect("http://static.inaturalist.test/photos/1/medium.png"));
  // 443 is the default port for https, yet an address that spells out a port is refused all the
  // same.
  sources.serve(kUpload, "/to-port", PhotoReply::redirect("https://static.inaturalist.test:443/photos/1/medium.png"));
  // The target is relative and has to be resolved against the address that sent it.
  sources.serve(kToolbox, "/plants/acer/", PhotoReply::redirect("/plants/acer-rubrum/", 308));
  sources.serve(kToolbox, "/plants/away/", PhotoReply::redirect(https(kUpload, "/to-static")));
  sources.serve(kToolbox, "/plants/user/", PhotoReply::redirect("https://me@plants.ces.ncsu.test/plants/acer-rubrum/"));
  // Without a location there is nothing to follow, so this ends as a plain HTTP 302 failure and
  // not as a rejected redirect.
  sources.serve(kToolbox, "/plants/no-location/", PhotoReply::failure(302));

  struct Case {
    const char* name;
    std::string url;
    Kind kind;
    std::string expected;
  };
  // An image may move to another allowed host, while a page has to stay on the host it was asked
  // from. In each rejection the uri names the address that sent the redirect, not the refused
  // target.
  const Case cases[] = {
      {"image hop to an allowed host", https(kUpload, "/to-static"), Kind::image, "ok"},
      {"image hop off the allow-list", https(kUpload, "/to-foreign"), Kind::image,
       "HttpException: Redirect rejected, uri = https://upload.wikimedia.test/to-foreign"},
      {"image hop to http", https(kUpload, "/to-http"), Kind::image,
       "HttpException: Redirect rejected, uri = https://upload.wikimedia.test/to-http"},
      {"image hop with a port", https(kUpload, "/to-port"), Kind::image,
       "HttpException: Redirect rejected, uri = https://upload.wikimedia.test/to-port"},
      {"page hop on the same host", https(kToolbox, "/plants/acer/"), Kind::page, "ok"},
      {"page hop to another host, even an image host", https(kToolbox, "/plants/away/"), Kind::page,
       "HttpException: Redirect rejected, uri = https://plants.ces.ncsu.test/plants/away/"},
      {"page hop with user info", https(kToolbox, "/plants/user/"), Kind::page,
       "HttpException: Redirect rejected, uri = https://plants.ces.ncsu.test/plants/user/"},
      {"redirect status without a location", https(kToolbox, "/plants/no-location/"), Kind::page,
       "HttpException: HTTP 302, uri = https://plants.ces.ncsu.test/plants/no-location/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.url, c.kind), c.expected);
  }
  // A refused hop is never asked for.
  EXPECT_TRUE(sources.requestsTo(PhotoSources::kForeignHost).empty());
}

TEST_F(PhotoFetch, AtMostThreeRedirects) {
  sources.serve(kUpload, "/final.jpg", PhotoReply::image(peers::makeJpeg(320, 240, 3)));
  // Hop n leads to hop n - 1 and hop 1 to the image, so starting at hop n takes n redirects. Three
  // are allowed; from hop 4 the fourth is the one sent by hop 1, which is why the failure names
  // that address.
  for (int i = 1; i <= 4; ++i)
    sources.serve(kUpload, "/hop" + std::to_string(i),
                  PhotoReply::redirect(i == 1 ? "/final.jpg" : "/hop" + std::to_string(i - 1)));
  EXPECT_EQ(outcome(https(kUpload, "/hop3"), Kind::image), "ok");
  EXPECT_EQ(outcome(https(kUpload, "/hop4"), Kind::image),
            "HttpException: Redirect limit exceeded, uri = https://upload.wikimedia.test/hop1");
}

TEST_F(PhotoFetch, ASilentServerEndsAtTheResponseLimit) {
  peers::Fault silent;
  silent.path = "/silent.jpg";
  silent.silent = true;
  standin.server->addFault(silent);
  PhotoFetchLimits limits;
  // Limits are in microseconds: 300,000 is 0.3 s, which the failure text shows as 0:00:00.300000.
  limits.responseTimeout = 300'000;
  Micros start = steadyMicros();
  std::string text = outcome(https(kUpload, "/silent.jpg"), Kind::image, limits);
  EXPECT_EQ(text, "TimeoutException after 0:00:00.300000: No response headers arrived within the time limit.");
  // The bound is far above 0.3 s to leave room for a slow machine.
  EXPECT_LT(steadyMicros() - start, 5 * kMicrosPerSecond);
  standin.server->clearFaults();
}

TEST_F(PhotoFetch, ASlowDripEndsAtTheWholeFetchLimitAcrossHops) {
  PhotoReply drip = PhotoReply::image(peers::makeJpeg(320, 240, 4));
  drip.chunkBytes = 64;
  drip.dripMicros = 100'000;  // about seven seconds for the whole body
  sources.serve(kStatic, "/drip.jpg", drip);
  sources.serve(kUpload, "/to-drip", PhotoReply::redirect(https(kStatic, "/drip.jpg")));
  PhotoFetchLimits limits;
  // 0.6 s has to cover the redirect and the drip together. At 64 bytes every 0.1 s only about six
  // chunks fit into it, far from the whole image.
  limits.deadline = 600'000;
  Micros start = steadyMicros();
  std::string text = outcome(https(kUpload, "/to-drip"), Kind::image, limits);
  Micros took = steadyMicros() - start;
  // What is left of the 0.6 s after the redirect hop bounds the second exchange.
  EXPECT_EQ(text.rfind("TimeoutException after 0:00:00.", 0), 0u) << text;
  // Only the start and this phrase are compared, because the time left after the first hop varies
  // from run to run.
  EXPECT_NE(text.find("did not complete within its deadline"), std::string::npos) << text;
  // Four seconds is less than the seven or so that the whole body needs, so the read must have
  // been cut short.
  EXPECT_LT(took, 4 * kMicrosPerSecond);
  // Headers arrived at once: the answer had started, and only the whole-fetch
  // limit could end it.
  EXPECT_GT(sources.bytesSent(kStatic, "/drip.jpg"), 0u);
}

}  // namespace
}  // namespace hvl
