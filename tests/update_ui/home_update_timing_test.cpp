// The update controls on a real home screen start their work and return: the
// window keeps answering while a package of a few MiB is checked, downloaded,
// hashed, prepared and discarded over the stand-in.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <iostream>

#include "app/ui/dialog_seam.h"
#include "tests/update_ui/home_update_fixture.h"

namespace hvl::test {
namespace {

class HomeUpdateTiming : public HomeUpdateFixture {
 protected:
  QPushButton* shownButton(Home& h, const char* name) {
    auto* button = h.findChild<QPushButton*>(QString::fromUtf8(name));
    EXPECT_NE(button, nullptr) << name;
    if (button) {
      EXPECT_TRUE(waitUntil([&] { return button->isVisibleTo(&h) && button->isEnabled(); })) << name;
    }
    return button;
  }

  // Clicks and runs the event loop until `done`; answers the widest gap.
  qint64 widestGapAround(QPushButton* button, const std::function<bool()>& done) {
    EventLoopPing ping;
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(waitUntil(done, 30000));
    return ping.widestGapMs();
  }
};

TEST_F(HomeUpdateTiming, NoUpdateClickLeavesTheWindowUnanswered) {
  Home& h = makeHome();
  std::shared_ptr<ApplicationUpdateCoordinator> c = available(h);
  ASSERT_TRUE(c);
  h.findChild<QToolButton*>("navSettings")->click();
  QApplication::processEvents();
  auto settled = [&c](ApplicationUpdateState state) {
    return [&c, state] { return !c->busy() && c->state() == state; };
  };

  QPushButton* download = shownButton(h, "downloadUpdateButton");
  ASSERT_TRUE(download);
  const qint64 downloadGap = widestGapAround(download, settled(ApplicationUpdateState::downloaded));
  EXPECT_EQ(c->state(), ApplicationUpdateState::downloaded) << c->message().value_or("");
  EXPECT_LT(downloadGap, kUnansweredBoundMs);

  // Preparing hashes and copies the package; its clean-up removes the copy.
  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  QPushButton* prepare = shownButton(h, "prepareInstallationButton");
  ASSERT_TRUE(prepare);
  EXPECT_LT(widestGapAround(prepare, [&c] { return !c->busy() && c->preparedInstallation(); }), kUnansweredBoundMs);
  QPushButton* discardPrepared = shownButton(h, "discardPreparedInstallationButton");
  ASSERT_TRUE(discardPrepared);
  EXPECT_LT(widestGapAround(discardPrepared, [&c] { return !c->busy() && !c->preparedInstallation(); }),
            kUnansweredBoundMs);

  QPushButton* discard = shownButton(h, "discardDownloadedUpdateButton");
  ASSERT_TRUE(discard);
  EXPECT_LT(widestGapAround(discard, settled(ApplicationUpdateState::idle)), kUnansweredBoundMs);

  QPushButton* check = shownButton(h, "checkForUpdatesButton");
  ASSERT_TRUE(check);
  EXPECT_LT(widestGapAround(check, settled(ApplicationUpdateState::updateAvailable)), kUnansweredBoundMs);
  std::cout << "widest gap around the download click: " << downloadGap << " ms\n";
}

}  // namespace
}  // namespace hvl::test
