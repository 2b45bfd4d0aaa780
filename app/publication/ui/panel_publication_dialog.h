#pragma once

#include <QDialog>
#include <QString>

class QLabel;

namespace hvl {

struct PanelPublicationReview;

// The one confirmation of the panel's publication: everything that will be
// published, listed in a scrollable body. Accepted only by its publish
// button; Cancel and every other way out decline.
class PanelPublicationDialog final : public QDialog {
  Q_OBJECT
  Q_DISABLE_COPY_MOVE(PanelPublicationDialog)

 public:
  PanelPublicationDialog(const PanelPublicationReview& review, QWidget* parent);

  QString heading() const;
  QString body() const;

 private:
  QLabel* _heading;
  QLabel* _body;
};

}  // namespace hvl
