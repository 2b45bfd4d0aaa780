/*
 * Builds the recovery screen with a fixed message and checks the texts, the icon and the width it
 * shows, then that its palette does not follow the app's theme. The labels are looked up by object
 * name, so the names used here and those the screen gives its widgets must change together.
 */
#include "app/shell/startup_recovery_blocked_app.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>

#include <cstdlib>

#include "app/ui/theme.h"

namespace hvl {
namespace {

const std::string kMessage =
    "Production startup blocked.\n\nError type: StateError\nDetails: Bad state: A synchronization recovery "
    "transaction exists. Database access is blocked.\n\nPreserve the existing workspace.";

// A missing label comes back as text that names it, so a renamed widget fails the comparison
// readably instead of dereferencing null.
QString labelText(const QWidget& screen, const char* name) {
  auto* label = screen.findChild<QLabel*>(name);
  return label ? label->text() : QStringLiteral("<missing %1>").arg(name);
}

TEST(StartupRecoveryBlockedApp, ShowsThatTheLibraryIsClosedWithTheDecisionsMessage) {
  QMainWindow window;
  auto* screen = new StartupRecoveryBlockedApp(kMessage);
  window.setCentralWidget(screen);
  window.resize(900, 700);
  window.show();

  // The test sets no title on the window, so the expected one has to come from the screen placed
  // in it.
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Hortavel \u2014 Recovery required"));
  EXPECT_EQ(labelText(*screen, "appBarTitle"), "Recovery required");
  EXPECT_EQ(labelText(*screen, "blockedHeading"), "The plant library has not been opened.");
  EXPECT_EQ(labelText(*screen, "blockedMessage").toStdString(), kMessage);
  EXPECT_EQ(labelText(*screen, "blockedGuidance"),
            "Do not delete recovery files or retry publishing. Preserve the library and ask the administrator to "
            "review the recovery journal before reopening the app.");
  EXPECT_EQ(labelText(*screen, "blockedDisabledNote"), "Apply and Publish remain disabled.");
  auto* icon = screen->findChild<QLabel*>("warningIcon");
  ASSERT_NE(icon, nullptr);
  EXPECT_FALSE(icon->pixmap().isNull());
  EXPECT_TRUE(screen->findChild<QLabel*>("blockedHeading")->font().bold());

  // It leads nowhere.
  EXPECT_TRUE(screen->findChildren<QAbstractButton*>().isEmpty());
  // The window is 900 wide, so a column that simply filled it would fail this check.
  auto* column = screen->findChild<QWidget*>("blockedColumn");
  ASSERT_NE(column, nullptr);
  EXPECT_LE(column->width(), 600);

  // Only a run with this variable set writes a picture. The window has to be exposed and given a
  // moment to paint before it is grabbed.
  if (const char* dir = std::getenv("HVL_SCREENSHOT_DIR")) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(50);
    window.grab().save(QString::fromLocal8Bit(dir) + "/startup_recovery_blocked.png");
  }
}

TEST(StartupRecoveryBlockedApp, KeepsThePlainLightLookWhateverTheTheme) {
  // The dark theme is applied first, so the screen is constructed while it is in force.
  ui::applyTheme(ui::ThemeMode::dark, "Purple");
  StartupRecoveryBlockedApp screen("Production startup blocked.");
  // QStyleFactory::create hands the style to its caller, hence the unique_ptr.
  std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
  EXPECT_EQ(screen.palette().color(QPalette::Window), fusion->standardPalette().color(QPalette::Window));
  EXPECT_GT(screen.palette().color(QPalette::Window).lightnessF(), 0.8);
  // The highlight colour shows that the screen carries its own palette and does not inherit the
  // application's.
  EXPECT_NE(screen.palette().color(QPalette::Highlight), QApplication::palette().color(QPalette::Highlight));
  EXPECT_EQ(screen.windowTitle(), StartupRecoveryBlockedApp::title());
}

}  // namespace
}  // namespace hvl
