#pragma once

#include <QWidget>

#include "app/sync/r19_k3_review_display.h"

namespace hvl {

// The offline review of a stage, shown read-only: the heading, one card per
// section (title above body) and the closing line. It offers no control.
class R19K3EReadOnlyPanel final : public QWidget {
  Q_OBJECT
  Q_DISABLE_COPY_MOVE(R19K3EReadOnlyPanel)

 public:
  explicit R19K3EReadOnlyPanel(const R19K3EReviewDisplay& display, QWidget* parent = nullptr);
};

}  // namespace hvl
