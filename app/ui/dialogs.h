#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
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

// The https addresses among the research sources of an entry (the value of its
// `_research_sources` field, a JSON list), in order; anything else is skipped,
// and a missing field, malformed JSON or a non-list give nothing.
std::vector<std::string> sourcesOf(const std::optional<std::string>& researchSources);

// The same for an entry record (anything with `fields.find(key)` giving a text pointer).
template <class Entry>
requires requires(const Entry& e) { e.fields.find("_research_sources"); }
std::vector<std::string> sourcesOf(const Entry& entry) {
  const auto* value = entry.fields.find("_research_sources");
  return sourcesOf(value ? std::optional<std::string>(*value) : std::nullopt);
}

}  // namespace hvl::ui
