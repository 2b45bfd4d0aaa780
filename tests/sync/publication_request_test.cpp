/*
 * Pins down how a publication request gets its identity and how PublicationTransport::prepare
 * turns it into a guarded HTTP request, without sending anything. The identity is the SHA-256 of a
 * compact JSON array holding method, path, headers and the body in Base64, so a change to header
 * order or spelling gives another identity. Preparing checks the origin, then the operation, body
 * size, chunk offset, operation headers, session headers and bearer, and reports the first rule
 * broken. A request that passes gets its URL joined from origin and path, and its own headers
 * followed by those of the session.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/base/sha256.h"
#include "app/sync/publication_request.h"
#include "app/sync/publication_transport.h"
#include "tests/sync/sync_fixture.h"

namespace hvl::test {
namespace {

// The trailing slash is optional: the table also prepares a request with the same origin without
// it.
const std::string kOrigin = "https://sync.hvl.test/";
// The upload id is 32 lower-case hex digits; the table shows that upper-case ones are not
// recognized as an upload.
const std::string kUpload = "/sync/v1/photo-uploads/0123456789abcdef0123456789abcdef";
const net::Headers kJson{{"Content-Type", "application/json"}};
const net::Headers kSession{
    {"Authorization", "Bearer tok"}, {"CF-Access-Client-Id", "id"}, {"CF-Access-Client-Secret", "secret"}};

// Keep this order, since the identity depends on it. The offset is text so that cases can pass
// values such as "-1", "12a" or an empty string.
net::Headers chunkHeaders(const std::string& offset) {
  return {{"Content-Type", "application/octet-stream"}, {"X-Upload-Offset", offset}};
}

TEST(PublicationRequestIdentity, IsTheDigestOfTheCompactFourPartForm) {
  // Quote, backslash, a tab, a control character and a non-ASCII letter:
  // each escaped only where JSON needs it, the short escape where one exists.
  PublicationRequest request("PUT", "/sync/v1/plants/a\"b",
                             {{"Content-Type", "application/json"}, {"X-Note", "t\tq\\\x01\xc3\xa9"}}, "{}");
  std::string form =
      "[\"PUT\",\"/sync/v1/plants/a\\\"b\",{\"Content-Type\":\"application/json\",\"X-Note\":\"t\\tq\\\\\\u0001"
      "\xc3\xa9\"},\"e30=\"]";
  EXPECT_EQ(request.identity(), sha256Hex(form));

  // Headers and body left out still take their places in the array, as {} and "", so the form
  // keeps four parts.
  PublicationRequest empty("POST", kUpload + "/commit");
  EXPECT_EQ(empty.identity(), sha256Hex("[\"POST\",\"" + kUpload + "/commit\",{},\"\"]"));
}

// HTTP treats header names without regard to case, but the identity does not: it covers the
// headers exactly as they were given.
TEST(PublicationRequestIdentity, HeaderOrderBodyAndNameCaseEachChangeIt) {
  PublicationRequest base("PATCH", kUpload, chunkHeaders("0"), "abc");
  EXPECT_EQ(base.identity(), PublicationRequest("PATCH", kUpload, chunkHeaders("0"), "abc").identity());
  // Each variant differs from the base in one respect: header order, last body byte, spelling of a
  // name, offset value.
  const PublicationRequest others[] = {
      PublicationRequest("PATCH", kUpload, {{"X-Upload-Offset", "0"}, {"Content-Type", "application/octet-stream"}},
                         "abc"),
      PublicationRequest("PATCH", kUpload, chunkHeaders("0"), "abd"),
      PublicationRequest("PATCH", kUpload, {{"content-type", "application/octet-stream"}, {"X-Upload-Offset", "0"}},
                         "abc"),
      PublicationRequest("PATCH", kUpload, chunkHeaders("1"), "abc"),
  };
  for (const auto& other : others) EXPECT_NE(base.identity(), other.identity());
}

TEST(PublicationRequestIdentity, KeepsACopyOfHeadersAndBody) {
  net::Headers headers = kJson;
  std::string body = "{\"a\":1}";
  PublicationRequest request("POST", "/sync/v1/photo-uploads", headers, body);
  // Taken before the caller's variables are edited, so that the two identities can be compared.
  std::string before = request.identity();
  headers[0].value = "text/plain";
  // Index 2 is the letter a in {"a":1}. The edit keeps the length and happens in place, so a
  // request that merely referred to the string would see it.
  body[2] = 'b';
  EXPECT_EQ(request.identity(), before);
  // Reading the header back tests the copy directly, without relying on when the identity is
  // computed.
  EXPECT_EQ(request.headers()[0].value, "application/json");
}

// One row of the table below: the parts of a request, where it goes, and the refusal expected.
struct PrepareCase {
  const char* label;
  std::string method;
  std::string path;
  net::Headers headers;
  std::string body;
  std::optional<std::string> message;  // none: prepared
  // The members with defaults stand last because a row fills the members in order and can only
  // leave off the tail. A row that changes just the session therefore has to repeat kOrigin.
  std::string origin = kOrigin;
  net::Headers session = kSession;
};

// Besides single errors, the last rows break several rules at once to fix their order. The first
// of them has a bad origin, method, header and body size, and must be refused for its origin.
TEST(PublicationPrepare, RefusesAllButTheFivePublicationOperationsFirstErrorFirst) {
  // This id is acceptable, so a row that uses it and is refused fails for some other reason.
  const std::string plant = "/sync/v1/plants/entry-1";
  // Body limits are tested at the last allowed size and one byte above: 524288 for a plant, 8192
  // for an upload start, 1048576 for a chunk, and nothing at all for an inspection or a commit. An
  // escaped slash or backslash is refused in either case of its hex digits, while an escaped colon
  // passes. The offset header is looked up by exact spelling, but two session headers differing
  // only in case count as duplicates. A session value may be 16384 characters long, not 16385, and
  // a value of just blanks is refused.
  const PrepareCase cases[] = {
      {"plant upsert", "PUT", "/sync/v1/plants/a_b.c%3Ad-1", kJson, "{}", std::nullopt},
      {"upload start", "POST", "/sync/v1/photo-uploads", kJson, "{}", std::nullopt},
      {"upload inspection", "GET", kUpload, {}, "", std::nullopt},
      {"upload chunk", "PATCH", kUpload, chunkHeaders("1048576"), "x", std::nullopt},
      {"upload commit", "POST", kUpload + "/commit", {}, "", std::nullopt},
      {"origin without path", "GET", kUpload, {}, "", std::nullopt, "https://sync.hvl.test"},
      // The operation table.
      {"lower-case put", "put", plant, kJson, "{}", "Unsupported publication request."},
      {"POST to a plant", "POST", plant, kJson, "{}", "Unsupported publication request."},
      {"PATCH to commit", "PATCH", kUpload + "/commit", chunkHeaders("0"), "x", "Unsupported publication request."},
      {"GET of the uploads", "GET", "/sync/v1/photo-uploads", {}, "", "Unsupported publication request."},
      {"DELETE of an upload", "DELETE", kUpload, {}, "", "Unsupported publication request."},
      {"upper-case upload id",
       "GET",
       "/sync/v1/photo-uploads/0123456789ABCDEF0123456789abcdef",
       {},
       "",
       "Unsupported publication request."},
      {"plant without id", "PUT", "/sync/v1/plants/", kJson, "{}", "Unsupported publication request."},
      {"slash in plant id", "PUT", "/sync/v1/plants/a/b", kJson, "{}", "Unsupported publication request."},
      // Path safety inside what the pattern allows.
      {"encoded slash", "PUT", "/sync/v1/plants/a%2Fb", kJson, "{}", "Unsupported publication request."},
      {"encoded slash lower", "PUT", "/sync/v1/plants/a%2fb", kJson, "{}", "Unsupported publication request."},
      {"encoded backslash", "PUT", "/sync/v1/plants/a%5Cb", kJson, "{}", "Unsupported publication request."},
      {"encoded backslash lower", "PUT", "/sync/v1/plants/a%5cb", kJson, "{}", "Unsupported publication request."},
      {"dot dot", "PUT", "/sync/v1/plants/a..b", kJson, "{}", "Unsupported publication request."},
      // Body limits.
      {"plant body at limit", "PUT", plant, kJson, std::string(524288, ' '), std::nullopt},
      {"plant body over limit", "PUT", plant, kJson, std::string(524289, ' '), "Publication body exceeds limit."},
      {"start body at limit", "POST", "/sync/v1/photo-uploads", kJson, std::string(8192, ' '), std::nullopt},
      {"start body over limit", "POST", "/sync/v1/photo-uploads", kJson, std::string(8193, ' '),
       "Publication body exceeds limit."},
      {"chunk at limit", "PATCH", kUpload, chunkHeaders("0"), std::string(1048576, 'x'), std::nullopt},
      {"chunk over limit", "PATCH", kUpload, chunkHeaders("0"), std::string(1048577, 'x'),
       "Publication body exceeds limit."},
      {"GET with a body", "GET", kUpload, {}, "x", "Publication body exceeds limit."},
      {"commit with a body", "POST", kUpload + "/commit", {}, "x", "Publication body exceeds limit."},
      // The chunk's offset.
      {"offset spelled lower",
       "PATCH",
       kUpload,
       {{"Content-Type", "application/octet-stream"}, {"x-upload-offset", "0"}},
       "x",
       "Invalid upload offset or body."},
      {"offset missing",
       "PATCH",
       kUpload,
       {{"Content-Type", "application/octet-stream"}},
       "x",
       "Invalid upload offset or body."},
      {"negative offset", "PATCH", kUpload, chunkHeaders("-1"), "x", "Invalid upload offset or body."},
      {"offset not a number", "PATCH", kUpload, chunkHeaders("12a"), "x", "Invalid upload offset or body."},
      {"empty offset", "PATCH", kUpload, chunkHeaders(""), "x", "Invalid upload offset or body."},
      {"empty chunk", "PATCH", kUpload, chunkHeaders("0"), "", "Invalid upload offset or body."},
      // Operation headers.
      {"Accept", "GET", kUpload, {{"Accept", "application/json"}}, "", "Unsupported operation header."},
      {"authorization as operation header",
       "GET",
       kUpload,
       {{"Authorization", "Bearer x"}},
       "",
       "Unsupported operation header."},
      {"line feed in operation header",
       "PUT",
       plant,
       {{"Content-Type", "application/json\nX: 1"}},
       "{}",
       "Invalid operation header."},
      // Session headers.
      {"Content-Type as session header",
       "GET",
       kUpload,
       {},
       "",
       "Unsupported session header.",
       kOrigin,
       {{"Authorization", "Bearer tok"}, {"Content-Type", "text/plain"}}},
      {"two spellings of authorization",
       "GET",
       kUpload,
       {},
       "",
       "Invalid session header.",
       kOrigin,
       {{"Authorization", "Bearer tok"}, {"authorization", "Bearer tok"}}},
      {"blank session value",
       "GET",
       kUpload,
       {},
       "",
       "Invalid session header.",
       kOrigin,
       {{"Authorization", "Bearer tok"}, {"CF-Access-Client-Id", " \t "}}},
      {"session value over 16384",
       "GET",
       kUpload,
       {},
       "",
       "Invalid session header.",
       kOrigin,
       {{"Authorization", "Bearer tok"}, {"CF-Access-Client-Secret", std::string(16385, 's')}}},
      {"session value of 16384",
       "GET",
       kUpload,
       {},
       "",
       std::nullopt,
       kOrigin,
       {{"Authorization", "Bearer tok"}, {"CF-Access-Client-Secret", std::string(16384, 's')}}},
      {"carriage return in session value",
       "GET",
       kUpload,
       {},
       "",
       "Invalid session header.",
       kOrigin,
       {{"Authorization", "Bearer tok\r"}}},
      // The bearer.
      {"no authorization",
       "GET",
       kUpload,
       {},
       "",
       "An authenticated session is required.",
       kOrigin,
       {{"CF-Access-Client-Id", "id"}}},
      {"blank bearer",
       "GET",
       kUpload,
       {},
       "",
       "An authenticated session is required.",
       kOrigin,
       {{"Authorization", "Bearer    "}}},
      {"lower-case bearer",
       "GET",
       kUpload,
       {},
       "",
       "An authenticated session is required.",
       kOrigin,
       {{"Authorization", "bearer tok"}}},
      // The origin.
      {"origin with a path",
       "GET",
       kUpload,
       {},
       "",
       "An approved HTTPS origin is required.",
       "https://sync.hvl.test/a"},
      {"origin with a dot path",
       "GET",
       kUpload,
       {},
       "",
       "An approved HTTPS origin is required.",
       "https://sync.hvl.test/."},
      {"plain http", "GET", kUpload, {}, "", "An approved HTTPS origin is required.", "http://sync.hvl.test/"},
      {"user information", "GET", kUpload, {}, "", "An approved HTTPS origin is required.", "https://u@sync.hvl.test/"},
      {"query", "GET", kUpload, {}, "", "An approved HTTPS origin is required.", "https://sync.hvl.test/?a=1"},
      {"fragment", "GET", kUpload, {}, "", "An approved HTTPS origin is required.", "https://sync.hvl.test/#a"},
      // First error first.
      {"bad origin before bad method",
       "put",
       plant,
       {{"Accept", "x"}},
       std::string(600000, ' '),
       "An approved HTTPS origin is required.",
       "http://sync.hvl.test/"},
      {"unsupported before oversized", "PUT", "/sync/v1/plants/a%2F", kJson, std::string(600000, ' '),
       "Unsupported publication request."},
      {"oversized before headers", "GET", kUpload, {{"Accept", "x"}}, "x", "Publication body exceeds limit."},
      {"offset before headers", "PATCH", kUpload, {{"Accept", "x"}}, "x", "Invalid upload offset or body."},
      {"operation before session headers",
       "GET",
       kUpload,
       {{"Accept", "x"}},
       "",
       "Unsupported operation header.",
       kOrigin,
       {{"X-Trace", "1"}}},
      {"session before bearer", "GET", kUpload, {}, "", "Unsupported session header.", kOrigin, {{"X-Trace", "1"}}},
  };
  for (const auto& c : cases) {
    // Built outside the expectation because the constructor accepts bad input such as the method
    // "put" or a body of 600000 bytes; refusing is left to prepare().
    PublicationRequest request(c.method, c.path, c.headers, c.body);
    if (c.message) {
      // The text is compared too, since the refusals share one exception type and only the message
      // tells which rule came first. The label names the failing row.
      expectFailure<FormatError>([&] { PublicationTransport::prepare(c.origin, request, c.session); }, *c.message,
                                 c.label);
    } else {
      // Only the absence of an exception matters here; the next test looks at the prepared request
      // itself.
      EXPECT_NO_THROW(PublicationTransport::prepare(c.origin, request, c.session)) << c.label;
    }
  }
}

TEST(PublicationPrepare, BuildsTheRequestWithOperationThenSessionHeadersAsGiven) {
  PublicationRequest request("PATCH", kUpload, chunkHeaders("42"), "chunk");
  // The origin has both a port, which must survive, and a trailing slash, which must not.
  GuardedRequest prepared = PublicationTransport::prepare("https://sync.hvl.test:8443/", request, kSession);
  EXPECT_EQ(prepared.method, "PATCH");
  // The path brings its own leading slash, so keeping the one of the origin would double it.
  EXPECT_EQ(prepared.url, "https://sync.hvl.test:8443" + kUpload);
  // The request carries the bearer token and the access secret, so a redirect is to come back as
  // an answer and not be followed with them.
  EXPECT_FALSE(prepared.followRedirects);
  EXPECT_EQ(prepared.body, "chunk");
  // Two operation headers plus three of the session, and none added along the way. Stopping here
  // on another count also keeps the loop below within the list.
  ASSERT_EQ(prepared.headers.size(), 5u);
  // Names are compared with their capitals, in the order operation first and session second.
  const char* names[] = {"Content-Type", "X-Upload-Offset", "Authorization", "CF-Access-Client-Id",
                         "CF-Access-Client-Secret"};
  const char* values[] = {"application/octet-stream", "42", "Bearer tok", "id", "secret"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(prepared.headers[i].name, names[i]);
    EXPECT_EQ(prepared.headers[i].value, values[i]);
  }
}

}  // namespace
}  // namespace hvl::test
