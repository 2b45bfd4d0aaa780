/*
 * Provides the question asked before an installation and the page shown during it. Neither starts
 * or ends the installation: the question returns the answer to its caller, and the page shows a
 * running indicator and swallows the back keys.
 */
#include "app/update/ui/install_screens.h"

#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "app/ui/dialogs.h"

namespace hvl {

bool confirmWindowsInstallation(QWidget* parent) {
  return ui::confirm(parent, QStringLiteral("Install Application Update?"),
                     QStringLiteral("HVL will close its plant library and application before installing the verified "
                                    "production update. Do not interrupt the installation."),
                     QStringLiteral("Install"), ui::ConfirmOptions{.dismissable = false});
}

InstallProgressPage::InstallProgressPage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("installProgressPage"));
  // Key presses go to the widget that has the focus, so the page must be able to take it for
  // keyPressEvent() to see the back keys.
  setFocusPolicy(Qt::StrongFocus);
  auto* column = new QVBoxLayout(this);
  column->addStretch(1);
  auto* spinner = new QProgressBar(this);
  spinner->setObjectName(QStringLiteral("installSpinner"));
  spinner->setRange(0, 0);  // no end known: a running indicator
  spinner->setTextVisible(false);
  spinner->setFixedWidth(160);
  column->addWidget(spinner, 0, Qt::AlignHCenter);
  auto* line = new QLabel(QStringLiteral("Preparing verified application installation..."), this);
  line->setObjectName(QStringLiteral("installProgressText"));
  line->setAlignment(Qt::AlignCenter);
  column->addWidget(line, 0, Qt::AlignHCenter);
  column->addStretch(1);
}

void InstallProgressPage::keyPressEvent(QKeyEvent* event) {
  // The back action does nothing here: the installation decides when the
  // page goes.
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back || event->matches(QKeySequence::Back)) {
    // An accepted key event is not passed on to the parent widget, so the screen around the page
    // does not act on it either.
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace hvl
