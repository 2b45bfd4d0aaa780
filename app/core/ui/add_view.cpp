/*
 * Builds a scrolling column of cards from a snapshot of the home screen's state. The constructor
 * sets up the scroll area once and calls rebuild, which empties the column and fills it again from
 * the state callback. Clicks travel through later, which queues the matching action so that it
 * runs after the click handler has returned. An action that changes the state shows here only
 * after the next rebuild.
 */
#include "app/core/ui/add_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/ui/detail_widgets.h"
#include "app/ui/failure_text.h"
#include "app/ui/icons.h"
#include "app/ui/qt_text.h"

namespace hvl {

namespace {

using ui::qs;

// Plain text format keeps Qt from treating a message that contains markup as rich text; it appears
// literally.
QLabel* wrapped(const QString& text, QWidget* parent, const char* name) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

QLabel* title(const QString& text, QWidget* parent, const char* name) {
  QLabel* label = wrapped(text, parent, name);
  QFont bold = label->font();
  bold.setBold(true);
  // Scales the inherited size, so titles follow the application font: 10 pt becomes 11 pt.
  bold.setPointSizeF(bold.pointSizeF() * 1.1);
  label->setFont(bold);
  return label;
}

TapCard* card(QWidget* parent, const char* name, const QString& heading, const QString& text) {
  auto* c = new TapCard(parent);
  c->setObjectName(QString::fromLatin1(name));
  // Gives the card as a whole its heading as the name that assistive tools announce.
  c->setAccessibleName(heading);
  c->contentLayout()->addWidget(title(heading, c, "cardTitle"));
  c->contentLayout()->addWidget(wrapped(text, c, "cardText"));
  return c;
}

}  // namespace

AddView::AddView(std::function<AddViewState()> state, AddViewActions actions, QWidget* parent)
    : QWidget(parent), _state(std::move(state)), _actions(std::move(actions)) {
  setObjectName(QStringLiteral("addView"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("addScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // Not a stop of its own for Tab: it shows no focus; Tab goes through its contents.
  scroll->setFocusPolicy(Qt::NoFocus);
  // Created without a parent because setWidget below hands ownership to the scroll area.
  auto* content = new QWidget;
  _column = new QVBoxLayout(content);
  _column->setContentsMargins(16, 12, 16, 16);
  _column->setSpacing(12);
  scroll->setWidget(content);
  outer->addWidget(scroll);
  // Calls the state callback during construction, so whatever it reads must already exist by then.
  rebuild();
}

// Actions run from the event loop, after the click has returned: they open
// dialogs and pages and redraw this view, which replaces the card clicked.
void AddView::later(const std::function<void()>& action) {
  // The queued call holds its own copy of the action, and Qt drops it if this view is destroyed
  // first. The test keeps an empty function from being called, which would throw.
  if (action) QMetaObject::invokeMethod(this, action, Qt::QueuedConnection);
}

void AddView::rebuild() {
  // Rebuilt whole: the view is a handful of cards and keeps no state.
  while (QLayoutItem* item = _column->takeAt(0)) {
    // The stretch at the end of the column is an item without a widget, so this is null for it.
    if (QWidget* widget = item->widget()) {
      // Taken out of the tree now, deleted later: a card's own click may be
      // what asked for this redraw.
      widget->hide();
      // Detaching also takes the old card out of lookups by object name, which would otherwise
      // find it beside its replacement until the deferred deletion runs.
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    // takeAt passes ownership of the layout item to the caller; deleting the item does not delete
    // the widget it held.
    delete item;
  }
  // Read once per redraw so that all cards show the same moment. Without a callback the defaults
  // apply: no job, no draft, no failure and zero entries.
  const AddViewState state = _state ? _state() : AddViewState{};
  QWidget* content = _column->parentWidget();

  auto* heading = new QLabel(QStringLiteral("Create a library entry"), content);
  heading->setObjectName(QStringLiteral("addHeading"));
  QFont headingFont = heading->font();
  headingFont.setBold(true);
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.4);
  heading->setFont(headingFont);
  _column->addWidget(heading);

  TapCard* manual = card(content, "manualEntryCard", QStringLiteral("Manual entry · Plants, Diseases, Insects, Weeds"),
                         QStringLiteral("Add any plant (including plants not on the NC CPP list), disease, insect or "
                                        "weed. Each entry type has its own fields and photo categories."));
  // The action is looked up when the click arrives, and the connection ends with either the card
  // or this view.
  connect(manual, &TapCard::clicked, this, [this] { later(_actions.manualEntry); });
  _column->addWidget(manual);

  TapCard* research =
      card(content, "researchCard", QStringLiteral("AI Research · Paid, Windows + Android"),
           QStringLiteral("Requires Edit Mode password unless Admin Mode is active. Paid confirmation is always "
                          "required. Runs independently while you browse the library."));
  // Blocks a second start while a job runs or a draft waits. A failure alone leaves the card
  // enabled, so research can be started again.
  research->setEnabled(!state.researchRunning && !state.researchDraftReady);
  connect(research, &TapCard::clicked, this, [this] { later(_actions.research); });
  _column->addWidget(research);

  if (state.researchRunning) {
    // A plain card rather than a TapCard, since progress offers nothing to click.
    auto* progress = new ui::Card(content);
    progress->setObjectName(QStringLiteral("researchProgressCard"));
    auto* line = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    const QString percent = QString::number(state.researchPercent) + QStringLiteral("%");
    texts->addWidget(title(QStringLiteral("Researching · ") + percent, progress, "cardTitle"));
    texts->addWidget(wrapped(qs(state.researchMessage), progress, "researchMessage"));
    // The stretch gives the texts the spare width and pushes the percentage to the right edge.
    line->addLayout(texts, 1);
    auto* trailing = new QLabel(percent, progress);
    trailing->setObjectName(QStringLiteral("researchPercent"));
    line->addWidget(trailing);
    progress->contentLayout()->addLayout(line);
    _column->addWidget(progress);
  }

  if (state.researchDraftReady) {
    auto* draft = new TapCard(content);
    draft->setObjectName(QStringLiteral("researchDraftCard"));
    draft->setAccessibleName(QStringLiteral("New plant entry ready for review!"));
    auto* line = new QHBoxLayout;
    auto* icon = new QLabel(draft);
    ui::setThemedPixmap(icon, ui::Icon::notification, QPalette::Highlight, 24);
    line->addWidget(icon);
    line->addWidget(title(QStringLiteral("New plant entry ready for review!"), draft, "cardTitle"), 1);
    draft->contentLayout()->addLayout(line);
    connect(draft, &TapCard::clicked, this, [this] { later(_actions.reviewDraft); });
    _column->addWidget(draft);
  }

  // Tests whether a failure is present, not whether it has text, so an empty message still shows
  // the card. It does not depend on the running and draft blocks above and can appear beside their
  // cards.
  if (state.researchFailure) {
    auto* failure = new ui::Card(content);
    failure->setObjectName(QStringLiteral("researchFailureCard"));
    auto* line = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->addWidget(title(QStringLiteral("AI Research failed"), failure, "cardTitle"));
    texts->addWidget(wrapped(qs(ui::withoutTypeNames(*state.researchFailure)), failure, "researchFailureText"));
    line->addLayout(texts, 1);
    auto* close = new QToolButton(failure);
    close->setObjectName(QStringLiteral("dismissResearchFailure"));
    close->setToolTip(QStringLiteral("Close"));
    close->setAccessibleName(QStringLiteral("Close"));
    ui::setThemedIcon(close, ui::Icon::close, QPalette::WindowText);
    close->setAutoRaise(true);
    // Only asks for the dismissal; the card stays until a rebuild finds no failure in the state.
    connect(close, &QToolButton::clicked, this, [this] { later(_actions.dismissFailure); });
    // Keeps the button level with the title when the failure text wraps over several lines.
    line->addWidget(close, 0, Qt::AlignTop);
    failure->contentLayout()->addLayout(line);
    _column->addWidget(failure);
  }

  _column->addWidget(wrapped(QStringLiteral("Database currently contains ") + QString::number(state.entryCount) +
                                 QStringLiteral(" entries. Plants outside the NC CPP list are fully supported and do "
                                                "not alter fixed verification batches."),
                             content, "addFooter"));
  // Takes up the leftover height, so that few cards stay at the top instead of being spread out.
  _column->addStretch(1);
}

}  // namespace hvl
