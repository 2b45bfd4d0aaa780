/*
 * Fixes the failure's type name and displays its message without any rewording.
 */
#include "app/sync/sync_preview_failure.h"

namespace hvl {

SyncPreviewFailure::SyncPreviewFailure(std::string message) : Failure("SyncPreviewFailure", std::move(message)) {}

std::string SyncPreviewFailure::display() const { return message(); }

}  // namespace hvl
