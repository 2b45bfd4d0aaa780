#pragma once

#include <QWidget>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/plant.h"
#include "app/research/quiz_engine.h"

class QCheckBox;
class QKeyEvent;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace hvl {

// What the Quiz tab needs of the home screen and the library store.
struct QuizPageHooks {
  // The loaded live entries as one shared list (UI thread, read when a quiz
  // starts). None, or null: no entries.
  std::function<std::shared_ptr<const std::vector<Plant>>()> entries;
  // Every photo row of the library (PlantStorage::everyPhoto). Called on a
  // worker thread.
  std::function<std::vector<Photo>()> everyPhoto;
  // The file of a photograph (PlantStorage::photoFile). Called on worker threads.
  std::function<std::filesystem::path(const Photo&)> photoFile;
  // The random source of one quiz, made on the worker; none: seeded by the system.
  std::function<std::unique_ptr<QuizRandom>()> random;
};

// The Quiz tab: a set-up view with the question types and photo categories,
// the questions one by one with their score, and the result. A quiz is built
// off the UI thread; its result is dropped when the page has gone or was left
// meanwhile.
class QuizPage : public QWidget {
  Q_OBJECT

 public:
  explicit QuizPage(QuizPageHooks hooks, QWidget* parent = nullptr);
  ~QuizPage() override;

  // Builds a quiz from the chosen modes and starts it.
  void start();
  // Back to the set-up view; the chosen modes and categories stay.
  void reset();
  // The tab was left: every choice back to its default, any quiz in progress
  // or being built dropped.
  void leave();

  // Read by tests and the home screen.
  const std::vector<QuizQuestion>& questions() const { return _questions; }
  bool preparing() const { return _preparing; }
  int score() const { return _score; }
  int index() const { return _index; }

 signals:
  // The page was redrawn after a change of its state.
  void changed();
  // A question's photograph was shown, or its "no longer available" text.
  void photoSettled();

 protected:
  // Enter starts a quiz from the set-up view and moves on once a choice is taken.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void buildSetup();
  void buildQuestion();
  void buildResult();
  void render();
  void renderSetup();
  void renderQuestion();
  void choose(const std::string& choice);
  void next();
  void loadPhoto(const Photo& photo);
  bool startEnabled() const;

  QuizPageHooks _hooks;

  // Page state.
  std::set<QuizMode> _modes;
  std::set<std::string> _photoCategories;
  std::vector<QuizQuestion> _questions;
  bool _preparing = false;
  bool _finished = false;
  int _index = 0;
  int _score = 0;
  std::optional<std::string> _chosen;
  std::optional<std::string> _message;
  // Changes whenever a running build's result must be dropped.
  int _generation = 0;
  // Which question a photograph is being loaded for.
  int _photoRequest = 0;

  QStackedWidget* _views = nullptr;
  // Set-up view.
  QWidget* _setupView = nullptr;
  QWidget* _setup = nullptr;
  std::map<QuizMode, QCheckBox*> _modeBoxes;
  QCheckBox* _mixBox = nullptr;
  QFrame* _categoryDivider = nullptr;
  QLabel* _categoryHeading = nullptr;
  std::map<std::string, QCheckBox*> _categoryBoxes;
  QPushButton* _startButton = nullptr;
  QProgressBar* _preparingBar = nullptr;
  QLabel* _messageLabel = nullptr;
  // Question view.
  QWidget* _questionView = nullptr;
  QWidget* _question = nullptr;
  QLabel* _questionNumber = nullptr;
  QLabel* _scoreLabel = nullptr;
  QPushButton* _endButton = nullptr;
  QProgressBar* _progress = nullptr;
  QLabel* _prompt = nullptr;
  QLabel* _photo = nullptr;
  QVBoxLayout* _choiceList = nullptr;
  std::vector<QPushButton*> _choiceButtons;
  QLabel* _feedback = nullptr;
  QPushButton* _nextButton = nullptr;
  int _shownQuestion = -1;
  // Result view.
  QWidget* _result = nullptr;
  QLabel* _resultLine = nullptr;
};

}  // namespace hvl
