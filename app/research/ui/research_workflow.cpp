/*
 * Takes a new plant from a typed Latin name to a paid research job, and its finished draft through
 * review or discard. The start is a chain in which each step calls the next: gates, password,
 * name, library lookup, cost confirmation, key, job. Prompts run on the UI thread, slow work on a
 * background worker whose result comes back through a callback. State is shared with the home
 * screen through the shell's flags, while _starting and _reviewing block a second pass of the same
 * flow. Outcomes also go to files, from which a later screen restores them.
 */
#include "app/research/ui/research_workflow.h"
#include "app/research/ui/workflow_host.h"
#include "app/ui/failure_text.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <optional>

#include "app/accounts/api_credentials.h"
#include "app/accounts/platform_protected_string_store.h"
#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/library_annex.h"
#include "app/core/storage.h"
#include "app/core/ui/plant_editor.h"
#include "app/platform/fs.h"
#include "app/platform/token.h"
#include "app/research/research_job.h"
#include "app/ui/background.h"
#include "app/ui/dialog_seam.h"
#include "app/ui/dialogs.h"
#include "app/ui/qt_text.h"

namespace hvl {

namespace fs = std::filesystem;
using ui::qs;

namespace {

// The shell's own store wins when it has one; otherwise the platform's shared store is used.
// Callers pass the address on to a worker, so the store must outlive that work.
const ProtectedStringStore& storeOf(const HomeShell& shell) {
  return shell.protectedStore ? *shell.protectedStore : PlatformProtectedStringStore::shared();
}

QString failureText(std::exception_ptr error) { return ui::failureText(error); }

}  // namespace

// The host becomes the QObject parent and so deletes this object. That can happen while a prompt
// is open, which is why the steps below hold a QPointer to themselves.
ResearchWorkflow::ResearchWorkflow(HomeShell shell, std::function<void()> loadKeyState, QWidget* host)
    : QObject(host), _shell(std::move(shell)), _loadKeyState(std::move(loadKeyState)), _host(host) {
  setObjectName(QStringLiteral("researchWorkflow"));
}

bool ResearchWorkflow::shown() const { return WorkflowHost{_shell, _host}.shown(); }

void ResearchWorkflow::notice(const QString& text) const { WorkflowHost{_shell, _host}.notice(text); }

fs::path ResearchWorkflow::annex() const { return WorkflowHost{_shell, _host}.annex(); }

// Reopens the gate in _research(). A step that ends the chain early has to call this, or no
// further research could be started from this screen.
void ResearchWorkflow::endStart() { _starting = false; }

// ---- starting -------------------------------------------------------------

void ResearchWorkflow::_research() {
  // One start at a time: the prompts below wait on the user and on workers.
  if (_starting || !shown()) return;
  const HomeFlags& flags = _shell.flags();
  if (flags.auditRunning) {
    notice(QStringLiteral("Finish library verification before starting new-plant research."));
    return;
  }
  // The disk is asked as well as the flags, because a draft may exist that the flags do not show
  // yet. Finding one also corrects the flag, so the screen can offer the review.
  bool pending = false;
  try {
    pending = !platform::isAbsent(ResearchJobs::draftFile(LibraryAnnex::pathFor(_shell.storage->root())));
  } catch (...) {
    // A check that throws counts as no draft. The folder is resolved again in start(), where an
    // error becomes the shown failure.
    pending = false;
  }
  if (pending) {
    _shell.changeFlags([](HomeFlags& f) { f.researchDraftReady = true; });
    notice(QStringLiteral("Review or discard the pending researched plant first."));
    return;
  }
  if (flags.researchRunning || flags.researchDraftReady) {
    notice(flags.researchDraftReady ? QStringLiteral("Review or discard the current research first.")
                                    : QStringLiteral("Research is already running."));
    return;
  }
  // Set only after the gates above, so their early returns have nothing to undo. From here on the
  // chain ends through endStart().
  _starting = true;
  // An unlocked admin goes straight to the name prompt. Without that, a shell that offers no way
  // to authorize ends the start quietly.
  if (_shell.adminUnlocked && _shell.adminUnlocked()) return askName();
  if (!_shell.authorize) return endStart();
  QPointer<ResearchWorkflow> self(this);
  // The password even when Edit Mode is open: the research is paid.
  _shell.authorize(
      [self](bool granted) {
        // The answer may arrive after this object is gone, so the pointer is tested before any
        // member is used.
        if (!self) return;
        if (!granted || !self->shown()) return self->endStart();
        self->askName();
      },
      true);
}

void ResearchWorkflow::askName() {
  QPointer<ResearchWorkflow> self(this);
  std::optional<QString> answer =
      ui::askText(_host, QStringLiteral("AI research — new plant"), QStringLiteral("Exact Latin name"));
  // The prompt waits on the user, and the screen can be destroyed meanwhile. Members, shown()
  // included, may be touched only after this test.
  if (!self) return;
  if (!answer || !shown()) return endStart();
  // The trimmed name is what the lookup, the confirmation and the job all get, so " Acer rubrum "
  // is looked up as "Acer rubrum". A blank answer ends the start like a cancel.
  const std::string latin = text::trim(answer->toStdString());
  if (latin.empty()) return endStart();
  checkName(latin);
}

void ResearchWorkflow::checkName(const std::string& latin) {
  // The worker gets the bare storage pointer and a copy of the name, since the caller's string is
  // gone by the time it runs. The storage has to outlive the lookup.
  PlantStorage* store = _shell.storage;
  QPointer<ResearchWorkflow> self(this);
  ui::Background::run(
      this, [store, latin] { return store->latinExists(latin); },
      [self, latin](bool exists) {
        // The screen may have been left during the lookup. The start then ends without a notice or
        // a further prompt.
        if (!self->shown()) return self->endStart();
        if (exists) {
          self->notice(QStringLiteral("Already in the library. Use Edit Mode instead."));
          return self->endStart();
        }
        self->confirmPaid(latin);
      },
      [self](std::exception_ptr error) {
        self->notice(failureText(error));
        self->endStart();
      });
}

// Asks for consent to the charges after the duplicate check, so nobody is asked to pay for a plant
// that is already in the library. The key is not read before the user agrees.
void ResearchWorkflow::confirmPaid(const std::string& latin) {
  QPointer<ResearchWorkflow> self(this);
  const bool yes = ui::confirm(
      _host, QStringLiteral("Confirm paid research"),
      QStringLiteral("Research “") + qs(latin) +
          QStringLiteral("” using OpenAI (possible usage charges), then look for six botanical photographs, "
                         "regardless of published license information. This is NEW-plant research only. You can "
                         "continue using the library while research runs."),
      QStringLiteral("Authorize AI research"));
  if (!self) return;
  if (!yes || !shown()) return endStart();
  readKey(latin);
}

void ResearchWorkflow::readKey(const std::string& latin) {
  const ProtectedStringStore* store = &storeOf(_shell);
  QPointer<ResearchWorkflow> self(this);
  ui::Background::run(
      this, [store] { return ApiCredentials(*store).read(); },
      [self, latin](std::optional<std::string> key) {
        if (!self->shown()) return self->endStart();
        // No key and a blank key both lead to the prompt. A read error does not: it ends the start
        // below, so a key that merely could not be read is not replaced by a new one.
        if (!key || text::trim(*key).empty()) return self->promptKey(latin);
        self->start(latin, *key);
      },
      [self](std::exception_ptr error) {
        self->notice(QStringLiteral("Cannot read saved API key: ") + failureText(error));
        self->endStart();
      });
}

void ResearchWorkflow::promptKey(const std::string& latin) {
  QPointer<ResearchWorkflow> self(this);
  std::optional<QString> answer = ui::askText(_host, QStringLiteral("Save OpenAI API key on this device"),
                                              QStringLiteral("API key"), /*secret=*/true);
  if (!self) return;
  if (!answer || !shown()) return endStart();
  const std::string typed = answer->toStdString();
  if (text::trim(typed).empty()) return endStart();
  const ProtectedStringStore* store = &storeOf(_shell);
  ui::Background::run(
      this, [store, typed] { ApiCredentials(*store).save(typed); },
      [self, latin, typed] {
        // Runs before the screen check, because the key has been saved whether or not the screen
        // is still shown.
        if (self->_loadKeyState) self->_loadKeyState();
        if (!self->shown()) return self->endStart();
        // The job gets the typed key directly, trimmed, without a second read of the store.
        self->start(latin, text::trim(typed));
      },
      [self](std::exception_ptr error) {
        self->notice(QStringLiteral("Could not save the key: ") + failureText(error));
        self->endStart();
      });
}

void ResearchWorkflow::start(const std::string& latin, const std::string& key) {
  // The short guard is released here and researchRunning takes over within the same call on the UI
  // thread. From then on _research() refuses a second start because of that flag.
  endStart();
  _shell.changeFlags([](HomeFlags& f) {
    f.researchRunning = true;
    f.researchPercent = 0;
    f.researchMessage = "Preparing research";
    // Clears what an earlier job left in the flags, so an old failure is not shown beside the new
    // progress.
    f.researchFailure.reset();
    f.researchDraftReady = false;
  });
  ResearchJobDescription job;
  job.latin = latin;
  job.apiKey = key;
  job.model = model;
  job.id = newToken();
  job.deviceId = _shell.storage->deviceId();
  // The outer block catches a folder that cannot be resolved and an old failure file that cannot
  // be removed. A start record that cannot be written is handled by the inner block and does not
  // stop the job by itself.
  try {
    job.root = annex();
    // In place of the old failure: the job's outcome replaces it, and a job
    // that never ends leaves the word that it was interrupted.
    try {
      ResearchJobs::recordStart(job.root);
    } catch (...) {
      // Without the record a crash goes unreported, but the job still runs.
      ResearchJobs::removeFailure(job.root);
    }
  } catch (...) {
    // The text is made inside the handler, while the exception is still current, and copied into
    // the flag change. The running flag set above is taken back, as no job follows.
    const std::string text = ui::userMessage(std::current_exception());
    _shell.changeFlags([text](HomeFlags& f) {
      f.researchRunning = false;
      f.researchFailure = text;
    });
    return;
  }
  _runResearchWindows(std::move(job));
}

// ---- running --------------------------------------------------------------

void ResearchWorkflow::_runResearchWindows(ResearchJobDescription job) {
  // What the worker hands to the UI thread. A failed job travels as a value and not as an
  // exception, which is why the error callback of this run is empty.
  struct Outcome {
    bool succeeded = false;
    std::string failure;
  };
  QPointer<ResearchWorkflow> self(this);
  ui::Background::run(
      this,
      [job](const ui::ProgressSink& progress) {
        // Everything here works on the copied job and touches no member of the workflow, so it can
        // finish after the screen has gone.
        Outcome outcome;
        try {
          ResearchJobs::run(job.apiKey, job.deviceId, job.id, job.latin, job.model, progress, job.root);
          outcome.succeeded = true;
        } catch (...) {
          outcome.failure = ui::userMessage(std::current_exception());
          // Cut off by the exit: the start's record stays, as after a crash.
          if (ResearchJobs::endedByExit()) return outcome;
          // Written here, on the worker, so the outcome survives a screen
          // that is gone by the time the job ends. A failure file that
          // cannot be written still leaves the failure shown below.
          try {
            ResearchJobs::writeFailure(job.root, outcome.failure);
          } catch (...) {
          }
        }
        return outcome;
      },
      [self](Outcome outcome) {
        // With the screen gone the flags stay as they are. _restoreResearch() on a later screen
        // reads the outcome from the files instead.
        if (!self->shown()) return;
        if (outcome.succeeded) {
          self->_shell.changeFlags([](HomeFlags& f) {
            f.researchRunning = false;
            f.researchDraftReady = true;
          });
          self->notice(QStringLiteral("New plant entry ready for review!"));
        } else {
          self->_shell.changeFlags([text = outcome.failure](HomeFlags& f) {
            f.researchRunning = false;
            f.researchFailure = text;
          });
        }
        // Comes after the flags and the notice, for success and failure alike, so a listener sees
        // the finished state.
        emit self->jobFinished();
      },
      [](std::exception_ptr) {},
      [self](int percent, const QString& stage) {
        // Progress can still arrive after the screen was left and is then dropped. Otherwise the
        // percentage and stage go into the flags together, in one change.
        if (!self->shown()) return;
        self->_shell.changeFlags([percent, stage = stage.toStdString()](HomeFlags& f) {
          f.researchPercent = percent;
          f.researchMessage = stage;
        });
      });
}

// ---- restoring ------------------------------------------------------------

void ResearchWorkflow::_restoreResearch() {
  if (!shown() || !_shell.storage) return;
  // The two findings are independent: a draft may be present, a failure recorded, both, or
  // neither.
  struct Found {
    bool draft = false;
    std::optional<std::string> failure;
  };
  fs::path root;
  try {
    // Resolved before the worker starts, so a folder that cannot be resolved ends the restore with
    // the flags unchanged.
    root = LibraryAnnex::pathFor(_shell.storage->root());
  } catch (...) {
    return;
  }
  QPointer<ResearchWorkflow> self(this);
  ui::Background::run(
      this,
      [root] {
        // The probes below catch their own errors, so one unreadable file does not hide what the
        // others find.
        Found found;
        try {
          found.draft = !platform::isAbsent(ResearchJobs::draftFile(root));
        } catch (...) {
        }
        // A job of this run (an earlier screen's) may still be going: its
        // start record is no failure yet, and its photographs are in use.
        if (ResearchJobs::runningJobs() > 0) return found;
        try {
          found.failure = ResearchJobs::readFailure(root);
        } catch (...) {
        }
        // Only the interrupted text leads to cleaning up. An ordinary failure message is passed on
        // as it is, and an absent one compares unequal and skips this block.
        if (found.failure == ResearchJobs::interruptedText) {
          // Cut off between the draft's move and the record's removal: the
          // draft is whole.
          if (found.draft) {
            found.failure.reset();
            try {
              ResearchJobs::removeFailure(root);
            } catch (...) {
            }
          }
          // Also done when the draft turned out whole and the failure was cleared. An error here
          // is ignored, since leftover photographs do not change what is reported.
          try {
            ResearchJobs::removeOrphanedPhotos(root);
          } catch (...) {
          }
        }
        return found;
      },
      [self](Found found) {
        if (!self->shown()) return;
        // The ready flag follows the disk in both directions. The running flag is cleared only
        // when a draft or a failure was found, so with neither the progress of a job still going
        // stays visible.
        self->_shell.changeFlags([&found](HomeFlags& f) {
          f.researchDraftReady = found.draft;
          if (found.draft) {
            f.researchPercent = 100;
            f.researchMessage = "New plant entry ready for review!";
            f.researchRunning = false;
          }
          if (found.failure) {
            f.researchFailure = *found.failure;
            f.researchRunning = false;
          }
        });
      },
      [](std::exception_ptr) {});
}

// ---- reviewing ------------------------------------------------------------

void ResearchWorkflow::_reviewResearchDraft() {
  if (!shown() || _reviewing || _shell.flags().researchRunning) return;
  // Stays set while the draft loads and while the editor is open. Each callback that ends the
  // review clears it; otherwise openDraft() takes it over.
  _reviewing = true;
  fs::path root = LibraryAnnex::pathFor(_shell.storage->root());
  QPointer<ResearchWorkflow> self(this);
  ui::Background::run(
      this, [root] { return ResearchJobs::load(root); },
      [self](std::optional<ResearchDraft> draft) {
        if (!self->shown()) {
          self->_reviewing = false;
          return;
        }
        if (!draft) {
          self->_reviewing = false;
          self->notice(QStringLiteral("No completed draft found."));
          return;
        }
        self->openDraft(std::move(*draft));
      },
      [self](std::exception_ptr error) {
        self->_reviewing = false;
        self->notice(QStringLiteral("Unable to open research draft: ") + failureText(error));
      });
}

void ResearchWorkflow::openDraft(ResearchDraft draft) {
  if (!_shell.pushPage) {
    _reviewing = false;
    return;
  }
  const fs::path root = LibraryAnnex::pathFor(_shell.storage->root());
  // Kept apart from the draft as a copy, because the report is shown after the editor closes, when
  // the draft itself no longer exists.
  const QString warnings = qs(ui::withoutTypeNames(draft.warnings));
  // The plant and photographs are moved into the editor, so the draft must not be read for them
  // afterwards. The page is created without a parent here and handed to the shell below.
  auto* page = new PlantEditor(*_shell.storage, std::move(draft.plant), /*isEdit=*/false, std::move(draft.photos));
  page->setObjectName(QStringLiteral("researchDraftEditor"));
  QPointer<ResearchWorkflow> self(this);
  connect(page, &PlantEditor::closed, this, [self, page, root, warnings](std::optional<bool> result) {
    // Away from the page's own call stack: popping deletes it.
    QTimer::singleShot(0, self, [self, page, root, warnings, saved = result.value_or(false)] {
      // The timer is bound to this object and does not fire once it has been destroyed, so the
      // pointer needs no test here. An editor closed without a result counts as not saved.
      if (self->_shell.popPage) self->_shell.popPage(page);
      // Tests the pointer itself because it may run much later, after the discard on the worker. A
      // draft without warnings shows no report.
      auto report = [self, warnings] {
        if (self && self->shown() && !warnings.isEmpty()) showPhotoReport(self->_host, warnings);
      };
      // The draft files and the ready flag are left alone, so the same draft can be reviewed
      // again.
      if (!saved) {
        self->_reviewing = false;
        return report();
      }
      // The entry has been saved, so the pending files can go. The ready flag is dropped only once
      // they are gone.
      ui::Background::run(
          self, [root] { ResearchJobs::discard(root); },
          [self, report] {
            self->_reviewing = false;
            if (!self->shown()) return;
            self->_shell.changeFlags([](HomeFlags& f) { f.researchDraftReady = false; });
            if (self->_shell.refresh) self->_shell.refresh(nullptr);
            report();
          },
          [self, report](std::exception_ptr error) {
            self->_reviewing = false;
            self->notice(QStringLiteral("Unable to open research draft: ") + failureText(error));
            report();
          });
    });
  });
  // Pushed last, so the closed signal is already connected when the page appears.
  _shell.pushPage(page);
}

// The dialog lives on the stack and owns its children, so everything is freed when openDialog()
// returns.
void ResearchWorkflow::showPhotoReport(QWidget* parent, const QString& warnings) {
  QDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("photoReportDialog"));
  dialog.setWindowTitle(QStringLiteral("Photograph collection report"));
  auto* layout = new QVBoxLayout(&dialog);
  auto* text = new QPlainTextEdit(warnings, &dialog);
  text->setObjectName(QStringLiteral("photoReportText"));
  text->setReadOnly(true);
  layout->addWidget(text);
  auto* buttons = new QDialogButtonBox(&dialog);
  QPushButton* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("confirmButton"));
  ok->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  layout->addWidget(buttons);
  dialog.resize(520, 360);
  ui::openDialog(dialog);
}

// ---- discarding -----------------------------------------------------------

void ResearchWorkflow::_discardResearch() {
  // A running job is still producing the draft, so there is nothing to discard until it ends.
  if (!shown() || _shell.flags().researchRunning) return;
  QPointer<ResearchWorkflow> self(this);
  const bool yes =
      ui::confirm(_host, QStringLiteral("Discard pending plant research?"),
                  QStringLiteral("The unsaved researched entry and temporary photographs will be deleted."),
                  QStringLiteral("Discard draft"));
  // The question waits on the user, so both the object and the screen are checked again before
  // files are deleted.
  if (!self || !yes || !shown()) return;
  const fs::path root = LibraryAnnex::pathFor(_shell.storage->root());
  ui::Background::run(
      this, [root] { ResearchJobs::discard(root); },
      [self] {
        if (!self->shown()) return;
        // Returns the research flags to their idle state after the files are gone, an old failure
        // message and the progress included.
        self->_shell.changeFlags([](HomeFlags& f) {
          f.researchDraftReady = false;
          f.researchFailure.reset();
          f.researchPercent = 0;
          f.researchMessage.clear();
        });
      },
      // A discard that fails changes nothing and says nothing.
      [](std::exception_ptr) {});
}

}  // namespace hvl
