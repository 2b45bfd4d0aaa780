#pragma once

#include <QString>
#include <QWidget>

#include <optional>

#include "app/update/application_update_preference.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace hvl {

// The start-up update check switch. It loads the stored preference each time
// it is shown and saves every change, both off the UI thread; a failed load
// or save leaves the switch off and disabled with "Retry Preference".
class ApplicationUpdatePreferenceTile : public QWidget {
  Q_OBJECT

 public:
  explicit ApplicationUpdatePreferenceTile(ApplicationUpdatePreference preference, QWidget* parent = nullptr);

  std::optional<bool> enabledValue() const { return _enabled; }
  bool busy() const { return _busy; }
  std::optional<QString> error() const { return _error; }

  void load();
  void toggle();

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void save(bool value);
  void rebuild();

  ApplicationUpdatePreference _preference;
  std::optional<bool> _enabled;
  bool _busy = true;
  bool _running = false;  // a load or save is under way
  std::optional<QString> _error;

  QWidget* _row = nullptr;
  QCheckBox* _switch = nullptr;
  QProgressBar* _progress = nullptr;
  QLabel* _errorLine = nullptr;
  QPushButton* _retry = nullptr;
};

}  // namespace hvl
