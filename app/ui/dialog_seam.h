#pragma once

#include <QDialog>
#include <QString>

#include <deque>
#include <functional>
#include <vector>

namespace hvl::ui {

// How a pre-answered dialog is answered.
class DialogAnswer {
 public:
  // The dialog's accepting action (the confirm or Continue button).
  static DialogAnswer accept();
  // Its Cancel action.
  static DialogAnswer cancel();
  // A click outside, Escape or the window's close action: counts as Cancel,
  // and is ignored by a dialog that is not dismissable (the next answer is then used).
  static DialogAnswer dismiss();
  // Types `text` into the dialog's text field, then accepts.
  static DialogAnswer text(const QString& text);
  // Acts on the dialog itself (fill fields, click buttons by object name);
  // the dialog's result afterwards is the answer.
  static DialogAnswer act(std::function<void(QDialog&)> action);

  void applyTo(QDialog& dialog) const;
  bool isDismiss() const { return _kind == Kind::dismiss; }

 private:
  enum class Kind { accept, cancel, dismiss, text, act };
  Kind _kind = Kind::cancel;
  QString _text;
  std::function<void(QDialog&)> _action;
};

// What a dialog looked like when the seam answered it.
struct DialogRecord {
  QString objectName;
  QString title;
  bool dismissable = true;
};

// While a DialogSeam exists, dialogs opened through openDialog() are not shown:
// each takes the next pre-answered answer, and a dialog without one counts as
// cancelled (and is counted in unanswered()), so a test never waits on a modal loop.
class DialogSeam {
 public:
  DialogSeam();
  ~DialogSeam();
  DialogSeam(const DialogSeam&) = delete;
  DialogSeam& operator=(const DialogSeam&) = delete;

  // Queues an answer for the next dialog. Needs an active seam.
  static void answerNext(DialogAnswer answer);
  static bool active();
  // Answers still queued, dialogs met so far, dialogs that found no answer.
  static int pending();
  static const std::vector<DialogRecord>& opened();
  static int unanswered();

  // Used by openDialog: answers the dialog when a seam is active.
  static bool answer(QDialog& dialog);

 private:
  std::deque<DialogAnswer> _answers;
  std::vector<DialogRecord> _opened;
  int _unanswered = 0;
  DialogSeam* _previous;
};

// A dialog that guards a change of the library ignores Escape and the
// window's close action; only its own buttons end it.
void setDismissable(QDialog& dialog, bool dismissable);
bool isDismissable(const QDialog& dialog);

// What became of a dialog, and of the widget it was opened over.
struct DialogOutcome {
  int result = QDialog::Rejected;
  // False when the opener (the dialog's parent when it opened) was deleted
  // while the dialog ran, as a screen is when a session ends under it. The
  // caller must then touch nothing of the opener: it returns at once.
  bool openerAlive = true;

  // Accepted over an opener that is still there.
  bool accepted() const { return openerAlive && result == QDialog::Accepted; }
  // For callers that compare with QDialog's codes or their own done() codes:
  // a dialog whose opener is gone counts as rejected.
  operator int() const { return openerAlive ? result : int(QDialog::Rejected); }
};

// The one way every dialog of the application opens: modal, or pre-answered
// by an active DialogSeam. A dialog that was given a size keeps it; any other
// opens at its size hint.
DialogOutcome openDialog(QDialog& dialog);

}  // namespace hvl::ui
