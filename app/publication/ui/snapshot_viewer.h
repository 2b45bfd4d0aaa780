#pragma once

#include <QString>
#include <QWidget>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "app/publication/test_snapshot_data.h"

class QLabel;
class QLineEdit;
class QStackedWidget;
class QVBoxLayout;

namespace hvl {

// The read-only screen over the one desktop test copy in the temporary folder.
// It loads the copy once, off the UI thread, when it is made, and shows its
// entries or why the copy was refused; it writes nothing.
class SnapshotViewer : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* title = "NAS library — disposable read-only preview";

  explicit SnapshotViewer(QWidget* parent = nullptr);

  // The load's outcome once it arrived: the copy, or the failure.
  bool pending() const { return !_data && !_failure; }
  const TestSnapshotData* data() const { return _data.get(); }
  std::exception_ptr failure() const { return _failure; }
  // Stored in lower case.
  const QString& search() const { return _search; }
  void setSearch(const QString& text);
  // The ids of the entries the list shows, in order.
  std::vector<std::string> shownEntries() const;

 signals:
  void loaded();
  void closed();

 private:
  class EntryItem;

  void showData(std::shared_ptr<const TestSnapshotData> data);
  void showFailure(std::exception_ptr error);

  std::shared_ptr<const TestSnapshotData> _data;
  std::exception_ptr _failure;
  QString _search;
  QStackedWidget* _body = nullptr;
  QLabel* _failureText = nullptr;
  QLineEdit* _searchField = nullptr;
  QVBoxLayout* _list = nullptr;
  std::vector<EntryItem*> _items;
};

// Opens the viewer as a window of its own over `opener`'s window, so it stays
// open when the opener goes (the opener does not wait for it). The window is
// deleted when it is closed.
SnapshotViewer* openSnapshotViewer(QWidget* opener);

}  // namespace hvl
