#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;

namespace hvl {

class ApplicationUpdateCoordinator;

// "Prepare Application Update?": true only for Prepare.
bool confirmWindowsUpdatePreparation(QWidget* parent);

// The settings tab's update panel: what is installed and on offer, and the
// actions the coordinator allows now. It keeps no update state of its own and
// redraws on every notification of the coordinator; before one is connected
// it says that updates are not configured.
class ApplicationUpdatePanel : public QWidget {
  Q_OBJECT

 public:
  using CoordinatorSource = std::function<std::shared_ptr<ApplicationUpdateCoordinator>()>;

  // `onInstall` none: no installation action (one is running, or none exists).
  ApplicationUpdatePanel(CoordinatorSource coordinator, QString installedVersionText, std::function<void()> onInstall,
                         QWidget* parent = nullptr);
  ~ApplicationUpdatePanel() override;

  // Takes up a coordinator connected since the panel was made.
  void sync();
  static QString sizeText(int64_t bytes);

 private:
  void attach(std::shared_ptr<ApplicationUpdateCoordinator> coordinator);
  void refresh();
  void prepare();
  void discardPrepared();

  CoordinatorSource _source;
  QString _installedVersionText;
  std::function<void()> _onInstall;
  std::shared_ptr<ApplicationUpdateCoordinator> _coordinator;
  int _listener = -1;
  bool _working = false;  // a prepare or prepared discard started here runs

  QLabel* _installed;
  QLabel* _channel;
  QLabel* _notConfigured;
  QLabel* _status;
  QLabel* _message;
  QProgressBar* _busyBar;
  QPushButton* _check;
  QLabel* _available;
  QLabel* _downloadSize;
  QWidget* _notesCard;
  QLabel* _notes;
  QProgressBar* _downloadBar;
  QLabel* _downloadText;
  QPushButton* _download;
  QPushButton* _cancel;
  QPushButton* _prepare;
  QLabel* _preparedLine;
  QPushButton* _discardPrepared;
  QLabel* _refusal;
  QPushButton* _install;
  QPushButton* _discard;
  QLabel* _notEnabled;
};

}  // namespace hvl
