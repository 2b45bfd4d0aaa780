/*
 * Builds a modal dialog on the stack that asks for one line of text, and runs it through the
 * dialog seam until it closes. Continue passes through the caller's check, which can hold the
 * dialog open as often as it refuses. The answer carries the text only after an accepted Continue,
 * while the record of an earlier refusal is returned on cancel too.
 */
#include "app/accounts/ui/text_prompt.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/dialog_seam.h"

namespace hvl::settings {

PromptAnswer promptText(QWidget* parent, const QString& title, const PromptOptions& options) {
  QDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("askTextDialog"));
  dialog.setWindowTitle(title);
  dialog.setModal(true);
  auto* layout = new QVBoxLayout(&dialog);
  auto* heading = new QLabel(title, &dialog);
  heading->setObjectName(QStringLiteral("askTextTitle"));
  QFont font = heading->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * 1.2);
  heading->setFont(font);
  auto* field = new QLineEdit(&dialog);
  field->setObjectName(QStringLiteral("askTextField"));
  field->setPlaceholderText(options.hint);
  field->setAccessibleName(options.hint.isEmpty() ? title : options.hint);
  // Affects only what is displayed; text() still returns the real characters to the check and the
  // answer.
  if (options.secret) field->setEchoMode(QLineEdit::Password);
  field->setText(options.initial);
  auto* reason = new QLabel(&dialog);
  reason->setObjectName(QStringLiteral("promptError"));
  reason->setWordWrap(true);
  QPalette red = reason->palette();
  red.setColor(QPalette::WindowText, QColor(0xB3, 0x26, 0x1E));
  reason->setPalette(red);
  reason->hide();
  layout->addWidget(heading);
  layout->addWidget(field);
  layout->addWidget(reason);

  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), &dialog);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  cancel->setFlat(true);
  // An auto-default button becomes the dialog's default while it has focus, so without this Enter
  // could cancel instead of continuing.
  cancel->setAutoDefault(false);
  auto* accept = new QPushButton(QStringLiteral("Continue"), &dialog);
  accept->setObjectName(QStringLiteral("continueButton"));
  accept->setDefault(true);
  row->addWidget(cancel);
  row->addWidget(accept);
  layout->addLayout(row);
  dialog.setProperty("hvlAcceptButton", QStringLiteral("continueButton"));

  bool refusedBefore = false;
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  QObject::connect(accept, &QPushButton::clicked, &dialog, [&] {
    // Without a check every text is accepted, including an empty one.
    const QString why = options.check ? options.check(field->text()) : QString();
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
  // With the initial text selected, typing replaces it at once.
  field->selectAll();
  PromptAnswer answer;
  // Read before the dialog goes: the field is its child.
  if (ui::openDialog(dialog) == QDialog::Accepted) answer.text = field->text();
  answer.refusedBefore = refusedBefore;
  return answer;
}

}  // namespace hvl::settings
