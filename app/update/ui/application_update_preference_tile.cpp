/*
 * Draws the switch for the start-up update check and keeps it in step with the stored preference.
 * Showing the tile starts a load; a click on the row goes through toggle() to a save. Both hand
 * the work to ui::Background and come back in one of two callbacks, which set the value or the
 * error. Each of these changes ends in rebuild(), which derives the look from _enabled, _busy and
 * _error.
 */
#include "app/update/ui/application_update_preference_tile.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/background.h"
#include "app/ui/settings_widgets.h"

namespace hvl {

ApplicationUpdatePreferenceTile::ApplicationUpdatePreferenceTile(ApplicationUpdatePreference preference,
                                                                 QWidget* parent)
    : QWidget(parent), _preference(std::move(preference)) {
  setObjectName(QStringLiteral("updatePreferenceTile"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 4, 0, 4);
  _row = new QWidget(this);
  _row->setObjectName(QStringLiteral("updatePreferenceRow"));
  _row->setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(_row);
  row->setContentsMargins(0, 0, 0, 0);
  auto* texts = new QVBoxLayout;
  auto* title = new QLabel(QStringLiteral("Check for updates at startup"), _row);
  title->setObjectName(QStringLiteral("updatePreferenceTitle"));
  auto* subtitle = new QLabel(QStringLiteral("Check after online login when update services are configured. "
                                             "Updates are never installed automatically."),
                              _row);
  subtitle->setObjectName(QStringLiteral("updatePreferenceSubtitle"));
  subtitle->setWordWrap(true);
  texts->addWidget(title);
  texts->addWidget(subtitle);
  _switch = new QCheckBox(_row);
  _switch->setObjectName(QStringLiteral("updateCheckSwitch"));
  _switch->setAccessibleName(QStringLiteral("Check for updates at startup"));
  row->addLayout(texts, 1);
  row->addWidget(_switch);
  layout->addWidget(_row);
  _progress = new QProgressBar(this);
  _progress->setObjectName(QStringLiteral("updatePreferenceProgress"));
  // A range of 0 to 0 makes the bar run without a percentage.
  _progress->setRange(0, 0);
  _progress->setTextVisible(false);
  _progress->setMaximumHeight(4);
  layout->addWidget(_progress);
  _errorLine = new QLabel(this);
  _errorLine->setObjectName(QStringLiteral("updatePreferenceError"));
  layout->addWidget(_errorLine);
  _retry = new settings::StyledButton(settings::StyledButton::Look::text, QStringLiteral("Retry Preference"),
                                      "retryPreferenceButton", this);
  layout->addWidget(_retry, 0, Qt::AlignLeft);
  // The box only shows the value; a click on it or on the row toggles through toggle().
  _switch->setAttribute(Qt::WA_TransparentForMouseEvents);
  // Without focus the space key cannot flip the box past toggle() either.
  _switch->setFocusPolicy(Qt::NoFocus);
  _row->installEventFilter(this);
  connect(_retry, &QPushButton::clicked, this, [this] { load(); });
  // _busy starts out true, so before the first load the tile shows the progress bar and a disabled
  // row.
  rebuild();
}

void ApplicationUpdatePreferenceTile::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!_running) load();
}

bool ApplicationUpdatePreferenceTile::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _row && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    toggle();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void ApplicationUpdatePreferenceTile::load() {
  // _running is the guard and not _busy: _busy is already true before any load, so testing it
  // would block the first one.
  if (_running) return;
  _running = true;
  _busy = true;
  _error.reset();
  rebuild();
  // The work gets its own copy of the preference and touches no member; `this` is used only in the
  // two callbacks.
  ui::Background::run(
      this, [preference = _preference] { return preference.load(); },
      [this](bool value) {
        _enabled = value;
        _running = _busy = false;
        rebuild();
      },
      [this](std::exception_ptr) {
        // Forgetting the value keeps the switch disabled until a retry or the next show loads it.
        // The exception is dropped in favour of a fixed text.
        _enabled.reset();
        _error = QStringLiteral("Unable to load the automatic update preference.");
        _running = _busy = false;
        rebuild();
      });
}

void ApplicationUpdatePreferenceTile::toggle() {
  // With no value loaded there is nothing to invert, so after a failure a click on the row does
  // nothing.
  if (_busy || !_enabled) return;
  save(!*_enabled);
}

// Has no guard of its own: toggle() calls it only while _busy is false, and then no load or save
// is running.
void ApplicationUpdatePreferenceTile::save(bool value) {
  _running = true;
  _busy = true;
  _error.reset();
  rebuild();
  ui::Background::run(
      this, [preference = _preference, value] { preference.save(value); },
      [this, value] {
        // The new value is taken over only once the save has returned without throwing; until then
        // the box shows the old one.
        _enabled = value;
        _running = _busy = false;
        rebuild();
      },
      [this](std::exception_ptr) {
        // After a failed save the stored value is uncertain, so it is dropped. The retry button
        // loads it again and does not repeat the save.
        _enabled.reset();
        _error = QStringLiteral("Unable to save the automatic update preference.");
        _running = _busy = false;
        rebuild();
      });
}

void ApplicationUpdatePreferenceTile::rebuild() {
  // An unknown value is drawn as off, like a loaded false; only the disabled row below tells the
  // two apart.
  _switch->setChecked(_enabled.value_or(false));
  const bool usable = !_busy && _enabled.has_value();
  _switch->setEnabled(usable);
  _row->setEnabled(usable);
  _progress->setVisible(_busy);
  _errorLine->setVisible(_error.has_value());
  _errorLine->setText(_error.value_or(QString()));
  _retry->setVisible(_error.has_value());
  _retry->setEnabled(!_busy);
}

}  // namespace hvl
