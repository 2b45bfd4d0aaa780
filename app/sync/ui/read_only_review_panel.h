#pragma once

#include <QWidget>

#include "app/sync/review_display.h"

namespace hvl {

// The offline review of a stage, shown read-only: the heading, one card per
// section (title above body) and the closing line. It offers no control.
class ReadOnlyReviewPanel final : public QWidget {
  Q_OBJECT
  Q_DISABLE_COPY_MOVE(ReadOnlyReviewPanel)

 public:
  explicit ReadOnlyReviewPanel(const ReviewDisplay& display, QWidget* parent = nullptr);
};

}  // namespace hvl
