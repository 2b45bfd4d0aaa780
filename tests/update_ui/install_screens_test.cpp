/*
 * Answers the installation confirmation by script and sends the progress page synthetic key
 * events, so no person has to click. The confirmation tests create a DialogSeam, queue an answer,
 * call confirmWindowsInstallation() and compare its result. The progress test puts the page in a
 * QDialog and checks that Escape and Back leave that dialog open. Screenshots are taken along the
 * way when HVL_SCREENSHOT_DIR is set.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

#include <cstdlib>

#include "app/ui/dialog_seam.h"
#include "app/update/ui/install_screens.h"
#include "tests/support/qt_helpers.h"

namespace hvl::test {
namespace {

void shotOf(QWidget& widget, const char* name) {
  const char* folder = std::getenv("HVL_SCREENSHOT_DIR");
  if (!folder) return;
  // A failed ASSERT here leaves just this helper; the calling test is marked failed but runs on.
  ASSERT_TRUE(widget.grab().save(QString::fromUtf8(folder) + "/" + name + ".png"));
}

struct ConfirmCase {
  const char* name;
  ui::DialogAnswer answer;
  bool installs;
};

class InstallConfirmation : public ::testing::TestWithParam<ConfirmCase> {};

TEST_P(InstallConfirmation, InstallsOnlyForItsInstallButton) {
  ui::DialogSeam seam;
  // Queued first, because the next call returns the decision and leaves no moment to answer in
  // between.
  ui::DialogSeam::answerNext(GetParam().answer);
  EXPECT_EQ(confirmWindowsInstallation(nullptr), GetParam().installs);
  ASSERT_EQ(ui::DialogSeam::opened().size(), 1u);
  EXPECT_EQ(ui::DialogSeam::opened()[0].title, "Install Application Update?");
  EXPECT_FALSE(ui::DialogSeam::opened()[0].dismissable);
}

INSTANTIATE_TEST_SUITE_P(Answers, InstallConfirmation,
                         ::testing::Values(ConfirmCase{"install", ui::DialogAnswer::accept(), true},
                                           ConfirmCase{"cancel", ui::DialogAnswer::cancel(), false},
                                           ConfirmCase{"dismissed", ui::DialogAnswer::dismiss(), false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InstallConfirmationText, SaysWhatCloses) {
  ui::DialogSeam seam;
  QString shown;
  // Runs while the dialog is open, when its labels can be read, and has to close the dialog
  // itself.
  ui::DialogSeam::answerNext(ui::DialogAnswer::act([&shown](QDialog& dialog) {
    for (QLabel* label : dialog.findChildren<QLabel*>()) shown += label->text() + "\n";
    dialog.resize(460, dialog.sizeHint().height());
    shotOf(dialog, "install-confirmation");
    dialog.accept();
  }));
  EXPECT_TRUE(confirmWindowsInstallation(nullptr));
  EXPECT_TRUE(
      shown.contains("HVL will close its plant library and application before installing the verified "
                     "production update. Do not interrupt the installation."))
      << shown.toStdString();
}

// The back action of the window around the page (Escape closes a dialog)
// does not take the page away.
TEST(InstallProgress, CannotBeLeftWithTheBackAction) {
  QDialog window;
  auto* page = new InstallProgressPage(&window);
  (new QVBoxLayout(&window))->addWidget(page);
  window.resize(480, 320);
  window.show();
  page->setFocus();
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // Sent straight to the page: a key press the page ignores travels on to its parent, where
  // QDialog would close on Escape.
  QApplication::sendEvent(page, &escape);
  QKeyEvent back(QEvent::KeyPress, Qt::Key_Back, Qt::NoModifier);
  QApplication::sendEvent(page, &back);
  EXPECT_TRUE(window.isVisible());
  // Zero is both the starting result and Rejected, so this rules out an accept; the visibility
  // check covers a reject.
  EXPECT_EQ(window.result(), 0);
  auto* line = page->findChild<QLabel*>("installProgressText");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text(), "Preparing verified application installation...");
  waitUntil([] { return false; }, 200);
  shotOf(*page, "install-progress");
}

}  // namespace
}  // namespace hvl::test
