/*
 * Runs a quiz in three stacked views: setup, question and result. Every user action changes the
 * state fields and then calls render(), which alone picks the view from _finished and _questions
 * and fills it. start() builds the questions on a worker from copies of the settings, and each
 * question's photo is decoded on a worker as well. Two counters, _generation for quiz builds and
 * _photoRequest for photos, let late results be recognised and dropped. _shownQuestion records
 * which question the choice buttons belong to, so they are rebuilt only when the question changes.
 */
#include "app/research/ui/quiz_page.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "app/base/errors.h"
#include "app/core/entry_types.h"
#include "app/ui/background.h"
#include "app/ui/icons.h"
#include "app/ui/photo.h"
#include "app/ui/qt_text.h"

namespace hvl {
namespace {

using ui::qs;

// Plain text format shows prompts and plant names literally, even if they contain markup
// characters.
QLabel* label(const QString& text, QWidget* parent, const char* name) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  return l;
}

QLabel* heading(const QString& text, QWidget* parent, const char* name, double scale = 1.4) {
  QLabel* l = label(text, parent, name);
  QFont font = l->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * scale);
  l->setFont(font);
  return l;
}

// Gives the mode's part of the check box object name. The last return is reached only for a value
// outside the four cases.
const char* modeKey(QuizMode mode) {
  switch (mode) {
    case QuizMode::latin:
      return "latin";
    case QuizMode::common:
      return "common";
    case QuizMode::traits:
      return "traits";
    case QuizMode::pictures:
      return "pictures";
  }
  return "";
}

// Height in logical pixels of the photo label; loadPhoto() also uses it as the decode height and
// as the smallest decode width.
constexpr int kPhotoBoxHeight = 240;

std::set<QuizMode> defaultModes() { return {QuizMode::latin, QuizMode::common}; }
std::set<std::string> allCategories() { return {photoCategories().begin(), photoCategories().end()}; }

}  // namespace

// The three build steps must come before render(), which writes to the widgets they create.
QuizPage::QuizPage(QuizPageHooks hooks, QWidget* parent)
    : QWidget(parent), _hooks(std::move(hooks)), _modes(defaultModes()), _photoCategories(allCategories()) {
  setObjectName(QStringLiteral("quizTab"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  _views = new QStackedWidget(this);
  _views->setObjectName(QStringLiteral("quizViews"));
  outer->addWidget(_views);
  buildSetup();
  buildQuestion();
  buildResult();
  render();
}

QuizPage::~QuizPage() = default;

void QuizPage::buildSetup() {
  auto* scroll = new QScrollArea(_views);
  scroll->setObjectName(QStringLiteral("quizSetup"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  _setup = new QWidget;
  auto* column = new QVBoxLayout(_setup);
  column->setContentsMargins(16, 12, 16, 16);
  column->setSpacing(10);
  column->addWidget(heading(QStringLiteral("Study your plant library"), _setup, "quizSetupHeading"));
  column->addWidget(label(QStringLiteral("Choose one or more question types. Questions and answers are shuffled using "
                                         "your local library. No internet required."),
                          _setup, "quizSetupText"));

  for (QuizMode mode : quizModes()) {
    auto* box = new QCheckBox(qs(quizModeCaption(mode)), _setup);
    box->setObjectName(QStringLiteral("quizMode-") + QString::fromLatin1(modeKey(mode)));
    // Listens to clicked, which setChecked() does not emit, so only a click on the box changes
    // _modes. Unchecking the last mode is allowed; startEnabled() then blocks the start.
    connect(box, &QCheckBox::clicked, this, [this, mode](bool on) {
      if (on)
        _modes.insert(mode);
      else
        _modes.erase(mode);
      render();
    });
    column->addWidget(box);
    _modeBoxes[mode] = box;
  }
  _mixBox = new QCheckBox(QStringLiteral("Random mix (all types)"), _setup);
  _mixBox->setObjectName(QStringLiteral("quizRandomMix"));
  // Unchecking the mix clears all modes; it does not bring back the ones chosen before.
  connect(_mixBox, &QCheckBox::clicked, this, [this](bool on) {
    if (on)
      _modes = {quizModes().begin(), quizModes().end()};
    else
      _modes.clear();
    render();
  });
  column->addWidget(_mixBox);

  _categoryDivider = new QFrame(_setup);
  _categoryDivider->setObjectName(QStringLiteral("quizCategoryDivider"));
  _categoryDivider->setFrameShape(QFrame::HLine);
  _categoryDivider->setFrameShadow(QFrame::Sunken);
  column->addWidget(_categoryDivider);
  _categoryHeading = heading(QStringLiteral("Photo categories"), _setup, "quizCategoryHeading", 1.1);
  column->addWidget(_categoryHeading);
  const InsertionMap<std::string> captions = EntryTypes::photoLabels("Plant");
  for (const std::string& category : photoCategories()) {
    // The lookup is dereferenced directly, so each category in photoCategories() needs a caption
    // in the "Plant" labels.
    auto* box = new QCheckBox(qs(*captions.find(category)), _setup);
    box->setObjectName(qs("quizCategory-" + category));
    connect(box, &QCheckBox::clicked, this, [this, category](bool on) {
      if (on)
        _photoCategories.insert(category);
      else
        _photoCategories.erase(category);
      render();
    });
    column->addWidget(box);
    _categoryBoxes[category] = box;
  }

  _startButton = new QPushButton(_setup);
  _startButton->setObjectName(QStringLiteral("quizStart"));
  ui::setThemedIcon(_startButton, ui::Icon::quiz);
  _startButton->setAutoDefault(false);
  connect(_startButton, &QPushButton::clicked, this, [this] { start(); });
  column->addWidget(_startButton, 0, Qt::AlignLeft);
  _preparingBar = new QProgressBar(_setup);
  _preparingBar->setObjectName(QStringLiteral("quizPreparing"));
  // A range of 0 to 0 makes Qt show a moving busy bar, as the build reports no progress.
  _preparingBar->setRange(0, 0);
  _preparingBar->setTextVisible(false);
  column->addWidget(_preparingBar);
  _messageLabel = label(QString(), _setup, "quizMessage");
  column->addWidget(_messageLabel);
  column->addStretch(1);
  scroll->setWidget(_setup);
  _views->addWidget(scroll);
  _setupView = scroll;
}

// Creates only the frame that all questions share. The choice buttons and the photo are filled in
// by renderQuestion().
void QuizPage::buildQuestion() {
  auto* scroll = new QScrollArea(_views);
  scroll->setObjectName(QStringLiteral("quizQuestion"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  _question = new QWidget;
  auto* column = new QVBoxLayout(_question);
  column->setContentsMargins(16, 12, 16, 16);
  column->setSpacing(10);

  auto* top = new QHBoxLayout;
  _questionNumber = label(QString(), _question, "quizQuestionNumber");
  QFont bold = _questionNumber->font();
  bold.setBold(true);
  _questionNumber->setFont(bold);
  top->addWidget(_questionNumber, 1);
  _scoreLabel = label(QString(), _question, "quizScore");
  top->addWidget(_scoreLabel);
  _endButton = new QPushButton(QStringLiteral("End quiz"), _question);
  _endButton->setObjectName(QStringLiteral("quizEnd"));
  _endButton->setAutoDefault(false);
  connect(_endButton, &QPushButton::clicked, this, [this] { reset(); });
  top->addWidget(_endButton);
  column->addLayout(top);

  _progress = new QProgressBar(_question);
  _progress->setObjectName(QStringLiteral("quizProgress"));
  _progress->setTextVisible(false);
  column->addWidget(_progress);
  _prompt = heading(QString(), _question, "quizPrompt", 1.2);
  column->addWidget(_prompt);

  _photo = new QLabel(_question);
  _photo->setObjectName(QStringLiteral("quizPhoto"));
  _photo->setAlignment(Qt::AlignCenter);
  _photo->setFixedHeight(kPhotoBoxHeight);
  _photo->setMinimumWidth(1);
  // The ignored width policy keeps a wide pixmap from stretching the page: the label takes the
  // width the layout gives it, not the width of its picture.
  _photo->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  column->addWidget(_photo);

  // Starts empty and holds the place of the choices between the photo and the feedback.
  _choiceList = new QVBoxLayout;
  _choiceList->setSpacing(8);
  column->addLayout(_choiceList);
  _feedback = label(QString(), _question, "quizFeedback");
  QFont feedbackFont = _feedback->font();
  feedbackFont.setBold(true);
  _feedback->setFont(feedbackFont);
  column->addWidget(_feedback);
  _nextButton = new QPushButton(_question);
  _nextButton->setObjectName(QStringLiteral("quizNext"));
  _nextButton->setAutoDefault(false);
  connect(_nextButton, &QPushButton::clicked, this, [this] { next(); });
  column->addWidget(_nextButton, 0, Qt::AlignLeft);
  column->addStretch(1);
  scroll->setWidget(_question);
  _views->addWidget(scroll);
  _questionView = scroll;
}

void QuizPage::buildResult() {
  _result = new QWidget(_views);
  _result->setObjectName(QStringLiteral("quizResult"));
  auto* column = new QVBoxLayout(_result);
  column->setContentsMargins(16, 24, 16, 16);
  column->setSpacing(12);
  column->addWidget(heading(QStringLiteral("Quiz complete"), _result, "quizResultHeading"), 0, Qt::AlignHCenter);
  _resultLine = label(QString(), _result, "quizResultLine");
  _resultLine->setAlignment(Qt::AlignCenter);
  column->addWidget(_resultLine, 0, Qt::AlignHCenter);
  auto* again = new QPushButton(QStringLiteral("New quiz"), _result);
  again->setObjectName(QStringLiteral("quizNewQuiz"));
  again->setAutoDefault(false);
  connect(again, &QPushButton::clicked, this, [this] { reset(); });
  column->addWidget(again, 0, Qt::AlignHCenter);
  column->addStretch(1);
  _views->addWidget(_result);
}

// Pictures alone with no category cannot start, but pictures together with another mode can, even
// with no category chosen.
bool QuizPage::startEnabled() const {
  if (_preparing || _modes.empty()) return false;
  const bool picturesOnly = _modes.size() == 1 && _modes.contains(QuizMode::pictures);
  return !(picturesOnly && _photoCategories.empty());
}

// The check is repeated here, so a second call while a quiz is being prepared does nothing.
void QuizPage::start() {
  if (!startEnabled()) return;
  _preparing = true;
  _message.reset();
  render();

  // The entries hook is called here, before the worker starts; the photo and random hooks are
  // called on the worker.
  std::shared_ptr<const std::vector<Plant>> entries = _hooks.entries ? _hooks.entries() : nullptr;
  if (!entries) entries = std::make_shared<const std::vector<Plant>>();
  const bool pictures = _modes.contains(QuizMode::pictures);
  const int generation = _generation;
  ui::Background::run(
      this,
      [entries, pictures, modes = _modes, categories = _photoCategories, hooks = _hooks] {
        std::vector<Photo> photographs;
        if (pictures) {
          // Missing photo hooks matter only when pictures are chosen; the other modes run without
          // them. An exception on the worker ends in the error callback below.
          need(bool(hooks.everyPhoto) && bool(hooks.photoFile), "Photographs are not available.");
          photographs = quizPhotographs(hooks.everyPhoto(), categories, hooks.photoFile);
        }
        std::unique_ptr<QuizRandom> random = hooks.random ? hooks.random() : nullptr;
        if (!random) random = std::make_unique<SystemQuizRandom>();
        return buildQuiz(categories, modes, photographs, *entries, *random);
      },
      [this, generation](std::vector<QuizQuestion> questions) {
        // leave() raises _generation, so a build started before the user left is ignored when it
        // finishes.
        if (generation != _generation) return;
        _questions = std::move(questions);
        _index = 0;
        _score = 0;
        _chosen.reset();
        _finished = false;
        _preparing = false;
        _shownQuestion = -1;
        // With no questions, render() stays on the setup view, where this message is shown.
        if (_questions.empty()) _message = "Not enough usable library information for these quiz modes.";
        render();
      },
      [this, generation](std::exception_ptr) {
        if (generation != _generation) return;
        _preparing = false;
        _message = "Could not read the local quiz data. Please try again.";
        render();
      });
}

// Goes back to setup but keeps the chosen modes and categories for the next quiz. _index and
// _score keep their old values, which the setup view does not read; the next successful build sets
// them to zero.
void QuizPage::reset() {
  _questions.clear();
  _chosen.reset();
  _finished = false;
  _message.reset();
  _shownQuestion = -1;
  render();
}

// Unlike reset(), this also restores the default choices and cancels pending work: raising both
// counters makes a running quiz build or photo load count as outdated. _preparing has to be
// cleared here, because the dropped build will not do it.
void QuizPage::leave() {
  ++_generation;
  ++_photoRequest;
  _modes = defaultModes();
  _photoCategories = allCategories();
  _questions.clear();
  _preparing = false;
  _finished = false;
  _index = 0;
  _score = 0;
  _chosen.reset();
  _message.reset();
  _shownQuestion = -1;
  render();
}

// Enter starts the quiz on the setup view and moves on from an answered question. In other cases,
// such as an unanswered question, the key goes to the base class and can reach the parent.
void QuizPage::keyPressEvent(QKeyEvent* event) {
  if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) return QWidget::keyPressEvent(event);
  if (_views->currentWidget() == _setupView && startEnabled()) {
    start();
  } else if (_views->currentWidget() == _questionView && _chosen) {
    next();
  } else {
    return QWidget::keyPressEvent(event);
  }
  event->accept();
}

void QuizPage::choose(const std::string& choice) {
  // Only the first answer to a question counts; a later call cannot change the choice or add to
  // the score.
  if (_chosen || _questions.empty()) return;
  _chosen = choice;
  if (choice == _questions[size_t(_index)].answer) ++_score;
  render();
}

void QuizPage::next() {
  if (!_chosen) return;
  // With 5 questions, _index 3 moves on to 4; at 4 the test 4 + 1 >= 5 holds and the quiz is
  // finished.
  if (size_t(_index) + 1 >= _questions.size()) {
    _finished = true;
  } else {
    ++_index;
    _chosen.reset();
  }
  render();
}

// _finished is tested first because the questions are still held at that point, and the result
// line needs their number. Each view is filled before it is brought to the front.
void QuizPage::render() {
  if (_finished) {
    _resultLine->setText(QString::number(_score) + QStringLiteral(" / ") + QString::number(_questions.size()) +
                         QStringLiteral(" correct"));
    _views->setCurrentWidget(_result);
  } else if (!_questions.empty()) {
    renderQuestion();
    _views->setCurrentWidget(_questionView);
  } else {
    renderSetup();
    _views->setCurrentWidget(_setupView);
  }
  emit changed();
}

void QuizPage::renderSetup() {
  for (auto& [mode, box] : _modeBoxes) {
    // The state fields are the source here and the boxes only mirror them, so signals are blocked
    // while they are set.
    QSignalBlocker quiet(box);
    box->setChecked(_modes.contains(mode));
    box->setEnabled(!_preparing);
  }
  {
    QSignalBlocker quiet(_mixBox);
    // Comparing sizes is enough, because _modes is a set and can only reach the full count when it
    // holds each mode.
    _mixBox->setChecked(_modes.size() == quizModes().size());
    _mixBox->setEnabled(!_preparing);
  }
  const bool pictures = _modes.contains(QuizMode::pictures);
  _categoryDivider->setVisible(pictures);
  _categoryHeading->setVisible(pictures);
  for (auto& [category, box] : _categoryBoxes) {
    QSignalBlocker quiet(box);
    box->setVisible(pictures);
    box->setChecked(_photoCategories.contains(category));
    box->setEnabled(!_preparing);
  }
  _startButton->setText(_preparing ? QStringLiteral("Preparing quiz…") : QStringLiteral("Start quiz"));
  _startButton->setEnabled(startEnabled());
  _preparingBar->setVisible(_preparing);
  _messageLabel->setVisible(_message.has_value());
  _messageLabel->setText(qs(_message.value_or("")));
}

// Needs a non-empty _questions and a valid _index. It runs at least twice for an answered
// question: first to build it, then to show the feedback on the same buttons.
void QuizPage::renderQuestion() {
  const QuizQuestion& q = _questions[size_t(_index)];
  const int count = int(_questions.size());
  // Skipped when the same question is drawn again, so answering neither replaces the buttons nor
  // reloads the photo.
  if (_shownQuestion != _index) {
    _shownQuestion = _index;
    _prompt->setText(qs(q.prompt));
    // Out of the tree now, deleted later: the click on one of them may be
    // what asked for this redraw.
    for (QPushButton* button : _choiceButtons) {
      button->hide();
      button->setParent(nullptr);
      button->deleteLater();
    }
    _choiceButtons.clear();
    const QPalette& p = palette();
    const QString outline = QStringLiteral(
                                "QPushButton { border: 1px solid %1; border-radius: 8px; padding: 8px 14px;"
                                " text-align: left; background: transparent; }"
                                " QPushButton:disabled { color: %2; }")
                                .arg(p.color(QPalette::Mid).name(), p.color(QPalette::Disabled, QPalette::Text).name());
    for (const std::string& choice : q.choices) {
      auto* button = new QPushButton(qs(choice), _question);
      button->setObjectName(QStringLiteral("quizChoice"));
      button->setAutoDefault(false);
      button->setStyleSheet(outline);
      connect(button, &QPushButton::clicked, this, [this, choice] { choose(choice); });
      _choiceList->addWidget(button);
      button->show();
      // Keyboard order follows reading order: the choices, then Next.
      QWidget::setTabOrder(_choiceButtons.empty() ? static_cast<QWidget*>(_endButton) : _choiceButtons.back(), button);
      _choiceButtons.push_back(button);
    }
    if (!_choiceButtons.empty()) QWidget::setTabOrder(_choiceButtons.back(), _nextButton);
    // Raised even if this question has no photo, so that a late photo of the previous question is
    // not shown here.
    ++_photoRequest;
    _photo->clear();
    _photo->setVisible(q.photo.has_value());
    if (q.photo) loadPhoto(*q.photo);
  }
  _questionNumber->setText(QStringLiteral("Question ") + QString::number(_index + 1) + QStringLiteral(" of ") +
                           QString::number(count));
  _scoreLabel->setText(QStringLiteral("Score: ") + QString::number(_score));
  _progress->setRange(0, count);
  // The bar counts questions already passed: with 10 questions it shows 0 on the first and 9 on
  // the last.
  _progress->setValue(_index);
  // Once an answer is given all choices are disabled, including the one clicked.
  for (QPushButton* button : _choiceButtons) button->setEnabled(!_chosen);
  _feedback->setVisible(_chosen.has_value());
  if (_chosen)
    _feedback->setText(*_chosen == q.answer ? QStringLiteral("Correct!")
                                            : QStringLiteral("Correct answer: ") + qs(q.answer));
  _nextButton->setVisible(_chosen.has_value());
  _nextButton->setText(_index + 1 >= count ? QStringLiteral("Finish") : QStringLiteral("Next question"));
}

// Decodes the photo on a worker and shows either the picture or a text. photoSettled() is emitted
// in both cases, but not for a request that a newer one has replaced.
void QuizPage::loadPhoto(const Photo& photo) {
  const int request = _photoRequest;
  const qreal ratio = devicePixelRatioF();
  // The question view may not be laid out yet: the page's width bounds it.
  const int width = std::max(this->width() - 32, kPhotoBoxHeight);
  // The box is in device pixels: 368 by 240 at a ratio of 2 becomes 736 by 480.
  const QSize box = QSize(width, kPhotoBoxHeight) * ratio;
  auto unavailable = [this, request](const QString& text) {
    if (request != _photoRequest) return;
    _photo->setPixmap(QPixmap());
    _photo->setText(text);
    emit photoSettled();
  };
  ui::Background::run(
      this,
      [fileOf = _hooks.photoFile, photo, box] {
        need(bool(fileOf), "Photographs are not available.");
        return ui::decodePhoto(QString::fromStdString(fileOf(photo).string()), box, ui::PhotoFit::contain);
      },
      [this, request, ratio, unavailable](ui::DecodedPhoto decoded) {
        if (request != _photoRequest) return;
        if (decoded.image.isNull())
          return unavailable(decoded.present ? ui::photoPlaceholderText(decoded)
                                             : QStringLiteral("Photo no longer available."));
        // The worker hands over a QImage, and the pixmap is made here because QPixmap belongs to
        // the GUI thread.
        QPixmap pixmap = QPixmap::fromImage(decoded.image);
        // Uses the ratio the box was sized with, so a picture decoded 736 pixels wide at a ratio
        // of 2 takes up 368 logical pixels.
        pixmap.setDevicePixelRatio(ratio);
        _photo->setPixmap(pixmap);
        emit photoSettled();
      },
      [unavailable](std::exception_ptr) { unavailable(QStringLiteral("Photo no longer available.")); });
}

}  // namespace hvl
