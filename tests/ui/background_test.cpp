/*
 * Checks that Background runs a callable on another thread and hands its result, failure or
 * progress back through callbacks on the UI thread. A test passes an owner QObject with its
 * callbacks, then turns the event loop until a callback has set a local variable. Delivery depends
 * on that loop, so a plain blocking wait would never see it. Two tests destroy the owner at
 * different moments instead and expect that no callback runs.
 */
#include "app/ui/background.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <future>
#include <memory>

#include "app/base/errors.h"

namespace hvl::ui {
namespace {

// The application object lives in the thread that created it, so its thread affinity identifies
// the UI thread.
QThread* uiThread() { return QCoreApplication::instance()->thread(); }

TEST(Background, RunsOffTheUiThreadAndDeliversTheResultOnIt) {
  QObject owner;
  QThread* workThread = nullptr;
  QThread* doneThread = nullptr;
  std::optional<std::string> result;
  Background::run(
      &owner,
      [&] {
        // Written on the worker without a lock: the test reads it only after the result has been
        // delivered, which follows the end of the work.
        workThread = QThread::currentThread();
        return std::string("done");
      },
      [&](std::string value) {
        doneThread = QThread::currentThread();
        result = std::move(value);
      },
      [](std::exception_ptr) { ADD_FAILURE() << "failed"; });
  // The macro processes events while it waits, which lets the posted callback run on this very
  // thread.
  QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 5000);
  EXPECT_EQ(*result, "done");
  EXPECT_NE(workThread, uiThread());
  EXPECT_EQ(doneThread, uiThread());
}

TEST(Background, DeliversTheThrownFailureOnTheUiThread) {
  QObject owner;
  std::exception_ptr error;
  QThread* failedThread = nullptr;
  bool done = false;
  // The work only throws, so the explicit int return type is what matches it to a result callback
  // taking an int.
  Background::run(
      &owner, []() -> int { throw StateError("Library access is currently unavailable."); }, [&](int) { done = true; },
      [&](std::exception_ptr e) {
        failedThread = QThread::currentThread();
        error = e;
      });
  QTRY_VERIFY_WITH_TIMEOUT(error != nullptr, 5000);
  EXPECT_FALSE(done);
  EXPECT_EQ(failedThread, uiThread());
  // The exception crosses the threads as an exception_ptr and keeps its type, from which the "Bad
  // state: " prefix comes.
  EXPECT_EQ(describeFailure(error), "Bad state: Library access is currently unavailable.");
}

TEST(Background, PostsProgressInOrderBeforeTheResult) {
  QObject owner;
  std::vector<std::pair<int, QString>> reports;
  std::vector<QThread*> threads;
  bool done = false;
  // Work that returns nothing pairs with a result callback that takes no argument.
  Background::run(
      &owner,
      [](const ProgressSink& progress) {
        progress(0, "Starting");
        progress(50, "Half way");
        progress(100, "Finished");
      },
      [&] {
        // Counted inside the callback, because a check after the wait could not tell whether a
        // report came before or after the result.
        EXPECT_EQ(reports.size(), 3u);
        done = true;
      },
      [](std::exception_ptr) { ADD_FAILURE(); },
      [&](int percent, const QString& stage) {
        reports.emplace_back(percent, stage);
        threads.push_back(QThread::currentThread());
      });
  QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], (std::pair<int, QString>{0, "Starting"}));
  EXPECT_EQ(reports[1], (std::pair<int, QString>{50, "Half way"}));
  EXPECT_EQ(reports[2], (std::pair<int, QString>{100, "Finished"}));
  for (auto* t : threads) EXPECT_EQ(t, uiThread());
}

TEST(Background, DropsResultsFailuresAndProgressOnceTheOwnerIsGone) {
  int delivered = 0;
  std::promise<void> ownerGone;
  // Shared, so that both workers can hold a copy and wait on the one promise.
  std::shared_future<void> gone = ownerGone.get_future().share();
  auto owner = std::make_unique<QObject>();
  Background::run(
      owner.get(),
      [gone](const ProgressSink& progress) {
        gone.wait();
        progress(10, "late");
        return 7;
      },
      [&](int) { ++delivered; }, [&](std::exception_ptr) { ++delivered; }, [&](int, const QString&) { ++delivered; });
  auto second = std::make_unique<QObject>();
  Background::run(
      second.get(),
      [gone]() -> int {
        gone.wait();
        throw StateError("late failure");
      },
      [&](int) { ++delivered; }, [&](std::exception_ptr) { ++delivered; });

  // Both workers are still blocked here, so the progress, the 7 and the exception all arise after
  // their owners have died. Releasing them before the resets would lose that order.
  owner.reset();
  second.reset();
  ownerGone.set_value();
  ASSERT_TRUE(Background::waitForIdle(5000));
  // Gives anything that was posted after all a chance to run and be counted.
  QCoreApplication::processEvents();
  QTest::qWait(20);
  EXPECT_EQ(delivered, 0);
}

TEST(Background, DropsAResultWhoseOwnerDiesAfterTheWorkEnded) {
  auto owner = std::make_unique<QObject>();
  bool delivered = false;
  Background::run(
      owner.get(), [] { return 1; }, [&](int) { delivered = true; }, [](std::exception_ptr) {});
  ASSERT_TRUE(Background::waitForIdle(5000));  // the result is posted, not yet delivered
  owner.reset();
  // The delivery queued before the owner's death would run here.
  QCoreApplication::processEvents();
  EXPECT_FALSE(delivered);
}

TEST(Background, CarriesMoveOnlyResults) {
  QObject owner;
  std::unique_ptr<int> got;
  // A unique_ptr cannot be copied, so the result has to be moved all the way from the worker into
  // the callback's by-value parameter.
  Background::run(
      &owner, [] { return std::make_unique<int>(42); }, [&](std::unique_ptr<int> value) { got = std::move(value); },
      [](std::exception_ptr) {});
  QTRY_VERIFY_WITH_TIMEOUT(got != nullptr, 5000);
  EXPECT_EQ(*got, 42);
}

}  // namespace
}  // namespace hvl::ui
