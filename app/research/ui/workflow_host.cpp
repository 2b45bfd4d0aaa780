/*
 * Answers for the hosting screen: a null shell.shown counts as shown while the widget lives, and
 * without shell.notice a notice falls back to ui::notice.
 */
#include "app/research/ui/workflow_host.h"

#include "app/core/library_annex.h"
#include "app/core/storage.h"
#include "app/ui/dialogs.h"

namespace hvl {

bool WorkflowHost::shown() const { return widget && (!shell.shown || shell.shown()); }

void WorkflowHost::notice(const QString& text) const {
  if (!shown()) return;
  if (shell.notice)
    shell.notice(text);
  else
    ui::notice(widget, text);
}

std::filesystem::path WorkflowHost::annex() const { return LibraryAnnex::require(shell.storage->root()); }

}  // namespace hvl
