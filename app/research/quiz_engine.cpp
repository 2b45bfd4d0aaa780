#include "app/research/quiz_engine.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app/base/text.h"
#include "app/core/entry_types.h"
#include "app/core/traits.h"

namespace hvl {
namespace {

// Case-blind comparison key. Names are mostly ASCII, where ICU's lower case
// is plain A-Z folding; skipping ICU there keeps a 10,000-entry build cheap.
std::string foldKey(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return text::lower(s);
  return text::asciiLower(s);
}

// The first k positions of a forward Fisher-Yates pass over [0, n): the same
// draws and the same prefix as shuffling everything, without touching the
// rest (moved positions are kept aside).
std::vector<size_t> shuffledPrefix(size_t n, size_t k, QuizRandom& random) {
  k = std::min(k, n);
  std::unordered_map<size_t, size_t> moved;
  auto at = [&](size_t i) {
    auto it = moved.find(i);
    return it == moved.end() ? i : it->second;
  };
  std::vector<size_t> prefix;
  prefix.reserve(k);
  for (size_t i = 0; i < k; ++i) {
    size_t j = n - i > 1 ? i + random.below(n - i) : i;
    size_t picked = at(j);
    moved[j] = at(i);
    prefix.push_back(picked);
  }
  return prefix;
}

template <class T>
void shuffle(std::vector<T>& items, QuizRandom& random) {
  for (size_t i = 0; i + 1 < items.size(); ++i) std::swap(items[i], items[i + random.below(items.size() - i)]);
}

// Distractor candidates: the trimmed, non-empty values of a pool, each
// case-blind text once (as first met), in pool order.
class DistinctPool {
 public:
  void add(std::string_view value) {
    std::string trimmed = text::trim(value);
    if (trimmed.empty()) return;
    std::string key = foldKey(trimmed);
    if (_index.contains(key)) return;
    _index.emplace(std::move(key), _texts.size());
    _texts.push_back(std::move(trimmed));
  }

  // The pool's place of the value equal to `answer` without regard to case.
  std::optional<size_t> find(const std::string& answerKey) const {
    auto it = _index.find(answerKey);
    if (it == _index.end()) return std::nullopt;
    return it->second;
  }
  // How many distractors there are for an answer.
  size_t distractors(const std::string& answerKey) const { return _texts.size() - (find(answerKey) ? 1 : 0); }

  // The answer and up to three distractors, shuffled together; empty when
  // there is no distractor.
  std::vector<std::string> choicesFor(const std::string& answer, QuizRandom& random) const {
    const std::string key = foldKey(answer);
    const std::optional<size_t> skipped = find(key);
    const size_t count = distractors(key);
    if (count == 0) return {};
    std::vector<std::string> choices{answer};
    for (size_t k : shuffledPrefix(count, 3, random)) choices.push_back(_texts[skipped && k >= *skipped ? k + 1 : k]);
    shuffle(choices, random);
    return choices;
  }

 private:
  std::vector<std::string> _texts;
  std::unordered_map<std::string, size_t> _index;
};

// A question that can be made, before its choices are drawn.
struct Pending {
  QuizMode mode;
  size_t entry;  // in the eligible list
  size_t photo = 0;
  size_t group = 0;  // in the trait vocabulary
  std::string answer;
};

struct Eligible {
  const Plant* plant;
  std::string latin;   // trimmed
  std::string common;  // trimmed
  std::string latinKey;
  std::string commonKey;
};

std::string photoCaption(const std::string& category) {
  static const InsertionMap<std::string> captions = EntryTypes::photoLabels("Plant");
  const std::string* caption = captions.find(category);
  return caption ? text::lower(*caption) : category;
}

}  // namespace

const std::vector<QuizMode>& quizModes() {
  static const std::vector<QuizMode> modes = {QuizMode::latin, QuizMode::common, QuizMode::traits, QuizMode::pictures};
  return modes;
}

std::string quizModeCaption(QuizMode mode) {
  switch (mode) {
    case QuizMode::latin:
      return "Latin names";
    case QuizMode::common:
      return "Common names";
    case QuizMode::traits:
      return "Plant traits";
    case QuizMode::pictures:
      return "Pictures";
  }
  return {};
}

SystemQuizRandom::SystemQuizRandom() : _engine(std::random_device{}()) {}

size_t SystemQuizRandom::below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(_engine); }

std::vector<QuizQuestion> buildQuiz(const std::set<std::string>& categories, const std::set<QuizMode>& modes,
                                    const std::vector<Photo>& photos, const std::vector<Plant>& plants,
                                    QuizRandom& random) {
  std::vector<Eligible> eligible;
  eligible.reserve(plants.size());
  for (const Plant& plant : plants) {
    if (plant.deleted || !EntryTypes::isPlant(plant)) continue;
    std::string latin = text::trim(plant.latin);
    if (latin.empty()) continue;
    std::string common = text::trim(plant.common);
    std::string latinKey = foldKey(latin), commonKey = foldKey(common);
    eligible.push_back({&plant, std::move(latin), std::move(common), std::move(latinKey), std::move(commonKey)});
  }

  const bool latinMode = modes.contains(QuizMode::latin), commonMode = modes.contains(QuizMode::common);
  DistinctPool latinPool, commonPool;
  std::unordered_map<std::string_view, int> latinCount, commonCount;
  for (const Eligible& e : eligible) {
    latinPool.add(e.latin);
    commonPool.add(e.common);
    ++latinCount[e.latinKey];
    ++commonCount[e.commonKey];
  }

  std::vector<Pending> pending;
  const auto& vocabulary = Traits::vocabulary();
  for (size_t i = 0; i < eligible.size(); ++i) {
    const Eligible& e = eligible[i];
    if (latinMode && !e.common.empty() && commonCount[e.commonKey] == 1 && latinPool.distractors(e.latinKey) > 0)
      pending.push_back({QuizMode::latin, i, 0, 0, e.latin});
    if (commonMode && !e.common.empty() && latinCount[e.latinKey] == 1 && commonPool.distractors(e.commonKey) > 0)
      pending.push_back({QuizMode::common, i, 0, 0, e.common});
    if (!modes.contains(QuizMode::traits)) continue;
    // Groups with a recorded value of their vocabulary, each with those values.
    std::vector<std::pair<size_t, std::vector<const std::string*>>> recordedGroups;
    for (size_t g = 0; g < vocabulary.size(); ++g) {
      const std::vector<std::string>* values = e.plant->traits.find(vocabulary[g].name);
      if (!values) continue;
      std::vector<const std::string*> known;
      for (const std::string& v : *values)
        if (std::find(vocabulary[g].values.begin(), vocabulary[g].values.end(), v) != vocabulary[g].values.end())
          known.push_back(&v);
      if (!known.empty()) recordedGroups.emplace_back(g, std::move(known));
    }
    for (size_t k : shuffledPrefix(recordedGroups.size(), 2, random)) {
      const auto& [group, known] = recordedGroups[k];
      const std::string& answer = *known[shuffledPrefix(known.size(), 1, random).front()];
      // Every value of the group recorded: nothing is left to offer beside the answer.
      const auto& all = vocabulary[group].values;
      bool distractor = std::any_of(all.begin(), all.end(), [&](const std::string& v) {
        return std::none_of(known.begin(), known.end(), [&](const std::string* r) { return *r == v; });
      });
      if (distractor) pending.push_back({QuizMode::traits, i, 0, group, answer});
    }
  }

  if (modes.contains(QuizMode::pictures)) {
    std::unordered_map<std::string_view, size_t> byId;
    for (size_t i = 0; i < eligible.size(); ++i) byId[eligible[i].plant->id] = i;
    for (size_t p = 0; p < photos.size(); ++p) {
      auto it = byId.find(photos[p].plant_id());
      if (it == byId.end() || !categories.contains(photos[p].category())) continue;
      const Eligible& e = eligible[it->second];
      if (latinPool.distractors(e.latinKey) > 0) pending.push_back({QuizMode::pictures, it->second, p, 0, e.latin});
    }
  }

  std::vector<QuizQuestion> questions;
  for (size_t k : shuffledPrefix(pending.size(), kQuizLength, random)) {
    const Pending& q = pending[k];
    const Eligible& e = eligible[q.entry];
    QuizQuestion question;
    question.answer = q.answer;
    switch (q.mode) {
      case QuizMode::latin:
        question.prompt = "Which Latin name matches " + e.plant->common + "?";
        question.choices = latinPool.choicesFor(q.answer, random);
        break;
      case QuizMode::common:
        question.prompt = "Which common name is recorded for " + e.plant->latin + "?";
        question.choices = commonPool.choicesFor(q.answer, random);
        break;
      case QuizMode::traits: {
        const TraitGroup& group = vocabulary[q.group];
        const std::vector<std::string>* recorded = e.plant->traits.find(group.name);
        DistinctPool pool;
        for (const std::string& v : group.values)
          if (std::find(recorded->begin(), recorded->end(), v) == recorded->end()) pool.add(v);
        question.prompt = "Which " + text::lower(group.name) + " is recorded for " + e.plant->latin + "?";
        question.choices = pool.choicesFor(q.answer, random);
        break;
      }
      case QuizMode::pictures:
        question.prompt = "Identify this plant from its " + photoCaption(photos[q.photo].category()) + ".";
        question.choices = latinPool.choicesFor(q.answer, random);
        question.photo = photos[q.photo];
        break;
    }
    questions.push_back(std::move(question));
  }
  return questions;
}

std::vector<QuizQuestion> buildQuiz(const std::set<std::string>& categories, const std::set<QuizMode>& modes,
                                    const std::vector<Photo>& photos, const std::vector<Plant>& plants) {
  SystemQuizRandom random;
  return buildQuiz(categories, modes, photos, plants, random);
}

}  // namespace hvl
