/*
 * Creates the identify, quiz and settings pages and connects them to the home screen. Each page
 * gets a hooks structure made from copies of the shell's functions, so it reads current state
 * through calls and reports changes the same way. The transfer, verification and research
 * workflows are separate objects, reached through closures in the settings hooks or in
 * pages.workflows. Construction order matters: the settings tab takes its hooks by move, and
 * research needs the key loader that the tab provides.
 */
#include "app/shell/home_pages.h"

#include <QPointer>

#include "app/accounts/ui/account_dialogs.h"
#include "app/bundles/ui/library_transfer.h"
#include "app/core/storage.h"
#include "app/core/ui/home_shell.h"
#include "app/publication/ui/revision_sync_preview.h"
#include "app/research/ui/audit_report_page.h"
#include "app/research/ui/batch_review_page.h"
#include "app/research/ui/identify_page.h"
#include "app/research/ui/quiz_page.h"
#include "app/research/ui/research_workflow.h"
#include "app/research/ui/verification_workflow.h"
#include "app/shell/settings_tab.h"
#include "app/update/ui/application_update_panel.h"
#include "app/update/ui/update_panel_slot.h"

namespace hvl {

namespace {

// Index that onTabChanged reports for the quiz; it has to match the home screen's tab order.
constexpr int kQuizTab = 2;

// Copies the shell's function, so the result does not depend on the HomeShell reference. Each call
// fetches the current list, and the shared pointer keeps that list alive while a reader holds it.
std::function<std::shared_ptr<const std::vector<Plant>>()> sharedEntries(const HomeShell& shell) {
  return [entries = shell.entries] { return entries().list; };
}

IdentifyPage* makeIdentify(const HomeShell& shell, QWidget* parent) {
  IdentifyPageHooks hooks;
  hooks.entries = sharedEntries(shell);
  hooks.selection = shell.selectedTraits;
  hooks.openDetail = shell.openDetail;
  auto* page = new IdentifyPage(std::move(hooks), parent);
  shell.onEntriesChanged(page, [page] { page->rebuild(); });
  return page;
}

// shell.storage must not be null, because it is dereferenced while the page is being built.
QuizPage* makeQuiz(const HomeShell& shell, QWidget* parent) {
  QuizPageHooks hooks;
  hooks.entries = sharedEntries(shell);
  // Workers run these and may outlive the home screen, not the library.
  PlantStorage& storage = *shell.storage;
  hooks.everyPhoto = [&storage] { return storage.everyPhoto(); };
  hooks.photoFile = [&storage](const Photo& photo) { return storage.photoFile(photo); };
  auto* page = new QuizPage(std::move(hooks), parent);
  // Only moving to another tab drops the quiz; a page pushed over the
  // screen (an entry's detail) keeps it.
  shell.onTabChanged(page, [page](int left, int) {
    // Only the tab being left counts: going from 2 to 0 drops the quiz, going from 0 to 2 does
    // not.
    if (left == kQuizTab) page->leave();
  });
  return page;
}

LibraryTransfer* makeTransfer(const HomeShell& shell, QWidget* parent) {
  LibraryTransferHooks hooks;
  hooks.storage = shell.storage;
  hooks.shown = shell.shown;
  // Narrows the shell's gate to one argument, with the second fixed at false.
  hooks.authorize = [authorize = shell.authorize](std::function<void(bool)> done) {
    authorize(std::move(done), false);
  };
  // The change is passed as a function that sets one field, so the other flags keep their values.
  hooks.setBusy = [change = shell.changeFlags](bool busy) { change([busy](HomeFlags& f) { f.busy = busy; }); };
  // The empty callback means the transfer does not learn when the refresh has finished.
  hooks.refresh = [refresh = shell.refresh] { refresh({}); };
  hooks.notice = shell.notice;
  // The window is looked up at each call, so a parent moved into another window later still gives
  // the right one. Once the parent is gone the result is null.
  hooks.dialogParent = [window = QPointer<QWidget>(parent)]() -> QWidget* {
    return window ? window->window() : nullptr;
  };
  return new LibraryTransfer(std::move(hooks), parent);
}

// State is handed over as functions rather than values, so a rebuild of the tab sees the current
// flags. The theme accent is converted here, as the shell uses std::string and the tab QString.
SettingsHooks settingsHooks(const HomeShell& shell) {
  SettingsHooks h;
  h.account = shell.account;
  h.storage = shell.storage;
  h.protectedStore = shell.protectedStore;
  h.vaultClock = shell.vaultClock;
  h.shown = shell.shown;
  h.themeMode = shell.themeMode;
  h.accent = [accent = shell.accent] { return QString::fromStdString(accent()); };
  h.editUnlocked = shell.editUnlocked;
  h.adminUnlocked = shell.adminUnlocked;
  auto flags = shell.flags;
  h.busy = [flags] { return flags().busy; };
  h.installing = [flags] { return flags().installing; };
  h.auditRunning = [flags] { return flags().auditRunning; };
  h.auditPercent = [flags] { return flags().auditPercent; };
  h.auditMessage = [flags] { return flags().auditMessage; };
  h.setTheme = shell.setTheme;
  h.setAccent = [set = shell.setAccent](const QString& name) { set(name.toStdString()); };
  h.authorize = [authorize = shell.authorize](std::function<void(bool)> done) { authorize(std::move(done), false); };
  h.lockEdit = shell.lockEdit;
  h.adminAccess = shell.adminAccess;
  h.lockAdmin = shell.lockAdmin;
  h.clearEditUnlocked = shell.clearEditUnlocked;
  h.logout = shell.logout;
  h.sessionEnded = shell.endSession;
  h.notice = shell.notice;
  h.keyStateChanged = [change = shell.changeFlags](bool configured) {
    change([configured](HomeFlags& f) { f.apiKeyConfigured = configured; });
  };
  // The panel redraws from the coordinator and takes up one connected later.
  h.updatePanel = [coordinator = shell.updateCoordinator, onChanged = shell.onChanged,
                   install = shell.installApplication](QWidget* parent, bool installing) {
    // While an installation runs the panel offers none.
    auto* panel =
        new ApplicationUpdatePanel(coordinator, installedVersionText(), installing ? nullptr : install, parent);
    onChanged(panel, [panel] { panel->sync(); });
    return static_cast<QWidget*>(panel);
  };
  // The NAS review panel calls back only through refresh, the Edit Mode
  // query and the Edit Mode gate.
  if (shell.account && shell.nasDownload)
    h.nasPanel = [account = shell.account, nas = shell.nasDownload, refresh = shell.refresh,
                  editUnlocked = shell.editUnlocked, authorize = shell.authorize,
                  store = shell.protectedStore](QWidget* parent) -> QWidget* {
      // Both pointers can be dereferenced because this hook is set only when both exist; otherwise
      // nasPanel stays empty.
      auto* panel = new RevisionSyncPreview(
          *account, *nas,
          [refresh](std::function<void()> done) {
            // The refresh error is dropped, so done runs after a failed refresh as well. With no
            // refresh function it runs at once, so the panel is not left waiting.
            if (refresh)
              refresh([done = std::move(done)](std::exception_ptr) { done(); });
            else
              done();
          },
          editUnlocked,
          [authorize](std::function<void(bool)> done) {
            // Without a gate the answer is a refusal, so a missing function cannot grant access.
            if (authorize)
              authorize(std::move(done), false);
            else
              done(false);
          },
          parent);
      panel->setConnectionStore(store);
      return panel;
    };
  // The batch manager and the last batch's review are filled by their own
  // workflows; the transfers in makeHomePages.
  return h;
}

}  // namespace

// The closures below hold their targets through QPointer, since they may be called after the
// target is destroyed; the call then does nothing, except where an answer is owed.
HomePages makeHomePages(const HomeShell& shell, QWidget* parent) {
  HomePages pages;
  pages.identify = makeIdentify(shell, parent);
  pages.quiz = makeQuiz(shell, parent);

  // Filled in two stages: settingsHooks supplies what comes straight from the shell, and the lines
  // below add what needs a workflow object.
  SettingsHooks hooks = settingsHooks(shell);
  QPointer<LibraryTransfer> transfer(makeTransfer(shell, parent));
  hooks.exportLibrary = [transfer] {
    if (transfer) transfer->exportLibrary();
  };
  hooks.importLibrary = [transfer] {
    if (transfer) transfer->importLibrary();
  };
  VerificationPages reviewPages;
  reviewPages.openBatchReview = [push = shell.pushPage, pop = shell.popPage](
                                    const NcCppBatch& batch, std::vector<VerificationReviewItem> items,
                                    VerificationPages::Apply apply, std::function<void()> closed) {
    std::vector<BatchReviewItem> shown;
    // The items belong to this call, so entries and reports are moved out instead of copied; only
    // the slot and the converted status are left to copy.
    for (VerificationReviewItem& item : items)
      shown.push_back(
          BatchReviewItem{item.slot, std::move(item.entry), std::move(item.report), item.status.toStdString()});
    pushBatchReview(push, pop, batch, std::move(shown), std::move(apply), std::move(closed));
  };
  QPointer<VerificationWorkflow> verification(new VerificationWorkflow(shell, std::move(reviewPages), parent));
  hooks.startLibraryAudit = [verification] {
    if (verification) verification->_startLibraryAudit();
  };
  hooks.reviewLastBatch = [verification] {
    if (verification) verification->_reviewLastBatch();
  };
  pages.workflows.readReport = auditDetailReportReader(
      shell.pushPage, shell.popPage,
      [verification](const LibraryAuditReport& report, std::set<std::string> findings, std::set<std::string> photos,
                     AuditApplyDone done, AuditApplyFailed) {
        // The report page waits for a result, so a vanished workflow has to answer false instead
        // of staying silent.
        if (verification)
          verification->_applyAuditSelections(report, std::move(findings), std::move(photos), std::move(done));
        else
          done(false);
      });
  pages.workflows.restoreAudit = [verification] {
    if (verification) verification->_restoreAudit();
  };
  // The hooks are moved away here, so any assignment to them has to come earlier.
  auto* settings = new SettingsTab(std::move(hooks), parent);
  shell.onChanged(settings, [settings] { settings->rebuild(); });
  pages.settings = settings;
  QPointer<SettingsTab> tab(settings);
  pages.workflows.loadKeyState = [tab] {
    if (tab) tab->_loadKeyState();
  };
  // The account dialogs are reached through the settings tab, so the tab is tested before
  // accountDialogs() is called on it.
  pages.workflows.userPasswordSettings = [tab] {
    if (tab) tab->accountDialogs()._userPasswordSettings();
  };
  pages.workflows.userSetup = [tab] {
    if (tab) tab->accountDialogs()._userSetup();
  };
  pages.workflows.loginRecord = [tab] {
    if (tab) tab->accountDialogs()._loginRecord();
  };

  // loadKeyState is handed over here, so it must already be filled in; before the settings tab
  // exists it would be an empty function.
  auto* research = new ResearchWorkflow(shell, pages.workflows.loadKeyState, parent);
  QPointer<ResearchWorkflow> job(research);
  pages.workflows.research = [job] {
    if (job) job->_research();
  };
  pages.workflows.reviewResearchDraft = [job] {
    if (job) job->_reviewResearchDraft();
  };
  pages.workflows.discardResearch = [job] {
    if (job) job->_discardResearch();
  };
  pages.workflows.restoreResearch = [job] {
    if (job) job->_restoreResearch();
  };
  // The workflow objects are not returned themselves; callers reach them only through these
  // closures.
  return pages;
}

}  // namespace hvl
