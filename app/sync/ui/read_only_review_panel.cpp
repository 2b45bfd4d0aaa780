/*
 * Builds the whole panel once, in its constructor, from the display it is given: heading, cards in
 * section order, then footnote. It keeps no reference to the display, so showing another one takes
 * a new panel. Qt parent ownership frees the labels and cards.
 */
#include "app/sync/ui/read_only_review_panel.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/ui/card.h"
#include "app/ui/qt_text.h"

namespace hvl {
namespace {

// Plain text is forced because Qt would otherwise detect markup in a section's text and render it.
// The parent owns the label.
QLabel* label(const QString& text, const QString& name, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  l->setWordWrap(true);
  l->setTextFormat(Qt::PlainText);
  return l;
}

}  // namespace

ReadOnlyReviewPanel::ReadOnlyReviewPanel(const ReviewDisplay& display, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("readOnlyReviewPanel"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 8, 0, 8);
  layout->setSpacing(10);

  QLabel* heading = label(QStringLiteral("Plant library review"), QStringLiteral("reviewPanelHeading"), this);
  // Fonts are copied, changed and set back, as the widget returns them read-only. The size is
  // relative: 10 points become 13.
  QFont headingFont = heading->font();
  headingFont.setBold(true);
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.3);
  heading->setFont(headingFont);
  layout->addWidget(heading);

  for (const ReviewSection& section : display.sections) {
    auto* card = new ui::Card(this);
    card->setObjectName(QStringLiteral("reviewCard"));
    QLabel* title = label(ui::qs(section.title), QStringLiteral("reviewCardTitle"), card);
    QFont titleFont = title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 0.9);
    titleFont.setLetterSpacing(QFont::PercentageSpacing, 106);
    title->setFont(titleFont);
    QPalette titlePalette = title->palette();
    // The colour comes from the panel's own palette at construction time; only the title's text
    // role changes.
    titlePalette.setColor(QPalette::WindowText, palette().color(QPalette::Highlight));
    title->setPalette(titlePalette);
    card->contentLayout()->addWidget(title);
    card->contentLayout()->addWidget(label(ui::qs(section.body), QStringLiteral("reviewCardBody"), card));
    layout->addWidget(card);
  }

  QLabel* footnote = label(QStringLiteral("Read-only. Prepare, Activate, Apply and Publish remain disabled."),
                           QStringLiteral("reviewPanelFootnote"), this);
  QFont footnoteFont = footnote->font();
  footnoteFont.setItalic(true);
  footnote->setFont(footnoteFont);
  layout->addWidget(footnote);
}

}  // namespace hvl
