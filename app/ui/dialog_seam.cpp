#include "app/ui/dialog_seam.h"

#include <QPointer>

#include <QAbstractButton>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLineEdit>

#include <stdexcept>

namespace hvl::ui {

namespace {

constexpr const char* kDismissableProperty = "hvlDismissable";

DialogSeam*& activeSeam() {
  static DialogSeam* seam = nullptr;
  return seam;
}

// Swallows Escape and close requests of a dialog that must be answered by its buttons.
class DismissGuard : public QObject {
 public:
  explicit DismissGuard(QDialog* dialog) : QObject(dialog) { setObjectName(QStringLiteral("dismissGuard")); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) return true;
    if (event->type() == QEvent::Close && watched == parent()) {
      event->ignore();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }
};

QAbstractButton* buttonNamed(QDialog& dialog, const char* name) {
  return dialog.findChild<QAbstractButton*>(QString::fromLatin1(name));
}

}  // namespace

DialogAnswer DialogAnswer::accept() {
  DialogAnswer a;
  a._kind = Kind::accept;
  return a;
}
DialogAnswer DialogAnswer::cancel() {
  DialogAnswer a;
  a._kind = Kind::cancel;
  return a;
}
DialogAnswer DialogAnswer::dismiss() {
  DialogAnswer a;
  a._kind = Kind::dismiss;
  return a;
}
DialogAnswer DialogAnswer::text(const QString& text) {
  DialogAnswer a;
  a._kind = Kind::text;
  a._text = text;
  return a;
}
DialogAnswer DialogAnswer::act(std::function<void(QDialog&)> action) {
  DialogAnswer a;
  a._kind = Kind::act;
  a._action = std::move(action);
  return a;
}

// Answers go through the dialog's own buttons where it has them, so the
// dialog's handlers run as they would for a user.
void DialogAnswer::applyTo(QDialog& dialog) const {
  switch (_kind) {
    case Kind::accept: {
      // An empty name would match any button of the dialog.
      const QString name = dialog.property("hvlAcceptButton").toString();
      if (auto* b = name.isEmpty() ? nullptr : dialog.findChild<QAbstractButton*>(name); b && b->isEnabled())
        b->click();
      else
        dialog.accept();
      break;
    }
    case Kind::cancel:
    case Kind::dismiss:
      if (auto* b = buttonNamed(dialog, "cancelButton"))
        b->click();
      else
        dialog.reject();
      break;
    case Kind::text:
      if (auto* field = dialog.findChild<QLineEdit*>()) {
        field->setText(_text);
      }
      DialogAnswer::accept().applyTo(dialog);
      break;
    case Kind::act:
      _action(dialog);
      break;
  }
}

DialogSeam::DialogSeam() : _previous(activeSeam()) { activeSeam() = this; }
DialogSeam::~DialogSeam() { activeSeam() = _previous; }

void DialogSeam::answerNext(DialogAnswer answer) {
  if (!activeSeam()) throw std::logic_error("answerNext needs an active DialogSeam");
  activeSeam()->_answers.push_back(std::move(answer));
}

bool DialogSeam::active() { return activeSeam() != nullptr; }
int DialogSeam::pending() { return activeSeam() ? static_cast<int>(activeSeam()->_answers.size()) : 0; }
int DialogSeam::unanswered() { return activeSeam() ? activeSeam()->_unanswered : 0; }

const std::vector<DialogRecord>& DialogSeam::opened() {
  static const std::vector<DialogRecord> none;
  return activeSeam() ? activeSeam()->_opened : none;
}

bool DialogSeam::answer(QDialog& dialog) {
  DialogSeam* seam = activeSeam();
  if (!seam) return false;
  seam->_opened.push_back({dialog.objectName(), dialog.windowTitle(), isDismissable(dialog)});
  dialog.setResult(QDialog::Rejected);
  while (!seam->_answers.empty()) {
    DialogAnswer next = std::move(seam->_answers.front());
    seam->_answers.pop_front();
    if (next.isDismiss() && !isDismissable(dialog)) continue;
    next.applyTo(dialog);
    return true;
  }
  ++seam->_unanswered;
  return true;
}

void setDismissable(QDialog& dialog, bool dismissable) {
  dialog.setProperty(kDismissableProperty, dismissable);
  auto* guard = dialog.findChild<DismissGuard*>(QStringLiteral("dismissGuard"), Qt::FindDirectChildrenOnly);
  if (!dismissable && !guard) {
    guard = new DismissGuard(&dialog);
    dialog.installEventFilter(guard);
  } else if (dismissable && guard) {
    delete guard;
  }
}

bool isDismissable(const QDialog& dialog) {
  QVariant value = dialog.property(kDismissableProperty);
  return !value.isValid() || value.toBool();
}

DialogOutcome openDialog(QDialog& dialog) {
  QPointer<QWidget> opener = dialog.parentWidget();
  const bool hadOpener = opener;
  auto outcome = [&](int result) { return DialogOutcome{result, !hadOpener || opener}; };
  if (DialogSeam::answer(dialog)) return outcome(dialog.result());
  // The screen that opened the dialog may be removed while it runs (a session
  // ends under it); as its child the dialog, often a stack object, would be
  // deleted with it. It runs as a window of its own, placed over the screen.
  const Qt::WindowFlags flags = dialog.windowFlags();
  if (opener) {
    const QPoint centre = opener->window()->geometry().center();
    dialog.setParent(nullptr, flags);
    // Only a dialog that chose no size of its own shrinks to its contents.
    if (!dialog.testAttribute(Qt::WA_Resized)) dialog.adjustSize();
    dialog.move(centre - QPoint(dialog.width() / 2, dialog.height() / 2));
  }
  const int result = dialog.exec();
  if (opener) dialog.setParent(opener, flags);
  return outcome(result);
}

}  // namespace hvl::ui
