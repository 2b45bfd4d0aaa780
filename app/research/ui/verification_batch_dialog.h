#pragma once

#include <QDialog>
#include <QString>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/plant.h"
#include "app/research/nc_cpp_batches.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QVBoxLayout;

namespace hvl {

// What the batch dialog hands back.
struct AuditBatchSelection {
  int batch = 1;  // 1..54
  bool recheck = false;
};

// How a numbered position stands against the library.
enum class SlotLink { unused, notInLibrary, ambiguous, linked };

// One slot of a batch seen against the live entries and the stored reports.
struct SlotView {
  NcCppSlot slot;
  SlotLink link = SlotLink::unused;
  std::optional<Plant> entry;  // the one linked entry
  bool hasReport = false;
  bool reportFailed = false;  // the report's taxon status is "Research failed"
};

// The taxon status of each entry's stored report, by entry id.
using ReportStatuses = std::map<std::string, std::string>;

// The batch stored in the setting; absent, not a number or out of range is 1.
int preselectedBatch(const std::optional<std::string>& setting);
// "Batch 007  •  #31–35".
QString batchChoiceText(int batch);
std::vector<SlotView> describeBatch(const NcCppBatch& batch, const std::vector<Plant>& live,
                                    const ReportStatuses& reports);
QString slotStatusLine(const SlotView& view, bool recheck);
QString batchSummary(const std::vector<SlotView>& views, bool recheck);

// Whether a stored photograph counts as present: its file exists and is
// larger than 1024 bytes (a tiny file is a broken download).
bool photoPresent(const std::filesystem::path& file);
// The photo categories, in their fixed order, without one stored photograph
// that counts as present. `fileOf` gives a photograph's file.
std::vector<std::string> missingPhotoCategories(const std::vector<Photo>& stored,
                                                const std::function<std::filesystem::path(const Photo&)>& fileOf);

// The choice of one five-slot batch: its rows and summary follow the chosen
// batch and the recheck box at once. Reads the loaded reference list.
class VerificationBatchDialog : public QDialog {
  Q_OBJECT

 public:
  VerificationBatchDialog(std::shared_ptr<const std::vector<Plant>> live, ReportStatuses reports, int preselected,
                          QWidget* parent = nullptr);

  AuditBatchSelection selection() const;
  // Selects a batch (1..54) and redraws.
  void choose(int batch);
  void setRecheck(bool on);

 private:
  void redraw();

  std::shared_ptr<const std::vector<Plant>> _live;
  ReportStatuses _reports;
  QComboBox* _choice = nullptr;
  QCheckBox* _recheck = nullptr;
  QLabel* _heading = nullptr;
  QLabel* _summary = nullptr;
  QVBoxLayout* _rows = nullptr;
};

}  // namespace hvl
