/*
 * Builds modal dialogs in code, runs each through openDialog and turns the way it closed into a
 * plain value. confirm and promptText share the same title and button row helpers, and askText is
 * promptText with most options left at their defaults. Each dialog is a local of the function that
 * opens it, and its child widgets and handlers live no longer than that call. Two smaller helpers
 * stand apart: notice queues a message bar, and sourcesOf filters a JSON list.
 */
#include "app/ui/dialogs.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/base/json.h"
#include "app/base/text.h"
#include "app/ui/dialog_seam.h"
#include "app/ui/message_bar.h"

namespace hvl::ui {

namespace {

// The bold title line every dialog here starts with.
void addHeading(QDialog& dialog, QVBoxLayout* layout, const QString& title, const QString& objectName) {
  auto* heading = new QLabel(title, &dialog);
  heading->setObjectName(objectName);
  QFont font = heading->font();
  font.setBold(true);
  // Scaled from the font in use, so a 10 point desktop font gives a 12 point title.
  font.setPointSizeF(font.pointSizeF() * 1.2);
  heading->setFont(font);
  layout->addWidget(heading);
}

// Cancel first, then the filled default button, as the dialogs lay them out.
// The default button accepts the dialog unless `acceptsItself` is false (its
// caller then decides on a click).
QPushButton* addActions(QDialog& dialog, QVBoxLayout* layout, const QString& acceptLabel, const QString& acceptName,
                        bool acceptsItself = true) {
  auto* row = new QHBoxLayout;
  // The stretch takes all spare width and pushes both buttons to the end of the row.
  row->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), &dialog);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  cancel->setFlat(true);
  // Enter presses Cancel while the keyboard is on it; elsewhere it presses the default.
  cancel->setAutoDefault(true);
  auto* accept = new QPushButton(acceptLabel, &dialog);
  accept->setObjectName(acceptName);
  accept->setDefault(true);
  accept->setAutoDefault(true);
  row->addWidget(cancel);
  row->addWidget(accept);
  layout->addLayout(row);
  // Leaves the accept button's object name on the dialog, so code that holds just the dialog can
  // look the button up.
  dialog.setProperty("hvlAcceptButton", acceptName);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  if (acceptsItself) QObject::connect(accept, &QPushButton::clicked, &dialog, &QDialog::accept);
  return accept;
}

}  // namespace

bool confirm(QWidget* parent, const QString& title, const QString& text, const QString& confirmLabel,
             ConfirmOptions options) {
  QDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("confirmDialog"));
  dialog.setWindowTitle(title);
  dialog.setModal(true);
  setDismissable(dialog, options.dismissable);
  auto* layout = new QVBoxLayout(&dialog);
  addHeading(dialog, layout, title, QStringLiteral("confirmTitle"));
  auto* body = new QLabel(text, &dialog);
  body->setObjectName(QStringLiteral("confirmText"));
  body->setWordWrap(true);
  body->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(body);
  auto* accept = addActions(dialog, layout, confirmLabel, QStringLiteral("confirmButton"));
  // Space presses a button only while it has the focus, so from here both Enter and Space answer
  // yes.
  accept->setFocus();
  return openDialog(dialog).accepted();
}

void notice(QWidget* context, const QString& text) {
  if (!context) return;
  MessageBarQueue::of(screenOf(context))->post(text, noticeDuration);
}

// refusedBefore can be dropped here: without a check the first Continue closes the prompt.
std::optional<QString> askText(QWidget* parent, const QString& title, const QString& hint, bool secret) {
  PromptOptions options;
  options.hint = hint;
  options.secret = secret;
  return promptText(parent, title, options).text;
}

PromptAnswer promptText(QWidget* parent, const QString& title, const PromptOptions& options) {
  QDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("askTextDialog"));
  dialog.setWindowTitle(title);
  dialog.setModal(true);
  auto* layout = new QVBoxLayout(&dialog);
  addHeading(dialog, layout, title, QStringLiteral("askTextTitle"));
  if (!options.text.isEmpty()) {
    auto* body = new QLabel(options.text, &dialog);
    body->setObjectName(QStringLiteral("askTextBody"));
    body->setWordWrap(true);
    layout->addWidget(body);
  }
  QLabel* label = nullptr;
  if (!options.fieldLabel.isEmpty()) {
    label = new QLabel(options.fieldLabel, &dialog);
    label->setObjectName(QStringLiteral("askTextLabel"));
    layout->addWidget(label);
  }
  auto* field = new QLineEdit(&dialog);
  // The buddy lets a mnemonic in the label, such as "&Name", move the focus to the field.
  if (label) label->setBuddy(field);
  field->setObjectName(QStringLiteral("askTextField"));
  field->setPlaceholderText(options.hint);
  // The first text that is not empty wins: field label, then hint, then title. With no label and
  // the hint "Name", a screen reader says "Name".
  field->setAccessibleName(!options.fieldLabel.isEmpty() ? options.fieldLabel
                           : options.hint.isEmpty()      ? title
                                                         : options.hint);
  if (options.secret) field->setEchoMode(QLineEdit::Password);
  // Set before textChanged is connected, so the handler misses this change; `typed` starts from
  // the same text to make up for it.
  field->setText(options.initial);
  auto* reason = new QLabel(&dialog);
  reason->setObjectName(QStringLiteral("promptError"));
  reason->setWordWrap(true);
  QPalette red = reason->palette();
  red.setColor(QPalette::WindowText, QColor(0xB3, 0x26, 0x1E));
  reason->setPalette(red);
  // A hidden label takes no room in the layout, so the dialog grows only when a reason appears.
  reason->hide();
  layout->addWidget(field);
  layout->addWidget(reason);
  // Kept outside the dialog: the field goes with it when its parent is deleted.
  QString typed = options.initial;
  QObject::connect(field, &QLineEdit::textChanged, &dialog, [&typed](const QString& now) { typed = now; });
  auto* accept = addActions(dialog, layout, options.acceptLabel, QStringLiteral("continueButton"), false);
  bool refusedBefore = false;
  // Without a check, or when it returns an empty text, the dialog closes as accepted. If it
  // returns "Name is taken", that text goes to the label and to `refused`, and the next click
  // checks whatever the field holds by then. Capturing locals by reference works because they
  // outlive the dialog's run.
  QObject::connect(accept, &QPushButton::clicked, &dialog, [&] {
    const QString why = options.check ? options.check(typed) : QString();
    if (why.isEmpty()) {
      dialog.accept();
      return;
    }
    refusedBefore = true;
    reason->setText(why);
    reason->show();
    field->setFocus();
    if (options.refused) options.refused(why);
  });
  field->setFocus();
  // With the starting text selected, the first key typed replaces it.
  field->selectAll();
  PromptAnswer answer;
  // An accepted empty field gives "", which stays distinct from no text at all.
  if (openDialog(dialog).accepted()) answer.text = typed;
  answer.refusedBefore = refusedBefore;
  return answer;
}

std::vector<std::string> sourcesOf(const std::optional<std::string>& researchSources) {
  std::vector<std::string> sources;
  if (!researchSources) return sources;
  Json value;
  try {
    value = parseJson(*researchSources);
  } catch (const std::exception&) {
    return sources;
  }
  if (!value.is_array()) return sources;
  // is_string comes first because get_ref throws on any other JSON type. A list of an https
  // address, the number 3 and an http address yields one entry.
  for (const auto& element : value)
    if (element.is_string() && text::startsWith(element.get_ref<const std::string&>(), "https://"))
      sources.push_back(element.get<std::string>());
  return sources;
}

}  // namespace hvl::ui
