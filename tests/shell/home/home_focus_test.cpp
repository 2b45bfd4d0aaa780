// Keyboard focus after page changes and finished actions: on
// the shown page, never on the app bar, so a keystroke meant for the page
// never signs the user out.
#include <QAbstractButton>
#include <QCheckBox>
#include <QPushButton>
#include <QToolButton>
#include <QtTest/QTest>

#include "app/core/ui/plant_detail.h"
#include "app/platform/token.h"
#include "app/research/ui/quiz_page.h"
#include "tests/shell/home/home_fixture.h"

namespace hvl::test {
namespace {

class HomeFocus : public HomeFixture {
 protected:
  // Writes straight to the storage. The test calls this before it makes the screen, so the entries
  // are already there when the Library tab first loads.
  void store(const std::string& latin, const std::string& common) {
    Plant plant = Plant::empty(newToken(), library.storage().deviceId());
    plant.setField(2, latin);
    plant.setField(4, common);
    plant.traits.set("Growth habit", {"Tree"});
    library.storage().save(plant, "create");
  }
  // An opened page such as the detail page comes first. With none open, currentPage() is null and
  // the tab area counts as the page.
  static QWidget* content(Home& h) {
    return h.currentPage() ? h.currentPage() : h.findChild<QWidget*>(QStringLiteral("tabContent"));
  }
  // The null check returns from this helper only, not from the test that called it; the case loop
  // stops on it through HasFatalFailure().
  static void press(QWidget* w, Qt::Key key = Qt::Key_Space) {
    ASSERT_NE(w, nullptr);
    w->setFocus(Qt::TabFocusReason);
    QTest::keyClick(w, key);
    QApplication::processEvents();
  }
};

TEST_F(HomeFocus, AfterEachActionFocusIsOnThePageAndASpaceSignsNobodyOut) {
  struct Case {
    const char* name;
    std::function<void(Home&)> act;
  };
  const std::vector<Case> cases = {
      {"Back from a detail page",
       [](Home& h) {
         press(h.findChild<QWidget*>("libraryRow"), Qt::Key_Return);
         auto* detail = qobject_cast<PlantDetail*>(h.currentPage());
         ASSERT_NE(detail, nullptr);
         press(detail->findChild<QAbstractButton*>("detailBack"));
         ASSERT_TRUE(waitUntil([&] { return h.currentPage() == nullptr; }));
       }},
      {"Start quiz",
       [](Home& h) {
         h.findChild<QToolButton*>("navQuiz")->click();
         auto& quiz = *h.findChild<QuizPage*>();
         quiz.findChild<QCheckBox*>("quizRandomMix")->click();
         press(quiz.findChild<QPushButton*>("quizStart"));
         // A page that has not begun preparing would pass the first half alone, so the questions
         // must have arrived too.
         ASSERT_TRUE(waitUntil([&] { return !quiz.preparing() && !quiz.questions().empty(); }));
       }},
      // What the NAS preview, an editor save and a publication do with the
      // button that started them while they work.
      {"a focused control disables itself",
       [](Home& h) {
         h.findChild<QToolButton*>("navSettings")->click();
         auto* button = new QPushButton(QStringLiteral("Work"), h.findChild<QWidget*>("settingsContent"));
         button->show();
         button->setFocus(Qt::TabFocusReason);
         // Qt takes the focus away from a widget that gets disabled, and the next widget in the
         // tab order could be one on the app bar.
         button->setEnabled(false);
         QApplication::processEvents();
       }},
  };
  store("Acer rubrum", "red maple");
  store("Quercus alba", "white oak");
  store("Betula nigra", "river birch");
  signIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home& h = makeHome();
    h.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&h));
    ASSERT_TRUE(waitUntil([&] { return listsEntries(h, 3); }));
    c.act(h);
    // An ASSERT inside act() only leaves the lambda, so the test has to stop itself here.
    if (HasFatalFailure()) return;
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    EXPECT_FALSE(h.findChild<QWidget*>("appBar")->isAncestorOf(focused)) << focused->objectName().toStdString();
    EXPECT_TRUE(content(h)->isAncestorOf(focused) || content(h) == focused) << focused->objectName().toStdString();
    // Space clicks a focused button. Had the focus landed on the logout button, this key would end
    // the session, which the counter and the token below would show.
    QTest::keyClick(focused, Qt::Key_Space);
    QApplication::processEvents();
    EXPECT_EQ(sessionsEnded, 0);
    EXPECT_TRUE(account->token().has_value());
    // The screen goes first and its background work is awaited, so nothing of this case runs on
    // into the next one.
    home.reset();
    ui::Background::waitForIdle(10000);
  }
}

TEST_F(HomeFocus, TabStillReachesTheAppBar) {
  signIn();
  Home& h = makeHome();
  h.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&h));
  auto* logout = h.findChild<QToolButton*>("logoutButton");
  QWidget* before = logout->previousInFocusChain();
  // Walks back to the nearest widget where Tab would stop. Strong focus contains the TabFocus bit
  // and passes, click focus does not. Coming round to the logout button again means there is none,
  // which the next check reports.
  while (before != logout && !(before->isVisible() && before->isEnabled() && (before->focusPolicy() & Qt::TabFocus)))
    before = before->previousInFocusChain();
  ASSERT_NE(before, logout);
  before->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(before->hasFocus());
  QTest::keyClick(before, Qt::Key_Tab);
  EXPECT_TRUE(logout->hasFocus());
}

}  // namespace
}  // namespace hvl::test
