#include "app/net/http_client.h"

#include <gtest/gtest.h>
#include <atomic>

#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "app/net/development.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/tls.h"

namespace hvl::net {
namespace {

using peers::Fault;
using peers::NasStandin;

// Names under .test are reserved and not in public DNS, so these requests reach a server only
// through the route set up for the suite.
const std::string kHost = "sync.hvl.test";
const std::string kBase = "https://sync.hvl.test";

Fault on(const std::string& path) {
  Fault fault;
  fault.path = path;
  return fault;
}

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin = new test::StandinFixture();
    server = standin->server.get();
    server->route("GET", "/hello", [](const httplib::Request&, httplib::Response& res) {
      NasStandin::json(res, 200, "{\"hello\":\"world\"}");
    });
    server->route("POST", "/echo",
                  [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
    server->route("GET", "/target",
                  [](const httplib::Request&, httplib::Response& res) { res.set_content("arrived", "text/plain"); });
    server->route("GET", "/hop",
                  [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target", 302); });
    server->route("GET", "/hop2",
                  [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hop", 302); });
    server->route("GET", "/stream", [](const httplib::Request&, httplib::Response& res) {
      // A chunked answer carries no length in its headers. It is 20 blocks of 10000 bytes, one
      // letter per block: the block at offset 190000 has index 19 and is all t, which is what the
      // streaming test looks for at the end.
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 200000) {
          sink.done();
          return true;
        }
        std::string block(10000, char('a' + offset / 10000 % 26));
        return sink.write(block.data(), block.size());
      });
    });
    server->route("GET", "/slow", [](const httplib::Request&, httplib::Response& res) {
      // The first byte goes out at once; every later call, the closing one included, waits 0.4 s
      // first. The body xxx thus takes about 1.2 s, with pauses that an idle limit below 0.4 s
      // must catch.
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(400));
        if (offset >= 3) {
          sink.done();
          return true;
        }
        return sink.write("x", 1);
      });
    });
    server->route("GET", "/session", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.ssl && SSL_session_reused(const_cast<SSL*>(req.ssl)) ? "resumed" : "fresh", "text/plain");
    });
    // The routes are the suite's own: tests of routing replace them.
    port = standin->start({});
    route = new test::ScopedRoute({kHost, "auth.hvl.test", "localhost"}, port);
  }
  static void TearDownTestSuite() {
    delete route;
    delete standin;
  }
  void SetUp() override {
    // One test leaves trust pointing at another authority, and faults can outlive the test that
    // added them, so everything is reset here instead of at the end of each test.
    test::trustSharedAuthority();
    server->clearFaults();
    server->clearRequests();
  }

  static HttpOptions quick(Micros deadline = 5 * kMicrosPerSecond) {
    HttpOptions o;
    o.deadline = deadline;
    return o;
  }

  static inline test::StandinFixture* standin = nullptr;
  static inline NasStandin* server = nullptr;
  static inline test::ScopedRoute* route = nullptr;
  static inline int port = 0;
};

TEST_F(HttpClientTest, HandsOverHeadersBeforeStreamingTheBody) {
  HttpClient client;
  std::vector<std::string> events;
  std::string body;
  auto outcome = client.send(
      {"GET", kBase + "/stream", {}, {}, 0}, quick(),
      [&](const HttpResponseHead& head) {
        events.push_back("head " + std::to_string(head.status));
        EXPECT_FALSE(head.contentLength.has_value());
      },
      [&](std::string_view chunk) {
        // Consecutive chunks are recorded as one event, because how the body is cut up is not
        // fixed. The list can then be compared exactly: the head, then the body.
        if (events.back() != "chunk") events.push_back("chunk");
        body.append(chunk);
        return true;
      });
  EXPECT_EQ(events, (std::vector<std::string>{"head 200", "chunk"}));
  EXPECT_EQ(body.size(), 200000u);
  EXPECT_EQ(body.substr(0, 3), "aaa");
  EXPECT_EQ(body.substr(199990), std::string(10, 't'));
  EXPECT_EQ(outcome.bodyBytes, 200000u);
  EXPECT_FALSE(outcome.stopped);
}

TEST_F(HttpClientTest, SendsOnlyTheHeadersItIsGivenAndNewConnectionEachTime) {
  HttpClient client;
  auto first = fetch(client, {"POST", kBase + "/echo", {{"X-Probe", "1"}}, "", 0}, quick(), 1024);
  EXPECT_EQ(first.head.status, 200);
  EXPECT_EQ(first.body, "");
  auto second =
      fetch(client, {"POST", kBase + "/echo", {{"Content-Type", "application/json"}}, "{\"a\":1}", 0}, quick(), 1024);
  EXPECT_EQ(second.body, "{\"a\":1}");
  EXPECT_EQ(headerValue(second.head.headers, "CONTENT-type"), "text/plain");
  EXPECT_EQ(*second.head.contentLength, 7u);

  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 2u);
  const auto& h = seen[0].headers;
  // Headers that HTTP libraries often add by themselves must be absent. Content-Length is the
  // exception: the empty POST still states its length, 0.
  EXPECT_EQ(h.count("Accept-Encoding"), 0u);
  EXPECT_EQ(h.count("Accept"), 0u);
  EXPECT_EQ(h.count("Content-Type"), 0u);
  EXPECT_EQ(h.count("Expect"), 0u);
  EXPECT_EQ(seen[0].headers.find("Content-Length")->second, "0");
  EXPECT_EQ(seen[0].headers.find("X-Probe")->second, "1");
  EXPECT_EQ(seen[1].headers.find("Content-Type")->second, "application/json");
  EXPECT_NE(seen[0].remotePort, seen[1].remotePort);
}

// A lent body is what goes out, with its own length; the request's own body
// is not sent beside it.
TEST_F(HttpClientTest, ALentBodyIsSentInPlaceOfTheOwnOne) {
  HttpClient client;
  const std::string lent(300000, 'L');
  HttpRequest request{"POST", kBase + "/echo", {}, "own", 0};
  // The request holds just a pointer, so lent has to live until the exchange is over. The sizes
  // tell the two bodies apart: 300000 bytes against 3 for own.
  request.borrowedBody = &lent;
  auto answer = fetch(client, request, quick(), 400000);
  EXPECT_EQ(answer.head.status, 200);
  EXPECT_TRUE(answer.body == lent);
  auto seen = server->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().headers.find("Content-Length")->second, "300000");
}

TEST_F(HttpClientTest, RedirectsAreAnswersUnlessABoundIsGiven) {
  HttpClient client;
  // The last value of the request is the number of redirects to follow. With 0 the 302 itself is
  // the answer and /target is never asked; with 1 the client goes on and head.url names the final
  // address. /hop2 needs two, and running over the bound is an error, not a returned 302.
  auto plain = fetch(client, {"GET", kBase + "/hop", {}, {}, 0}, quick(), 1024);
  EXPECT_EQ(plain.head.status, 302);
  EXPECT_EQ(headerValue(plain.head.headers, "location"), "/target");
  EXPECT_EQ(server->requestCount("/target"), 0u);

  auto followed = fetch(client, {"GET", kBase + "/hop", {}, {}, 1}, quick(), 1024);
  EXPECT_EQ(followed.head.status, 200);
  EXPECT_EQ(followed.body, "arrived");
  EXPECT_EQ(followed.head.url, kBase + "/target");

  EXPECT_THROW(fetch(client, {"GET", kBase + "/hop2", {}, {}, 1}, quick(), 1024), HttpException);
}

TEST_F(HttpClientTest, ContentEncodingIsNotUndone) {
  Fault fault = on("/hello");
  fault.contentEncoding = "gzip";
  server->addFault(fault);
  HttpClient client;
  auto response = fetch(client, {"GET", kBase + "/hello", {}, {}, 0}, quick(), 4096);
  EXPECT_EQ(headerValue(response.head.headers, "content-encoding"), "gzip");
  ASSERT_GE(response.body.size(), 2u);
  EXPECT_EQ(response.body.substr(0, 2), "\x1f\x8b");
}

TEST_F(HttpClientTest, DeadlineEndsASilentExchange) {
  Fault fault = on("/hello");
  fault.silent = true;
  server->addFault(fault);
  HttpClient client;
  Micros start = steadyMicros();
  try {
    fetch(client, {"GET", kBase + "/hello", {}, {}, 0}, quick(300000), 4096);
    FAIL() << "no time-out";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(e.durationMicros(), 300000);
  }
  Micros elapsed = steadyMicros() - start;
  EXPECT_GE(elapsed, 300000);
  EXPECT_LT(elapsed, 1500000);
  EXPECT_EQ(server->requestCount("/hello"), 1u);  // not retried
}

TEST_F(HttpClientTest, HeadersTimeoutIsSeparateFromTheDeadline) {
  Fault fault = on("/hello");
  fault.silent = true;
  server->addFault(fault);
  HttpClient client;
  HttpOptions options = quick(5 * kMicrosPerSecond);
  options.headersTimeout = 200000;
  try {
    fetch(client, {"GET", kBase + "/hello", {}, {}, 0}, options, 4096);
    FAIL() << "no time-out";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(e.durationMicros(), 200000);
  }
}

TEST_F(HttpClientTest, IdleTimeoutEndsABodyThatStalls) {
  HttpClient client;
  HttpOptions options = quick(5 * kMicrosPerSecond);
  // 0.15 s is shorter than the 0.4 s pause after the first byte. The exchange must end inside that
  // pause, which is why the body is still x and the time stays below 0.4 s.
  options.idleTimeout = 150000;
  std::string body;
  Micros start = steadyMicros();
  try {
    client.send({"GET", kBase + "/slow", {}, {}, 0}, options, nullptr, [&](std::string_view chunk) {
      body.append(chunk);
      return true;
    });
    FAIL() << "no time-out";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(e.durationMicros(), 150000);
    EXPECT_EQ(e.message(), "The response body stalled.");
  }
  EXPECT_EQ(body, "x");
  EXPECT_LT(steadyMicros() - start, 400000);
  // Without it the whole slow body arrives within the deadline.
  EXPECT_EQ(fetch(client, {"GET", kBase + "/slow", {}, {}, 0}, quick(), 16).body, "xxx");
}

TEST_F(HttpClientTest, AbortFromAnotherThreadStopsAtOnce) {
  Fault fault = on("/hello");
  fault.silent = true;
  // The fault serves one request only, so the fetch after the abort gets a normal answer.
  fault.times = 1;
  server->addFault(fault);
  HttpClient client;
  // The abort comes once the server holds the request, however slowly a
  // loaded machine got there; from then on it must end the exchange at once.
  std::atomic<Micros> abortedAt{0};
  std::thread aborter([&] {
    // Waits up to about 4 s for the request to arrive, then goes on regardless, so the thread ends
    // and join() returns even if it never came.
    for (int i = 0; i < 4000 && server->requestCount("/hello") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    abortedAt = steadyMicros();
    client.abort();
  });
  EXPECT_THROW(fetch(client, {"GET", kBase + "/hello", {}, {}, 0}, quick(), 4096), HttpAborted);
  aborter.join();
  EXPECT_LT(steadyMicros() - abortedAt.load(), 1000000);
  // The client stays usable after an abort, but not after close.
  EXPECT_EQ(fetch(client, {"GET", kBase + "/hello", {}, {}, 0}, quick(), 4096).head.status, 200);
  client.close();
  EXPECT_THROW(fetch(client, {"GET", kBase + "/hello", {}, {}, 0}, quick(), 4096), HttpException);
}

// The process is ending: every client's exchange in flight ends at once, and
// none starts afterwards, whichever client asks.
TEST_F(HttpClientTest, TheExitAbortsEveryClientsExchangeAndRefusesLaterOnes) {
  Fault fault = on("/hello");
  fault.silent = true;
  fault.times = 1;
  server->addFault(fault);
  HttpClient held;
  std::atomic<Micros> abortedAt{0};
  std::thread exiting([&] {
    for (int i = 0; i < 4000 && server->requestCount("/hello") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    abortedAt = steadyMicros();
    HttpClient::abortAllForExit();
  });
  EXPECT_THROW(fetch(held, {"GET", kBase + "/hello", {}, {}, 0}, quick(), 4096), HttpAborted);
  exiting.join();
  EXPECT_LT(steadyMicros() - abortedAt.load(), 1000000);
  // Made after the exit call and refused just the same, so the refusal belongs to the process and
  // not to the clients that existed then. The server's count staying at 1 shows that the request
  // never arrived.
  HttpClient later;
  EXPECT_THROW(fetch(later, {"GET", kBase + "/hello", {}, {}, 0}, quick(), 4096), HttpAborted);
  EXPECT_EQ(server->requestCount("/hello"), 1u);
  // The refusal holds for the whole process until it is lifted; left on, later tests in the same
  // run would end in HttpAborted.
  HttpClient::resetExitForTesting();
  EXPECT_EQ(fetch(later, {"GET", kBase + "/hello", {}, {}, 0}, quick(), 4096).head.status, 200);
}

TEST_F(HttpClientTest, ChunkHandlerStopsOrFailsTheExchange) {
  HttpClient client;
  size_t seen = 0;
  // Returning false is a normal way to stop: send returns with stopped set instead of throwing,
  // and the rest of the 200000 bytes is not delivered.
  auto outcome = client.send({"GET", kBase + "/stream", {}, {}, 0}, quick(), nullptr, [&](std::string_view chunk) {
    seen += chunk.size();
    return false;
  });
  EXPECT_TRUE(outcome.stopped);
  EXPECT_LT(seen, 200000u);

  // A type the client cannot know. An exception from a handler must come out of send as it was
  // thrown, not turned into an HttpException; the head handler is held to the same.
  struct Mine : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  EXPECT_THROW(client.send({"GET", kBase + "/stream", {}, {}, 0}, quick(), nullptr,
                           [&](std::string_view) -> bool { throw Mine("stop"); }),
               Mine);
  EXPECT_THROW(client.send(
                   {"GET", kBase + "/stream", {}, {}, 0}, quick(),
                   [&](const HttpResponseHead&) { throw FormatError("head refused"); }, nullptr),
               FormatError);
}

TEST_F(HttpClientTest, TrustIsAlwaysChecked) {
  HttpClient client;
  setDevelopmentCaFile(std::string());  // an override of nothing: system trust only
  ::unsetenv("HVL_DEV_CA_FILE");
  EXPECT_THROW(fetch(client, {"GET", kBase + "/hello", {}, {}, 0}, quick(), 4096), HttpException);
  test::trustSharedAuthority();
  EXPECT_EQ(fetch(client, {"GET", kBase + "/hello", {}, {}, 0}, quick(), 4096).head.status, 200);

  {
    // A name the certificate does not cover.
    test::ScopedRoute other({"elsewhere.example"}, port);
    // The server and its trusted certificate are the same; only the name in the URL differs, so
    // this failure is the host name check.
    EXPECT_THROW(fetch(client, {"GET", "https://elsewhere.example/hello", {}, {}, 0}, quick(), 4096), HttpException);
  }

  // A server whose certificate comes from an authority nobody trusts.
  test::TempDir dir("hvl-net-ca");
  test::TestAuthority stranger(dir.path());
  // The name is right this time and only the issuer is unknown. The impostor's count of 0 shows
  // that the refusal came before the request was sent.
  auto cert = stranger.issue({kHost});
  NasStandin impostor(cert.certFile.string(), cert.keyFile.string());
  impostor.route("GET", "/hello",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("impostor", "text/plain"); });
  test::ScopedRoute toImpostor({kHost}, impostor.start());
  EXPECT_THROW(fetch(client, {"GET", kBase + "/hello", {}, {}, 0}, quick(), 4096), HttpException);
  EXPECT_EQ(impostor.requestCount("/hello"), 0u);
}

TEST_F(HttpClientTest, NoTlsSessionIsResumed) {
  test::ScopedRoute toServer({kHost}, port);
  HttpClient client;
  // Three exchanges on one client, then one on another: a session kept by the client or shared
  // between clients would answer resumed.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(fetch(client, {"GET", kBase + "/session", {}, {}, 0}, quick(), 64).body, "fresh") << i;
  HttpClient other;
  EXPECT_EQ(fetch(other, {"GET", kBase + "/session", {}, {}, 0}, quick(), 64).body, "fresh");
}

// The trust store is kept between exchanges: a changed development authority,
// even the same file rewritten, must still be what the next exchange trusts.
TEST_F(HttpClientTest, TrustFollowsTheDevelopmentAuthorityWhenItChanges) {
  test::TempDir dir("hvl-net-trust");
  test::TestAuthority other(dir.path() / "other");
  auto cert = other.issue({kHost});
  NasStandin second(cert.certFile.string(), cert.keyFile.string());
  second.route("GET", "/hello",
               [](const httplib::Request&, httplib::Response& res) { res.set_content("second", "text/plain"); });
  test::ScopedRoute toSecond({kHost}, second.start());
  HttpClient client;
  auto hello = [&] { return fetch(client, {"GET", kBase + "/hello", {}, {}, 0}, quick(), 64).body; };

  EXPECT_THROW(hello(), HttpException) << "the shared authority did not issue this server's certificate";
  setDevelopmentCaFile(other.caFile().string());
  EXPECT_EQ(hello(), "second");

  // One path, its content replaced in place.
  const auto path = dir.path() / "anchor.pem";
  // From here on the path stays the same and only the content changes. A store cached by path
  // alone would go on refusing after the second write, when the file holds the right authority.
  test::writeFile(path, test::readFile(test::sharedAuthority().caFile()));
  setDevelopmentCaFile(path.string());
  EXPECT_THROW(hello(), HttpException);
  test::writeFile(path, test::readFile(other.caFile()));
  EXPECT_EQ(hello(), "second");

  // An anchor file without a certificate must fail the exchange; falling back to the trust that
  // worked a moment ago would hide the problem. A missing file, tried last, is refused as well.
  test::writeFile(path, "no certificate here");
  try {
    hello();
    ADD_FAILURE() << "an anchor file without a certificate was taken";
  } catch (const HttpException& e) {
    EXPECT_EQ(std::string(e.message()), "The development trust anchor could not be read.");
  }
  std::filesystem::remove(path);
  EXPECT_THROW(hello(), HttpException);
  second.stop();
}

TEST_F(HttpClientTest, RoutingComesFromTheEnvironmentUnlessSet) {
  HttpClient client;
  std::string spec = kHost + "=127.0.0.1:" + std::to_string(port);
  // With no routing set in code the environment is read. The suite's own routing is given up here,
  // which is why a new route is made at the end.
  setDevelopmentRouting(std::nullopt);
  ::setenv("HVL_DEV_ROUTING", spec.c_str(), 1);
  EXPECT_EQ(developmentConnectTo(), std::vector<std::string>{kHost + "::127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(fetch(client, {"GET", kBase + "/hello", {}, {}, 0}, quick(), 4096).head.status, 200);
  ::unsetenv("HVL_DEV_ROUTING");

  // In turn: no target, no port, no host, and a port that is not a number.
  for (const char* bad : {"sync.hvl.test", "sync.hvl.test=127.0.0.1", "=127.0.0.1:1", "a=127.0.0.1:x"}) {
    setDevelopmentRouting(std::string(bad));
    EXPECT_THROW(developmentConnectTo(), ArgumentError) << bad;
  }
  // Blanks and empty items between semicolons are skipped and the host is lowered, which leaves
  // one entry.
  setDevelopmentRouting(std::string(" ; A.Example = 127.0.0.1:9 ;"));
  EXPECT_EQ(developmentConnectTo(), std::vector<std::string>{"a.example::127.0.0.1:9"});
  // Later tests need the suite's route back. The old object is destroyed before the new one
  // exists, so nothing its destructor does can undo the new route.
  delete route;
  route = new test::ScopedRoute({kHost, "auth.hvl.test", "localhost"}, port);
}

// A request held at its gate has its connection made and checked, and
// nothing of it leaves unless it is let go: withheld, aborted or at a peer
// that fails the checks, the server sees no request.
TEST_F(HttpClientTest, AGatedRequestLeavesOnlyWhenLetGo) {
  enum class Decision { letGo, letGoAtOnce, withhold, abort };
  struct Case {
    const char* name;
    Decision decision;
    bool trusted;
    const char* failure;  // the type the send ends with, or none
  };
  const Case cases[] = {
      {"let go", Decision::letGo, true, nullptr},
      {"not ready when let go at once", Decision::letGoAtOnce, true, "withheld"},
      {"withheld", Decision::withhold, true, "withheld"},
      {"aborted while held", Decision::abort, true, "aborted"},
      {"untrusted peer", Decision::letGo, false, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->clearRequests();
    test::TempDir dir("hvl-net-gate");
    test::TestAuthority stranger(dir.path());
    auto cert = stranger.issue({kHost});
    NasStandin impostor(cert.certFile.string(), cert.keyFile.string());
    impostor.route("POST", "/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "text/plain");
    });
    const int impostorPort = impostor.start();
    std::optional<test::ScopedRoute> toImpostor;
    if (!c.trusted) toImpostor.emplace(std::vector<std::string>{kHost}, impostorPort);

    HttpClient client;
    SendGate gate;
    const std::string body(200000, 'G');
    HttpRequest request{"POST", kBase + "/echo", {}, body, 0};
    request.gate = &gate;
    std::string failure;
    std::string answer;
    std::thread exchange([&] {
      try {
        answer = fetch(client, request, quick(), 400000).body;
      } catch (const HttpWithheld&) {
        failure = "withheld";
      } catch (const HttpAborted&) {
        failure = "aborted";
      } catch (const HttpException&) {
        failure = "refused";
      }
      // Called after each outcome above, so the gate learns that the exchange is over even when
      // the request never reached it, as with the untrusted peer.
      gate.ended();
    });
    if (c.decision == Decision::letGo) {
      // The checks run before the gate: an untrusted peer never reaches it.
      EXPECT_EQ(gate.letGo(), c.trusted);
    } else if (c.decision == Decision::letGoAtOnce) {
      // No connection is ready at once: the request is withheld instead.
      EXPECT_FALSE(gate.letGo(0));
    } else {
      // Held for a while first, where a request let through would arrive.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      EXPECT_EQ(server->requestCount("/echo"), 0u);
      // After either one, letGo() must report false: a request already given up cannot be released
      // later.
      if (c.decision == Decision::withhold) gate.withhold();
      if (c.decision == Decision::abort) client.abort();
      EXPECT_FALSE(gate.letGo());
    }
    exchange.join();
    EXPECT_EQ(failure, c.failure ? c.failure : "");
    // Only the first case sends. In the others neither server may have seen the request, although
    // a connection may already have been made and checked.
    const bool sent = !c.failure;
    EXPECT_EQ(server->requestCount("/echo"), sent ? 1u : 0u);
    EXPECT_EQ(impostor.requestCount("/echo"), 0u);
    if (sent) {
      EXPECT_TRUE(answer == body);
    }
  }
}

TEST_F(HttpClientTest, RefusesWhatItWillNotSend) {
  HttpClient client;
  // The first three are the caller's mistakes and end in ArgumentError without a request reaching
  // the server: plain http, a line break in a header value that would start a second header, and a
  // space in the method, which HTTP does not allow.
  EXPECT_THROW(fetch(client, {"GET", "http://sync.hvl.test/hello", {}, {}, 0}, quick(), 64), ArgumentError);
  EXPECT_THROW(fetch(client, {"GET", kBase + "/hello", {{"X-A", "1\r\nX-B: 2"}}, {}, 0}, quick(), 64), ArgumentError);
  EXPECT_THROW(fetch(client, {"G ET", kBase + "/hello", {}, {}, 0}, quick(), 64), ArgumentError);
  // This request is valid, but the body of 200000 bytes passes the limit of 1000 given to fetch,
  // which throws rather than return a cut-off body.
  EXPECT_THROW(fetch(client, {"GET", kBase + "/stream", {}, {}, 0}, quick(), 1000), HttpException);
  EXPECT_EQ(server->requestCount("/hello"), 0u);
}

}  // namespace
}  // namespace hvl::net
