#pragma once

#include <string>

#include "app/base/errors.h"

namespace hvl {

// A refusal of the revision-sync area (read client, stage, review panel).
// Screens show its sentence as it stands.
class SyncPreviewFailure : public Failure {
 public:
  explicit SyncPreviewFailure(std::string message);
  std::string display() const override;
};

}  // namespace hvl
