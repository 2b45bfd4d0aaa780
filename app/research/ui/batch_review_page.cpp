/*
 * Shows the items of one batch as windows, in a row when there is room and in tabs otherwise. The
 * constructor builds one window per item, and applyLayout moves those same windows between the two
 * containers when the width crosses wideWidth, so nothing is rebuilt on a resize. Windows and
 * items share an index, which the tab titles depend on. A window's button passes its report to
 * openReport and stays disabled until told that the report page has closed. pushBatchReview
 * supplies that callback, stacks the pages and forwards the ticked items to the given apply
 * function.
 */
#include "app/research/ui/batch_review_page.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/research/ui/audit_report_page.h"
#include "app/ui/card.h"
#include "app/ui/collapsible_section.h"
#include "app/ui/failure_text.h"
#include "app/ui/icons.h"
#include "app/ui/qt_text.h"

namespace hvl {

using ui::qs;

namespace {

// Every text here can be selected with the mouse, and plain text format keeps names or warnings
// that look like HTML from being rendered as markup.
QLabel* textLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// A slot keeps its number even without a reference entry: slot 7 then reads "#7 · Unused".
QString tabText(const NcCppSlot& slot) {
  return QStringLiteral("#%1 · ").arg(slot.number) +
         (slot.entry ? qs(slot.entry->scientificName) : QStringLiteral("Unused"));
}

}  // namespace

BatchReviewPage::BatchReviewPage(NcCppBatch batch, std::vector<BatchReviewItem> items, OpenAuditReport openReport,
                                 QWidget* parent)
    : QWidget(parent), batch(std::move(batch)), items(std::move(items)), openReport(std::move(openReport)) {
  setObjectName(QStringLiteral("batchReviewPage"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  auto* bar = new QWidget(this);
  auto* barLayout = new QHBoxLayout(bar);
  auto* back = new QToolButton(bar);
  back->setObjectName(QStringLiteral("batchReviewBack"));
  ui::setThemedIcon(back, ui::Icon::back, QPalette::WindowText);
  back->setToolTip(QStringLiteral("Back"));
  back->setAccessibleName(QStringLiteral("Back"));
  connect(back, &QToolButton::clicked, this, &BatchReviewPage::closed);
  auto* title = new QLabel(qs(this->batch.label()) + QStringLiteral(" · 5 individual reviews"), bar);
  title->setObjectName(QStringLiteral("batchReviewTitle"));
  QFont font = title->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * 1.2);
  title->setFont(font);
  barLayout->addWidget(back);
  barLayout->addWidget(title, 1);
  layout->addWidget(bar);

  // The windows have no parent until applyLayout places them below. The members are read through
  // `this` because the parameters of the same name were moved from.
  for (size_t i = 0; i < this->items.size(); ++i) _windows.push_back(reviewWindow(this->items[i], int(i)));

  _tabs = new QTabWidget(this);
  _tabs->setObjectName(QStringLiteral("batchReviewTabs"));
  _tabs->setDocumentMode(true);
  _row = new QWidget(this);
  _row->setObjectName(QStringLiteral("batchReviewColumns"));
  _rowLayout = new QHBoxLayout(_row);
  _rowLayout->setContentsMargins(8, 0, 8, 8);
  // Both containers stay in the layout with equal stretch; applyLayout hides one of them, and a
  // hidden widget takes no space.
  layout->addWidget(_tabs, 1);
  layout->addWidget(_row, 1);
  // The width may not be final before the page is shown; resizeEvent corrects the choice once the
  // real size arrives.
  applyLayout(width() >= wideWidth);
}

void BatchReviewPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  applyLayout(event->size().width() >= wideWidth);
}

void BatchReviewPage::applyLayout(bool wide) {
  // Dragging a window edge sends many resize events, and only a change of mode needs work.
  // _laidOut lets the first call through whatever value _wide starts with.
  if (_laidOut && wide == _wide) return;
  const int current =
      _laidOut && !_wide ? _tabs->currentIndex() : (_tabs->currentIndex() < 0 ? 0 : _tabs->currentIndex());
  _laidOut = true;
  _wide = wide;
  // The windows move between the tab view and the row; neither deletes them.
  while (_tabs->count() > 0) _tabs->removeTab(0);
  // Removing a window from the row's layout leaves its parent as it is, and does nothing for one
  // that is not in the row.
  for (QWidget* window : _windows) _rowLayout->removeWidget(window);
  if (wide) {
    for (QWidget* window : _windows) {
      // setParent hides a widget, and the tab view had hidden the pages that were not in front, so
      // each window needs the show() below.
      window->setParent(_row);
      _rowLayout->addWidget(window, 1);
      window->show();
    }
  } else {
    // addTab takes the window over from the row. Tabs are added in item order, so tab i shows the
    // title of items[i].
    for (size_t i = 0; i < _windows.size(); ++i) _tabs->addTab(_windows[i], tabText(items[i].slot));
    _tabs->setCurrentIndex(std::max(0, current));
  }
  _tabs->setVisible(!wide);
  _row->setVisible(wide);
}

// Builds the window for one item and returns it without a parent. The object name counts positions
// from 1, so index 0 is batchReviewWindow1, while the header shows the slot's own number.
QWidget* BatchReviewPage::reviewWindow(const BatchReviewItem& item, int index) {
  auto* window = new ui::Card;
  window->setObjectName(QStringLiteral("batchReviewWindow%1").arg(index + 1));
  // Five such windows need at least 900 pixels side by side, plus margins and spacing, which
  // matters when this value or wideWidth changes.
  window->setMinimumWidth(180);
  auto* content = window->contentLayout();

  // Coloured header.
  auto* header = new QFrame(window);
  header->setObjectName(QStringLiteral("batchReviewHeader"));
  // A plain frame does not paint its background, so without this the highlight colour would not
  // appear. The labels inside inherit the palette and with it the matching text colour.
  header->setAutoFillBackground(true);
  QPalette colours = header->palette();
  colours.setColor(QPalette::Window, colours.color(QPalette::Highlight));
  colours.setColor(QPalette::WindowText, colours.color(QPalette::HighlightedText));
  header->setPalette(colours);
  auto* headerLayout = new QVBoxLayout(header);
  auto* number = new QLabel(QStringLiteral("NC CPP #%1").arg(item.slot.number), header);
  QFont bold = number->font();
  bold.setBold(true);
  number->setFont(bold);
  headerLayout->addWidget(number);
  auto* name = textLabel(
      item.slot.entry ? qs(item.slot.entry->scientificName) : QStringLiteral("Unused reference slot"), header);
  name->setObjectName(QStringLiteral("batchReviewName"));
  QFont italic = name->font();
  // Only a scientific name is set in italics; the text for an unused slot stays upright.
  italic.setItalic(item.slot.entry.has_value());
  name->setFont(italic);
  headerLayout->addWidget(name);
  if (item.slot.entry) headerLayout->addWidget(textLabel(qs(item.slot.entry->commonName), header));
  content->addWidget(header);

  // Scrolling body.
  auto* scroll = new QScrollArea(window);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // The body follows the width of the view and its labels wrap, so reading needs only vertical
  // scrolling.
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  auto* status = textLabel(qs(item.status), body);
  status->setObjectName(QStringLiteral("batchReviewStatus"));
  column->addWidget(status);
  column->addWidget(divider(body));

  auto addMessage = [&](const QString& text) {
    auto* label = textLabel(text, body);
    label->setObjectName(QStringLiteral("batchReviewMessage"));
    column->addWidget(label);
  };
  // The order matters, since each case assumes the ones before it did not apply: no reference
  // entry, then no library entry, then no report. Only the last branch may dereference
  // item.report.
  if (!item.slot.entry) {
    addMessage(QStringLiteral("This numbered position has no reference entry. It stays reserved."));
  } else if (!item.entry) {
    addMessage(
        QStringLiteral("Not in Library. No placeholder record was created. You can add an entry manually, "
                       "then recheck this fixed batch."));
  } else if (!item.report) {
    addMessage(
        QStringLiteral("No report for this entry yet. Run or recheck this exact five-slot batch to research it."));
  } else {
    const LibraryAuditReport& report = *item.report;
    column->addWidget(textLabel(qs(report.taxonStatus), body));
    auto* counts = textLabel(QStringLiteral("%1 conflicts · %2 missing fields · %3 photo candidates")
                                 .arg(report.conflicts())
                                 .arg(report.additions())
                                 .arg(report.photos.size()),
                             body);
    counts->setObjectName(QStringLiteral("batchReviewCounts"));
    column->addWidget(counts);
    if (report.findings.empty()) addMessage(QStringLiteral("No suggested field changes."));
    for (const LibraryAuditFinding& finding : report.findings) {
      auto* field = textLabel(audit_text::fieldName(finding), body);
      QFont fieldFont = field->font();
      fieldFont.setBold(true);
      field->setFont(fieldFont);
      column->addWidget(field);
      column->addWidget(textLabel(
          QStringLiteral("Current: ") + (finding.original.empty() ? QStringLiteral("[blank]") : qs(finding.original)),
          body));
      column->addWidget(textLabel(QStringLiteral("Proposed: ") + qs(finding.proposed), body));
      column->addWidget(textLabel(audit_text::findingKindText(finding), body));
    }
    for (const ResearchPhoto& photo : report.photos) {
      auto* row = new QHBoxLayout;
      auto* image = new QLabel(body);
      image->setObjectName(QStringLiteral("batchReviewThumb_") + qs(photo.category));
      loadThumbnail(image, photo.file, QSize(52, 52));
      auto* caption = new QLabel(body);
      caption->setTextFormat(Qt::PlainText);
      // The caption does not wrap by itself, so the licence is broken to 150 pixels using the
      // label's own font. With the category on its own line above, that makes at most 1 + 3 = 4
      // lines.
      const QFontMetrics metrics(caption->font());
      caption->setText(audit_text::categoryCaption(report.entryKind, photo.category) + QLatin1Char('\n') +
                       audit_text::clampLines(qs(photo.license), metrics, 150, 3));
      row->addWidget(image, 0, Qt::AlignTop);
      row->addWidget(caption, 1);
      column->addLayout(row);
    }
    if (!report.warnings.empty()) {
      auto* warnings = new ui::CollapsibleSection(QStringLiteral("%1 warnings").arg(report.warnings.size()), body);
      warnings->setObjectName(QStringLiteral("batchReviewWarnings"));
      for (const std::string& warning : report.warnings)
        warnings->contentLayout()->addWidget(textLabel(qs(ui::withoutTypeNames(warning)), warnings));
      column->addWidget(warnings);
    }
  }
  column->addStretch(1);
  // The body gets its layout before it is handed over, as QScrollArea requires, and from here on
  // the scroll area owns it.
  scroll->setWidget(body);
  content->addWidget(scroll, 1);

  // The button sits below the scroll area, so it stays in view however long the report is.
  if (item.report) {
    auto* open = new QPushButton(QStringLiteral("Review / apply changes"), window);
    open->setObjectName(QStringLiteral("batchReviewOpenReport"));
    open->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The click handler keeps its own copy of the report and so does not depend on the `item`
    // reference, which ends with this method.
    const LibraryAuditReport report = *item.report;
    QPointer<QPushButton> guard(open);
    connect(open, &QPushButton::clicked, this, [this, report, guard] {
      if (!openReport || !guard) return;
      // Disabled before the report opens, so a second click cannot push another page for it. The
      // callback enables it again and must therefore be called in every case; the guard covers a
      // button deleted in the meantime.
      guard->setEnabled(false);
      openReport(report, [guard] {
        if (guard) guard->setEnabled(true);
      });
    });
    content->addWidget(open);
  }
  return window;
}

BatchReviewPage* pushBatchReview(const std::function<void(QWidget*)>& pushPage,
                                 const std::function<void(QWidget*)>& popPage, NcCppBatch batch,
                                 std::vector<BatchReviewItem> items, ApplyAuditSelections apply,
                                 std::function<void()> closed) {
  // Adapts the given function to what AuditReportPage expects. `apply` receives no failure
  // callback, so it has to call done in either case, with false when nothing was saved, or the
  // report page stays busy.
  AuditApply onApply = [apply](const LibraryAuditReport& report, std::set<std::string> findings,
                               std::set<std::string> photos, AuditApplyDone done, AuditApplyFailed) {
    // Answering false clears the page's busy flag and leaves it open with its ticks.
    if (!apply) return done(false);
    apply(report, std::move(findings), std::move(photos), std::move(done));
  };
  // The parameters are references that may end with this call, while the pages live on, so the
  // callbacks are captured as copies.
  OpenAuditReport openReport = [pushPage, popPage, onApply](const LibraryAuditReport& report,
                                                            std::function<void()> reportClosed) {
    auto* page = new AuditReportPage(report, onApply);
    // The report page is popped first; reportClosed then enables the button in the review window
    // that opened it.
    QObject::connect(page, &AuditReportPage::closed, page, [page, popPage, reportClosed](std::optional<bool>) {
      if (popPage) popPage(page);
      reportClosed();
    });
    pushPage(page);
  };
  auto* review = new BatchReviewPage(std::move(batch), std::move(items), std::move(openReport));
  // Connected before the push, so a close during it is noticed. popPage and closed may be empty,
  // but pushPage is called untested and must be set.
  QObject::connect(review, &BatchReviewPage::closed, review, [review, popPage, closed] {
    if (popPage) popPage(review);
    if (closed) closed();
  });
  pushPage(review);
  return review;
}

}  // namespace hvl
