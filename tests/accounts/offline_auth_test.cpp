/*
 * Checks offline sign-in and Edit Mode verification against an in-memory store and a clock the
 * tests move by hand. An enrolment writes a user's record into one JSON entry, and later
 * verifications read that record and update its times and counters. The tests parse the stored
 * entry again after a call, so they see what was really saved. Refusals are compared by their full
 * text, which tells apart the rule that refused.
 */
#include "app/accounts/offline_auth.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/accounts/auth_fixture.h"
#include "tests/peers/memory_protected_store.h"
#include "tests/support/failures.h"

namespace hvl::test {
namespace {

const std::string kServer = "https://auth.hvl.test/";
// Spelled out here, so a vault that began to use another entry name would fail these tests.
const std::string kEntry = "hvl_v048_production_talvin_v046_4d6_offline_auth_v1";
constexpr Micros kDay = 86400 * kMicrosPerSecond;

class OfflineAuthTest : public ::testing::Test {
 protected:
  // Throws std::out_of_range while the store has no such entry, so something must be enrolled or
  // set first.
  Json entry() const { return Json::parse(store.entries().at(kEntry)); }
  Json record(const std::string& user = "alice") const {
    return entry()["users"][OfflineAuthVault::_key(kServer, user)];
  }

  peers::MemoryProtectedStringStore store;
  TestClock clock{TestClock::kJanuary2026};
  // Declared after store and clock because it is built from them. It keeps using both, so a test
  // can damage the entry or move the time under a living vault.
  OfflineAuthVault vault{store, clock};
};

TEST_F(OfflineAuthTest, EnrolsAndSignsInOfflineWithTheServicesName) {
  vault.enrollLogin("pw-1", " " + kServer, "Alice");
  Json r = record();
  // The user part is trimmed and lower-cased, and the pair is written as JSON array text, whose
  // quotes keep server and user apart.
  EXPECT_EQ(OfflineAuthVault::_key(kServer, " ALICE "), "[\"https://auth.hvl.test/\",\"alice\"]");
  EXPECT_EQ(entry()["version"], 1);
  std::vector<std::string> fields;
  for (auto it = r.begin(); it != r.end(); ++it) fields.push_back(it.key());
  // The order counts too: sorted keys would put failed first. The Edit Mode fields are absent
  // until enrollEdit adds them.
  EXPECT_EQ(fields, (std::vector<std::string>{"username", "salt", "hash", "verifiedAt", "seenAt", "failed", "locked"}));
  EXPECT_EQ(r["username"], "Alice");
  EXPECT_EQ(r["verifiedAt"], clock.now());
  EXPECT_EQ(r["salt"].get<std::string>().size(), 24u);
  // Searches the whole raw entry, so the password would be found in whichever field it leaked
  // into.
  EXPECT_EQ(store.entries().at(kEntry).find("pw-1"), std::string::npos);

  clock.advance(kDay);
  // The answer is the spelling given at enrolment, not the one typed now.
  EXPECT_EQ(vault.verifyLogin("pw-1", kServer, "  ALICE "), "Alice");
  EXPECT_EQ(record()["seenAt"], clock.now());
  EXPECT_EQ(failureOf([&] { vault.verifyLogin("pw-1", kServer, "bob"); }),
            "This account has not signed in online on this device. Connect to Wi-Fi and sign in first.");
  EXPECT_EQ(failureOf([&] { vault.verifyLogin("pw-1", "https://other.test/", "alice"); }),
            "This account has not signed in online on this device. Connect to Wi-Fi and sign in first.");
  // The server and user here are blanks rather than empty, so the check has to look at trimmed
  // text. The explicit std::string gives the three tuples one type, which the braced list needs.
  for (auto bad : {std::make_tuple("", kServer, "alice"), std::make_tuple("pw", std::string(" "), "alice"),
                   std::make_tuple("pw", kServer, " ")})
    EXPECT_EQ(failureOf([&] { vault.enrollLogin(std::get<0>(bad), std::get<1>(bad), std::get<2>(bad)); }),
              "FormatException: Cannot enroll an empty offline account.");
}

TEST_F(OfflineAuthTest, SevenDayWindowAndClockGuard) {
  Micros enrolled = clock.now();
  vault.enrollLogin("pw", kServer, "alice");
  const std::string expired = "Offline authorization has expired. Sign in online to renew it.";
  const std::string backwards =
      "Device time moved backwards. An online sign-in is required before offline access can resume.";

  // The limit is inclusive: exactly seven days after the enrolment still passes, and one
  // microsecond more is refused.
  clock.set(enrolled + 7 * kDay);
  EXPECT_EQ(vault.verifyLogin("pw", kServer, "alice"), "alice");
  clock.set(enrolled + 7 * kDay + 1);
  // The successful sign-in at day seven did not stretch the window, which runs from the enrolment
  // and not from the last use.
  EXPECT_EQ(failureOf([&] { vault.verifyLogin("pw", kServer, "alice"); }), expired);
  EXPECT_EQ(failureOf([&] { vault.validateActiveSession(kServer, "alice"); }), expired);
  EXPECT_EQ(record()["failed"], 0);  // refusals of eligibility change nothing

  // seenAt is now enrolled + 7 days; the clock may lie 5 minutes behind it.
  Micros seen = record()["seenAt"].get<Micros>();
  EXPECT_EQ(seen, enrolled + 7 * kDay);
  // This is five minutes before day seven, so the window is open again and only the backwards
  // guard can refuse. Exactly 300 seconds behind seenAt passes; one microsecond more does not.
  clock.set(seen - 300 * kMicrosPerSecond);
  EXPECT_NO_THROW(vault.validateActiveSession(kServer, "alice"));
  EXPECT_EQ(record()["seenAt"], seen);  // not moved back
  clock.set(seen - 300 * kMicrosPerSecond - 1);
  EXPECT_EQ(failureOf([&] { vault.validateActiveSession(kServer, "alice"); }), backwards);
  EXPECT_EQ(failureOf([&] { vault.verifyLogin("pw", kServer, "alice"); }), backwards);

  // A clock before the enrolment is expired; a new enrolment renews everything.
  vault.enrollLogin("pw", kServer, "alice");
  // One microsecond is far inside the five minutes allowed behind seenAt, so the refusal shows
  // that the enrolment time gets no such allowance.
  clock.advance(-1);
  EXPECT_EQ(failureOf([&] { vault.verifyLogin("pw", kServer, "alice"); }), expired);
  clock.advance(2 * kDay);
  // Validating a session moves seenAt forward just as a sign-in does.
  vault.validateActiveSession(kServer, "alice");
  EXPECT_EQ(record()["seenAt"], clock.now());
}

TEST_F(OfflineAuthTest, FiveWrongPasswordsLockUntilTheNextOnlineEnrolment) {
  vault.enrollLogin("right", kServer, "alice");
  // Three failures stay below the limit of five, and the right password then sets the count back
  // to 0, so the next loop starts with all five attempts.
  for (int i = 0; i < 3; ++i) EXPECT_THROW(vault.verifyLogin("wrong", kServer, "alice"), OfflineAuthFailure);
  EXPECT_EQ(record()["failed"], 3);
  vault.verifyLogin("right", kServer, "alice");
  EXPECT_EQ(record()["failed"], 0);

  // The first failure leaves 5 - 1 = 4 attempts and the fourth leaves 1. The fifth sets the lock
  // and has its own text.
  for (int remaining = 4; remaining >= 1; --remaining)
    EXPECT_EQ(failureOf([&] { vault.verifyLogin("wrong", kServer, "alice"); }),
              "Incorrect offline password. " + std::to_string(remaining) + " attempt(s) remain.");
  EXPECT_EQ(failureOf([&] { vault.verifyLogin("wrong", kServer, "alice"); }),
            "Offline login locked after five failed attempts. Sign in online.");
  EXPECT_EQ(record()["locked"], true);
  // Once locked, even the right password is refused.
  EXPECT_EQ(failureOf([&] { vault.verifyLogin("right", kServer, "alice"); }),
            "Offline login is locked after five failed attempts. An authorized online sign-in is required.");
  EXPECT_EQ(failureOf([&] { vault.validateActiveSession(kServer, "alice"); }),
            "Offline login has been locked. An online sign-in is required.");

  // The count survives a new vault object (a restart), and a login lock does
  // not block Edit Mode.
  OfflineAuthVault again(store, clock);
  EXPECT_EQ(failureOf([&] { again.verifyLogin("right", kServer, "alice"); }),
            "Offline login is locked after five failed attempts. An authorized online sign-in is required.");
  again.enrollEdit("edit", kServer, "alice");
  EXPECT_NO_THROW(again.verifyEdit("edit", kServer, "alice"));
  // Enrolling the login again lifts the lock, so the same password works afterwards.
  again.enrollLogin("right", kServer, "alice");
  EXPECT_EQ(again.verifyLogin("right", kServer, "alice"), "alice");
}

TEST_F(OfflineAuthTest, EditModeVerifiersAndTheirLock) {
  // The Edit Mode verifier lives in the user's login record, so that record has to exist first.
  EXPECT_EQ(failureOf([&] { vault.enrollEdit("edit", kServer, "alice"); }),
            "Online user enrollment is required first.");
  vault.enrollLogin("pw", kServer, "alice");
  EXPECT_EQ(failureOf([&] { vault.verifyEdit("edit", kServer, "alice"); }),
            "Edit Mode has not been enabled for offline use. Unlock Edit Mode online once first.");
  vault.enrollEdit("edit", kServer, "ALICE");
  vault.verifyEdit("edit", kServer, "alice");
  EXPECT_THROW(vault.verifyEdit("nope", kServer, "alice"), OfflineAuthFailure);
  EXPECT_EQ(record()["editFailed"], 1);

  // Enrolling the login again keeps the Edit Mode verifier and its counters.
  Json before = record();
  vault.enrollLogin("pw-2", kServer, "Alice");
  Json after = record();
  for (const char* field : {"editSalt", "editHash", "editFailed", "editLocked"}) EXPECT_EQ(after[field], before[field]);
  EXPECT_EQ(after["username"], "Alice");

  // One failure was counted before the login was enrolled again and was kept, so the next one is
  // the second: 5 - 2 = 3 attempts remain.
  for (int remaining = 3; remaining >= 1; --remaining)
    EXPECT_EQ(failureOf([&] { vault.verifyEdit("nope", kServer, "alice"); }),
              "Incorrect Edit Mode password. " + std::to_string(remaining) + " attempt(s) remain.");
  EXPECT_EQ(failureOf([&] { vault.verifyEdit("nope", kServer, "alice"); }),
            "Offline Edit Mode locked after five failures.");
  EXPECT_EQ(failureOf([&] { vault.verifyEdit("edit", kServer, "alice"); }),
            "Offline Edit Mode is locked. Unlock Edit Mode online to reset it.");
  // Eligibility comes before the lock test here.
  clock.advance(8 * kDay);
  EXPECT_EQ(failureOf([&] { vault.verifyEdit("edit", kServer, "alice"); }),
            "Offline authorization has expired. Sign in online to renew it.");
  // Both enrolments are needed: the login one renews the expired window, and the Edit Mode one
  // replaces the locked verifier.
  vault.enrollLogin("pw-2", kServer, "alice");
  vault.enrollEdit("edit-2", kServer, "alice");
  EXPECT_NO_THROW(vault.verifyEdit("edit-2", kServer, "alice"));
}

TEST_F(OfflineAuthTest, ClearingRemovesOnlyItsRecords) {
  vault.enrollLogin("pw", kServer, "alice");
  vault.enrollLogin("pw", kServer, "bob");
  vault.enrollLogin("pw", "https://auth.hvl.test/x", "alice");  // same leading characters
  vault.enrollLogin("pw", "https://other.test/", "alice");
  // Removes bob despite the blanks and capitals. Clearing an unknown user is no error and removes
  // nothing, so 4 - 1 = 3 records remain.
  vault.clearUser(kServer, " BOB ");
  vault.clearUser(kServer, "nobody");
  EXPECT_EQ(entry()["users"].size(), 3u);
  // The server is trimmed and then compared as a whole. A comparison of leading characters would
  // also remove the record under the address ending in x.
  vault.clearServer(" " + kServer + " ");
  Json users = entry()["users"];
  ASSERT_EQ(users.size(), 2u);
  EXPECT_TRUE(users.contains(OfflineAuthVault::_key("https://auth.hvl.test/x", "alice")));
  EXPECT_TRUE(users.contains(OfflineAuthVault::_key("https://other.test/", "alice")));
}

TEST_F(OfflineAuthTest, DamagedOrOversizedEntriesAreUnreadable) {
  const std::string unreadable =
      "Bad state: The protected offline-login store is unreadable. No accounts have been changed. Authenticate "
      "online to recover.";
  std::string big = R"({"version":1,"users":{},"pad":")" + std::string(65536, 'x') + "\"}";
  // The cases break the entry one way each: no JSON, no object, a wrong version number, a version
  // of the wrong type, no version, users as an array, and too much text.
  for (const std::string& damaged :
       {std::string("not json"), std::string("[]"), std::string(R"({"version":2,"users":{}})"),
        std::string(R"({"version":"1","users":{}})"), std::string(R"({"users":{}})"),
        std::string(R"({"version":1,"users":[]})"), big}) {
    store.setEntry(kEntry, damaged);
    EXPECT_EQ(failureOf([&] { vault.verifyLogin("pw", kServer, "alice"); }), unreadable) << damaged.substr(0, 40);
    // Enrolling reads the entry first and refuses as well, so damaged text is left as it was
    // instead of being replaced by a fresh entry.
    EXPECT_EQ(failureOf([&] { vault.enrollLogin("pw", kServer, "alice"); }), unreadable);
    EXPECT_EQ(store.entries().at(kEntry), damaged);
  }
  // A record of the wrong form.
  store.setEntry(kEntry, R"({"version":1,"users":{"[\"https://auth.hvl.test/\",\"alice\"]":{"username":"alice"}}})");
  EXPECT_EQ(failureOf([&] { vault.verifyLogin("pw", kServer, "alice"); }),
            "Bad state: Offline account record is invalid. Sign in online.");
  // An enrolment also checks the record it is about to replace, since it has to carry the Edit
  // Mode fields over.
  EXPECT_EQ(failureOf([&] { vault.enrollLogin("pw", kServer, "alice"); }),
            "Bad state: Offline account record is invalid. Sign in online.");

  // An undecodable verifier.
  store.setEntry(kEntry, R"({"version":1,"users":{}})");
  vault.enrollLogin("pw", kServer, "alice");
  Json e = entry();
  // Still a string, so the record passes the check of its form and fails only when the salt is
  // decoded.
  e["users"][OfflineAuthVault::_key(kServer, "alice")]["salt"] = "***";
  store.setEntry(kEntry, jsonText(e));
  EXPECT_EQ(failureOf([&] { vault.verifyLogin("pw", kServer, "alice"); }),
            "Bad state: Offline verifier could not be checked. Sign in online.");

  // A change that would pass the limit is refused and leaves the entry.
  store.setEntry(kEntry, R"({"version":1,"users":{}})");
  // The name is stored twice, in the record's key and in its username, so the entry would hold
  // over 130000 characters.
  std::string longName(65000, 'n');
  EXPECT_EQ(failureOf([&] { vault.enrollLogin("pw", kServer, longName); }),
            "Bad state: The protected offline-login store is full.");
  EXPECT_EQ(store.entries().at(kEntry), R"({"version":1,"users":{}})");

  // A failing store passes its own failure through, and a failed write leaves
  // the previous entry.
  store.failReads = true;
  EXPECT_THROW(vault.verifyLogin("pw", kServer, "alice"), ProtectedStoreFailure);
  store.failReads = false;
  vault.enrollLogin("pw", kServer, "alice");
  std::string kept = store.entries().at(kEntry);
  store.failWrites = true;
  // A wrong password has to save its raised count, so the failed write comes out in place of the
  // wrong-password answer.
  EXPECT_THROW(vault.verifyLogin("wrong", kServer, "alice"), ProtectedStoreFailure);
  EXPECT_EQ(store.entries().at(kEntry), kept);
}

// Both counters sit in the same entry, and each attempt reads, changes and writes all of it. Two
// overlapping attempts could therefore lose a count, and a total of 1 would show it. As each
// thread has its own vault, the exclusion has to hold across vault objects.
TEST_F(OfflineAuthTest, ConcurrentWrongPasswordsAreAllCounted) {
  vault.enrollLogin("right", kServer, "alice");
  vault.enrollEdit("edit", kServer, "alice");
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      OfflineAuthVault mine(store, clock);  // callers make a vault per use
      EXPECT_THROW(mine.verifyLogin("wrong", kServer, "alice"), OfflineAuthFailure);
    });
    threads.emplace_back([&] {
      OfflineAuthVault mine(store, clock);
      EXPECT_THROW(mine.verifyEdit("wrong", kServer, "alice"), OfflineAuthFailure);
    });
  }
  // All four attempts must be finished before the entry is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(record()["failed"], 2);
  EXPECT_EQ(record()["editFailed"], 2);
}

}  // namespace
}  // namespace hvl::test
