#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/core/plant.h"

namespace hvl {

enum class QuizMode { latin, common, traits, pictures };

// The four modes in their fixed order, and the caption each is shown with.
const std::vector<QuizMode>& quizModes();
std::string quizModeCaption(QuizMode mode);

struct QuizQuestion {
  std::string prompt;
  std::string answer;                // trimmed
  std::vector<std::string> choices;  // 2 to 4, the answer among them
  std::optional<Photo> photo;        // for a picture question

  bool operator==(const QuizQuestion&) const = default;
};

// Uniform whole numbers for the quiz's shuffles; tests give their own.
class QuizRandom {
 public:
  virtual ~QuizRandom() = default;
  // A number in [0, n); n is at least 1.
  virtual size_t below(size_t n) = 0;
};

// Seeded by the system once per instance.
class SystemQuizRandom final : public QuizRandom {
 public:
  SystemQuizRandom();
  size_t below(size_t n) override;

 private:
  std::mt19937_64 _engine;
};

// At most this many questions per quiz.
constexpr size_t kQuizLength = 20;

// A multiple-choice quiz of at most 20 questions from the live Plant entries
// with a non-blank Latin name, in random order. `photos` are those whose
// files exist; a picture question is made for each one of `categories` whose
// entry is usable. A question needs at least one distractor; distractors and
// the answer differ from each other without regard to case.
//
// Every shuffle is a forward Fisher-Yates pass (position i swaps with
// i + below(n - i)), so a source that always answers 0 keeps every order:
// questions in the order they are made, each with the answer first and then
// the first distractors of its pool. Only the questions kept get their
// choices drawn, which is what keeps a large library cheap.
std::vector<QuizQuestion> buildQuiz(const std::set<std::string>& categories, const std::set<QuizMode>& modes,
                                    const std::vector<Photo>& photos, const std::vector<Plant>& plants,
                                    QuizRandom& random);
std::vector<QuizQuestion> buildQuiz(const std::set<std::string>& categories, const std::set<QuizMode>& modes,
                                    const std::vector<Photo>& photos, const std::vector<Plant>& plants);

// The photographs a picture quiz may show: the rows of the chosen categories
// whose file exists, in row order. A file system failure other than a missing
// file propagates.
std::vector<Photo> quizPhotographs(const std::vector<Photo>& rows, const std::set<std::string>& categories,
                                   const std::function<std::filesystem::path(const Photo&)>& fileOf);

}  // namespace hvl
