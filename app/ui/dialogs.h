#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hvl::ui {

inline constexpr std::chrono::milliseconds noticeDuration{4000};

struct ConfirmOptions {
  // Dialogs that guard a change of the library are answered only by their buttons.
  bool dismissable = true;
};

// A modal question with "Cancel" and a default button labelled confirmLabel.
// Yes only for the confirm button; every other way out is no, and so is a
// parent deleted while the question ran. After a no the caller checks its own
// QPointer before it touches anything of itself.
bool confirm(QWidget* parent, const QString& title, const QString& text, const QString& confirmLabel,
             ConfirmOptions options = {});

// A message bar on the screen of `context` for four seconds, queued after any
// bar already showing. Nothing happens when the screen is gone (a null pointer,
// as a QPointer becomes once its screen is destroyed).
void notice(QWidget* context, const QString& text);

// A modal prompt with one text field (hint as placeholder, characters hidden
// when secret). Continue or Enter give the text as typed ("" when empty);
// Cancel, any other way out, or a parent deleted meanwhile give none (after
// which the caller checks its own QPointer, as after confirm).
std::optional<QString> askText(QWidget* parent, const QString& title, const QString& hint = {}, bool secret = false);

struct PromptOptions {
  QString hint;
  bool secret = false;
  // A paragraph under the title, a label over the field, the accept button's text.
  QString text;
  QString fieldLabel;
  QString acceptLabel = QStringLiteral("Continue");
  // The field's text when it opens (a name the user typed before a failure).
  QString initial;
  // Checks the text on Continue: a non-empty answer is the reason it is
  // refused. The prompt then stays open with the text kept, shows the reason
  // under the field and passes it to `refused` (a notice).
  std::function<QString(const QString& text)> check;
  std::function<void(const QString& reason)> refused;
};

struct PromptAnswer {
  std::optional<QString> text;  // none: cancelled, dismissed or its parent gone
  bool refusedBefore = false;   // a Continue was refused before the prompt closed
};

// askText with a starting text and a check that keeps the prompt open instead
// of losing what was typed (same look and object names, so the dialog seam
// answers both alike).
PromptAnswer promptText(QWidget* parent, const QString& title, const PromptOptions& options);

// The https addresses among the research sources of an entry (the value of its
// `_research_sources` field, a JSON list), in order; anything else is skipped,
// and a missing field, malformed JSON or a non-list give nothing.
std::vector<std::string> sourcesOf(const std::optional<std::string>& researchSources);

// The same for an entry record (anything with `fields.find(key)` giving a text or none).
template <class Entry>
requires requires(const Entry& e) { e.fields.find("_research_sources"); }
std::vector<std::string> sourcesOf(const Entry& entry) {
  const auto value = entry.fields.find("_research_sources");
  return sourcesOf(value ? std::optional<std::string>(std::string(*value)) : std::nullopt);
}

}  // namespace hvl::ui
