// The Settings page stays where the user scrolled it while a control that
// has focus disables itself for the work it started.
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest/QTest>

#include "tests/shell/settings/settings_fixture.h"

namespace hvl::test {
namespace {

class SettingsScroll : public SettingsFixture {};

TEST_F(SettingsScroll, AControlThatDisablesItselfLeavesThePageWhereItWas) {
  struct Case {
    const char* button;
    // Presses the focused button the way the user does, or changes what it
    // waits on, so that it disables itself.
    std::function<void(QWidget&)> start;
  };
  const std::vector<Case> cases = {
      {"setApiKeyButton",
       [this](QWidget& button) {
         home.deferAuthorize = true;  // stays disabled while Edit Mode is asked for
         QTest::keyClick(&button, Qt::Key_Space);
       }},
      {"batchManagerButton",
       [this](QWidget&) {
         home.auditRunning = true;  // a verification batch started
         rebuild();
       }},
  };
  signInAsAdmin();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    home = {};
    home.adminUnlocked = true;
    SettingsHooks h = hooks();
    h.startLibraryAudit = [] {};
    h.reviewLastBatch = [] {};
    SettingsTab& t = makeTab(std::move(h));
    screen->resize(900, 420);
    ASSERT_TRUE(QTest::qWaitForWindowActive(screen.get()));
    auto* scroll = child<QScrollArea>(&t, "settingsScroll");
    QWidget* button = child<QWidget>(&t, c.button);
    ASSERT_TRUE(scroll && button);
    scroll->ensureWidgetVisible(button);
    QApplication::processEvents();
    const int before = scroll->verticalScrollBar()->value();
    ASSERT_GT(before, 0) << "the control lies below the first screen";
    // Scrolled up a little, the way a reader leaves it: the next control
    // down is out of view.
    scroll->verticalScrollBar()->setValue(before - 40);
    button->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(button->hasFocus());

    c.start(*button);
    QApplication::processEvents();
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(scroll->verticalScrollBar()->value(), before - 40);
    delete tab;
    tab = nullptr;
  }
}

}  // namespace
}  // namespace hvl::test
