/*
 * Turns an ImportPreview into a modal question and returns the ids whose incoming version the user
 * picked. The constructor builds the summary, the list of additions and one card for each change,
 * with a decision slot per change that starts undecided. The radio buttons write into those slots
 * through decide(), which re-evaluates the import button. Accepting goes through done(), which
 * asks complete() again, so the button's state is not the sole gate. review() ties this together:
 * it opens the dialog and reads sharedChoices() after acceptance.
 */
#include "app/bundles/ui/library_transfer_review.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "app/bundles/import_preview.h"
#include "app/ui/card.h"
#include "app/ui/dialog_seam.h"
#include "app/ui/qt_text.h"

namespace hvl {

namespace {

// Limits how many additions are named, so a large import does not fill the dialog with one line
// per plant; the rest are given as a number.
constexpr int kListedAdditions = 30;

// Plain text is forced because QLabel otherwise detects markup by itself: a name containing "<b>"
// from an incoming bundle would be rendered instead of shown as written. The parent owns the
// returned label.
QLabel* textLabel(const QString& text, QWidget* parent, bool bold = false) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  if (bold) {
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
  }
  return label;
}

QString summaryOf(const ImportPreview& preview) {
  return QStringLiteral(
             "%1 new shared records · 0 local-only records · %2 changed records · %3 shared photo "
             "references.")
      .arg(preview.newCount)
      .arg(preview.changes.size())
      .arg(preview.photos.size());
}

}  // namespace

// The preview is read during construction alone: texts go into labels and ids into _ids, and the
// button handlers capture an index, not the preview. The caller may therefore drop the preview
// while the dialog lives.
ImportReviewDialog::ImportReviewDialog(const ImportPreview& preview, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("importReviewDialog"));
  setWindowTitle(QStringLiteral("Review imported changes"));
  setModal(true);
  ui::setDismissable(*this, false);
  resize(680, 720);

  auto* outer = new QVBoxLayout(this);
  auto* title = textLabel(QStringLiteral("Review imported changes"), this, true);
  title->setObjectName(QStringLiteral("reviewTitle"));
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
  title->setFont(titleFont);
  outer->addWidget(title);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("reviewScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(scroll);
  auto* layout = new QVBoxLayout(content);
  layout->setSpacing(10);

  auto* summary = textLabel(summaryOf(preview), content);
  summary->setObjectName(QStringLiteral("reviewSummary"));
  layout->addWidget(summary);

  if (preview.newCount > 0) {
    layout->addWidget(
        textLabel(QStringLiteral("New incoming plants (will be added when you confirm):"), content, true));
    QStringList lines;
    int listed = 0;
    for (const Plant& plant : preview.newPlants) {
      if (listed == kListedAdditions) break;
      // Deleted entries are passed over before counting, so they do not use up any of the 30
      // places.
      if (plant.deleted) continue;
      lines << QStringLiteral("• ") + ui::qs(plant.latin);
      ++listed;
    }
    // With newCount 35 and no deleted entries, the loop stops after 30 names and this line reads
    // "… and 5 more additions"; at exactly 30 it is left out.
    if (preview.newCount > kListedAdditions)
      lines << QStringLiteral("… and %1 more additions").arg(preview.newCount - kListedAdditions);
    auto* additions = textLabel(lines.join(QLatin1Char('\n')), content);
    additions->setObjectName(QStringLiteral("reviewAdditions"));
    layout->addWidget(additions);
    auto* divider = new QFrame(content);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);
  }

  auto* guidance =
      textLabel(QStringLiteral("Review every changed record. “Use shared” replaces the local record; “Keep "
                               "device” ignores the incoming change and preserves the local record."),
                content);
  guidance->setObjectName(QStringLiteral("reviewGuidance"));
  layout->addWidget(guidance);

  for (size_t i = 0; i < preview.changes.size(); ++i) {
    const PlantChange& change = preview.changes[i];
    // _ids and _decisions grow together, so index i means the same change in both, in the handlers
    // below and in the numbered object names. Adding to one without the other would attach
    // decisions to the wrong plant.
    _ids.push_back(change.id);
    _decisions.push_back(Decision::undecided);
    auto* card = new ui::Card(content);
    card->setObjectName(QStringLiteral("changeCard_%1").arg(i));
    QVBoxLayout* cardLayout = card->contentLayout();
    auto* heading = textLabel(ui::qs(change.latin), card, true);
    heading->setObjectName(QStringLiteral("changeTitle"));
    QFont headingFont = heading->font();
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.15);
    heading->setFont(headingFont);
    cardLayout->addWidget(heading);
    for (const FieldDifference& difference : change.differences) {
      cardLayout->addWidget(textLabel(ui::qs(difference.label), card, true));
      cardLayout->addWidget(textLabel(QStringLiteral("This device: ") + ui::qs(difference.existing), card));
      cardLayout->addWidget(textLabel(QStringLiteral("Shared: ") + ui::qs(difference.incoming), card));
    }
    // A QButtonGroup is exclusive by default, so the two choices of a card rule each other out.
    // Neither starts checked, which leaves the change undecided until the user acts.
    auto* group = new QButtonGroup(card);
    auto* shared = new QRadioButton(QStringLiteral("Use shared version"), card);
    shared->setObjectName(QStringLiteral("useShared_%1").arg(i));
    auto* keep = new QRadioButton(QStringLiteral("Keep this device (ignore shared change)"), card);
    keep->setObjectName(QStringLiteral("keepDevice_%1").arg(i));
    group->addButton(shared);
    group->addButton(keep);
    // Switching a choice emits toggled twice, with false from the button left and true from the
    // one chosen. Acting on true alone gives one decide() per switch. The index is captured by
    // value because the loop variable is gone when the signal arrives.
    connect(shared, &QRadioButton::toggled, this, [this, i](bool on) {
      if (on) decide(i, Decision::useShared);
    });
    connect(keep, &QRadioButton::toggled, this, [this, i](bool on) {
      if (on) decide(i, Decision::keepDevice);
    });
    cardLayout->addWidget(shared);
    cardLayout->addWidget(keep);
    layout->addWidget(card);
  }
  // The stretch takes the spare height, so a few cards stay at the top instead of being spread
  // over the scroll area.
  layout->addStretch(1);
  scroll->setWidget(content);
  outer->addWidget(scroll, 1);

  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  cancel->setFlat(true);
  // Without autoDefault, Cancel does not become the dialog's default button when it gains focus;
  // the import button keeps that role.
  cancel->setAutoDefault(false);
  _import = new QPushButton(QStringLiteral("Import selected changes"), this);
  _import->setObjectName(QStringLiteral("importSelectedButton"));
  _import->setDefault(true);
  row->addWidget(cancel);
  row->addWidget(_import);
  outer->addLayout(row);
  // Holds the object name given to _import above; the two strings have to change together.
  setProperty("hvlAcceptButton", QStringLiteral("importSelectedButton"));
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(_import, &QPushButton::clicked, this, &QDialog::accept);
  // Sets the first state: disabled while changes wait for a decision, enabled at once when the
  // preview has additions but no changes. It has to come after _import is created, since it
  // dereferences the pointer.
  updateImportButton();
}

// An empty list counts as complete, because none_of is true when there is nothing to test.
bool ImportReviewDialog::complete() const {
  return std::none_of(_decisions.begin(), _decisions.end(), [](Decision d) { return d == Decision::undecided; });
}

// Keeps the order of the preview. For ids a, b, c decided as useShared, keepDevice, useShared the
// result is a, c; an undecided change is left out just like a kept one.
std::vector<std::string> ImportReviewDialog::sharedChoices() const {
  std::vector<std::string> ids;
  for (size_t i = 0; i < _ids.size(); ++i)
    if (_decisions[i] == Decision::useShared) ids.push_back(_ids[i]);
  return ids;
}

// QDialog's accept() and reject() both end here, so one override covers the button, the keyboard
// and calls from code. A refused acceptance returns without closing; a rejection passes whatever
// the decisions are.
void ImportReviewDialog::done(int result) {
  // Nothing closes the dialog as accepted while a change is undecided.
  if (result == QDialog::Accepted && !complete()) return;
  QDialog::done(result);
}

// A later choice overwrites the earlier one, and no path leads back to undecided, so once the
// button is enabled it stays so.
void ImportReviewDialog::decide(size_t change, Decision decision) {
  _decisions[change] = decision;
  updateImportButton();
}

void ImportReviewDialog::updateImportButton() { _import->setEnabled(complete()); }

// An empty vector and nullopt differ: the first means the user confirmed but took no shared
// version, and additions may still be imported; the second means nothing was confirmed.
std::optional<std::vector<std::string>> ImportReviewDialog::review(const ImportPreview& preview, QWidget* parent) {
  ImportReviewDialog dialog(preview, parent);
  if (!ui::openDialog(dialog).accepted()) return std::nullopt;
  return dialog.sharedChoices();
}

}  // namespace hvl
