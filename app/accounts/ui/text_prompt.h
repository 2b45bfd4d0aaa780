#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace hvl::settings {

struct PromptOptions {
  QString hint;
  bool secret = false;
  // The field's text when it opens (a name the user typed before a failure).
  QString initial;
  // Checks the text on Continue: a non-empty answer is the reason it is
  // refused. The prompt then stays open with the text kept, shows the reason
  // under the field and passes it to `refused` (a notice).
  std::function<QString(const QString& text)> check;
  std::function<void(const QString& reason)> refused;
};

struct PromptAnswer {
  std::optional<QString> text;  // none: cancelled or dismissed
  bool refusedBefore = false;   // a Continue was refused before the prompt closed
};

// The text prompt of the dialog helpers (same look, same object names, so the
// dialog seam answers it the same way), with a starting text and a check that
// keeps the prompt open instead of losing what was typed.
PromptAnswer promptText(QWidget* parent, const QString& title, const PromptOptions& options);

}  // namespace hvl::settings
