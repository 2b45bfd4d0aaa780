/*
 * Shows a plant library snapshot as a searchable list of folding rows, one per entry, with no
 * control that edits it. The constructor builds three stacked pages (waiting, failure, list) and
 * starts one background load; the outcome arrives in showData or showFailure, which switches the
 * page and emits loaded. Rows share the loaded data through a shared_ptr and build their
 * photographs and JSON record only when first expanded. The list and shownEntries filter through
 * the same matches test, so they agree.
 */
#include "app/publication/ui/snapshot_viewer.h"

#include <QAction>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/base/errors.h"
#include "app/ui/background.h"
#include "app/ui/failure_text.h"
#include "app/ui/icons.h"
#include "app/ui/photo.h"

namespace hvl {

namespace {

constexpr int kPhotoHeight = 180;

QString qs(const std::string& text) { return QString::fromStdString(text); }

QLabel* textLabel(const QString& text, QWidget* parent, const char* name, bool selectable = false) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setWordWrap(true);
  // Without this, QLabel would guess the format, and a name or record that looks like HTML would
  // be rendered instead of shown as written.
  label->setTextFormat(Qt::PlainText);
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

// A missing value is spelled out: lead "Credit: " with an empty value gives "Credit: Not
// recorded", with "Garden archive" it gives "Credit: Garden archive".
QString attributionLine(const char* lead, const std::string& value) {
  return QString::fromLatin1(lead) + (value.empty() ? QStringLiteral("Not recorded") : qs(value));
}

// Decoded on a worker when the entry opens; what cannot be shown gets its
// placeholder and the rest of the entry is unaffected.
void showPhotograph(QLabel* label, const std::filesystem::path& file) {
  // Fixed before the image arrives, so the rows below do not jump when decoding ends.
  label->setFixedHeight(kPhotoHeight);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  QPointer<QLabel> guard(label);
  // The label can be destroyed before decoding ends; the QPointer is null by then and the callback
  // does nothing. The box asked for is 720 by 180, as the width is 180 * 4.
  ui::loadPhoto(label, QString::fromStdString(file.string()), QSize(kPhotoHeight * 4, kPhotoHeight),
                ui::PhotoFit::contain, [guard](bool shown) {
                  if (guard) guard->setProperty(shown ? "photoLoaded" : "photoBroken", true);
                });
}

}  // namespace

// One entry: a header that folds its photographs and record away, collapsed at
// first; the content is built (and images decoded) on the first expansion.
class SnapshotViewer::EntryItem : public QWidget {
 public:
  // `entry` must be an element of `data`: the row keeps a plain reference to it and relies on its
  // own share of the data to keep that reference valid.
  EntryItem(std::shared_ptr<const TestSnapshotData> data, const Plant& entry, QWidget* parent)
      : QWidget(parent), _data(std::move(data)), _entry(entry) {
    const QString id = qs(entry.id);
    setObjectName(QStringLiteral("snapshotEntry_") + id);
    // The space keeps the two names from running together: "Rosa canina" and "Dog rose" give "rosa
    // canina dog rose", which "dog" matches and "caninadog" does not.
    _haystack = (qs(entry.latin) + QLatin1Char(' ') + qs(entry.common)).toLower();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    _header = new QToolButton(this);
    _header->setObjectName(QStringLiteral("snapshotEntryHeader_") + id);
    _header->setCheckable(true);
    _header->setAutoRaise(true);
    _header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    _header->setAccessibleName(qs(entry.latin));
    auto* headerLayout = new QHBoxLayout(_header);
    headerLayout->setContentsMargins(12, 6, 12, 6);
    auto* names = new QVBoxLayout();
    names->setSpacing(2);
    auto* latin = textLabel(qs(entry.latin), _header, "snapshotEntryTitle");
    QFont bold = latin->font();
    bold.setBold(true);
    latin->setFont(bold);
    QString subtitle = qs(entry.common);
    if (entry.deleted) subtitle += QStringLiteral(" · Deleted record");
    auto* common = textLabel(subtitle, _header, "snapshotEntrySubtitle");
    names->addWidget(latin);
    names->addWidget(common);
    headerLayout->addLayout(names, 1);
    const size_t count = _data->photographsOf(entry.id).size();
    headerLayout->addWidget(
        textLabel(QString::number(count) + QStringLiteral(" photos"), _header, "snapshotEntryCount"));
    _chevron = new QLabel(_header);
    ui::setThemedPixmap(_chevron, ui::Icon::chevron, QPalette::WindowText, 18);
    headerLayout->addWidget(_chevron);
    // The labels cover the button, so without this they could take clicks meant for it and the row
    // would not fold.
    for (QLabel* label : _header->findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(_header);

    _content = new QWidget(this);
    _content->setObjectName(QStringLiteral("snapshotEntryContent_") + id);
    // Hidden explicitly, so that showing the row later does not show its content too.
    _content->hide();
    layout->addWidget(_content);
    // Clicks and setChecked calls both come through here, so the button's checked state drives the
    // folding.
    QObject::connect(_header, &QToolButton::toggled, this, [this](bool on) { setExpanded(on); });
  }

  const Plant& entry() const { return _entry; }
  // `search` must already be in lower case, as setSearch makes it; an empty search matches every
  // row.
  bool matches(const QString& search) const { return search.isEmpty() || _haystack.contains(search); }

  void setExpanded(bool on) {
    // setChecked emits toggled, which calls this method again with the same value. The nested call
    // finds the state already equal and does the work; the outer one then repeats only steps that
    // are harmless to repeat, since _built is set by then.
    if (_header->isChecked() != on) _header->setChecked(on);
    if (on && !_built) build();
    _content->setVisible(on);
    ui::setThemedPixmap(_chevron, on ? ui::Icon::arrowUp : ui::Icon::chevron, QPalette::WindowText, 18);
  }

 private:
  // Must run at most once, which setExpanded ensures through _built: a second run would try to
  // give _content another layout and add every label again.
  void build() {
    _built = true;
    auto* layout = new QVBoxLayout(_content);
    layout->setContentsMargins(24, 4, 12, 12);
    for (const Photo& photo : _data->photographsOf(_entry.id)) {
      auto* image = new QLabel(_content);
      image->setObjectName(QStringLiteral("snapshotPhotoImage_") + qs(photo.id()));
      layout->addWidget(image);
      showPhotograph(image, _data->photoFolder / photo.file_name());
      layout->addWidget(textLabel(qs(photo.category()) + QStringLiteral(" · Attribution review required"), _content,
                                  "snapshotPhotoCategory"));
      layout->addWidget(textLabel(attributionLine("Credit: ", photo.credit()), _content, "snapshotPhotoCredit"));
      layout->addWidget(textLabel(attributionLine("Source: ", photo.source()), _content, "snapshotPhotoSource"));
    }
    auto* heading =
        textLabel(QStringLiteral("Plant information and traits (read-only)"), _content, "snapshotEntryRecordHeading");
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading);
    // Shown only, never stored or compared: texts that are not UTF-8 are replaced.
    const std::string record = _entry.toJson().dump(2, ' ', false, Json::error_handler_t::replace);
    auto* json = textLabel(qs(record), _content, "snapshotEntryRecord", /*selectable=*/true);
    // A fixed-width font keeps the record's two-space indentation readable as nesting.
    json->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(json);
  }

  std::shared_ptr<const TestSnapshotData> _data;
  const Plant& _entry;
  QString _haystack;
  QToolButton* _header = nullptr;
  QLabel* _chevron = nullptr;
  QWidget* _content = nullptr;
  // Stays true after the row is folded, so expanding it again reuses the widgets and images
  // already made.
  bool _built = false;
};

// The load is started last because its handlers use _body, _failureText, _searchField and _list,
// which must exist by then.
SnapshotViewer::SnapshotViewer(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("snapshotViewer"));
  setWindowTitle(QString::fromUtf8(title));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  auto* bar = new QWidget(this);
  auto* barLayout = new QHBoxLayout(bar);
  auto* back = new QToolButton(bar);
  back->setObjectName(QStringLiteral("snapshotViewerBack"));
  ui::setThemedIcon(back, ui::Icon::back, QPalette::WindowText);
  back->setToolTip(QStringLiteral("Back"));
  back->setAccessibleName(QStringLiteral("Back"));
  // closed goes out before close(), so its receivers run while the viewer is still open. Closing
  // the window by other means does not emit it here.
  connect(back, &QToolButton::clicked, this, [this] {
    emit closed();
    close();
  });
  auto* heading = textLabel(QString::fromUtf8(title), bar, "snapshotViewerTitle");
  QFont large = heading->font();
  large.setPointSizeF(large.pointSizeF() * 1.2);
  large.setBold(true);
  heading->setFont(large);
  barLayout->addWidget(back);
  barLayout->addWidget(heading, 1);
  layout->addWidget(bar);

  _body = new QStackedWidget(this);
  layout->addWidget(_body, 1);

  // The order in which pages are added fixes their index: waiting is 0, failed is 1, shown is 2.
  // showFailure and showData select by these numbers, and the first page added is the one visible
  // at the start.
  auto* waiting = new QWidget(_body);
  auto* waitingLayout = new QVBoxLayout(waiting);
  auto* progress = new QProgressBar(waiting);
  progress->setObjectName(QStringLiteral("snapshotViewerProgress"));
  // An empty range makes the bar a busy indicator, as the load reports no progress.
  progress->setRange(0, 0);
  progress->setTextVisible(false);
  progress->setFixedWidth(160);
  progress->setAccessibleName(QStringLiteral("Loading"));
  waitingLayout->addWidget(progress, 0, Qt::AlignCenter);
  _body->addWidget(waiting);

  auto* failed = new QWidget(_body);
  auto* failedLayout = new QVBoxLayout(failed);
  failedLayout->setContentsMargins(24, 24, 24, 24);
  _failureText = textLabel({}, failed, "snapshotViewerFailure", /*selectable=*/true);
  failedLayout->addWidget(_failureText);
  failedLayout->addStretch(1);
  _body->addWidget(failed);

  auto* shown = new QWidget(_body);
  auto* shownLayout = new QVBoxLayout(shown);
  shownLayout->addWidget(textLabel(QStringLiteral("TEST COPY ONLY · 94 plant records · 97 photo references · all "
                                                  "photograph attribution requires review · no apply or publish"),
                                   shown, "snapshotViewerSummary"));
  _searchField = new QLineEdit(shown);
  _searchField->setObjectName(QStringLiteral("snapshotViewerSearch"));
  _searchField->setPlaceholderText(QStringLiteral("Search plants"));
  _searchField->setAccessibleName(QStringLiteral("Search plants"));
  ui::addThemedAction(_searchField, ui::Icon::search, QPalette::WindowText, QLineEdit::LeadingPosition);
  connect(_searchField, &QLineEdit::textChanged, this, [this](const QString& text) { setSearch(text); });
  shownLayout->addWidget(_searchField);
  auto* scroll = new QScrollArea(shown);
  scroll->setObjectName(QStringLiteral("snapshotViewerList"));
  // Lets the list take the viewport's width, so long names wrap instead of forcing a horizontal
  // scroll.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* listWidget = new QWidget(scroll);
  _list = new QVBoxLayout(listWidget);
  _list->setContentsMargins(0, 0, 0, 0);
  _list->setSpacing(0);
  // The stretch stays the last item and pushes the rows to the top; showData relies on it being
  // there.
  _list->addStretch(1);
  scroll->setWidget(listWidget);
  shownLayout->addWidget(scroll, 1);
  _body->addWidget(shown);

  // One load per opening; its outcome is dropped when the screen is gone by then.
  ui::Background::run(
      this,
      [] { return std::make_shared<const TestSnapshotData>(TestSnapshotData::load(TestSnapshotData::findTestCopy())); },
      [this](std::shared_ptr<const TestSnapshotData> data) { showData(std::move(data)); },
      [this](std::exception_ptr error) { showFailure(error); });
}

// Stores the data first, which ends pending(), then makes one collapsed row per entry in the
// data's order.
void SnapshotViewer::showData(std::shared_ptr<const TestSnapshotData> data) {
  _data = std::move(data);
  QWidget* listWidget = _list->parentWidget();
  for (const Plant& entry : _data->entries) {
    auto* item = new EntryItem(_data, entry, listWidget);
    // Inserts before the trailing stretch: with only the stretch, count() is 1 and the first row
    // goes to 0, the next to 1, and so on.
    _list->insertWidget(_list->count() - 1, item);
    _items.push_back(item);
  }
  _body->setCurrentIndex(2);
  // New rows have not been filtered yet, so the field's present text is applied to them before
  // loaded is emitted.
  setSearch(_searchField->text());
  emit loaded();
}

// Also emits loaded, which therefore means that the load ended, not that it succeeded; receivers
// tell the two apart by failure() or data().
void SnapshotViewer::showFailure(std::exception_ptr error) {
  _failure = error;
  _failureText->setText(QStringLiteral("Preview unavailable: ") + ui::failureText(error));
  _body->setCurrentIndex(1);
  emit loaded();
}

void SnapshotViewer::setSearch(const QString& text) {
  // Lowered once here because matches compares against text that is already in lower case. Before
  // the data arrives there are no rows, and only the text is kept.
  _search = text.toLower();
  for (EntryItem* item : _items) item->setVisible(item->matches(_search));
}

// Asks matches rather than the widgets' visibility, so the answer does not depend on the window
// being on screen. It is empty until the data arrives.
std::vector<std::string> SnapshotViewer::shownEntries() const {
  std::vector<std::string> ids;
  for (const EntryItem* item : _items)
    if (item->matches(_search)) ids.push_back(item->entry().id);
  return ids;
}

SnapshotViewer* openSnapshotViewer(QWidget* opener) {
  // The parent is the opener's top-level window, not the opener, so the viewer outlives a closed
  // panel but is destroyed with that window. A null opener gives a viewer with no parent.
  QWidget* owner = opener ? opener->window() : nullptr;
  auto* viewer = new SnapshotViewer(owner);
  viewer->setWindowFlag(Qt::Window, true);
  // The returned pointer dangles after the window is closed, so a caller that keeps it should hold
  // it in a QPointer.
  viewer->setAttribute(Qt::WA_DeleteOnClose);
  // Takes the larger value per dimension: an owner of 500 by 900 gives a viewer of 640 by 900.
  if (owner) viewer->resize(owner->size().expandedTo(QSize(640, 480)));
  viewer->show();
  return viewer;
}

}  // namespace hvl
