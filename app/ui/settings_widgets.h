#pragma once

#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>
#include <string>
#include <string_view>

#include "app/ui/card.h"
#include "app/ui/qt_text.h"

namespace hvl::settings {

// UTF-8 text of the logic layer as a Qt string.
using ui::qs;

// Line icons of the settings tab and the account dialogs that the shared set lacks.
enum class Glyph {
  systemMode,
  lightMode,
  darkMode,
  check,
  adminPanel,
  shield,
  manageAccounts,
  history,
  checklist,
  carousel,
  upload,
  download,
  login,
  refresh,
  personAdd,
  key,
};
QIcon glyph(Glyph kind, const QColor& colour, int size = 20);

// A filled accent disc of radius 10, the picture of an accent chip.
QIcon colourDisc(const QColor& colour);

// A heading in the tab's large title style.
QLabel* heading(const QString& text, QWidget* parent, const char* name = nullptr);
// A wrapping body text.
QLabel* bodyText(const QString& text, QWidget* parent, const char* name = nullptr);
QFrame* divider(QWidget* parent);

// The button looks of the tab, from the palette, kept when the theme changes.
class StyledButton : public QPushButton {
  Q_OBJECT

 public:
  enum class Look { filled, tonal, outlined, text };
  StyledButton(Look look, const QString& text, const char* name, QWidget* parent);

  // The icon, drawn in the button's text colour whenever the look changes.
  void setGlyph(Glyph kind);
  void setIconMaker(std::function<QIcon(const QColor& ink)> maker);
  // Takes the colours of the current palette. A button with a style sheet is
  // not told when the application's palette changes, so its screen calls this.
  void restyle();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  Look _look;
  std::function<QIcon(const QColor&)> _iconMaker;
};

// A card whose header (leading icon, title, subtitle) stays visible and whose
// body folds away under it; collapsed at first.
class SettingsCard : public ui::Card {
  Q_OBJECT

 public:
  SettingsCard(const QString& title, const char* name, QWidget* parent);

  QVBoxLayout* body() const { return _bodyLayout; }
  QToolButton* toggle() const { return _toggle; }
  bool isExpanded() const { return _toggle->isChecked(); }
  void setExpanded(bool expanded);
  void setSubtitle(const QString& subtitle);
  void setLeadingIcon(const QIcon& icon);
  QString title() const { return _title->text(); }
  QString subtitle() const { return _subtitle->text(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* _header;
  QLabel* _icon;
  QLabel* _title;
  QLabel* _subtitle;
  QToolButton* _toggle;
  QWidget* _bodyWidget;
  QVBoxLayout* _bodyLayout;
};

// A row of a title over a subtitle, with an optional widget at its end.
class InfoRow : public QWidget {
  Q_OBJECT

 public:
  InfoRow(const char* name, QWidget* parent, QWidget* trailing = nullptr);
  QLabel* title() const { return _title; }
  QLabel* subtitle() const { return _subtitle; }

 private:
  QLabel* _title;
  QLabel* _subtitle;
};

}  // namespace hvl::settings
