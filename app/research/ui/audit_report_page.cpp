/*
 * Builds the page for one audit report, lets the user tick findings and photographs, and hands the
 * ticked keys to an apply callback. The constructor creates the widgets once from the const
 * report, and the checkbox handlers then keep two sets of keys, from which updateApply decides
 * whether the apply button works. While apply waits for an answer the busy flag blocks a second
 * run, and a closed flag keeps the page from reporting its end twice. Answers may come after the
 * page is gone, so they reach it through a QPointer. auditDetailReportReader feeds the detail view
 * with counts and a function that opens this page.
 */
#include "app/research/ui/audit_report_page.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "app/core/catalog.h"
#include "app/core/entry_types.h"
#include "app/core/library_annex.h"
#include "app/core/storage.h"
#include "app/core/ui/detail_widgets.h"
#include "app/platform/fs.h"
#include "app/ui/background.h"
#include "app/ui/card.h"
#include "app/ui/collapsible_section.h"
#include "app/ui/failure_text.h"
#include "app/ui/icons.h"
#include "app/ui/photo.h"
#include "app/ui/qt_text.h"

namespace hvl {

using ui::qs;

namespace {

constexpr const char* kImageSearch = "https://www.google.com/search";
// Pixels allowed for one line of a photograph's source address, measured with the page's font
// before the label gets the text.
constexpr int kTextWidth = 460;

// Plain text format is set because QLabel otherwise guesses: a report text that looks like HTML
// would be rendered as markup instead of shown as written.
QLabel* textLabel(const QString& text, QWidget* parent, bool selectable = false) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// The scale multiplies the point size the label already has, so headings follow the application
// font: at 10 points the default 1.15 gives 11.5.
QLabel* heading(const QString& text, QWidget* parent, double scale = 1.15) {
  auto* label = textLabel(text, parent);
  QFont font = label->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * scale);
  label->setFont(font);
  return label;
}

QLabel* iconLabel(ui::Icon icon, QWidget* parent) {
  auto* label = new QLabel(parent);
  ui::setThemedPixmap(label, icon, QPalette::WindowText, 24);
  label->setFixedSize(24, 24);
  return label;
}

// Gives an empty value a visible marker, so a "Current:" line does not end in nothing.
QString orBlank(const std::string& value) { return value.empty() ? QStringLiteral("[blank]") : qs(value); }

}  // namespace

namespace audit_text {

QString categoryCaption(const std::string& kind, const std::string& category) {
  // The labels stay in a local because find returns a pointer that is read after the call.
  const auto labels = EntryTypes::photoLabels(kind);
  if (const std::string* caption = labels.find(category)) return qs(*caption);
  return qs(category);
}

QString fieldName(const LibraryAuditFinding& finding) {
  if (!finding.label.empty()) return qs(finding.label);
  return qs(Catalog::label(finding.row));
}

// Every kind other than "missing_value" reads as a conflict, so a newly added kind would show up
// as one until it gets a case here.
QString findingKindText(const LibraryAuditFinding& finding) {
  return finding.kind == "missing_value" ? QStringLiteral("Missing information") : QStringLiteral("Potential conflict");
}

QString checkedAtText(int64_t micros) {
  int64_t millis = micros / 1000;
  int64_t rest = micros % 1000;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder. Borrowing
  // one millisecond keeps the digits right: -1 microsecond starts as 0 and -1 and becomes -1
  // millisecond and 999 microseconds.
  if (rest < 0) {
    rest += 1000;
    millis -= 1;
  }
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(millis);
  QString text = at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
  // The microseconds directly extend the three millisecond digits and therefore need their leading
  // zeros: a rest of 7 after ".123" must give ".123007", not ".1237".
  if (rest != 0) text += QStringLiteral("%1").arg(rest, 3, 10, QLatin1Char('0'));
  return text;
}

std::optional<QUrl> openableUrl(const std::string& text) {
  // Strict parsing refuses a malformed address, such as one with a bare space, instead of
  // repairing it. QUrl lower-cases the scheme, so "HTTPS" passes the comparison as well.
  const QUrl url(qs(text), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty()) return std::nullopt;
  return url;
}

QUrl imageSearchUrl(const std::string& latin, const QString& caption) {
  // Encoded by hand: a "+" in a name must not reach the service as a blank.
  const QByteArray term = QUrl::toPercentEncoding(qs(latin) + QLatin1Char(' ') + caption);
  QUrl url(QString::fromUtf8(kImageSearch));
  // The term is already encoded when it is joined on: a space is %20 and an "&" is %26, so nothing
  // in a name can end the q parameter early.
  url.setQuery(QStringLiteral("tbm=isch&q=") + QString::fromLatin1(term), QUrl::StrictMode);
  return url;
}

// Fills lines greedily, one character at a time. With characters and an ellipsis 10 pixels wide, a
// width of 30 and two lines, "abcdefgh" first gives "abc" and "def"; "gh" is left over, so the
// last line is elided from "defgh" to "de…".
QString clampLines(const QString& text, const QFontMetrics& metrics, int width, int maxLines) {
  QStringList lines;
  QString line;
  qsizetype i = 0;
  for (; i < text.size() && lines.size() < maxLines; ++i) {
    const QString next = line + text[i];
    // A line takes its first character even when that alone is wider than `width`; without the
    // emptiness test such a character would only ever produce empty lines.
    if (!line.isEmpty() && metrics.horizontalAdvance(next) > width) {
      lines << line;
      line.clear();
      // Leaving before text[i] is added keeps `i` on the first character that found no place,
      // which is where the leftover text starts.
      if (lines.size() == maxLines) break;
    }
    line += text[i];
  }
  // The text ran out before the lines did, so the unfinished line still has to be added.
  if (lines.size() < maxLines && !line.isEmpty()) {
    lines << line;
    line.clear();
  }
  if (i < text.size() || !line.isEmpty()) {
    // Text is left over: the last line ends with an ellipsis.
    QString last = lines.isEmpty() ? QString() : lines.takeLast();
    last = metrics.elidedText(last + text.mid(i), Qt::ElideRight, width);
    lines << last;
  }
  return lines.join(QLatin1Char('\n'));
}

// The reference leads to a static inside the function, created on first use, so assigning through
// it redirects every later openUrl call.
std::function<void(const QUrl&)>& urlOpener() {
  static std::function<void(const QUrl&)> opener = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  return opener;
}

void openUrl(const QUrl& url) {
  // Calling an empty std::function throws, so with an empty opener the address is dropped instead.
  if (urlOpener()) urlOpener()(url);
}

}  // namespace audit_text

void loadThumbnail(QLabel* label, const std::filesystem::path& file, QSize box) {
  label->setFixedSize(box);
  label->setAlignment(Qt::AlignCenter);
  // The image is decoded in the background and the label may be deleted meanwhile, for instance
  // when its page closes; the guard then reads as null. The property is set only after a
  // successful load and stays unset otherwise.
  QPointer<QLabel> guard(label);
  ui::loadPhoto(label, QString::fromStdString(file.string()), box, ui::PhotoFit::cover, [guard](bool shown) {
    if (guard && shown) guard->setProperty("thumbnailLoaded", true);
  });
}

AuditReportPage::AuditReportPage(LibraryAuditReport report, AuditApply onApply, QWidget* parent)
    : QWidget(parent), report(std::move(report)), onApply(std::move(onApply)) {
  setObjectName(QStringLiteral("auditReportPage"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  auto* bar = new QWidget(this);
  auto* barLayout = new QHBoxLayout(bar);
  auto* back = new QToolButton(bar);
  back->setObjectName(QStringLiteral("auditReportBack"));
  ui::setThemedIcon(back, ui::Icon::back, QPalette::WindowText);
  back->setToolTip(QStringLiteral("Back"));
  back->setAccessibleName(QStringLiteral("Back"));
  // The flag is set before the signal goes out, so neither a second click nor a save that finishes
  // later can emit closed again.
  connect(back, &QToolButton::clicked, this, [this] {
    if (_closed) return;
    _closed = true;
    emit closed(std::nullopt);
  });
  // The constructor parameter hides the member of the same name and has been moved from, so the
  // member must be read through `this`.
  auto* title = heading(QStringLiteral("Verification: ") + qs(this->report.latin), bar, 1.1);
  title->setObjectName(QStringLiteral("auditReportTitle"));
  barLayout->addWidget(back);
  barLayout->addWidget(title, 1);
  layout->addWidget(bar);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("auditReportScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // The body is created without a parent; setWidget makes the scroll area its owner.
  scroll->setWidget(buildBody());
  layout->addWidget(scroll, 1);
  // Must follow buildBody, which creates the button. Nothing is ticked yet, so the button starts
  // disabled.
  updateApply();
}

// Lays out the page from top to bottom and sets _apply on the way. The handlers connected here
// hold their own copies of keys and addresses and use the page as context, so they are
// disconnected when it is destroyed.
QWidget* AuditReportPage::buildBody() {
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(16, 8, 16, 16);
  column->setSpacing(10);
  const std::string& kind = report.entryKind;
  // Failure is recognised by the exact status text, so a change of that wording where reports are
  // made must be repeated here. It selects the warning icon and its object name and is passed on
  // to the warnings section.
  const bool failed = report.taxonStatus == "Research failed";

  auto* latin = heading(qs(report.latin), body, 1.6);
  latin->setObjectName(QStringLiteral("auditReportLatin"));
  column->addWidget(latin);
  auto* checked = textLabel(QStringLiteral("Researched ") + audit_text::checkedAtText(report.checkedAt), body);
  checked->setObjectName(QStringLiteral("auditReportCheckedAt"));
  column->addWidget(checked);

  // Taxonomic verification tile.
  {
    auto* tile = new QWidget(body);
    tile->setObjectName(QStringLiteral("auditReportTaxonTile"));
    auto* row = new QHBoxLayout(tile);
    auto* icon = iconLabel(failed ? ui::Icon::warning : ui::Icon::books, tile);
    icon->setObjectName(failed ? QStringLiteral("auditReportTaxonErrorIcon") : QStringLiteral("auditReportTaxonIcon"));
    auto* texts = new QVBoxLayout;
    texts->addWidget(heading(QStringLiteral("Taxonomic verification"), tile, 1.0));
    auto* status = textLabel(qs(report.taxonStatus), tile);
    status->setObjectName(QStringLiteral("auditReportTaxonStatus"));
    texts->addWidget(status);
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addLayout(texts, 1);
    column->addWidget(tile);
  }

  column->addWidget(textLabel(QStringLiteral("Research suggestions are not automatically verified facts. All reports "
                                             "are kept on this device and no changes are sent to the shared library."),
                              body));

  // Field comparison.
  column->addWidget(heading(QStringLiteral("Field comparison (%1)").arg(report.findings.size()), body));
  if (report.findings.empty()) {
    auto* none = textLabel(QStringLiteral("No supported field changes identified."), body);
    none->setObjectName(QStringLiteral("auditReportNoFindings"));
    column->addWidget(none);
  }
  for (const LibraryAuditFinding& finding : report.findings) {
    auto* card = new ui::Card(body);
    // This key stands for the finding in _chosenFindings and in the call to onApply. The set keeps
    // one entry per key, so keys have to be distinct within a report.
    const std::string key = finding.selectionKey();
    card->setObjectName(QStringLiteral("auditReportFindingCard_") + qs(key));
    auto* box = new QCheckBox(
        audit_text::fieldName(finding) + QStringLiteral(" · ") + audit_text::findingKindText(finding), card);
    box->setObjectName(QStringLiteral("auditReportFinding_") + qs(key));
    card->contentLayout()->addWidget(box);
    card->contentLayout()->addWidget(textLabel(QStringLiteral("Current: ") + orBlank(finding.original), card, true));
    card->contentLayout()->addWidget(textLabel(QStringLiteral("Suggested: ") + qs(finding.proposed), card, true));
    // toggled fires in both directions, which keeps the set equal to the ticked boxes; each change
    // also re-evaluates the apply button.
    connect(box, &QCheckBox::toggled, this, [this, key](bool on) {
      if (on)
        _chosenFindings.insert(key);
      else
        _chosenFindings.erase(key);
      updateApply();
    });
    column->addWidget(card);
  }

  // Photo recovery.
  column->addWidget(heading(QStringLiteral("Photo recovery (%1)").arg(report.photos.size()), body));
  if (report.photos.empty()) {
    auto* none = textLabel(QStringLiteral("No new photographs were found."), body);
    none->setObjectName(QStringLiteral("auditReportNoPhotos"));
    column->addWidget(none);
  }
  {
    auto* search = new ui::CollapsibleSection(QStringLiteral("Manual image search for missing photographs"), body);
    search->setObjectName(QStringLiteral("auditReportImageSearch"));
    search->contentLayout()->addWidget(
        textLabel(QStringLiteral("Search by image part, then add photos through Edit Mode. Search results may be "
                                 "incorrectly identified or have restricted rights."),
                  search));
    // There is a button for each category in photoCategories(), including those with a candidate
    // below. A category without a label for this kind uses its key both as button text and as
    // search word.
    for (const std::string& category : photoCategories()) {
      const QString caption = audit_text::categoryCaption(kind, category);
      auto* button =
          new QPushButton(ui::icon(ui::Icon::search, palette().color(QPalette::ButtonText)), caption, search);
      button->setObjectName(QStringLiteral("auditReportSearch_") + qs(category));
      button->setFlat(true);
      const std::string latin = report.latin;
      connect(button, &QPushButton::clicked, this,
              [latin, caption] { audit_text::openUrl(audit_text::imageSearchUrl(latin, caption)); });
      search->contentLayout()->addWidget(button, 0, Qt::AlignLeft);
    }
    column->addWidget(search);
  }
  for (const ResearchPhoto& photo : report.photos) {
    auto* card = new ui::Card(body);
    card->setObjectName(QStringLiteral("auditReportPhotoCard_") + qs(photo.category));
    auto* row = new QHBoxLayout;
    auto* box = new QCheckBox(audit_text::categoryCaption(kind, photo.category), card);
    box->setObjectName(QStringLiteral("auditReportPhoto_") + qs(photo.category));
    auto* image = new QLabel(card);
    image->setObjectName(QStringLiteral("auditReportPhotoImage_") + qs(photo.category));
    loadThumbnail(image, photo.file, QSize(76, 72));
    row->addWidget(box, 1, Qt::AlignTop);
    row->addWidget(image);
    card->contentLayout()->addLayout(row);
    // Word wrap finds few places to break in a long address, so the text is cut to at most three
    // lines here.
    auto* source = textLabel(
        audit_text::clampLines(QStringLiteral("Source: ") + qs(photo.pageUrl), QFontMetrics(font()), kTextWidth, 3),
        card);
    // The line breaks are already in the text; wrapping again could split the prepared lines.
    source->setWordWrap(false);
    card->contentLayout()->addWidget(source);
    card->contentLayout()->addWidget(textLabel(
        QStringLiteral("Photographer: ") + qs(photo.author) + QStringLiteral(" · Rights: ") + qs(photo.license), card));
    auto* open = new QPushButton(QStringLiteral("Open original photograph page"), card);
    open->setObjectName(QStringLiteral("auditReportPhotoPage_") + qs(photo.category));
    const std::string page = photo.pageUrl;
    // The same test decides whether the button is enabled and runs again on a click, where the
    // parsed address is needed.
    open->setEnabled(audit_text::openableUrl(page).has_value());
    connect(open, &QPushButton::clicked, this, [page] {
      if (auto url = audit_text::openableUrl(page)) audit_text::openUrl(*url);
    });
    card->contentLayout()->addWidget(open, 0, Qt::AlignLeft);
    // Photographs are chosen by category, so the page relies on a report having at most one
    // candidate for each.
    const std::string category = photo.category;
    connect(box, &QCheckBox::toggled, this, [this, category](bool on) {
      if (on)
        _chosenPhotos.insert(category);
      else
        _chosenPhotos.erase(category);
      updateApply();
    });
    column->addWidget(card);
  }

  // Without warnings the section is left out, whereas empty findings and photographs each get a
  // line saying so.
  if (!report.warnings.empty()) {
    auto* warnings = new ui::CollapsibleSection(
        QStringLiteral("Warnings and missing information (%1)").arg(report.warnings.size()), body, failed);
    warnings->setObjectName(QStringLiteral("auditReportWarnings"));
    for (const std::string& warning : report.warnings) {
      auto* row = new QHBoxLayout;
      row->addWidget(iconLabel(ui::Icon::notification, warnings), 0, Qt::AlignTop);
      row->addWidget(textLabel(qs(ui::withoutTypeNames(warning)), warnings, true), 1);
      warnings->contentLayout()->addLayout(row);
    }
    column->addWidget(warnings);
  }

  {
    auto* sources =
        new ui::CollapsibleSection(QStringLiteral("Research sources (%1)").arg(report.sources.size()), body);
    sources->setObjectName(QStringLiteral("auditReportSources"));
    int index = 0;
    for (const std::string& address : report.sources) {
      auto* row = new QHBoxLayout;
      row->addWidget(textLabel(qs(address), sources, true), 1);
      auto* open = new QToolButton(sources);
      // Sources have no key of their own, so the buttons are numbered from 0 in report order.
      open->setObjectName(QStringLiteral("auditReportSourceOpen_%1").arg(index++));
      ui::setThemedIcon(open, ui::Icon::openInBrowser);
      open->setToolTip(QStringLiteral("Open in browser"));
      open->setAccessibleName(QStringLiteral("Open in browser"));
      open->setEnabled(audit_text::openableUrl(address).has_value());
      connect(open, &QToolButton::clicked, this, [address] {
        if (auto url = audit_text::openableUrl(address)) audit_text::openUrl(*url);
      });
      row->addWidget(open, 0, Qt::AlignTop);
      sources->contentLayout()->addLayout(row);
    }
    column->addWidget(sources);
  }

  _apply = new QPushButton(QStringLiteral("Review selected items in Edit Mode"), body);
  _apply->setObjectName(QStringLiteral("auditReportApply"));
  _apply->setDefault(true);
  connect(_apply, &QPushButton::clicked, this, &AuditReportPage::apply);
  column->addWidget(_apply);
  auto* rights =
      textLabel(QStringLiteral("Photos with unknown or restrictive rights require permission before "
                               "redistribution. Each proposed edit must be approved in the ordinary editor."),
                body);
  QFont small = rights->font();
  small.setPointSizeF(small.pointSizeF() * 0.9);
  rights->setFont(small);
  column->addWidget(rights);
  // The stretch takes up spare height, so a short report stays at the top instead of spreading
  // out.
  column->addStretch(1);
  return body;
}

void AuditReportPage::updateApply() {
  // The null test covers a call made before buildBody has created the button.
  if (_apply) _apply->setEnabled(!_busy && (!_chosenFindings.empty() || !_chosenPhotos.empty()));
}

void AuditReportPage::apply() {
  // This method is public and can be called without the button, so it repeats the button's
  // conditions and also returns when no apply step was given.
  if (_busy || (_chosenFindings.empty() && _chosenPhotos.empty()) || !onApply) return;
  // Has to be set before onApply runs: an answer given within that call clears the flag, and
  // setting it afterwards would leave the page busy for good.
  _busy = true;
  updateApply();
  QPointer<AuditReportPage> guard(this);
  // The sets are passed by value, so ticks changed during the apply do not affect it. The report
  // goes by reference and belongs to this page, so a step that outlives the page needs its own
  // copy. One of the two callbacks must be called, or the page stays busy.
  onApply(
      report, _chosenFindings, _chosenPhotos,
      [guard](bool saved) {
        if (!guard) return;
        guard->_busy = false;
        guard->updateApply();
        // The page closes itself only after a save, while it is visible and has not been left
        // already. Otherwise the ticks remain and apply can be started again.
        if (saved && guard->isVisible() && !guard->_closed) {
          guard->_closed = true;
          emit guard->closed(true);
        }
      },
      [guard](std::exception_ptr error) {
        if (!guard) return;
        guard->_busy = false;
        guard->updateApply();
        emit guard->applyFailed(error);
      });
}

DetailReportReader auditDetailReportReader(std::function<void(QWidget*)> pushPage,
                                           std::function<void(QWidget*)> popPage, AuditApply onApply) {
  // The returned reader outlives this call and so captures copies of the callbacks. It only
  // gathers data, because it runs on a worker thread where widgets must not be created; the page
  // is made later, inside card.open.
  return
      [pushPage, popPage, onApply](PlantStorage& storage, const std::string& plantId) -> std::optional<DetailReport> {
        // The audit writes its reports in the annex beside the library
        // folder; one that is missing or not a plain folder has none to show.
        const std::filesystem::path annex = LibraryAnnex::pathFor(storage.root());
        if (platform::kindOf(annex) != platform::EntryKind::directory || !platform::resolvesToItself(annex))
          return std::nullopt;
        std::optional<LibraryAuditReport> found = LibraryAudit::report(annex, plantId);
        if (!found) return std::nullopt;
        // Shared ownership lets copies of card.open refer to one report, and const keeps it
        // unchanged between them. Each page that is opened still receives its own copy.
        auto report = std::make_shared<const LibraryAuditReport>(std::move(*found));
        DetailReport card;
        card.conflicts = report->conflicts();
        card.missingValues = report->additions();
        card.photoCandidates = int(report->photos.size());
        card.open = [report, pushPage, popPage, onApply](QWidget*, std::function<void()> closed) {
          // Without a way to show the page, closed is called at once, so the caller is not left
          // waiting for it.
          if (!pushPage) return closed();
          auto* page = new AuditReportPage(*report, onApply);
          // Going back and a finished save both end here, and the result is ignored. Connecting
          // before pushPage ensures that an early close is not missed. The page is popped before
          // the caller is told.
          QObject::connect(page, &AuditReportPage::closed, page, [page, popPage, closed](std::optional<bool>) {
            if (popPage) popPage(page);
            closed();
          });
          pushPage(page);
        };
        return card;
      };
}

}  // namespace hvl
