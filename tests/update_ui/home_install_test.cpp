// The install action on a real home screen: signed in online over the
// stand-in, the session's coordinator checks, downloads and prepares a signed
// release, and the Settings tab's Install Update button goes through the
// confirmation to the progress page and the ordered shutdown. The handoff is
// a recording one: this process is not the managed installation's program.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <vector>

#include "app/ui/background.h"
#include "app/ui/dialog_seam.h"
#include "app/update/ui/install_screens.h"
#include "tests/update_ui/home_update_fixture.h"

namespace hvl::test {
namespace {

struct InstallCase {
  const char* name;
  ui::DialogAnswer answer;
  bool handoffRefuses;
  bool exits;          // the process ends with 0
  const char* notice;  // the bar's text afterwards, or ""
  std::vector<std::string> handoffCalls;
  const char* refusal = "";  // the panel's line afterwards, or ""
};

class HomeInstall : public HomeUpdateFixture, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(HomeInstall, TheInstallButtonGoesThroughTheConfirmationAndTheShutdown) {
  const InstallCase& c = GetParam();
  handoff.refuse = c.handoffRefuses;
  Home& h = makeHome();
  ASSERT_TRUE(prepared(h));

  h.findChild<QToolButton*>("navSettings")->click();
  QApplication::processEvents();
  auto* install = h.findChild<QPushButton*>("installUpdateButton");
  ASSERT_NE(install, nullptr);
  ASSERT_TRUE(waitUntil([&] { return install->isVisibleTo(&h) && install->isEnabled(); }));

  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(c.answer);
  EventLoopPing ping;
  QTest::mouseClick(install, Qt::LeftButton);
  ASSERT_EQ(ui::DialogSeam::opened().size(), 1u);
  EXPECT_EQ(ui::DialogSeam::opened()[0].title, "Install Application Update?");

  if (!c.handoffCalls.empty()) {
    // While the handoff is awaited the progress page stands in front.
    ASSERT_TRUE(waitUntil([&] { return handoff.preparing.load(); }, 30000));
    EXPECT_NE(qobject_cast<InstallProgressPage*>(h.currentPage()), nullptr);
    EXPECT_TRUE(HomeProbe(h).flags().installing);
    EXPECT_TRUE(library.storage().databaseOpen());
    // The transition evidence was fetched and staged before the handoff.
    EXPECT_EQ(readFile(managed.root / "package.zip"), *release.package);
    handoff.proceed = true;
  }
  ASSERT_TRUE(waitUntil([&] { return c.exits ? !exits.empty() : !HomeProbe(h).flags().installing; }, 30000));
  // The evidence is verified, fetched and staged while the window answers.
  EXPECT_LT(ping.widestGapMs(), kUnansweredBoundMs);
  ui::Background::waitForIdle(10000);
  QApplication::processEvents();

  EXPECT_EQ(exits, c.exits ? std::vector<int>{0} : std::vector<int>{});
  {
    std::lock_guard lock(handoff.mutex);
    EXPECT_EQ(handoff.calls, c.handoffCalls);
  }
  EXPECT_EQ(handoffsMade, c.handoffCalls.empty() ? 0 : 1);
  EXPECT_EQ(library.storage().databaseOpen(), !c.exits);
  if (!c.exits) {
    EXPECT_EQ(qobject_cast<InstallProgressPage*>(h.currentPage()), nullptr);
    EXPECT_FALSE(HomeProbe(h).flags().installing);
    // Besides the start-up check's news, only the outcome's notice.
    EXPECT_EQ(notices(h), *c.notice ? std::vector<std::string>{c.notice} : std::vector<std::string>{});
    // A refusal says why, and Install waits for a change.
    auto* refusal = h.findChild<QLabel*>("installationRefusal");
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->isVisibleTo(&h) ? refusal->text().toStdString() : "", c.refusal);
    EXPECT_EQ(install->isEnabled(), !*c.refusal);
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, HomeInstall,
                         ::testing::Values(InstallCase{"install",
                                                       ui::DialogAnswer::accept(),
                                                       false,
                                                       true,
                                                       "",
                                                       {"prepare", "release with the library closed"}},
                                           InstallCase{"cancelled", ui::DialogAnswer::cancel(), false, false, "", {}},
                                           InstallCase{"handoffRefuses",
                                                       ui::DialogAnswer::accept(),
                                                       true,
                                                       false,
                                                       "Installation status: rejected",
                                                       {"prepare", "cancel"},
                                                       "Installation refused: Updater readiness timed out."}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where no managed installation stands, Install is refused for the reason the
// installation steps give, and is offered again once the installation is
// prepared anew.
TEST_F(HomeUpdateFixture, ARefusedInstallationSaysWhyAndWaitsForAChange) {
  const std::filesystem::path plain = dir.path() / "Plain" / "ManagedInstallation";
  std::filesystem::create_directories(plain / "current");
  environment.managedRoot = plain;
  environment.installHandoff = {};
  Home::setEnvironment(environment);
  Home& h = makeHome();
  std::shared_ptr<ApplicationUpdateCoordinator> c = prepared(h);
  ASSERT_TRUE(c);
  h.findChild<QToolButton*>("navSettings")->click();
  QApplication::processEvents();
  auto* install = h.findChild<QPushButton*>("installUpdateButton");
  auto* refusal = h.findChild<QLabel*>("installationRefusal");
  ASSERT_TRUE(install && refusal);
  ASSERT_TRUE(waitUntil([&] { return install->isVisibleTo(&h) && install->isEnabled(); }));
  EXPECT_FALSE(refusal->isVisibleTo(&h));

  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  QTest::mouseClick(install, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !HomeProbe(h).flags().installing; }, 30000));
  ui::Background::waitForIdle(10000);
  QApplication::processEvents();
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(notices(h), std::vector<std::string>{"Installation status: rejected"});
  EXPECT_TRUE(refusal->isVisibleTo(&h));
  EXPECT_EQ(refusal->text().toStdString(), "Installation refused: Invalid managed installation identity.");
  EXPECT_FALSE(install->isEnabled());

  // Discarding and preparing the installation again is a change worth a new attempt.
  auto* discard = h.findChild<QPushButton*>("discardPreparedInstallationButton");
  ASSERT_TRUE(discard && discard->isEnabled());
  QTest::mouseClick(discard, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !c->busy() && !c->preparedInstallation(); }, 30000));
  EXPECT_FALSE(refusal->isVisibleTo(&h));
  auto* prepare = h.findChild<QPushButton*>("prepareInstallationButton");
  ASSERT_TRUE(waitUntil([&] { return prepare->isVisibleTo(&h) && prepare->isEnabled(); }));
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  QTest::mouseClick(prepare, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !c->busy() && c->preparedInstallation(); }, 30000));
  EXPECT_TRUE(waitUntil([&] { return install->isEnabled(); }));
}

}  // namespace
}  // namespace hvl::test
