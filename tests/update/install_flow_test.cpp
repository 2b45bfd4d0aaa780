/*
 * Checks the order in which an update shutdown runs its steps, what it undoes after a failure and
 * which state it ends in. ShutdownRun supplies steps that log their names and fail on demand, and
 * make() turns them into an UpdateShutdown. A table of cases sets the failures, calls begin() and
 * compares the log, the returned state and the last published state. Two further tests cover the
 * full sequence of states and a repeated begin().
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/update/managed_installation.h"

namespace hvl::test {
namespace {

using S = ShutdownState;

// A shutdown whose steps record their calls and fail where a case says.
struct ShutdownRun {
  std::set<std::string> failing;  // steps that throw
  bool reserveAnswer = true;
  int authorizedCalls = 0;
  // Counted from 0: with 3, the first three questions are answered yes and the fourth no. A
  // negative value means authorization does not expire, and the questions are then not counted.
  int expireAfter = -1;  // authorization answers false from this call on
  std::vector<std::string> calls;
  std::vector<S> published;

  // The steps keep a pointer to this object, so it must stay in place and outlive the shutdown it
  // returns.
  UpdateShutdown make() {
    auto step = [this](std::string name) {
      // The name is captured by copy, because the returned step runs long after the factory call
      // has ended.
      return [this, name] {
        // Logged before the throw, so a failing step still appears in the expected calls.
        calls.push_back(name);
        if (failing.count(name)) throw std::runtime_error(name + " failed");
      };
    };
    UpdateShutdown::Steps steps;
    steps.authorized = [this] { return expireAfter < 0 || authorizedCalls++ < expireAfter; };
    steps.verifyEvidence = step("verify");
    steps.prepareHandoff = step("prepare");
    // Written out because it returns an answer. It can decline with false as well as throw, and
    // those are separate paths.
    steps.reserveLibrary = [this] {
      calls.push_back("reserve");
      if (failing.count("reserve")) throw std::runtime_error("reserve failed");
      return reserveAnswer;
    };
    steps.closeLibrary = step("close");
    steps.releaseUpdater = step("release");
    steps.cancelHandoff = step("cancel");
    steps.releaseReservation = step("unreserve");
    steps.exitApplication = step("exit");
    UpdateShutdown shutdown(std::move(steps));
    return shutdown;
  }
};

// The table fills these fields by position, so changing their order changes what the rows mean.
struct ShutdownCase {
  const char* name;
  std::set<std::string> failing;
  bool reserveAnswer;
  int expireAfter;
  S outcome;
  bool terminal;
  std::vector<std::string> calls;
};

class ShutdownTable : public ::testing::TestWithParam<ShutdownCase> {};

TEST_P(ShutdownTable, RunsTheStepsInOrderAndUndoesWhatBegan) {
  const ShutdownCase& c = GetParam();
  ShutdownRun run;
  run.failing = c.failing;
  run.reserveAnswer = c.reserveAnswer;
  run.expireAfter = c.expireAfter;
  UpdateShutdown shutdown = run.make();
  // Must be set before begin(), or the states published during the run are missed.
  shutdown.onState = [&run](S s) { run.published.push_back(s); };

  EXPECT_EQ(shutdown.begin(), c.outcome);
  EXPECT_EQ(shutdown.state(), c.outcome);
  EXPECT_FALSE(shutdown.running());
  EXPECT_EQ(shutdown.terminal(), c.terminal);
  EXPECT_EQ(run.calls, c.calls);
  // Ends the test here if nothing was published, since back() on an empty vector is undefined.
  ASSERT_FALSE(run.published.empty());
  EXPECT_EQ(run.published.back(), c.outcome);
}

// "verify" appears twice: the evidence is checked again once the library is reserved, just before
// the close that cannot be undone.
const std::vector<std::string> wholeRun{"verify", "prepare", "reserve", "verify", "close", "release", "exit"};

// Undo covers a step that was tried, not just one that succeeded: a failed prepare is still
// cancelled, and a declined reserve is still released. If an undo step fails too, the outcome
// rises from rejected to restartRequired. With an expiry of 3, the fourth question comes just
// before the second check, so the log goes from "reserve" straight to "cancel" and "unreserve".
INSTANTIATE_TEST_SUITE_P(
    Steps, ShutdownTable,
    ::testing::Values(
        ShutdownCase{"completes", {}, true, -1, S::completed, true, wholeRun},
        ShutdownCase{"unauthorizedAtOnce", {}, true, 0, S::rejected, false, {}},
        ShutdownCase{"evidenceRefused", {"verify"}, true, -1, S::rejected, false, {"verify"}},
        ShutdownCase{"handoffFails", {"prepare"}, true, -1, S::rejected, false, {"verify", "prepare", "cancel"}},
        ShutdownCase{
            "libraryBusy", {}, false, -1, S::rejected, false, {"verify", "prepare", "reserve", "cancel", "unreserve"}},
        // Authorization asked: before and after the first check, after the
        // handoff, then twice around the second check.
        ShutdownCase{"expiresBeforeSecondCheck",
                     {},
                     true,
                     3,
                     S::rejected,
                     false,
                     {"verify", "prepare", "reserve", "cancel", "unreserve"}},
        ShutdownCase{
            "cancelFails", {"prepare", "cancel"}, true, -1, S::restartRequired, true, {"verify", "prepare", "cancel"}},
        ShutdownCase{"unreserveFails",
                     {"unreserve"},
                     false,
                     -1,
                     S::restartRequired,
                     true,
                     {"verify", "prepare", "reserve", "cancel", "unreserve"}},
        // From the close on nothing is undone except the handoff while it is
        // not released.
        ShutdownCase{"closeFails",
                     {"close"},
                     true,
                     -1,
                     S::restartRequired,
                     true,
                     {"verify", "prepare", "reserve", "verify", "close", "cancel"}},
        ShutdownCase{"releaseFails",
                     {"release"},
                     true,
                     -1,
                     S::restartRequired,
                     true,
                     {"verify", "prepare", "reserve", "verify", "close", "release"}},
        ShutdownCase{"exitReturnsFailure", {"exit"}, true, -1, S::restartRequired, true, wholeRun}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShutdownTest, PublishesEveryStateOfACompleteRunInOrder) {
  ShutdownRun run;
  UpdateShutdown shutdown = run.make();
  shutdown.onState = [&run](S s) { run.published.push_back(s); };
  shutdown.begin();
  // Compares the whole sequence, so a skipped, repeated or swapped state fails, which the table's
  // look at the last state alone would not show.
  EXPECT_EQ(run.published, (std::vector<S>{S::preparing, S::quiescing, S::closingLibrary, S::releasingUpdater,
                                           S::awaitingExit, S::completed}));
}

TEST(ShutdownTest, RefusesASecondBeginOnceTerminalButAllowsOneAfterARejection) {
  ShutdownRun rejected;
  rejected.reserveAnswer = false;
  UpdateShutdown again = rejected.make();
  EXPECT_EQ(again.begin(), S::rejected);
  // The reserve step reads this field when it is called, so the same shutdown object sees the new
  // answer on its second begin().
  rejected.reserveAnswer = true;
  EXPECT_EQ(again.begin(), S::completed);

  try {
    again.begin();
    // Without this line a begin() that did not throw would let the test pass unnoticed.
    FAIL() << "a terminal shutdown began again";
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "Shutdown operation is unavailable.");
  }
}

}  // namespace
}  // namespace hvl::test
