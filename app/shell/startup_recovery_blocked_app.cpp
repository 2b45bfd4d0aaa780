/*
 * Builds, wholly in its constructor, a fixed page: a notice bar above a centred column of warning
 * icon, heading, the caller's message, guidance and a closing note. The palette is set before any
 * child is made. After construction the one remaining step is showEvent, which passes the title on
 * to the enclosing window.
 */
#include "app/shell/startup_recovery_blocked_app.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QStyle>
#include <QStyleFactory>
#include <QVBoxLayout>

#include <memory>

#include "app/ui/centered_page.h"

namespace hvl {

namespace {

// Plain text keeps characters such as < or & in a failure message literal instead of read as
// markup. The text can be selected, so the user can copy it for the administrator.
QLabel* textLabel(const QString& name, const QString& text, QWidget* parent, Qt::Alignment alignment) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setWordWrap(true);
  label->setAlignment(alignment);
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

}  // namespace

QString StartupRecoveryBlockedApp::title() { return QStringLiteral("Hortavel \u2014 Recovery required"); }

StartupRecoveryBlockedApp::StartupRecoveryBlockedApp(const std::string& message, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("startupRecoveryBlockedApp"));
  setWindowTitle(title());
  setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
  // Fusion's own light palette: no accent reaches this screen.
  std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
  // create() returns null when the style is missing, and the default palette then stands in. The
  // palette is a value, so it outlives the style object, which is freed when the constructor ends.
  setPalette(fusion ? fusion->standardPalette() : QPalette());
  // A child widget does not paint its own background by default; without this the parent's colours
  // would show through.
  setAutoFillBackground(true);

  QWidget* appBar = ui::noticeAppBar(this, QStringLiteral("Recovery required"), true);

  auto* column = new QWidget;
  column->setObjectName(QStringLiteral("blockedColumn"));
  column->setMaximumWidth(600);
  auto* columnLayout = new QVBoxLayout(column);
  columnLayout->setSpacing(16);

  auto* icon = new QLabel(column);
  icon->setObjectName(QStringLiteral("warningIcon"));
  icon->setAlignment(Qt::AlignHCenter);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(64, 64));
  // The pixmap carries no text, so a screen reader needs this name.
  icon->setAccessibleName(QStringLiteral("Warning"));

  auto* heading = textLabel(QStringLiteral("blockedHeading"), QStringLiteral("The plant library has not been opened."),
                            column, Qt::AlignHCenter);
  QFont headingFont = heading->font();
  headingFont.setBold(true);
  // Scaled from the label's own font: 10 pt becomes 16 pt.
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.6);
  heading->setFont(headingFont);

  auto* body = textLabel(QStringLiteral("blockedMessage"), QString::fromStdString(message), column, Qt::AlignLeft);
  auto* guidance =
      textLabel(QStringLiteral("blockedGuidance"),
                QStringLiteral("Do not delete recovery files or retry publishing. Preserve the library and "
                               "ask the administrator to review the recovery journal before reopening "
                               "the app."),
                column, Qt::AlignLeft);
  auto* disabled = textLabel(QStringLiteral("blockedDisabledNote"),
                             QStringLiteral("Apply and Publish remain disabled."), column, Qt::AlignHCenter);

  columnLayout->addWidget(icon);
  columnLayout->addWidget(heading);
  columnLayout->addWidget(body);
  columnLayout->addWidget(guidance);
  columnLayout->addWidget(disabled);

  ui::layoutCenteredPage(this, appBar, column, QStringLiteral("blocked"));
}

// The constructor's title reaches this widget alone. By the time of showing, window() gives the
// top-level window the screen sits in; when that is the screen itself, its title is already set.
void StartupRecoveryBlockedApp::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Placed in the runner's window, the screen names that window too.
  if (QWidget* top = window(); top != this) top->setWindowTitle(title());
}

}  // namespace hvl
