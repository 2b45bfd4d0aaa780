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

// Cancel first, then the filled default button, as the dialogs lay them out.
QPushButton* addActions(QDialog& dialog, QVBoxLayout* layout, const QString& acceptLabel, const QString& acceptName) {
  auto* row = new QHBoxLayout;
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
  dialog.setProperty("hvlAcceptButton", acceptName);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  QObject::connect(accept, &QPushButton::clicked, &dialog, &QDialog::accept);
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
  auto* heading = new QLabel(title, &dialog);
  heading->setObjectName(QStringLiteral("confirmTitle"));
  QFont font = heading->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * 1.2);
  heading->setFont(font);
  auto* body = new QLabel(text, &dialog);
  body->setObjectName(QStringLiteral("confirmText"));
  body->setWordWrap(true);
  body->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(heading);
  layout->addWidget(body);
  auto* accept = addActions(dialog, layout, confirmLabel, QStringLiteral("confirmButton"));
  accept->setFocus();
  return openDialog(dialog).accepted();
}

void notice(QWidget* context, const QString& text) {
  if (!context) return;
  MessageBarQueue::of(screenOf(context))->post(text, noticeDuration);
}

std::optional<QString> askText(QWidget* parent, const QString& title, const QString& hint, bool secret) {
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
  field->setPlaceholderText(hint);
  field->setAccessibleName(hint.isEmpty() ? title : hint);
  if (secret) field->setEchoMode(QLineEdit::Password);
  layout->addWidget(heading);
  layout->addWidget(field);
  QString typed;
  QObject::connect(field, &QLineEdit::textChanged, &dialog, [&typed](const QString& now) { typed = now; });
  addActions(dialog, layout, QStringLiteral("Continue"), QStringLiteral("continueButton"));
  field->setFocus();
  if (!openDialog(dialog).accepted()) return std::nullopt;
  return typed;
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
  for (const auto& element : value)
    if (element.is_string() && text::startsWith(element.get_ref<const std::string&>(), "https://"))
      sources.push_back(element.get<std::string>());
  return sources;
}

}  // namespace hvl::ui
