#include "app/publication/ui/revision_sync_preview.h"

#include "app/accounts/account_service.h"
#include "app/sync/revision_sync_readonly.h"

namespace hvl {

RevisionSyncPreview::RevisionSyncPreview(AccountService& session, X21B15NasDownload& nas, Refresh refresh,
                                         std::function<bool()> editUnlocked, Authorize authorize, QWidget* parent)
    : QWidget(parent),
      _session(session),
      _nas(nas),
      _refresh(std::move(refresh)),
      _editUnlocked(std::move(editUnlocked)),
      _authorize(std::move(authorize)) {}

RevisionSyncPreview::~RevisionSyncPreview() { _reviewLifecycle.dispose(); }

void RevisionSyncPreview::preview() {}
void RevisionSyncPreview::verifyOnePhoto() {}
void RevisionSyncPreview::stageTestSnapshot() {}
void RevisionSyncPreview::applyTestNasSnapshot() {}
void RevisionSyncPreview::reviewExistingStage() {}
bool RevisionSyncPreview::onlineSession() const { return false; }
void RevisionSyncPreview::setState(const std::function<void()>& change) {
  change();
  redraw();
}
void RevisionSyncPreview::redraw() { emit stateChanged(); }

}  // namespace hvl
