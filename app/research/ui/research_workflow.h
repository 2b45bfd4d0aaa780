#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <string>

#include "app/core/ui/home_shell.h"

class QDialog;

namespace hvl {

struct ResearchDraft;

// What one new-plant research job is given.
struct ResearchJobDescription {
  std::string latin;  // trimmed
  std::string apiKey;
  std::string model;
  std::string id;  // the new entry's id
  std::string deviceId;
  std::filesystem::path root;  // where the draft and failure files live
};

// The home screen's new-plant research: its gates and prompts, the job on a
// worker with its progress in the shell's flags, the outcome brought back
// after a restart, and the review or discard of the draft. Owned by the home
// screen (a child of `host`), which forwards its workflow hooks here. Every
// step after a wait checks that the screen is still shown and otherwise ends
// without a change; only the failure file of a finished job is still written.
class ResearchWorkflow : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* model = "gpt-5.5";

  // `loadKeyState` re-reads whether a key is saved (after the key prompt
  // saved one).
  ResearchWorkflow(HomeShell shell, std::function<void()> loadKeyState, QWidget* host);

  void _research();
  void _runResearchWindows(ResearchJobDescription job);
  void _restoreResearch();
  void _reviewResearchDraft();
  void _discardResearch();

  // The dialog listing a draft's photo warnings.
  static void showPhotoReport(QWidget* parent, const QString& warnings);

 signals:
  // A job's result reached the screen (tests and screenshots wait on it).
  void jobFinished();

 private:
  bool shown() const;
  void notice(const QString& text) const;
  // The folder of the draft and failure files; StateError when it is redirected.
  std::filesystem::path annex() const;
  void askName();
  void checkName(const std::string& latin);
  void confirmPaid(const std::string& latin);
  void readKey(const std::string& latin);
  void promptKey(const std::string& latin);
  void start(const std::string& latin, const std::string& key);
  void endStart();
  void openDraft(ResearchDraft draft);

  HomeShell _shell;
  std::function<void()> _loadKeyState;
  QPointer<QWidget> _host;
  bool _starting = false;   // between the first gate and the job's start
  bool _reviewing = false;  // the draft is loading or open in the editor
};

}  // namespace hvl
