#pragma once

#include <QSize>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "app/core/ui/plant_detail.h"
#include "app/research/library_audit.h"

class QFontMetrics;
class QLabel;
class QPushButton;

namespace hvl {

// Applies the ticked items of a report (the workflow opens the editor over
// them) and calls `done` with whether the editor saved the entry, or `failed`.
using AuditApplyDone = std::function<void(bool saved)>;
using AuditApplyFailed = std::function<void(std::exception_ptr error)>;
using AuditApply =
    std::function<void(const LibraryAuditReport& report, std::set<std::string> findingKeys,
                       std::set<std::string> photoCategories, AuditApplyDone done, AuditApplyFailed failed)>;

namespace audit_text {
// The caption of a photo category for an entry kind; the key itself when the kind has none.
QString categoryCaption(const std::string& kind, const std::string& category);
// A finding's label, else the catalog label of its row.
QString fieldName(const LibraryAuditFinding& finding);
// "Missing information" or "Potential conflict".
QString findingKindText(const LibraryAuditFinding& finding);
// Local time as 2025-03-01 14:05:09.123456 (the last three digits only when not zero).
QString checkedAtText(int64_t microsSinceEpoch);
// The address only when it parses as an https URI.
std::optional<QUrl> openableUrl(const std::string& text);
// The web image search for a name and a category caption.
QUrl imageSearchUrl(const std::string& latin, const QString& caption);
// `text` broken anywhere to fit `width`, at most `maxLines` lines, the last cut with an ellipsis.
QString clampLines(const QString& text, const QFontMetrics& metrics, int width, int maxLines);
// Where addresses go; the system browser unless a test replaced it.
std::function<void(const QUrl&)>& urlOpener();
void openUrl(const QUrl& url);
}  // namespace audit_text

// Shows an image file scaled into a fixed box, decoded off the UI thread; a
// broken-image icon when the file cannot be shown.
void loadThumbnail(QLabel* label, const std::filesystem::path& file, QSize box);

// One entry's verification report: ticks findings and candidate photographs
// and hands them to the apply step. A page pushed over the home screen; it
// emits closed(true) after an apply the editor saved, closed(none) when the
// user goes back.
class AuditReportPage : public QWidget {
  Q_OBJECT

 public:
  AuditReportPage(LibraryAuditReport report, AuditApply onApply, QWidget* parent = nullptr);

  const LibraryAuditReport report;
  const AuditApply onApply;

  const std::set<std::string>& chosenFindings() const { return _chosenFindings; }
  const std::set<std::string>& chosenPhotos() const { return _chosenPhotos; }
  bool busy() const { return _busy; }
  // The apply button's action.
  void apply();

 signals:
  void closed(std::optional<bool> result);
  // The apply step failed; the page stays open with the busy flag cleared.
  void applyFailed(std::exception_ptr error);

 private:
  QWidget* buildBody();
  void updateApply();

  std::set<std::string> _chosenFindings;
  std::set<std::string> _chosenPhotos;
  bool _busy = false;
  bool _closed = false;
  QPushButton* _apply = nullptr;
};

// Reads the entry's stored report for the detail view's card (on the view's
// worker thread) and opens the report page over it with `pushPage`; the
// page is popped with `popPage` when it closes.
DetailReportReader auditDetailReportReader(std::function<void(QWidget*)> pushPage,
                                           std::function<void(QWidget*)> popPage, AuditApply onApply);

}  // namespace hvl
