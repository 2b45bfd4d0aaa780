#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;

namespace hvl {

class AccountService;
class ProtectedStringStore;
class NasLibrary;

// Shown by the root view instead of the home screen while the persistent
// library holds a publication that sent its batch but never saw it
// activated. One recovery attempt per screen:
//   ready   -> running   [recover; button disabled, progress shown]
//   running -> finished  [done is called; the root view rebuilds]
//   running -> failed    [the failure in the status; the button stays
//                         disabled, "Open library without NAS" appears]
// An offline session, or one without a token, sees the sign-in hint, a
// disabled button and "Open library without NAS" at once.
class ReceiptedPublicationRecovery : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kReceiptedStatus =
      "A previous TEST publication received all server receipts. Verify the current server snapshot to finish "
      "local recovery.";
  static constexpr const char* kInterruptedStatus =
      "A previous TEST publication was interrupted before every server receipt arrived. Resume it to finish local "
      "recovery.";

  // `store` holds the saved server connection; `openWithoutNas` shows the
  // home screen for this run with the library still blocked.
  ReceiptedPublicationRecovery(AccountService& account, NasLibrary& nasDownload, std::function<void()> done,
                               const ProtectedStringStore& store, std::function<void()> openWithoutNas,
                               QWidget* parent = nullptr);
  ~ReceiptedPublicationRecovery() override;

  // The button's action; does nothing unless the screen is ready and the
  // session is online.
  void recover();

  bool running() const { return _running; }
  bool attempted() const { return _attempted; }
  const QString& status() const { return _status; }

 private:
  bool online() const;
  void refresh();
  void finish(bool succeeded, const QString& failure);

  AccountService& _account;
  NasLibrary& _nasDownload;
  std::function<void()> _done;
  const ProtectedStringStore& _store;
  std::function<void()> _openWithoutNas;
  // What the worker's authorized check reads instead of this widget.
  std::shared_ptr<std::atomic<bool>> _shown = std::make_shared<std::atomic<bool>>(true);

  bool _running = false;
  bool _attempted = false;
  bool _failed = false;
  QString _status;

  QLabel* _statusLabel = nullptr;
  QLabel* _signInHint = nullptr;
  QProgressBar* _progress = nullptr;
  QPushButton* _recoverButton = nullptr;
  QPushButton* _withoutNasButton = nullptr;
};

}  // namespace hvl
