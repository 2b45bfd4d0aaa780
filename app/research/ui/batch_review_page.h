#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/plant.h"
#include "app/research/library_audit.h"
#include "app/research/nc_cpp_batches.h"

class QHBoxLayout;
class QLabel;
class QTabWidget;

namespace hvl {

// One slot of the batch review: the reference slot, its single linked entry,
// that entry's stored report and the workflow's status text.
struct BatchReviewItem {
  NcCppSlot slot;
  std::optional<Plant> entry;
  std::optional<LibraryAuditReport> report;
  std::string status;
};

// Opens the report page of a report and calls `closed` once it has closed.
using OpenAuditReport = std::function<void(const LibraryAuditReport& report, std::function<void()> closed)>;

// The five slots of one batch as five review windows: side by side at
// 1100 px and wider, as five tabs below that. A page pushed over the home
// screen; it emits closed() when the user goes back.
class BatchReviewPage : public QWidget {
  Q_OBJECT

 public:
  static constexpr int wideWidth = 1100;

  BatchReviewPage(NcCppBatch batch, std::vector<BatchReviewItem> items, OpenAuditReport openReport,
                  QWidget* parent = nullptr);

  const NcCppBatch batch;
  const std::vector<BatchReviewItem> items;
  const OpenAuditReport openReport;

  bool wide() const { return _wide; }
  QTabWidget* tabs() const { return _tabs; }
  // The review window of the i-th slot (0..4).
  QWidget* window(int index) const { return _windows.at(size_t(index)); }

 signals:
  void closed();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* reviewWindow(const BatchReviewItem& item, int index);
  void applyLayout(bool wide);

  std::vector<QWidget*> _windows;
  QTabWidget* _tabs = nullptr;
  QWidget* _row = nullptr;
  QHBoxLayout* _rowLayout = nullptr;
  bool _wide = false;
  bool _laidOut = false;
};

// Pushes the batch review with `pushPage`; each "Review / apply changes"
// pushes the report page over it with `apply`. A page is popped with
// `popPage` when it closes; `closed` runs once the review has closed.
using ApplyAuditSelections = std::function<void(const LibraryAuditReport& report, std::set<std::string> findings,
                                                std::set<std::string> photos, std::function<void(bool saved)> done)>;
BatchReviewPage* pushBatchReview(const std::function<void(QWidget*)>& pushPage,
                                 const std::function<void(QWidget*)>& popPage, NcCppBatch batch,
                                 std::vector<BatchReviewItem> items, ApplyAuditSelections apply,
                                 std::function<void()> closed);

}  // namespace hvl
