/*
 * Shows the account service's sign-in records a page at a time in a modal dialog. The controls
 * change the sort, direction or offset, drop the held page and call rebuild(), which redraws the
 * widgets from the fields and schedules load() when neither a page nor an error is held. load()
 * asks the service in the background, and its callbacks store the page or the error and rebuild
 * again. A query number ties an answer to the sort and direction it was asked for, and _open makes
 * answers that arrive after closing do nothing.
 */
#include "app/accounts/ui/login_record_dialog.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/accounts/ui/account_dialogs.h"
#include "app/base/errors.h"
#include "app/ui/background.h"
#include "app/ui/failure_text.h"
#include "app/ui/icons.h"
#include "app/ui/settings_widgets.h"

namespace hvl {

using settings::qs;

namespace {

struct SortChoice {
  const char* key;
  const char* label;
};
// The key travels as the combo box item's data and ends up as the sort argument of audit(); the
// label is only shown. One key has to equal the initial _sort, or rebuild() finds no entry to
// select.
constexpr SortChoice kSorts[] = {{"timestamp", "Date / Time"}, {"user", "Username"}, {"system", "System"}};

}  // namespace

LoginRecordDialog::LoginRecordDialog(AccountService& account, QWidget* parent) : QDialog(parent), _account(account) {
  setObjectName(QStringLiteral("loginRecordDialog"));
  setWindowTitle(QStringLiteral("NAS Login Record"));
  setModal(true);
  resize(640, 620);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(settings::heading(QStringLiteral("NAS Login Record"), this, "loginRecordTitle"));

  auto* controls = new QHBoxLayout;
  _sortBox = new QComboBox(this);
  _sortBox->setObjectName(QStringLiteral("sortChoice"));
  _sortBox->setAccessibleName(QStringLiteral("Sort by"));
  for (const SortChoice& choice : kSorts)
    _sortBox->addItem(QString::fromLatin1(choice.label), QString::fromLatin1(choice.key));
  // activated fires for the user's choices only, so the setCurrentIndex() in rebuild() does not
  // come back here as a new query. Picking the entry already selected does fire it, and reloads
  // from the first page.
  connect(_sortBox, &QComboBox::activated, this,
          [this](int index) { chooseSort(_sortBox->itemData(index).toString().toStdString()); });
  _directionButton = new QPushButton(this);
  _directionButton->setObjectName(QStringLiteral("directionButton"));
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter would then press
  // one of them.
  _directionButton->setAutoDefault(false);
  connect(_directionButton, &QPushButton::clicked, this, [this] { switchDirection(); });
  _refreshButton = new QToolButton(this);
  _refreshButton->setObjectName(QStringLiteral("refreshButton"));
  _refreshButton->setToolTip(QStringLiteral("Refresh"));
  _refreshButton->setAccessibleName(QStringLiteral("Refresh"));
  _refreshButton->setIcon(settings::glyph(settings::Glyph::refresh, palette().color(QPalette::ButtonText)));
  connect(_refreshButton, &QToolButton::clicked, this, [this] { refreshPage(); });
  controls->addWidget(_sortBox);
  controls->addWidget(_directionButton);
  controls->addWidget(_refreshButton);
  controls->addStretch(1);
  layout->addLayout(controls);

  _errorLine = new QLabel(this);
  _errorLine->setObjectName(QStringLiteral("loginRecordError"));
  _errorLine->setWordWrap(true);
  QPalette red = _errorLine->palette();
  red.setColor(QPalette::WindowText, QColor(0xB3, 0x26, 0x1E));
  _errorLine->setPalette(red);
  layout->addWidget(_errorLine);
  _progress = new QProgressBar(this);
  _progress->setObjectName(QStringLiteral("loginRecordProgress"));
  // An empty range makes the bar a busy indicator, as the load reports no progress.
  _progress->setRange(0, 0);
  _progress->setTextVisible(false);
  _progress->setMaximumHeight(6);
  layout->addWidget(_progress);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("loginRecordScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  _list = new QWidget(scroll);
  _list->setObjectName(QStringLiteral("loginRecordList"));
  _rows = new QVBoxLayout(_list);
  _rows->setContentsMargins(0, 0, 0, 0);
  _rows->setSpacing(0);
  // This stretch stays the last item for the dialog's life: it pushes the rows to the top, and
  // showRecords() inserts before it.
  _rows->addStretch(1);
  scroll->setWidget(_list);
  layout->addWidget(scroll, 1);

  auto* footer = new QHBoxLayout;
  _footer = new QLabel(this);
  _footer->setObjectName(QStringLiteral("loginRecordFooter"));
  _previousButton = new QPushButton(QStringLiteral("Previous"), this);
  _previousButton->setObjectName(QStringLiteral("previousButton"));
  _previousButton->setAutoDefault(false);
  _nextButton = new QPushButton(QStringLiteral("Next"), this);
  _nextButton->setObjectName(QStringLiteral("nextButton"));
  _nextButton->setAutoDefault(false);
  connect(_previousButton, &QPushButton::clicked, this, [this] { previousPage(); });
  connect(_nextButton, &QPushButton::clicked, this, [this] { nextPage(); });
  footer->addWidget(_footer, 1);
  footer->addWidget(_previousButton);
  footer->addWidget(_nextButton);
  layout->addLayout(footer);

  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName(QStringLiteral("closeButton"));
  close->setAutoDefault(false);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  actions->addWidget(close);
  layout->addLayout(actions);
  setProperty("hvlAcceptButton", QStringLiteral("closeButton"));
  // No page is held yet, so this first rebuild also schedules the first load.
  rebuild();
}

// Accepting and rejecting both end here. The flag falls before the base class closes the dialog,
// so a load still scheduled or running finds it already cleared.
void LoginRecordDialog::done(int result) {
  _open = false;
  QDialog::done(result);
}

QString LoginRecordDialog::footerText() const {
  int64_t first = 0, last = 0, total = 0;
  // An empty page reads 0–0 rather than 1–0.
  if (_page && !_page->events.empty()) {
    // The offset counts from zero and the text from one: offset 50 with 50 events reads 51–100.
    first = _offset + 1;
    last = _offset + int64_t(_page->events.size());
  }
  if (_page) total = _page->total;
  return QStringLiteral("Records ") + QString::number(first) + QStringLiteral("–") + QString::number(last) +
         QStringLiteral(" of ") + QString::number(total);
}

void LoginRecordDialog::rebuild() {
  const QColor ink = palette().color(QPalette::ButtonText);
  // Selects the entry whose key equals _sort; with no match the box keeps its current entry.
  for (int i = 0; i < _sortBox->count(); ++i)
    if (_sortBox->itemData(i).toString().toStdString() == _sort) _sortBox->setCurrentIndex(i);
  const bool descending = _direction == "desc";
  _directionButton->setText(descending ? QStringLiteral("Descending") : QStringLiteral("Ascending"));
  _directionButton->setIcon(ui::icon(descending ? ui::Icon::arrowDown : ui::Icon::arrowUp, ink, 18));
  _refreshButton->setEnabled(!_loading);
  _errorLine->setVisible(_error.has_value());
  _errorLine->setText(_error.value_or(QString()));
  _progress->setVisible(_loading);
  _footer->setText(footerText());
  _previousButton->setEnabled(!_loading && _offset != 0);
  // With a total of 100, offset 0 leaves Next enabled (50 < 100) and offset 50 turns it off (100 <
  // 100 is false).
  _nextButton->setEnabled(!_loading && _page && _offset + kPageSize < _page->total);
  showRecords();
  // A page is due whenever none is held and no error stands in its way: it
  // is loaded just after this frame, while the dialog is still open.
  if (!_page && !_error && !_loading && !_loadScheduled) {
    // Several rebuilds can run before the timer fires; the flag keeps them from queueing more than
    // one load.
    _loadScheduled = true;
    QTimer::singleShot(0, this, [this] {
      _loadScheduled = false;
      if (_open) load();
    });
  }
}

void LoginRecordDialog::showRecords() {
  // Stops at one item, which is the stretch. takeAt() hands over the layout item but does not
  // delete its widget, so both are deleted.
  while (_rows->count() > 1) {
    QLayoutItem* item = _rows->takeAt(0);
    delete item->widget();  // rows hold no controls, so none is inside its own handler
    delete item;
  }
  if (!_page) return;
  int at = 0;
  if (_page->events.empty()) {
    auto* none = new QLabel(QStringLiteral("No login records."), _list);
    none->setObjectName(QStringLiteral("noLoginRecords"));
    _rows->insertWidget(at, none);
    return;
  }
  for (const LoginEvent& event : _page->events) {
    auto* time = new QLabel(AccountDialogs::_formatAuditTime(event.timestamp));
    time->setObjectName(QStringLiteral("loginEventTime"));
    QFont small = time->font();
    small.setPixelSize(12);
    time->setFont(small);
    auto* row = new settings::InfoRow("loginEvent", _list, time);
    row->layout()->setContentsMargins(0, 2, 10, 2);
    row->title()->setText(qs(event.username) + QStringLiteral(" — ") + qs(event.eventType));
    row->subtitle()->setText(qs(event.device));
    // Counting up from 0 keeps the service's order and leaves the stretch below the last row.
    _rows->insertWidget(at++, row);
  }
}

void LoginRecordDialog::load() {
  if (_loading) return;
  // Set before rebuild(), which would otherwise schedule a further load, as no page is held at
  // this point.
  _loading = true;
  _error.reset();
  rebuild();
  AccountService* account = &_account;
  const uint64_t query = _query;
  // The job works on copies of the query state, because the sort and direction controls stay
  // usable while it runs and may change the fields.
  ui::Background::run(
      this,
      [account, sort = _sort, direction = _direction, offset = _offset] {
        return account->audit(sort, direction, offset);
      },
      [this, query](LoginPage page) {
        if (!_open) return;
        // An answer to a query the user has since changed is not shown; the
        // rebuild then asks for the current one.
        if (query == _query) _page = std::move(page);
        // Cleared for an outdated answer too; otherwise load() would refuse to start the one that
        // replaces it.
        _loading = false;
        rebuild();
      },
      [this, query](std::exception_ptr error) {
        if (!_open) return;
        // An outdated failure is dropped. With neither page nor error held, the rebuild below then
        // loads the current query.
        if (query == _query) _error = ui::failureText(error);
        _loading = false;
        rebuild();
      });
}

void LoginRecordDialog::chooseSort(const std::string& sort) {
  // Allowed during a load: the new number marks the running answer as outdated when it arrives.
  ++_query;
  _sort = sort;
  _offset = 0;
  _page.reset();
  _error.reset();
  rebuild();
}

void LoginRecordDialog::switchDirection() {
  ++_query;
  _direction = _direction == "desc" ? "asc" : "desc";
  // A position in the old order means nothing in the new one, so paging starts over.
  _offset = 0;
  _page.reset();
  _error.reset();
  rebuild();
}

void LoginRecordDialog::refreshPage() {
  // The query number does not change here, so an answer already on its way could not be told from
  // the refreshed one. The offset is kept, so the same page is asked for again.
  if (_loading) return;
  _page.reset();
  _error.reset();
  rebuild();
}

// Next and Previous keep an error in place, so they load nothing while one is shown.
void LoginRecordDialog::nextPage() {
  // With a total of 120 the offsets are 0, 50 and 100; at 100 the check 150 >= 120 stops the step.
  // _query can stay as it is, since no load is running.
  if (_loading || !_page || _offset + kPageSize >= _page->total) return;
  _offset += kPageSize;
  _page.reset();
  rebuild();
}

void LoginRecordDialog::previousPage() {
  if (_loading || _offset == 0) return;
  // The lower bound keeps the offset from going negative: 100 steps back to 50, and 50 to 0.
  _offset = std::clamp<int64_t>(_offset - kPageSize, 0, 1000000);
  _page.reset();
  rebuild();
}

}  // namespace hvl
