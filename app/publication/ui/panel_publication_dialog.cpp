/*
 * Puts a finished review before the user as a modal yes-or-no question. The constructor copies the
 * review's title and body into two labels and keeps no reference to it, so later changes to the
 * review do not show. The buttons end the dialog through accept and reject, which makes its result
 * the answer.
 */
#include "app/publication/ui/panel_publication_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "app/publication/ui/panel_publication_review.h"
#include "app/ui/qt_text.h"

namespace hvl {

PanelPublicationDialog::PanelPublicationDialog(const PanelPublicationReview& review, QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("panelPublicationDialog"));
  const QString title = ui::qs(review.title());
  setWindowTitle(title);
  setModal(true);
  auto* layout = new QVBoxLayout(this);

  _heading = new QLabel(title, this);
  _heading->setObjectName(QStringLiteral("publicationTitle"));
  _heading->setWordWrap(true);
  QFont font = _heading->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * 1.2);
  _heading->setFont(font);
  layout->addWidget(_heading);

  // A library can list hundreds of changes: the body scrolls, the buttons stay.
  _body = new QLabel(ui::qs(review.body()));
  _body->setObjectName(QStringLiteral("publicationBody"));
  // The body contains names from the library; plain text shows angle brackets as they are instead
  // of letting Qt guess at rich text.
  _body->setTextFormat(Qt::PlainText);
  _body->setWordWrap(true);
  _body->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  _body->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("publicationScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(_body);
  layout->addWidget(scroll, 1);

  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  cancel->setFlat(true);
  cancel->setAutoDefault(true);
  auto* publish = new QPushButton(QStringLiteral("Publish to TEST NAS"), this);
  publish->setObjectName(QStringLiteral("publishButton"));
  publish->setDefault(true);
  publish->setAutoDefault(true);
  row->addWidget(cancel);
  row->addWidget(publish);
  layout->addLayout(row);
  // Repeats the object name set on the publish button above, so the two must be renamed together.
  setProperty("hvlAcceptButton", QStringLiteral("publishButton"));
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(publish, &QPushButton::clicked, this, &QDialog::accept);
  publish->setFocus();
  // As tall as the list needs, up to a height that leaves the window in view.
  constexpr int kWidth = 560;
  // Wrapped text needs a height for a given width. With a heading of 40, chrome is 160: a body of
  // 200 gives 360, one of 20 is raised from 180 to 240, and one of 1000 is cut to 600 and scrolls.
  const int chrome = _heading->heightForWidth(kWidth) + 120;
  resize(kWidth, std::clamp(_body->heightForWidth(kWidth - 40) + chrome, 240, 600));
}

QString PanelPublicationDialog::heading() const { return _heading->text(); }
QString PanelPublicationDialog::body() const { return _body->text(); }

}  // namespace hvl
