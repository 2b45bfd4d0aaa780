/*
 * Tests the confirm and askText dialogs in two ways. While a DialogSeam object exists, answers
 * queued with answerNext are used up in order by the dialogs that open, and the seam keeps a
 * record of them. Without one, the dialogs run their modal loop, and a step scheduled beforehand
 * sends keys and clicks from inside it. openDialog is checked for what it reports when the opening
 * screen is deleted meanwhile. The last tests cover sourcesOf, which picks the https links out of
 * a JSON list.
 */
#include "app/ui/dialogs.h"

#include <gtest/gtest.h>

#include <QPointer>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "app/core/insertion_map.h"
#include "app/ui/dialog_seam.h"

namespace hvl::ui {
namespace {

TEST(DialogSeam, DrivesConfirmThroughItsAnswers) {
  // The seam works through static functions but is active only while an object like this one
  // lives, so it has to come before the first answerNext.
  DialogSeam seam;
  struct Case {
    const char* name;
    DialogAnswer answer;
    // True in each row here; a dialog that refuses dismissal needs a further answer, which the
    // next test covers.
    bool dismissable;
    bool expected;
  };
  const Case cases[] = {
      {"confirm button", DialogAnswer::accept(), true, true},
      {"cancel", DialogAnswer::cancel(), true, false},
      {"outside click", DialogAnswer::dismiss(), true, false},
  };
  for (const auto& c : cases) {
    // One answer for one dialog, so the three rounds leave nothing pending and nothing unanswered.
    DialogSeam::answerNext(c.answer);
    EXPECT_EQ(confirm(nullptr, "Delete entry?", "It goes for good.", "Delete", {c.dismissable}), c.expected) << c.name;
  }
  ASSERT_EQ(DialogSeam::opened().size(), 3u);
  EXPECT_EQ(DialogSeam::opened()[0].objectName, "confirmDialog");
  EXPECT_EQ(DialogSeam::opened()[0].title, "Delete entry?");
  EXPECT_EQ(DialogSeam::pending(), 0);
  EXPECT_EQ(DialogSeam::unanswered(), 0);
}

TEST(DialogSeam, AGuardingDialogIgnoresADismissalAndWaitsForItsButtons) {
  DialogSeam seam;
  // Two answers for a single dialog: the dismissal is used up without closing it, and the
  // acceptance behind it gives the result. A pending count of 0 shows that both were taken.
  DialogSeam::answerNext(DialogAnswer::dismiss());
  DialogSeam::answerNext(DialogAnswer::accept());
  EXPECT_TRUE(confirm(nullptr, "Activate library?", "text", "Activate", {.dismissable = false}));
  EXPECT_FALSE(DialogSeam::opened().back().dismissable);
  EXPECT_EQ(DialogSeam::pending(), 0);
}

TEST(DialogSeam, DrivesAFlowThroughSeveralDialogsInOrder) {
  DialogSeam seam;
  // The queue knows nothing of which dialog an answer is meant for, so the answers must stand in
  // the order in which the dialogs open.
  DialogSeam::answerNext(DialogAnswer::accept());
  DialogSeam::answerNext(DialogAnswer::text("s3cret"));
  DialogSeam::answerNext(DialogAnswer::cancel());
  EXPECT_TRUE(confirm(nullptr, "Unlock?", "", "Unlock"));
  EXPECT_EQ(askText(nullptr, "Password", "Password", true), QString("s3cret"));
  EXPECT_FALSE(confirm(nullptr, "Again?", "", "Go"));
  // A dialog without a prepared answer counts as cancelled rather than blocking.
  EXPECT_EQ(askText(nullptr, "Name"), std::nullopt);
  EXPECT_EQ(DialogSeam::unanswered(), 1);
  // The record also holds "Name", the dialog that had no answer prepared.
  QStringList titles;
  for (const auto& record : DialogSeam::opened()) titles << record.title;
  EXPECT_EQ(titles, (QStringList{"Unlock?", "Password", "Again?", "Name"}));
}

TEST(DialogSeam, AskTextGivesTheTextAsTypedEmptyOnContinueNoneOnCancel) {
  DialogSeam seam;
  // Blanks at both ends must survive: askText hands back the text untrimmed.
  DialogSeam::answerNext(DialogAnswer::text("  two words  "));
  EXPECT_EQ(askText(nullptr, "Name"), QString("  two words  "));
  DialogSeam::answerNext(DialogAnswer::accept());
  auto empty = askText(nullptr, "Name");
  // Continuing with an empty field gives an optional that holds "", while nullopt means cancelled.
  // Callers can tell the two apart, and the assertion guards the dereference below.
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  DialogSeam::answerNext(DialogAnswer::cancel());
  EXPECT_EQ(askText(nullptr, "Name"), std::nullopt);
  DialogSeam::answerNext(DialogAnswer::dismiss());
  EXPECT_EQ(askText(nullptr, "Name"), std::nullopt);
}

TEST(DialogSeam, ActSeesTheDialogsControlsByName) {
  DialogSeam seam;
  QLineEdit::EchoMode echo = QLineEdit::Normal;
  QString hint, confirmLabel, body;
  bool confirmIsDefault = false;
  // The function gets the dialog itself and copies what it sees into locals for the checks after
  // the call. Its click on the button is what ends the dialog.
  DialogSeam::answerNext(DialogAnswer::act([&](QDialog& d) {
    auto* field = d.findChild<QLineEdit*>("askTextField");
    echo = field->echoMode();
    hint = field->placeholderText();
    QTest::keyClicks(field, "typed");
    d.findChild<QPushButton*>("continueButton")->click();
  }));
  // The third argument is only the placeholder, so it does not show up in the result; the fourth
  // masks the input.
  EXPECT_EQ(askText(nullptr, "API key", "sk-...", true), QString("typed"));
  EXPECT_EQ(echo, QLineEdit::Password);
  EXPECT_EQ(hint, "sk-...");

  DialogSeam::answerNext(DialogAnswer::act([&](QDialog& d) {
    auto* confirmButton = d.findChild<QPushButton*>("confirmButton");
    confirmLabel = confirmButton->text();
    confirmIsDefault = confirmButton->isDefault();
    body = d.findChild<QLabel*>("confirmText")->text();
    // Cancels although the confirm button is the default, so the result must come from the button
    // that was clicked.
    d.findChild<QPushButton*>("cancelButton")->click();
  }));
  EXPECT_FALSE(confirm(nullptr, "Sign out?", "You will need to sign in again.", "Sign out"));
  EXPECT_EQ(confirmLabel, "Sign out");
  EXPECT_TRUE(confirmIsDefault);
  EXPECT_EQ(body, "You will need to sign in again.");
}

TEST(DialogSeam, AnswerNextNeedsAnActiveSeam) {
  // Holds only if the seams of earlier tests went inactive when they were destroyed.
  EXPECT_FALSE(DialogSeam::active());
  EXPECT_THROW(DialogSeam::answerNext(DialogAnswer::accept()), std::logic_error);
}

// Without a seam the dialogs run their real modal loop; keys are sent to it.
template <class Step>
void whenModalOpens(Step step) {
  // Must be called before the dialog opens: the zero timer waits for the next turn of an event
  // loop, which is then the dialog's own. The step is copied into the timer's function, since
  // whenModalOpens returns before it runs. The cast is unchecked, so the modal widget has to be a
  // QDialog.
  QTimer::singleShot(0, [step] {
    QWidget* modal = QApplication::activeModalWidget();
    ASSERT_NE(modal, nullptr);
    step(static_cast<QDialog*>(modal));
  });
}

TEST(ModalDialogs, EnterTriggersTheDefaultButton) {
  whenModalOpens([](QDialog* d) {
    auto* field = d->findChild<QLineEdit*>("askTextField");
    // Some platforms do not activate a test window, and then no widget has the focus; both
    // situations are accepted.
    EXPECT_TRUE(field->hasFocus() || QApplication::focusWidget() == nullptr);
    QTest::keyClicks(field, "Acer");
    QTest::keyClick(field, Qt::Key_Return);
  });
  EXPECT_EQ(askText(nullptr, "Latin name"), QString("Acer"));

  // This time the key goes to the dialog rather than to a field, and QDialog passes Enter on to
  // its default button.
  whenModalOpens([](QDialog* d) { QTest::keyClick(d, Qt::Key_Return); });
  EXPECT_TRUE(confirm(nullptr, "Delete?", "", "Delete"));
}

// Enter presses the button the keyboard is on: a user who tabbed to Cancel
// must not confirm by pressing Enter.
TEST(ModalDialogs, EnterOnAFocusedCancelCancels) {
  whenModalOpens([](QDialog* d) {
    // focusWidget stays null until a window of the application is active, and the walk with Tab
    // below depends on it.
    d->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(d));
    auto* cancel = d->findChild<QPushButton*>("cancelButton");
    // Goes on from wherever the focus now is. The limit of four presses turns an unreachable
    // Cancel into a failed assertion instead of an endless loop.
    for (int i = 0; i < 4 && QApplication::focusWidget() != cancel; ++i)
      QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : d, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), cancel);
    QTest::keyClick(cancel, Qt::Key_Return);
    // Also ends a dialog that Enter left open: the acceptance then fails the check below instead
    // of leaving the modal loop running.
    if (d->isVisible()) d->done(QDialog::Accepted);  // what Enter must not have done
  });
  EXPECT_FALSE(confirm(nullptr, "Delete?", "", "Delete"));
}

TEST(ModalDialogs, TheScreenMayBeRemovedWhileItsDialogRuns) {
  // On the heap, because the test has it deleted while the dialog is open; the QPointer turns null
  // when that happens.
  auto* screen = new QWidget();
  screen->resize(400, 300);
  QPointer<QWidget> watch(screen);
  whenModalOpens([screen](QDialog* d) {
    // The session ends under the dialog: its screen goes away first.
    screen->deleteLater();
    // The 20 ms let the deferred deletion of the screen happen first. With the dialog as context
    // the timer would be dropped if the dialog died too, so the click also relies on the dialog
    // outliving its parent.
    QTimer::singleShot(20, d, [d] { d->findChild<QPushButton*>("confirmButton")->click(); });
  });
  // Even a confirmed question is a no once its screen is gone: nothing of
  // that screen may go on.
  EXPECT_FALSE(confirm(screen, "Delete?", "", "Delete"));
  EXPECT_TRUE(watch.isNull());
}

TEST(ModalDialogs, TheOpenerSaysWhetherItsScreenOutlivedTheDialog) {
  struct Case {
    const char* name;
    bool removeScreen;
    bool openerAlive;
    bool accepted;
  };
  for (const Case& c : {Case{"screen kept", false, true, true}, Case{"screen removed", true, false, false}}) {
    auto* screen = new QWidget();
    // This dialog is on the stack but has a parent, and a QWidget deletes its children. It
    // therefore has to be detached before the screen is deleted under it, which the null
    // parentWidget below confirms.
    QDialog dialog(screen);
    whenModalOpens([&c, screen](QDialog* d) {
      if (c.removeScreen) delete screen;
      d->accept();
    });
    const DialogOutcome outcome = openDialog(dialog);
    // The raw result keeps the dialog's own code even when the opener is gone; only accepted() and
    // the conversion to int turn it into a no. For "screen removed" result is 1 (Accepted), while
    // int(outcome) is 0 (Rejected).
    EXPECT_EQ(outcome.result, int(QDialog::Accepted)) << c.name;
    EXPECT_EQ(outcome.openerAlive, c.openerAlive) << c.name;
    EXPECT_EQ(outcome.accepted(), c.accepted) << c.name;
    EXPECT_EQ(dialog.parentWidget(), c.removeScreen ? nullptr : screen) << c.name;
    EXPECT_EQ(int(outcome), c.openerAlive ? int(QDialog::Accepted) : int(QDialog::Rejected)) << c.name;
    if (!c.removeScreen) {
      // Detached by hand here, as deleting the screen would otherwise delete the stack object as
      // its child.
      dialog.setParent(nullptr);
      delete screen;
    }
  }
}

// A dialog that ends with a code of its own hands it back as it was.
TEST(ModalDialogs, OwnResultCodesPassThrough) {
  QWidget screen;
  QDialog dialog(&screen);
  // 2 is neither Rejected (0) nor Accepted (1), so a conversion that only knew yes and no would
  // lose it.
  whenModalOpens([](QDialog* d) { d->done(2); });
  EXPECT_EQ(int(openDialog(dialog)), 2);
}

TEST(ModalDialogs, EscapeCancelsUnlessTheDialogGuardsALibraryChange) {
  whenModalOpens([](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); });
  EXPECT_FALSE(confirm(nullptr, "Delete?", "", "Delete"));

  whenModalOpens([](QDialog* d) { QTest::keyClick(d->findChild<QLineEdit*>("askTextField"), Qt::Key_Escape); });
  EXPECT_EQ(askText(nullptr, "Name"), std::nullopt);

  // Escape and close() must both leave the dialog open, so the click on the button is needed to
  // end the loop.
  whenModalOpens([](QDialog* d) {
    QTest::keyClick(d, Qt::Key_Escape);
    d->close();
    EXPECT_TRUE(d->isVisible());
    d->findChild<QPushButton*>("confirmButton")->click();
  });
  EXPECT_TRUE(confirm(nullptr, "Import?", "", "Import", {.dismissable = false}));
}

TEST(SourcesOf, KeepsOnlyHttpsTextsOfAJsonList) {
  struct Case {
    std::optional<std::string> field;
    std::vector<std::string> expected;
  };
  // The four-element list keeps two entries: 5 is not a string and the http link lacks the prefix.
  // The prefix is matched with its case, and nested lists are not searched. An unclosed list, an
  // object, a bare string, an empty text and an absent field all give an empty result rather than
  // an exception.
  const Case cases[] = {
      {std::nullopt, {}},
      {R"(["https://a.example/x", 5, "http://b.example/y", "https://c.example"])",
       {"https://a.example/x", "https://c.example"}},
      {R"(["HTTPS://upper.example", "https:/one-slash", null, ["https://nested"]])", {}},
      {"[\"https://a.example\"", {}},
      {R"({"url": "https://a.example"})", {}},
      {R"("https://a.example")", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sourcesOf(c.field), c.expected) << c.field.value_or("<absent>");
}

TEST(SourcesOf, ReadsTheResearchSourcesFieldOfAnEntry) {
  // sourcesOf accepts a type declared only here, so all it needs of an entry is the map called
  // fields.
  struct Entry {
    InsertionMap<std::string> fields;
  } entry;
  // An entry without the "_research_sources" field counts as having no sources.
  EXPECT_TRUE(sourcesOf(entry).empty());
  entry.fields.set("2", "Acer rubrum");
  entry.fields.set("_research_sources", R"(["https://a.example", "http://b.example"])");
  EXPECT_EQ(sourcesOf(entry), (std::vector<std::string>{"https://a.example"}));
  EXPECT_TRUE(sourcesOf(std::nullopt).empty());
}

}  // namespace
}  // namespace hvl::ui
