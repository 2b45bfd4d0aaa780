/*
 * Lets the user pick one numbered batch of five reference slots for verification and shows how
 * each slot relates to the library. The slots are first matched against the live entries and their
 * reports, giving one view per slot, and the status lines and the summary are derived from those
 * views. A change of batch or of the recheck box rebuilds the rows from scratch, and the caller
 * reads the choice back through selection(). Reading a saved batch setting and finding missing
 * photographs are free functions that need no dialog.
 */
#include "app/research/ui/verification_batch_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <charconv>
#include <system_error>

#include "app/base/text.h"
#include "app/core/entry_types.h"
#include "app/ui/qt_text.h"

namespace hvl {

using ui::qs;

namespace {

// Compared literally with a report's status, so it must stay identical to the text stored for a
// failed report.
constexpr const char* kFailed = "Research failed";

QFrame* line(QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setFrameShape(QFrame::HLine);
  frame->setFrameShadow(QFrame::Sunken);
  return frame;
}

// Wrapping lets long texts follow the width of the dialog. The object name is set only when one is
// given.
QLabel* label(const QString& text, QWidget* parent, const char* name = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  if (name) l->setObjectName(QString::fromLatin1(name));
  return l;
}

}  // namespace

// Reads a saved batch number and falls back to 1 for anything unusable: no setting, blank text, a
// number too large for an int, or one outside 1 to batchCount.
int preselectedBatch(const std::optional<std::string>& setting) {
  if (!setting) return 1;
  const std::string value = text::trim(*setting);
  int n = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Parsing must also reach the end of the text. "12x" parses as 12 but stops at the x, so it
  // gives 1 and not 12.
  if (error != std::errc() || end != value.data() + value.size()) return 1;
  return n >= 1 && n <= NcCppBatches::batchCount ? n : 1;
}

// Batch 12 reads "Batch 012  •  #56–60": the number is padded to three digits, and the slots run
// from 5 * 12 - 4 to 5 * 12.
QString batchChoiceText(int batch) {
  return QStringLiteral("Batch %1  •  #%2–%3").arg(batch, 3, 10, QLatin1Char('0')).arg(5 * batch - 4).arg(5 * batch);
}

// Gives one view per slot in the batch's order, unmatched and unused slots included, so the rows
// keep their fixed positions.
std::vector<SlotView> describeBatch(const NcCppBatch& batch, const std::vector<Plant>& live,
                                    const ReportStatuses& reports) {
  std::vector<SlotView> views;
  for (const NcCppSlot& slot : batch.batchSlots) {
    SlotView view;
    view.slot = slot;
    if (!slot.entry) {
      view.link = SlotLink::unused;
    } else {
      std::vector<Plant> found = NcCppBatches::matches(*slot.entry, live);
      if (found.empty()) {
        view.link = SlotLink::notInLibrary;
      } else if (found.size() > 1) {
        // With several matches none is picked, so the view has no entry and its report is not
        // looked up.
        view.link = SlotLink::ambiguous;
      } else {
        view.link = SlotLink::linked;
        view.entry = std::move(found.front());
        // Reports are found by the id of the library entry, not by the name in the reference list.
        auto report = reports.find(view.entry->id);
        view.hasReport = report != reports.end();
        view.reportFailed = view.hasReport && report->second == kFailed;
      }
    }
    views.push_back(std::move(view));
  }
  return views;
}

// The recheck choice changes the wording only for linked slots that have a report. The other
// states read the same either way.
QString slotStatusLine(const SlotView& view, bool recheck) {
  switch (view.link) {
    case SlotLink::unused:
      return QStringLiteral("Unused position — no entry in reference list");
    case SlotLink::notInLibrary:
      return QStringLiteral("No exact library match — slot retained");
    case SlotLink::ambiguous:
      return QStringLiteral("Multiple library matches — review manually");
    case SlotLink::linked:
      break;
  }
  if (!view.hasReport) return QStringLiteral("Ready for verification");
  if (view.reportFailed)
    return recheck ? QStringLiteral("Retry failed verification") : QStringLiteral("Previous verification failed");
  return recheck ? QStringLiteral("Report exists — recheck selected") : QStringLiteral("Individual report available");
}

// Take three linked slots, one of them with a report, one slot not in the library and one unused.
// Without recheck 2 are eligible, with recheck 3; the other two counts stay at 1. Unused and
// ambiguous slots appear in no count, and a failed report counts as a report.
QString batchSummary(const std::vector<SlotView>& views, bool recheck) {
  int eligible = 0, notInLibrary = 0, withReport = 0;
  for (const SlotView& view : views) {
    if (view.link == SlotLink::notInLibrary) ++notInLibrary;
    if (view.link != SlotLink::linked) continue;
    if (view.hasReport) ++withReport;
    if (!view.hasReport || recheck) ++eligible;
  }
  return QString::number(eligible) + QStringLiteral(" linked plant(s) eligible for this run • ") +
         QString::number(notInLibrary) + QStringLiteral(" not in library • ") + QString::number(withReport) +
         QStringLiteral(" with an existing report.");
}

// A file of 1024 bytes or less does not count as a photograph; 1025 bytes is the smallest that
// does. A missing or unreadable file gives false instead of an exception.
bool photoPresent(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return false;
  const auto size = std::filesystem::file_size(file, error);
  // The error has to be tested too: on failure file_size() returns the largest possible value,
  // which would pass the size comparison.
  return !error && size > 1024;
}

// Lists the categories that have no usable photograph, in the order of photoCategories(). A stored
// row alone is not enough, since its file must be present as well. One usable photograph settles a
// category, and fileOf is called only for rows of the category being checked.
std::vector<std::string> missingPhotoCategories(const std::vector<Photo>& stored,
                                                const std::function<std::filesystem::path(const Photo&)>& fileOf) {
  std::vector<std::string> missing;
  for (const std::string& category : photoCategories()) {
    bool present = false;
    for (const Photo& photo : stored)
      if (photo.category() == category && photoPresent(fileOf(photo))) {
        present = true;
        break;
      }
    if (!present) missing.push_back(category);
  }
  return missing;
}

VerificationBatchDialog::VerificationBatchDialog(std::shared_ptr<const std::vector<Plant>> live, ReportStatuses reports,
                                                 int preselected, QWidget* parent)
    : QDialog(parent), _live(std::move(live)), _reports(std::move(reports)) {
  setObjectName(QStringLiteral("verificationBatchDialog"));
  setWindowTitle(QStringLiteral("NC CPP Library Verification Batches"));
  auto* outer = new QVBoxLayout(this);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  auto* layout = new QVBoxLayout(body);
  scroll->setWidget(body);
  outer->addWidget(scroll);

  layout->addWidget(label(QStringLiteral("Fixed 2025 NC CPP Plant ID List order. Five permanent numbered slots per "
                                         "batch. Unmatched reference slots remain reserved. Diseases, insects and "
                                         "weeds retain their own entry types."),
                          body, "batchIntro"));
  layout->addWidget(label(QStringLiteral("Choose batch"), body));
  _choice = new QComboBox(body);
  _choice->setObjectName(QStringLiteral("batchChoice"));
  // Added in order from 1, so the item index is the batch number less one. selection(), choose()
  // and the preselection below rely on that.
  for (int n = 1; n <= NcCppBatches::batchCount; ++n) _choice->addItem(batchChoiceText(n), n);
  layout->addWidget(_choice);

  _heading = label(QString(), body, "batchHeading");
  QFont bold = _heading->font();
  bold.setBold(true);
  _heading->setFont(bold);
  layout->addWidget(_heading);
  layout->addWidget(line(body));
  // Stays empty here; redraw() fills it and replaces its rows.
  _rows = new QVBoxLayout;
  layout->addLayout(_rows);
  layout->addWidget(line(body));

  _recheck = new QCheckBox(QStringLiteral("Recheck entries with previous reports"), body);
  _recheck->setObjectName(QStringLiteral("recheckBox"));
  layout->addWidget(_recheck);
  auto* recheckNote =
      label(QStringLiteral("Otherwise existing individual reports are skipped, including failed reports."), body);
  recheckNote->setContentsMargins(24, 0, 0, 0);
  layout->addWidget(recheckNote);

  _summary = label(QString(), body, "batchSummary");
  layout->addWidget(_summary);
  auto* small =
      label(QStringLiteral("Exactly five fixed reference slots are included in every verification. Only linked, "
                           "unverified entries incur paid research. Empty slots remain reserved and cannot be "
                           "removed. Individual research reports remain in each plant entry. Unknown image rights do "
                           "not imply redistribution permission."),
            body, "batchSmallPrint");
  QFont smallFont = small->font();
  smallFont.setPointSizeF(smallFont.pointSizeF() * 0.85);
  small->setFont(smallFont);
  layout->addWidget(small);
  layout->addStretch(1);

  auto* buttons = new QDialogButtonBox(this);
  QPushButton* cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  QPushButton* ok = buttons->addButton(QStringLiteral("Continue"), QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("confirmButton"));
  ok->setDefault(true);
  // Repeats the object name given to the Continue button above, so the two have to change
  // together.
  setProperty("hvlAcceptButton", QStringLiteral("confirmButton"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  outer->addWidget(buttons);

  // Brought into range and turned into an index: 0 becomes batch 1 and so index 0. It is set
  // before the signals are connected, so the rows are built once, by the call at the end.
  _choice->setCurrentIndex(std::clamp(preselected, 1, NcCppBatches::batchCount) - 1);
  connect(_choice, &QComboBox::currentIndexChanged, this, [this] { redraw(); });
  connect(_recheck, &QCheckBox::toggled, this, [this] { redraw(); });
  resize(550, 640);
  redraw();
}

AuditBatchSelection VerificationBatchDialog::selection() const {
  return AuditBatchSelection{_choice->currentIndex() + 1, _recheck->isChecked()};
}

// Expects a batch from 1 up to batchCount. Changing the index emits the signal that redraws the
// rows.
void VerificationBatchDialog::choose(int batch) { _choice->setCurrentIndex(batch - 1); }

void VerificationBatchDialog::setRecheck(bool on) { _recheck->setChecked(on); }

void VerificationBatchDialog::redraw() {
  const NcCppBatch batch = NcCppBatches::batch(selection().batch);
  const bool recheck = _recheck->isChecked();
  // Without a list of entries the library counts as empty, so a slot that has a reference entry is
  // shown as not in the library.
  const std::vector<SlotView> views = describeBatch(batch, _live ? *_live : std::vector<Plant>{}, _reports);
  // The range comes from the first and last slot, so the batch must hold at least one.
  _heading->setText(qs(batch.label()) + QStringLiteral("  ·  NC CPP #") +
                    QString::number(batch.batchSlots.front().number) + QStringLiteral("–") +
                    QString::number(batch.batchSlots.back().number));
  // takeAt() hands over the layout item, and deleting that does not delete the widget it holds.
  // Both are freed here, or old rows would stay on the page under the new ones.
  while (QLayoutItem* item = _rows->takeAt(0)) {
    delete item->widget();  // rows hold no control that calls back here
    delete item;
  }
  QWidget* body = _heading->parentWidget();
  for (const SlotView& view : views) {
    auto* row = new QWidget(body);
    row->setObjectName(QStringLiteral("slotRow"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 4, 0, 4);
    auto* number = label(QStringLiteral("#") + QString::number(view.slot.number), row, "slotNumber");
    QFont bold = number->font();
    bold.setBold(true);
    number->setFont(bold);
    // A fixed width lines up the names of all rows, whatever the length of the number.
    number->setFixedWidth(48);
    number->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    h->addWidget(number);
    auto* text = new QVBoxLayout;
    // An unused slot still gets its row, with a dash for the name and without the line for common
    // name and section.
    auto* name = label(view.slot.entry ? qs(view.slot.entry->scientificName) : QStringLiteral("—"), row, "slotName");
    QFont italic = name->font();
    italic.setItalic(true);
    name->setFont(italic);
    text->addWidget(name);
    if (view.slot.entry)
      text->addWidget(label(qs(view.slot.entry->commonName) + QStringLiteral("  •  ") + qs(view.slot.entry->section),
                            row, "slotCommon"));
    text->addWidget(label(slotStatusLine(view, recheck), row, "slotStatus"));
    h->addLayout(text, 1);
    _rows->addWidget(row);
  }
  // Built from the same views as the rows, so the counts agree with the status lines above them.
  _summary->setText(batchSummary(views, recheck));
}

}  // namespace hvl
