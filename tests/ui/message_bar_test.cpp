/*
 * Tests the messages a screen shows one after another along its bottom edge. MessageBarQueue::of
 * gives the one queue of a widget, post shows a message or lines it up behind the current one, and
 * a timer moves the queue on. notice sits on top: from a widget it finds the marked screen around
 * it and posts there for four seconds. The timers need the event loop, so the tests wait with Qt's
 * macros rather than sleeping.
 */
#include "app/ui/message_bar.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

#include "app/ui/dialogs.h"

namespace hvl::ui {
namespace {

using namespace std::chrono_literals;

TEST(MessageBarQueue, ShowsMessagesOneAtATimeInOrderForTheirDuration) {
  QWidget screen;
  screen.resize(400, 300);
  screen.show();
  auto* queue = MessageBarQueue::of(&screen);
  QStringList shown;
  // Connected before the first post, because an idle queue emits messageShown from within post and
  // "first" would be missed.
  QObject::connect(queue, &MessageBarQueue::messageShown, [&](const QString& t) { shown << t; });

  queue->post("first", 40ms);
  queue->post("second", 40ms);
  queue->post("third", 40ms);
  EXPECT_EQ(queue->currentText(), "first");
  // Counts only those waiting: three were posted and one is showing.
  EXPECT_EQ(queue->pendingCount(), 2);
  EXPECT_TRUE(queue->bar()->isVisible());
  // Along the bottom of the screen.
  EXPECT_GT(queue->bar()->geometry().top(), screen.height() / 2);
  EXPECT_LE(queue->bar()->geometry().bottom(), screen.height());

  QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 3, 2000);
  EXPECT_EQ(shown, (QStringList{"first", "second", "third"}));
  // The wait above ends when the third message appears, and its own 40 ms still have to pass.
  QTRY_VERIFY_WITH_TIMEOUT(!queue->isShowing(), 2000);
  EXPECT_FALSE(queue->bar()->isVisible());
  EXPECT_EQ(MessageBarQueue::of(&screen), queue);  // one queue per screen
}

TEST(MessageBarQueue, AMessageLastsItsDurationBeforeTheNextFollows) {
  QWidget screen;
  screen.show();
  auto* queue = MessageBarQueue::of(&screen);
  QElapsedTimer clock;
  // -1 means not shown yet; 0 would not do, since a message can appear within the first
  // millisecond.
  qint64 firstAt = -1, secondAt = -1;
  QObject::connect(queue, &MessageBarQueue::messageShown,
                   [&](const QString& t) { (t == "first" ? firstAt : secondAt) = clock.elapsed(); });
  clock.start();
  queue->post("first", 150ms);
  queue->post("second", 10ms);
  EXPECT_EQ(queue->currentText(), "first");
  QTRY_VERIFY_WITH_TIMEOUT(secondAt >= 0, 2000);
  // Timers may fire a few percent early, never sooner.
  EXPECT_GE(secondAt - firstAt, 140);
}

TEST(Notice, ShowsForFourSecondsOnTheNearestScreenAndQueues) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* screen = new QWidget(&window);
  // Makes this inner widget the target for the button's notices, although the window around it is
  // a widget as well.
  markScreen(screen);
  auto* button = new QWidget(screen);
  layout->addWidget(screen);
  window.resize(300, 300);
  window.show();

  notice(button, "Saved.");
  notice(button, "Import error: broken");
  auto* queue = screen->findChild<MessageBarQueue*>("messageBarQueue");
  ASSERT_NE(queue, nullptr);
  // Searches direct children only, since a recursive search would also find the queue that belongs
  // to the screen.
  EXPECT_EQ(window.findChild<MessageBarQueue*>("messageBarQueue", Qt::FindDirectChildrenOnly), nullptr);
  EXPECT_EQ(queue->currentText(), "Saved.");
  EXPECT_EQ(queue->currentDuration(), 4000ms);
  EXPECT_EQ(queue->pendingCount(), 1);
  // Moves on at once, which spares the test the four seconds.
  queue->dismissCurrent();
  EXPECT_EQ(queue->currentText(), "Import error: broken");
  EXPECT_EQ(queue->currentDuration(), 4000ms);
}

TEST(Notice, DoesNothingOnceItsScreenIsGone) {
  auto screen = std::make_unique<QWidget>();
  screen->show();
  // Turns null when the screen is deleted, so the later notice gets an empty context.
  QPointer<QWidget> context(screen.get());
  auto* queue = MessageBarQueue::of(screen.get());
  int shown = 0;
  QObject::connect(queue, &MessageBarQueue::messageShown, [&] { ++shown; });
  queue->post("one", 20ms);
  queue->post("two", 20ms);
  EXPECT_EQ(shown, 1);
  screen.reset();  // the pending message and the timer go with it
  EXPECT_TRUE(context.isNull());
  notice(context, "after close");  // no screen, no error
  // Well beyond the 20 ms after which a surviving timer would have shown "two".
  QTest::qWait(80);
  EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace hvl::ui
