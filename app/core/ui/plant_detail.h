#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/plant.h"

class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace hvl {

class PlantStorage;

// What the detail view shows of an entry's stored verification report: the
// counts of its card and the way into the report screen.
struct DetailReport {
  int conflicts = 0;        // findings of kind possible_conflict
  int missingValues = 0;    // findings of kind missing_value
  int photoCandidates = 0;  // photographs in the report
  // Opens the report screen over this report (applying chosen findings
  // through the home screen's audit action) and calls `closed` once it has
  // closed.
  std::function<void(QWidget* context, std::function<void()> closed)> open;
};

// Reads the stored report of an entry, on a worker thread; none when there is
// none. The audit workflow supplies it; without one the view shows no report.
using DetailReportReader =
    std::function<std::optional<DetailReport>(PlantStorage& storage, const std::string& plantId)>;

// Opens the editor for the entry it is given and calls `done` when the
// editor has closed.
using DetailEditAction = std::function<void(const Plant& entry, std::function<void()> done)>;

// The read-only page of one library entry: names and kind, the report card,
// the photographs per category, the fields of its kind, photograph
// citations, research sources and identification traits. Its only action is
// Edit. A page the home screen pushes on top of itself; it emits closed()
// when the user goes back, and the host then removes it.
class PlantDetail : public QWidget {
  Q_OBJECT

 public:
  // The catalog sections of a Plant entry: title, first and last field, open at start.
  struct Section {
    const char* title;
    int first;
    int last;
    bool open;
  };
  static const std::vector<Section>& plantSections();
  static constexpr int stripHeight = 205;
  static constexpr int photoCardWidth = 190;
  static constexpr int emptyCardWidth = 180;

  // `storage` must outlive the page. The page reads once when it opens.
  PlantDetail(PlantStorage& storage, Plant plant, DetailEditAction onEdit, DetailReportReader readReport = {},
              QWidget* parent = nullptr);
  ~PlantDetail() override;

  PlantStorage& storage;
  const Plant plant;
  const DetailEditAction onEdit;
  const DetailReportReader readReport;

  // Re-reads everything the page shows, off the UI thread.
  void reload();
  // The entry shown: the one last read, or the handed-over one before that
  // (or when the store no longer has it).
  const Plant& shown() const { return _current ? *_current : plant; }
  const std::vector<Photo>& photographs() const { return _photos; }
  const std::set<std::string>& primaryIds() const { return _primaryIds; }
  bool hasReport() const { return _report.has_value(); }

  // Opens the viewer at a photograph, over the photographs of its category.
  void _openPhotoViewer(const Photo& photo);
  // The edit action: the editor for the entry shown, then a reload.
  void edit();

 signals:
  void closed();
  // A reload replaced the state, or failed and left the page as it was.
  void reloaded();
  void reloadFailed(std::exception_ptr error);

 private:
  void rebuild();
  uint64_t _readings = 0;  // reloads started; the newest one's result is shown
  QWidget* photoStrip();
  QWidget* photoCard(const Photo& photo, const QString& label);
  QWidget* emptyPhotoCard(const std::string& category, const QString& label);
  QWidget* section(const QString& title, bool openAtStart, const std::vector<std::pair<QString, QString>>& rows);
  QWidget* sourcesSection(const std::vector<std::string>& sources);

  std::optional<Plant> _current;
  std::vector<Photo> _photos;
  std::set<std::string> _primaryIds;
  std::optional<DetailReport> _report;

  // Sections as the user left them, by title, kept across reloads.
  std::map<QString, bool> _sectionOpen;
  bool _viewerOpen = false;
  bool _rebuildPending = false;
  QLabel* _title = nullptr;
  QToolButton* _editButton = nullptr;
  QScrollArea* _scroll = nullptr;
  QPointer<QWidget> _body;
};

}  // namespace hvl
