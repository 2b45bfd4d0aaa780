/*
 * Drives AccountService against a test authentication server and checks both ends: the requests
 * the server recorded and the session the account keeps. In the fixture tests `auth` holds the
 * service's users, sessions and login record, `server` logs requests and can bend an answer
 * through a fault, and `clock` moves time without waiting. The log keeps growing, so a test clears
 * it or notes its size before counting, and `back()` means the latest request only. Failures are
 * mostly compared as the text failureOf returns. The AccountServiceRules tests at the end check
 * the address and credential rules without sending requests.
 */
#include "app/accounts/account_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/accounts/auth_http_transport.h"
#include "app/base/text.h"
#include "app/core/production_guards.h"
#include "app/net/development.h"
#include "tests/accounts/auth_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/failures.h"

namespace hvl::test {
namespace {

using AccountServiceTest = AuthFixture;

std::string header(const peers::SeenRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string("<none>") : it->second;
}

// One session walked through in order; later steps rely on earlier ones, such as the administrator
// unlock that users(), addUser() and resetUser() need. The typed address comes back normalised:
// blanks cut, host in lower case, default port 443 dropped.
TEST_F(AccountServiceTest, SignsInUnlocksManagesAndSignsOut) {
  account->login(" https://AUTH.hvl.test:443/ ", "  ALICE ", "alice-pass", AccountService::deviceText());
  EXPECT_EQ(account->serverUrl(), "https://auth.hvl.test/");
  EXPECT_EQ(account->username(), "Alice");
  ASSERT_TRUE(account->token());
  EXPECT_FALSE(account->offline());

  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& login = seen[0];
  EXPECT_EQ(login.method, "POST");
  EXPECT_EQ(login.target, "/auth/login");
  // The wire carries the typed name, only trimmed, as "ALICE". The "Alice" that username() gives
  // above is therefore the server's spelling, taken from its answer.
  EXPECT_EQ(login.body,
            "{\"username\":\"ALICE\",\"password\":\"alice-pass\",\"device\":\"" + AccountService::deviceText() + "\"}");
  EXPECT_TRUE(AccountService::deviceText().rfind("Windows: ", 0) == 0);
  EXPECT_EQ(header(login, "Accept"), "application/json");
  EXPECT_EQ(header(login, "CF-Access-Client-Id"), kAccessId);
  EXPECT_EQ(header(login, "CF-Access-Client-Secret"), kAccessSecret);
  EXPECT_EQ(header(login, "Content-Type"), "application/json");
  // No token exists before the login, so there is nothing to send; the next request carries it as
  // a Bearer value.
  EXPECT_EQ(header(login, "Authorization"), "<none>");

  Json me = account->me();
  EXPECT_EQ(me["editUnlocked"], false);
  EXPECT_EQ(me["adminUnlocked"], false);
  EXPECT_EQ(header(server->requests().back(), "Authorization"), "Bearer " + *account->token());
  EXPECT_EQ(server->requests().back().method, "GET");

  EXPECT_EQ(account->editUnlock("edit-password"), 900);
  EXPECT_EQ(account->me()["editUnlocked"], true);
  // One second past the 900 granted, so the unlock has run out without an editLock() call.
  clock.advance(901 * kMicrosPerSecond);
  EXPECT_EQ(account->me()["editUnlocked"], false);
  EXPECT_EQ(account->editUnlock("edit-password"), 900);
  account->editLock();
  EXPECT_EQ(account->me()["editUnlocked"], false);
  // The latest request is the me() of the line above, a GET, which has no body.
  EXPECT_EQ(server->requests().back().body, "");

  EXPECT_EQ(failureOf([&] { account->users(); }), "Administrator Mode is locked.");
  EXPECT_EQ(account->adminUnlock("admin-password"), 1800);
  EXPECT_EQ(account->me()["adminUnlocked"], true);

  // bob fails twice, then the administrator resets him.
  AccountService other;
  other.configureCloudflareAccess(kAccessId, kAccessSecret);
  // A second service makes the failed logins, because a failed login drops the token of the
  // service that made it, and `account` must stay signed in as administrator.
  for (int i = 0; i < 2; ++i) EXPECT_THROW(other.login(kAddress, "bob", "wrong", "dev"), AccountHttpException);
  auto users = account->users();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].username, "Alice");
  EXPECT_EQ(users[1].username, "bob");
  EXPECT_EQ(users[1].failedAttempts, 2);
  EXPECT_FALSE(users[1].locked);

  account->addUser("carol");
  EXPECT_EQ(server->requests().back().body, "{\"username\":\"carol\"}");
  // The duplicate is refused by name, and the list below still holds three users, not four.
  EXPECT_EQ(failureOf([&] { account->addUser("carol"); }), "That user already exists.");
  account->resetUser("bob");
  users = account->users();
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[2].username, "carol");
  // The reset clears bob's two failures and also gives him the default password, the one a newly
  // added user such as carol starts with.
  EXPECT_EQ(users[1].failedAttempts, 0);
  EXPECT_TRUE(auth->passwordIs("bob", "default-password"));
  EXPECT_TRUE(auth->passwordIs("carol", "default-password"));

  // Again one second past the lifetime, this time the administrator's 1800.
  clock.advance(1801 * kMicrosPerSecond);
  EXPECT_EQ(account->me()["adminUnlocked"], false);
  EXPECT_EQ(account->adminUnlock("admin-password"), 1800);
  account->adminLock();
  EXPECT_EQ(account->me()["adminUnlocked"], false);

  // Copied first, because logout() empties token() and the server must still be asked whether this
  // value is dead.
  std::string token = *account->token();
  account->logout();
  EXPECT_FALSE(account->token());
  EXPECT_FALSE(account->username());
  // Logout ends the session only; the address and the Cloudflare Access values stay for the next
  // login.
  EXPECT_EQ(account->serverUrl(), "https://auth.hvl.test/");
  EXPECT_EQ(account->accessClientId(), kAccessId);
  EXPECT_FALSE(auth->userForToken(token));
  EXPECT_EQ(server->requests().back().target, "/auth/logout");
  EXPECT_EQ(server->requests().back().body, "{}");
}

// Reads the whole login record page by page in each sort order. With 121 events and 50 to a page,
// the offsets are 0, 50 and 100, and the pages hold 50, 50 and 21.
TEST_F(AccountServiceTest, PagesTheLoginRecordInEachSortOrder) {
  // 37 and 120 share no factor, so the 120 names are all different but out of order: user1000,
  // user1037, user1074, user1111, then user1028. Only seven device names exist, which gives the
  // system order many ties. The times start at 2025-01-01 00:00 UTC and go up by a minute each.
  for (int i = 0; i < 120; ++i)
    auth->addLoginEvent({"user" + std::to_string(1000 + (i * 37) % 120), "Windows: pc-" + std::to_string(i % 7),
                         "login", 1735689600000000 + int64_t(i) * 60 * kMicrosPerSecond});
  signIn();
  account->adminUnlock("admin-password");
  size_t total = auth->loginEvents().size();  // the 120 and alice's sign-in
  ASSERT_EQ(total, 121u);

  struct Order {
    const char* sort;
    const char* direction;
  };
  for (Order order : {Order{"timestamp", "asc"}, Order{"timestamp", "desc"}, Order{"user", "asc"},
                      Order{"user", "desc"}, Order{"system", "asc"}, Order{"system", "desc"}}) {
    std::vector<LoginEvent> all;
    for (int64_t offset = 0; offset < int64_t(total); offset += 50) {
      LoginPage page = account->audit(order.sort, order.direction, offset);
      EXPECT_EQ(page.total, int64_t(total));
      EXPECT_EQ(page.events.size(), std::min<size_t>(50, total - size_t(offset)));
      all.insert(all.end(), page.events.begin(), page.events.end());
    }
    // The loop ends after offset 100, so that is the last target in the log.
    EXPECT_EQ(server->requests().back().target, std::string("/auth/admin/audit?sort=") + order.sort +
                                                    "&direction=" + order.direction + "&limit=50&offset=100");
    ASSERT_EQ(all.size(), total);
    bool asc = std::string(order.direction) == "asc";
    for (size_t i = 1; i < all.size(); ++i) {
      // For a descending order the pair is swapped, so `a` must never sort after `b` in either
      // direction. The comparisons below allow equality because names and devices may tie.
      const LoginEvent& a = asc ? all[i - 1] : all[i];
      const LoginEvent& b = asc ? all[i] : all[i - 1];
      std::string sort = order.sort;
      if (sort == "timestamp") {
        EXPECT_LE(a.timestamp, b.timestamp);
      } else if (sort == "user") {
        EXPECT_LE(text::lower(a.username), text::lower(b.username));
      } else {
        EXPECT_LE(text::lower(a.device), text::lower(b.device));
      }
    }
  }
  LoginPage first = account->audit("timestamp", "asc", 0);
  EXPECT_EQ(server->requests().back().target, "/auth/admin/audit?sort=timestamp&direction=asc&limit=50&offset=0");
  EXPECT_EQ(first.events[0].timestamp, 1735689600000000);
  EXPECT_EQ(first.events[0].eventType, "login");

  // A negative offset, an unknown sort key and an unknown direction are refused before anything is
  // sent, so the request count must not move.
  size_t before = server->requests().size();
  for (auto bad : {std::make_tuple("timestamp", "asc", int64_t(-1)), std::make_tuple("name", "asc", int64_t(0)),
                   std::make_tuple("user", "up", int64_t(0))}) {
    EXPECT_EQ(failureOf([&] { account->audit(std::get<0>(bad), std::get<1>(bad), std::get<2>(bad)); }),
              "Invalid argument(s): Invalid audit sorting or pagination.");
  }
  EXPECT_EQ(server->requests().size(), before);
}

// Feeds hand-written answers to the readers to fix which odd values are tolerated, which entries
// are dropped and which fail the whole call.
TEST_F(AccountServiceTest, ReadsRecordsAsTheServiceWritesThem) {
  signIn();
  account->adminUnlock("admin-password");
  // Replaces the body of one answer on `path`; `times = 1` uses the fault up, so each call below
  // needs its own.
  auto answer = [&](const std::string& path, const std::string& body) {
    peers::Fault fault = on(path);
    fault.body = body;
    fault.contentType = "application/json";
    fault.times = 1;
    server->addFault(fault);
  };
  answer(
      "/auth/admin/audit",
      R"({"records":[{"username":"x","device":7,"timestamp":"not a time"},5,)"
      R"({"eventType":"login","timestamp":"2025-01-03T04:05:06Z"},{"timestamp":"2025-01-03T04:05:06"}],"total":2.9})");
  LoginPage page = account->audit("user", "desc", 0);
  // The total 2.9 is cut to 2 and is not checked against the list, which yields three events: the
  // bare 5 is dropped, the objects stay. In the first one the number 7 becomes text, the missing
  // type becomes empty and the unreadable time becomes 0.
  EXPECT_EQ(page.total, 2);
  ASSERT_EQ(page.events.size(), 3u);
  EXPECT_EQ(page.events[0].username, "x");
  EXPECT_EQ(page.events[0].device, "7");
  EXPECT_EQ(page.events[0].eventType, "");
  EXPECT_EQ(page.events[0].timestamp, 0);
  EXPECT_EQ(page.events[1].timestamp, 1735877106000000);
  EXPECT_EQ(page.events[2].timestamp, 1735877106000000);  // local time, and the tests run in UTC
  // A local time on a day the month does not have is unreadable, not moved on.
  answer("/auth/admin/audit",
         R"({"records":[{"timestamp":"2026-02-30T10:00:00"},{"timestamp":"2024-02-29T10:00:00"}],"total":2})");
  page = account->audit("user", "desc", 0);
  ASSERT_EQ(page.events.size(), 2u);
  EXPECT_EQ(page.events[0].timestamp, 0);
  // 2024 is a leap year, so 29 February exists and is read: 10:00 on that day in UTC.
  EXPECT_EQ(page.events[1].timestamp, 1709200800000000);

  // 3.7 is cut to 3, and the text "true" does not count as locked. The bare "b" is dropped, while
  // the empty object stays as a user with an empty name.
  answer("/auth/admin/users", R"({"users":[{"username":"a","failedAttempts":3.7,"locked":"true"},"b",{}]})");
  auto users = account->users();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].failedAttempts, 3);
  EXPECT_FALSE(users[0].locked);
  EXPECT_EQ(users[1].username, "");

  // An object or null in place of the list is an error, not an empty result.
  answer("/auth/admin/users", R"({"users":{"a":1}})");
  EXPECT_EQ(failureOf([&] { account->users(); }), "Bad state: Invalid account list from NAS.");
  answer("/auth/admin/audit", R"({"records":null,"total":1})");
  EXPECT_EQ(failureOf([&] { account->audit("timestamp", "desc", 0); }),
            "Bad state: Invalid NAS login record response.");
  // Unlike the fraction above, a count given as text is not converted: it fails the whole call
  // with a TypeError.
  answer("/auth/admin/users", R"({"users":[{"username":"a","failedAttempts":"3"}]})");
  try {
    account->users();
    FAIL();
  } catch (const Failure& f) {
    EXPECT_EQ(f.typeName(), "TypeError");
  }
}

// A wrong current password leaves the session alone; a successful change or reset clears the local
// token and name, so the user must sign in again.
TEST_F(AccountServiceTest, ChangingOrResettingThePasswordEndsTheSession) {
  signIn();
  EXPECT_EQ(failureOf([&] { account->changePassword("wrong", "next-pass"); }), "Current password is incorrect.");
  EXPECT_TRUE(account->token());
  account->changePassword("alice-pass", "next-pass");
  EXPECT_EQ(server->requests().back().body, "{\"current\":\"alice-pass\",\"new\":\"next-pass\"}");
  EXPECT_FALSE(account->token());
  EXPECT_FALSE(account->username());
  // The server side is checked too: alice has no live session left there, not just no token here.
  EXPECT_EQ(auth->liveSessions("alice"), 0u);
  EXPECT_EQ(failureOf([&] { signIn("alice", "alice-pass"); }), "Invalid username or password.");

  signIn("alice", "next-pass");
  account->resetSelf("next-pass");
  EXPECT_EQ(server->requests().back().body, "{\"current\":\"next-pass\"}");
  EXPECT_FALSE(account->token());
  // resetSelf() needs the current password and puts the default one in its place.
  signIn("alice", "default-password");
  EXPECT_TRUE(account->token());
}

// One row of the table below: `fault` bends the login answer, and `expected` is the outcome of a
// single login attempt.
struct AnswerCase {
  const char* name;
  std::function<void(peers::Fault&)> fault;
  std::string expected;  // describeFailure, or "ok"
};

// Each row spoils the login answer in one way, except the last, which is just within the size
// limit. Afterwards the test checks the message, the number of requests, the token and the kept
// address.
TEST_F(AccountServiceTest, EveryAnswerFaultGivesItsMessageAndNothingIsRetried) {
  // JSON allows trailing blanks, so padding brings the body to exactly 1,048,576 bytes and it
  // still parses. The text replaces as many blanks as it is long, which leaves the size unchanged.
  std::string exact(1048576, ' ');
  std::string json = R"({"token":"t0k3n","username":"Alice"})";
  exact.replace(0, json.size(), json);
  std::vector<AnswerCase> cases = {
      {"201", [](peers::Fault& f) { f.status = 201; }, "Authentication API HTTP 201."},
      {"204", [](peers::Fault& f) { f.status = 204; }, "Authentication API HTTP 204."},
      {"500 html",
       [](peers::Fault& f) {
         f.status = 500;
         f.body = "<html>oops</html>";
         f.contentType = "text/html";
       },
       "Authentication API HTTP 500."},
      {"401 error text",
       [](peers::Fault& f) {
         f.status = 401;
         // A readable `error` text is shown as it stands; without one, as in the HTML case above,
         // the message names the status.
         f.body = R"({"error":"Session ended by the operator."})";
       },
       "Session ended by the operator."},
      {"not json", [](peers::Fault& f) { f.body = "token=abc"; },
       "Bad state: Authentication server returned an invalid login response."},
      {"empty token", [](peers::Fault& f) { f.body = R"({"token":"","username":"Alice"})"; },
       "Bad state: Authentication server returned an invalid login response."},
      {"missing user", [](peers::Fault& f) { f.body = R"({"token":"abc"})"; },
       "Bad state: Authentication server returned an invalid login response."},
      {"array", [](peers::Fault& f) { f.body = R"([{"token":"abc","username":"Alice"}])"; },
       "Bad state: Authentication server returned an invalid login response."},
      {"gzip", [](peers::Fault& f) { f.contentEncoding = "gzip"; },
       "Bad state: Authentication server returned an invalid login response."},
      {"bad utf-8",
       [](peers::Fault& f) {
         // The byte 0xFF cannot occur in UTF-8, so the answer is refused although its JSON has the
         // right shape.
         f.body = "{\"token\":\"abc\",\"username\":\"\xff\"}";
         f.contentType = "application/json; charset=utf-8";
       },
       "Bad state: Authentication server returned an invalid login response."},
      {"redirect", [](peers::Fault& f) { f.redirectTo = "https://auth.hvl.test/auth/login"; },
       "FormatException: The authentication server redirected unexpectedly. Check the saved HTTPS connection."},
      {"304", [](peers::Fault& f) { f.status = 304; },
       "FormatException: The authentication server redirected unexpectedly. Check the saved HTTPS connection."},
      {"declared over limit", [](peers::Fault& f) { f.oversize = 1048577; },
       "FormatException: Authentication response exceeded its size limit."},
      {"streamed over limit",
       [](peers::Fault& f) {
         f.oversize = 1048577;
         // With no declared length, the excess shows only while the body is read, so the limit
         // must be applied to the bytes received as well.
         f.oversizeDeclared = false;
       },
       "FormatException: Authentication response exceeded its size limit."},
      {"exactly the limit", [&](peers::Fault& f) { f.body = exact; }, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are cleared so that the previous row's fault does not act here and the count of 1 below
    // belongs to this row alone.
    server->clearFaults();
    server->clearRequests();
    peers::Fault fault = on("/auth/login");
    c.fault(fault);
    server->addFault(fault);
    std::string got = failureOf([&] { signIn(); });
    // failureOf gives "(passed)" when nothing was thrown, which the table writes as "ok".
    EXPECT_EQ(got == "(passed)" ? "ok" : got, c.expected);
    // The redirect row points back at this same path, so following it would show up here as a
    // second request.
    EXPECT_EQ(server->requestCount("/auth/login"), 1u);
    EXPECT_EQ(account->token().has_value(), c.expected == "ok");
    EXPECT_EQ(account->serverUrl(), "https://auth.hvl.test/");
  }
}

// The exception keeps the status and the message apart, and describeFailure shows the message
// alone. FAIL() ends the test if no exception comes.
TEST_F(AccountServiceTest, StatusOtherThan200IsAnAccountHttpException) {
  try {
    signIn("alice", "wrong");
    FAIL();
  } catch (const AccountHttpException& e) {
    EXPECT_EQ(e.statusCode(), 401);
    EXPECT_EQ(e.error(), "Invalid username or password.");
    EXPECT_EQ(describeFailure(std::current_exception()), "Invalid username or password.");
  }
  // Cloudflare Access turns away a request without its values.
  account->configureCloudflareAccess("", "");
  try {
    signIn();
    FAIL();
  } catch (const AccountHttpException& e) {
    EXPECT_EQ(e.statusCode(), 403);
    EXPECT_EQ(e.error(), "Authentication API HTTP 403.");
  }
  // Blank values leave the headers out altogether instead of sending them empty.
  EXPECT_EQ(header(server->requests().back(), "CF-Access-Client-Id"), "<none>");
  EXPECT_EQ(header(server->requests().back(), "CF-Access-Client-Secret"), "<none>");
}

TEST_F(AccountServiceTest, DeadlineEndsAServiceThatNeverAnswers) {
  AccountService::Timeouts quick;
  // Timeouts are in microseconds, so this is 0.3 seconds. The check below allows up to 2 seconds,
  // which leaves room for a slow machine.
  quick.request = 300000;
  AccountService impatient(quick);
  impatient.configureCloudflareAccess(kAccessId, kAccessSecret);
  peers::Fault fault = on("/auth/login");
  fault.silent = true;
  server->addFault(fault);
  Micros start = steadyMicros();
  EXPECT_THROW(impatient.login(kAddress, "alice", "alice-pass", "dev"), TimeoutError);
  EXPECT_LT(steadyMicros() - start, 2 * kMicrosPerSecond);
  // A timeout is not followed by a second attempt.
  EXPECT_EQ(server->requestCount("/auth/login"), 1u);
  EXPECT_FALSE(impatient.token());

  // The bounded routine on its own: the deadline covers a body that stalls.
  server->clearFaults();
  peers::Fault slow = on("/health");
  // The answer is held for 2 seconds, ten times the 200,000 microsecond deadline passed below.
  slow.delayMicros = 2 * kMicrosPerSecond;
  server->addFault(slow);
  net::HttpClient client;
  net::HttpRequest request{"GET", std::string(kAddress) + "health", {}, {}, 0};
  EXPECT_THROW(sendBoundedAuthRequest(client, request, 8192, 200000), TimeoutError);
  // A limit of 0 in place of 8192 is a caller's mistake, reported as ArgumentError instead of
  // running into the deadline.
  EXPECT_THROW(sendBoundedAuthRequest(client, request, 0, 200000), ArgumentError);
}

// Takes a service through its states: no address, offline, cleared, signed in and logged out. The
// request count of 0 shows that the wrong state is noticed before anything is sent.
TEST_F(AccountServiceTest, SessionStatesGuardEveryRequest) {
  AccountService fresh;
  EXPECT_EQ(failureOf([&] { fresh.me(); }), "Bad state: Configure the authentication HTTPS address first.");
  fresh.logout();  // no token: nothing is sent
  EXPECT_EQ(server->requests().size(), 0u);

  fresh.startOfflineSession(" https://auth.hvl.test/ ", "  Alice ");
  EXPECT_TRUE(fresh.offline());
  EXPECT_EQ(fresh.username(), "Alice");
  EXPECT_FALSE(fresh.token());
  for (auto call : std::vector<std::function<void()>>{[&] { fresh.me(); }, [&] { fresh.editUnlock("x"); },
                                                      [&] { fresh.users(); }, [&] { fresh.resetSelf("x"); }})
    EXPECT_EQ(failureOf(call), "Bad state: This operation requires a fresh online NAS login.");
  EXPECT_EQ(server->requests().size(), 0u);
  // A refused start leaves the running offline session as it was, which the name "Alice" confirms
  // below.
  EXPECT_EQ(failureOf([&] { fresh.startOfflineSession(kAddress, "  "); }), "FormatException: Invalid offline user.");
  EXPECT_EQ(failureOf([&] { fresh.startOfflineSession("https://other.hvl.test/", "bob"); }),
            "FormatException: Authentication URL does not match the selected HVL edition.");
  EXPECT_EQ(fresh.username(), "Alice");
  // Clearing drops the name and the offline state but keeps the address.
  fresh.clearLocalSession();
  EXPECT_FALSE(fresh.offline());
  EXPECT_FALSE(fresh.username());
  EXPECT_EQ(fresh.serverUrl(), "https://auth.hvl.test/");

  // A failed logout still ends the local session and reports the failure.
  signIn();
  peers::Fault fault = on("/auth/logout");
  fault.status = 500;
  server->addFault(fault);
  EXPECT_THROW(account->logout(), AccountHttpException);
  EXPECT_FALSE(account->token());
  EXPECT_FALSE(account->username());

  // A login refused by address changes nothing; a failed one keeps the address.
  signIn();
  EXPECT_THROW(account->login("https://evil.test/", "alice", "alice-pass", "d"), FormatError);
  EXPECT_TRUE(account->token());
  EXPECT_THROW(account->login(kAddress, "alice", "wrong", "d"), AccountHttpException);
  // The earlier token does not outlive a login that reached the server and failed, even though the
  // same user held it.
  EXPECT_FALSE(account->token());
  EXPECT_EQ(account->serverUrl(), "https://auth.hvl.test/");
}

// An unlock lifetime must be a whole JSON number from 1 up to 900 for editing or 1800 for
// administration; anything else counts as a failed unlock.
TEST_F(AccountServiceTest, UnlockLifetimesAreBounded) {
  signIn();
  struct Case {
    const char* answer;
    bool edit;
    int64_t expected;  // 0: refused
  };
  // Each upper limit is tried together with the value just past it. "900.0" is refused though it
  // equals 900, since only integers count. The last value, 2 to the 64th minus 1, does not fit a
  // signed 64-bit integer and would turn into -1 if simply cast.
  for (Case c :
       {Case{"900", true, 900}, Case{"1", true, 1}, Case{"0", true, 0}, Case{"-5", true, 0}, Case{"901", true, 0},
        Case{"60.5", true, 0}, Case{"900.0", true, 0}, Case{"\"900\"", true, 0}, Case{"null", true, 0},
        Case{"1800", false, 1800}, Case{"1801", false, 0}, Case{"18446744073709551615", false, 0}}) {
    SCOPED_TRACE(c.answer);
    auth->setUnlockLifetimeAnswer(std::string(c.answer));
    auto call = [&] { return c.edit ? account->editUnlock("edit-password") : account->adminUnlock("admin-password"); };
    if (c.expected) {
      EXPECT_EQ(call(), c.expected);
    } else {
      EXPECT_EQ(failureOf(call), "Bad state: NAS returned an invalid unlock lifetime.");
    }
  }
  // Here the second argument, the allowed maximum, is at fault: 0 and 1801 are refused even though
  // the answer's 5 seconds would be acceptable.
  EXPECT_THROW(AccountService::requireServerUnlockSeconds(Json{{"expiresInSeconds", 5}}, 0), ArgumentError);
  EXPECT_THROW(AccountService::requireServerUnlockSeconds(Json{{"expiresInSeconds", 5}}, 1801), ArgumentError);
  EXPECT_EQ(failureOf([&] { account->editUnlock("wrong"); }), "Incorrect Edit Mode password.");
}

// The check takes the address and Access values as arguments and accepts only a /health answer
// that names the approved service.
TEST_F(AccountServiceTest, ConnectionCheckAcceptsOnlyTheApprovedService) {
  signIn();  // a held token must not travel with the check
  server->clearRequests();
  account->verifyCloudflareConnection(" https://auth.hvl.test/ ", kAccessId, kAccessSecret);
  auto check = server->requests().back();
  EXPECT_EQ(check.target, "/health");
  EXPECT_EQ(check.method, "GET");
  EXPECT_EQ(header(check, "Authorization"), "<none>");
  EXPECT_EQ(header(check, "Accept"), "application/json");
  EXPECT_EQ(header(check, "CF-Access-Client-Secret"), kAccessSecret);

  auto verify = [&] { account->verifyCloudflareConnection(kAddress, kAccessId, kAccessSecret); };
  // A service that answers properly under another identity is refused with the same message as one
  // that sends no JSON.
  auth->setServiceIdentity("hvl-v046-sync-production");
  EXPECT_EQ(failureOf(verify),
            "FormatException: The HTTPS address did not return the approved HVL authentication service.");
  // Put back so that the later failures come from their own faults and not from the identity.
  auth->setServiceIdentity("hvl-v046-auth-production");

  peers::Fault notJson = on("/health");
  notJson.body = "ok";
  notJson.times = 1;
  server->addFault(notJson);
  EXPECT_EQ(failureOf(verify),
            "FormatException: The HTTPS address did not return the approved HVL authentication service.");

  peers::Fault down = on("/health");
  down.status = 503;
  down.times = 1;
  server->addFault(down);
  try {
    verify();
    FAIL();
  } catch (const AccountHttpException& e) {
    EXPECT_EQ(e.statusCode(), 503);
    EXPECT_EQ(e.error(), "Connection check returned HTTP 503. Check Cloudflare Access and the NAS tunnel.");
  }
  // No fault is set here: the wrong secret itself gets the 403, which is reported in the same
  // wording as the 503.
  EXPECT_EQ(failureOf([&] { account->verifyCloudflareConnection(kAddress, kAccessId, "wrong"); }),
            "Connection check returned HTTP 403. Check Cloudflare Access and the NAS tunnel.");

  peers::Fault big = on("/health");
  // 8193 bytes is far below what a login answer may hold, yet too much here, so the check has a
  // smaller limit of its own.
  big.oversize = 8193;
  big.times = 1;
  server->addFault(big);
  EXPECT_EQ(failureOf(verify), "FormatException: Authentication response exceeded its size limit.");

  // A blank value, a space inside or a line break is refused before sending, and so is a wrong
  // address; the count at the end confirms it.
  size_t before = server->requests().size();
  for (auto values :
       {std::make_pair("", "s"), std::make_pair("id", " "), std::make_pair("i d", "s"), std::make_pair("id", "s\ns")})
    EXPECT_EQ(failureOf([&] { account->verifyCloudflareConnection(kAddress, values.first, values.second); }),
              "FormatException: Enter valid, single-line Cloudflare Client ID and Secret values.");
  EXPECT_EQ(failureOf([&] { account->verifyCloudflareConnection("https://auth.hvl.test/x", "i", "s"); }),
            "FormatException: Authentication URL does not match the selected HVL edition.");
  EXPECT_EQ(server->requests().size(), before);
}

// Shows that one slow request does not hold up another on the same service. If calls waited for
// each other, the second me() would take about 2 seconds and break the 1 second limit.
TEST_F(AccountServiceTest, RequestsRunSideBySide) {
  signIn();
  peers::Fault slow = on("/auth/me");
  slow.delayMicros = 2 * kMicrosPerSecond;
  slow.times = 1;
  server->addFault(slow);
  std::thread first([&] { EXPECT_EQ(account->me()["username"], "Alice"); });
  // The second call must not start before the first has reached the server, or it could be the one
  // to meet the single-use delay.
  EXPECT_TRUE(eventually([&] { return server->requestCount("/auth/me") > 0; }));
  Micros start = steadyMicros();
  EXPECT_EQ(account->me()["username"], "Alice");
  EXPECT_EQ(account->username(), "Alice");  // fields read while a request is in flight
  EXPECT_LT(steadyMicros() - start, kMicrosPerSecond);
  server->clearFaults();  // lets the first one go
  // Joined before the locals it uses go away; destroying a thread that is still joinable would end
  // the program.
  first.join();
}

// Without the test authority the server's certificate cannot be verified, and the HttpException
// arrives as it is, not turned into an account error.
TEST_F(AccountServiceTest, TlsFailurePassesThroughUnchanged) {
  net::setDevelopmentCaFile(std::string());
  EXPECT_THROW(signIn(), HttpException);
  // The authority is set outside `account`, so it is put back here for whatever runs next.
  trustSharedAuthority();
  EXPECT_EQ(server->requestCount("/auth/login"), 0u);
}

// Differences that leave the address the same are evened out: outer blanks, letter case, the
// default port and empty user information. The rest must match exactly, down to the final slash;
// even an empty query "?" is refused.
TEST(AccountServiceRules, ParseServerAcceptsOnlyTheEditionAddress) {
  for (const char* good : {"https://auth.hvl.test/", "  https://AUTH.HVL.TEST/ \n", "https://auth.hvl.test:443/",
                           "HTTPS://auth.hvl.test/", "https://@auth.hvl.test/"})
    EXPECT_EQ(AccountService::parseServer(good).text(), "https://auth.hvl.test/") << good;
  for (const char* bad :
       {"http://auth.hvl.test/", "https://auth.hvl.test:8443/", "https://auth.hvl.test/api", "https://auth.hvl.test",
        "https://user@auth.hvl.test/", "https://u:p@auth.hvl.test/", "https://auth.hvl.test/?",
        "https://auth.hvl.test/?a=1", "https://auth.hvl.test/#x", "https://sync.hvl.test/",
        "https://auth.hvl.test.evil/", "auth.hvl.test", "", "https://auth.hvl.test//"}) {
    try {
      AccountService::parseServer(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const FormatError& e) {
      EXPECT_EQ(e.message(), "Authentication URL does not match the selected HVL edition.");
    }
  }
}

// A failure in finding the expected address keeps its own "Bad state" message and is not reported
// as an address mismatch.
TEST(AccountServiceRules, ParseServerPassesAFailureOfTheNasIdentityThrough) {
  HvlNasConfiguration::Identity standalone;
  standalone.standalone = true;
  HvlNasConfiguration::overrideForTesting(standalone);
  EXPECT_EQ(failureOf([] { AccountService::parseServer("https://auth.hvl.test/"); }),
            "Bad state: Standalone applications do not use NAS synchronization.");
  // The override is static and would reach later tests; the check after it shows that the normal
  // address is accepted again.
  HvlNasConfiguration::overrideForTesting(std::nullopt);
  EXPECT_EQ(AccountService::parseServer("https://auth.hvl.test/").text(), "https://auth.hvl.test/");
}

// The two values are set or cleared as a pair: outer blanks are cut, and half a pair is refused.
TEST(AccountServiceRules, CloudflareAccessValuesGoTogether) {
  AccountService service;
  service.configureCloudflareAccess("  id-1 ", "\tsecret-1 ");
  EXPECT_EQ(service.accessClientId(), "id-1");
  EXPECT_EQ(service.accessClientSecret(), "secret-1");
  EXPECT_EQ(failureOf([&] { service.configureCloudflareAccess("id-2", " "); }),
            "FormatException: Enter both Cloudflare Access testing credentials or leave both blank.");
  EXPECT_EQ(failureOf([&] { service.configureCloudflareAccess("", "secret-2"); }),
            "FormatException: Enter both Cloudflare Access testing credentials or leave both blank.");
  EXPECT_EQ(failureOf([&] { service.configureCloudflareAccess("id 2", "secret-2"); }),
            "FormatException: Cloudflare Access credentials must not contain spaces or line breaks.");
  // U+00A0 is the no-break space, so the rule covers more than ASCII blanks.
  EXPECT_EQ(failureOf([&] { service.configureCloudflareAccess("id-2", "sec\u00a0ret"); }),
            "FormatException: Cloudflare Access credentials must not contain spaces or line breaks.");
  // The refused calls changed neither value; the first pair is still in place.
  EXPECT_EQ(service.accessClientId(), "id-1");
  EXPECT_EQ(service.accessClientSecret(), "secret-1");
  // A lone space is trimmed to nothing, so both count as blank and the pair is cleared.
  service.configureCloudflareAccess(" ", "");
  EXPECT_FALSE(service.accessClientId());
  EXPECT_FALSE(service.accessClientSecret());
}

}  // namespace
}  // namespace hvl::test
