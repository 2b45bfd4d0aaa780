#pragma once

#include <QDialog>
#include <QString>

#include <optional>
#include <string>

#include "app/accounts/account_service.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace hvl {

// "NAS Login Record": the service's record of sign-ins, 50 to a page, sorted
// by one of three keys in either direction. One load runs at a time; a page
// is loaded whenever neither a page nor an error is held.
class LoginRecordDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr int64_t kPageSize = 50;

  explicit LoginRecordDialog(AccountService& account, QWidget* parent = nullptr);

  // State, as the dialog shows it.
  const std::string& sort() const { return _sort; }
  const std::string& direction() const { return _direction; }
  int64_t offset() const { return _offset; }
  const std::optional<LoginPage>& page() const { return _page; }
  const std::optional<QString>& error() const { return _error; }
  bool loading() const { return _loading; }
  bool isOpen() const { return _open; }
  // "Records a–b of n".
  QString footerText() const;

  // The controls' changes.
  void chooseSort(const std::string& sort);
  void switchDirection();
  void refreshPage();
  void nextPage();
  void previousPage();

 protected:
  void done(int result) override;

 private:
  void rebuild();
  void load();
  void showRecords();

  AccountService& _account;
  std::string _sort = "timestamp";
  std::string _direction = "desc";
  int64_t _offset = 0;
  std::optional<LoginPage> _page;
  std::optional<QString> _error;
  bool _loading = false;
  bool _open = true;
  bool _loadScheduled = false;
  // Changes with every sort or direction change, so a load that answers
  // an older query is recognised.
  uint64_t _query = 0;

  QComboBox* _sortBox = nullptr;
  QPushButton* _directionButton = nullptr;
  QToolButton* _refreshButton = nullptr;
  QLabel* _errorLine = nullptr;
  QProgressBar* _progress = nullptr;
  QWidget* _list = nullptr;
  QVBoxLayout* _rows = nullptr;
  QLabel* _footer = nullptr;
  QPushButton* _previousButton = nullptr;
  QPushButton* _nextButton = nullptr;
};

}  // namespace hvl
