/*
 * Runs the health session of a newly installed version in a temporary managed root, with the test
 * playing the supervisor through files in `current`. SetUp writes the token and the recovery
 * marker, run() starts the session with callbacks from host(), and the pause callback writes the
 * shutdown request after a set number of pauses. The tests then read the records left behind, the
 * exit code and whether the database is still open. Time is a test clock that advances only
 * through those pauses.
 */
#include <gtest/gtest.h>

#include "app/core/storage.h"
#include "app/update/health_session.h"
#include "tests/support/failures.h"
#include "tests/support/opened_library.h"
#include "tests/support/test_clock.h"
#include "tests/update/managed_root.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

const std::string kToken = "0123456789abcdef0123456789abcdef";

// A supervisor's side of the session in `current`: the token, the recovery
// marker, the permit already taken by the runner, and a shutdown request
// written after `shutdownAfter` pauses (never when negative).
class HealthSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(current / "health.token", kToken);
    writeFile(current / "hvl-update-recovery.required", "");
  }

  // The callbacks write to the fixture through `this`, so what a session did can be read from
  // `shown`, `pauses` and `exitCode` afterwards.
  HealthSessionHost host() {
    HealthSessionHost h;
    h.showVerifying = [this] { shown = true; };
    h.waitForFrame = [](Micros) { return true; };
    h.pause = [this](Micros micros) {
      // Moves the clock instead of sleeping, so a full minute of waiting costs no real time.
      clock.advance(micros);
      if (++pauses == shutdownAfter) writeFile(current / "health.shutdown", shutdownText);
    };
    h.exit = [this](int code) { exitCode = code; };
    h.clock = &clock;
    return h;
  }
  std::string run() {
    return failureOf([&] { ApplicationHealth::_runInCurrent(kToken, current, library.nas->storage(), host()); });
  }
  // A missing record reads as "(none)", which keeps it apart from one that exists but is empty.
  std::string record(const char* name) { return fs::exists(current / name) ? readFile(current / name) : "(none)"; }

  // The order of these members matters: `m` is built from `dir`, and `current` from `m.root`.
  TempDir dir;
  ManagedRootFixture m{dir.path()};
  fs::path current = m.root / "current";
  OpenedLibrary library;
  TestClock clock{TestClock::kJanuary2026};
  bool shown = false;
  int pauses = 0;
  int shutdownAfter = 3;
  std::string shutdownText = kToken;
  std::optional<int> exitCode;
};

TEST_F(HealthSessionTest, ProvesTheLibraryReportsReadyAndClosesOnRequest) {
  EXPECT_EQ(run(), "(passed)");
  EXPECT_TRUE(shown);
  EXPECT_EQ(record("health.variant"), "new");
  EXPECT_EQ(record("health.ready"), kToken + ":reopened");
  EXPECT_EQ(record("health.closed"), kToken);
  EXPECT_EQ(exitCode, 0);
  // The session closes the library itself, and does so on the successful path; the refusals below
  // leave it open.
  EXPECT_FALSE(library.nas->storage().databaseOpen());
}

TEST_F(HealthSessionTest, RefusesBeforePublishingAnything) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> arrange;
    const char* failure;
  } cases[] = {
      {"permit still there", [](const fs::path& c) { writeFile(c / "hvl-update-health.permit", kToken); },
       "Bad state: Native health permit not consumed."},
      {"token with line end", [](const fs::path& c) { writeFile(c / "health.token", kToken + "\n"); },
       "Bad state: Invalid health request."},
      {"no token", [](const fs::path& c) { fs::remove(c / "health.token"); },
       "Bad state: Managed health token unavailable."},
      {"no recovery marker", [](const fs::path& c) { fs::remove(c / "hvl-update-recovery.required"); },
       "Bad state: Persistent recovery evidence unavailable."},
      {"ready left over", [](const fs::path& c) { writeFile(c / "health.ready", "old"); },
       "Bad state: Health record already exists."},
  };
  for (const Case& c : cases) {
    // Writes the token and marker again, because the cleanup at the end of the previous row
    // removed them. Each row then breaks one condition.
    SetUp();
    c.arrange(current);
    EXPECT_EQ(run(), c.failure) << c.label;
    EXPECT_EQ(record("health.closed"), "(none)") << c.label;
    EXPECT_FALSE(exitCode) << c.label;
    EXPECT_TRUE(library.nas->storage().databaseOpen()) << c.label;
    // Clears whatever a row may have left, so that it cannot cause the next row's failure.
    // Removing a file that does not exist is not an error.
    for (const char* name : {"health.variant", "health.ready", "health.ready.pending", "health.token",
                             "hvl-update-health.permit", "hvl-update-recovery.required"})
      fs::remove(current / name);
  }
}

TEST_F(HealthSessionTest, WaitsSixtySecondsForTheShutdownRequest) {
  // Written after 59.9 s: seen on the next look.
  shutdownAfter = 599;
  EXPECT_EQ(run(), "(passed)");
  EXPECT_EQ(exitCode, 0);
}

TEST_F(HealthSessionTest, ATimedOutOrWrongShutdownLeavesTheReadyRecords) {
  shutdownAfter = -1;
  EXPECT_EQ(run(), "Bad state: Health shutdown request timed out.");
  // Sixty seconds in 600 pauses is a tenth of a second per pause, which is why 599 pauses in the
  // test above stand for 59.9 seconds.
  EXPECT_EQ(pauses, 600);
  EXPECT_EQ(record("health.ready"), kToken + ":reopened");
  EXPECT_EQ(record("health.closed"), "(none)");
  EXPECT_TRUE(library.nas->storage().databaseOpen());

  // The timed-out run leaves both records in place, and a second run would be refused because of
  // them.
  fs::remove(current / "health.variant");
  fs::remove(current / "health.ready");
  // The count stands at 600 here; without the reset it would not equal `shutdownAfter` again and
  // no request would be written.
  pauses = 0;
  shutdownAfter = 1;
  shutdownText = "not the token";
  EXPECT_EQ(run(), "Bad state: Invalid health request.");
  // A wrong request ends the session at the first look; it does not go on waiting for a right one.
  EXPECT_EQ(pauses, 1);
}

}  // namespace
}  // namespace hvl::test
