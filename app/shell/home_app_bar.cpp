/*
 * Builds the bar's buttons and labels once and redraws them from a single state value. The
 * constructor connects each button to a stored action; display then sets visibility, texts and
 * tooltips, and keeps the Edit Mode flag for later tinting. Palette changes and resizes arrive as
 * Qt events and reuse tintIcons and elideTitle without needing a new state. The lock button has no
 * tooltip until display has run, so that call belongs before the bar is first seen.
 */
#include "app/shell/home_app_bar.h"

#include <QEvent>

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QToolButton>

#include "app/shell/home_icons.h"
#include "app/ui/icons.h"

namespace hvl {

namespace {

const QString kTitle = QStringLiteral("Hortavel — ");

// The icon is drawn in the given ink and does not follow the palette by itself, so tintIcons has
// to make it again after a theme change.
QToolButton* barButton(const char* name, ui::Icon icon, const QColor& ink, QWidget* bar) {
  auto* button = new QToolButton(bar);
  button->setObjectName(QString::fromLatin1(name));
  button->setIcon(ui::icon(icon, ink));
  button->setIconSize(QSize(24, 24));
  button->setAutoRaise(true);
  return button;
}

// Starts from the label's own font and changes only the weight, so family and size still come from
// the surroundings.
QLabel* boldLabel(const char* name, QWidget* bar) {
  auto* label = new QLabel(bar);
  label->setObjectName(QString::fromLatin1(name));
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  return label;
}

}  // namespace

HomeAppBar::HomeAppBar(AppBarActions actions, QWidget* parent) : QWidget(parent), _actions(std::move(actions)) {
  setObjectName(QStringLiteral("appBar"));
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::AlternateBase);
  const QColor ink = palette().color(QPalette::WindowText);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 6, 8, 6);
  // The slot keeps a reference to the std::function, not a copy. Pass it only members of _actions,
  // which live as long as the bar; a temporary would dangle. With an empty action the click does
  // nothing.
  auto call = [](const std::function<void()>& action) {
    return [&action] {
      if (action) action();
    };
  };

  _backButton = barButton("backButton", ui::Icon::back, ink, this);
  _backButton->setToolTip(QStringLiteral("Back"));
  _backButton->setAccessibleName(QStringLiteral("Back"));
  connect(_backButton, &QToolButton::clicked, this, call(_actions.back));
  layout->addWidget(_backButton);
  auto* logo = new QLabel(this);
  logo->setObjectName(QStringLiteral("logo"));
  logo->setPixmap(homeLogo(32));
  logo->setFixedSize(32, 32);
  logo->setAccessibleName(QStringLiteral("Hortavel logo"));
  logo->setAccessibleDescription(QStringLiteral("Hortavel logo"));
  layout->addWidget(logo);
  _titleLabel = new QLabel(this);
  _titleLabel->setObjectName(QStringLiteral("appTitle"));
  // Ignored lets the layout choose the width whatever the text asks for. If the size followed the
  // text, a shortened title would ask for less room and could not grow back.
  _titleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  QFont titleFont = _titleLabel->font();
  // A default of 10 points gives a 13 point title.
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
  _titleLabel->setFont(titleFont);
  // The full title is kept here because elideTitle may cut the visible text.
  _titleLabel->setToolTip(kTitle);
  _titleLabel->setAccessibleName(kTitle);
  layout->addWidget(_titleLabel, 1);

  _auditIndicator = boldLabel("auditIndicator", this);
  _researchIndicator = boldLabel("researchIndicator", this);
  layout->addWidget(_auditIndicator);
  layout->addWidget(_researchIndicator);
  _draftButton = barButton("draftButton", ui::Icon::notification, ink, this);
  _draftButton->setToolTip(QStringLiteral("New plant entry ready for review!"));
  _draftButton->setAccessibleName(QStringLiteral("New plant entry ready for review!"));
  connect(_draftButton, &QToolButton::clicked, this, call(_actions.reviewDraft));
  layout->addWidget(_draftButton);
  _busyIndicator = new QProgressBar(this);
  _busyIndicator->setObjectName(QStringLiteral("busyIndicator"));
  // A range of 0 to 0 makes Qt show an endless busy animation instead of a percentage.
  _busyIndicator->setRange(0, 0);
  _busyIndicator->setTextVisible(false);
  _busyIndicator->setFixedSize(20, 20);
  layout->addWidget(_busyIndicator);
  _logoutButton = barButton("logoutButton", ui::Icon::logout, ink, this);
  connect(_logoutButton, &QToolButton::clicked, this, call(_actions.logout));
  layout->addWidget(_logoutButton);
  // Made without barButton because the icon depends on _editUnlocked and comes from tintIcons. It
  // is the last button created, so a non-null _lockButton tells changeEvent that the others exist
  // too.
  _lockButton = new QToolButton(this);
  _lockButton->setObjectName(QStringLiteral("lockButton"));
  _lockButton->setIconSize(QSize(24, 24));
  _lockButton->setAutoRaise(true);
  connect(_lockButton, &QToolButton::clicked, this, call(_actions.lock));
  layout->addWidget(_lockButton);
}

void HomeAppBar::display(const AppBarState& state) {
  _backButton->setVisible(state.backShown);
  elideTitle();
  _auditIndicator->setVisible(state.auditRunning);
  // Set even while hidden. A value of 42 gives "Audit 42%" here and plain "42%" for the research
  // label.
  _auditIndicator->setText(QStringLiteral("Audit ") + QString::number(state.auditPercent) + QStringLiteral("%"));
  _researchIndicator->setVisible(state.researchRunning);
  _researchIndicator->setText(QString::number(state.researchPercent) + QStringLiteral("%"));
  _draftButton->setVisible(state.researchDraftReady);
  _busyIndicator->setVisible(state.busy);
  const QString logoutTip = QStringLiteral("Log out ") + QString::fromStdString(state.username);
  _logoutButton->setToolTip(logoutTip);
  _logoutButton->setAccessibleName(logoutTip);
  // Stored before tintIcons, which reads it to pick the lock's shape and colour.
  _editUnlocked = state.editUnlocked;
  tintIcons();
  const QString lockTip = state.editUnlocked ? QStringLiteral("Lock edits") : QStringLiteral("Unlock Edit Mode");
  _lockButton->setToolTip(lockTip);
  _lockButton->setAccessibleName(lockTip);
}

void HomeAppBar::tintIcons() {
  const QColor ink = palette().color(QPalette::WindowText);
  _backButton->setIcon(ui::icon(ui::Icon::back, ink));
  _draftButton->setIcon(ui::icon(ui::Icon::notification, ink));
  _logoutButton->setIcon(ui::icon(ui::Icon::logout, ink));
  // Open: the accent colour and a lifted shackle; closed: solid in the text
  // colour. Told apart by shape and colour at once.
  const QColor colour = palette().color(_editUnlocked ? QPalette::Highlight : QPalette::WindowText);
  _lockButton->setIcon(ui::icon(_editUnlocked ? ui::Icon::lockOpen : ui::Icon::lockClosed, colour));
}

void HomeAppBar::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A palette event that arrives before the buttons exist is skipped, since tintIcons would use
  // null pointers.
  if (event->type() == QEvent::PaletteChange && _lockButton) tintIcons();
}

// Works from the full kTitle each time, so a title cut at a narrow width comes back when the label
// widens.
void HomeAppBar::elideTitle() {
  _titleLabel->setText(
      _titleLabel->fontMetrics().elidedText(kTitle, Qt::ElideRight, std::max(0, _titleLabel->width())));
}

void HomeAppBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Tied to this, so a pending call is dropped if the bar is destroyed first.
  QTimer::singleShot(0, this, [this] { elideTitle(); });  // once the bar's layout has settled
}

}  // namespace hvl
