#include "app/research/quiz_engine.h"

#include <algorithm>
#include <array>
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

// Trimmed as text::trim does; most names need no trimming, and a text whose
// first and last bytes are visible ASCII cannot start or end in white space.
std::string trimmed(const std::string& s) {
  auto visible = [](unsigned char c) { return c > 0x20 && c < 0x7F; };
  if (!s.empty() && visible(s.front()) && visible(s.back())) return s;
  return text::trim(s);
}

// The first k (at most kQuizLength) positions of a forward Fisher-Yates pass
// over [0, n), written to `out`: the same draws and the same prefix as
// shuffling everything, without touching the rest. Returns how many.
size_t shuffledPrefix(size_t n, size_t k, QuizRandom& random, size_t* out) {
  k = std::min({k, n, kQuizLength});
  // Positions whose content moved, with what they hold now.
  std::array<std::pair<size_t, size_t>, kQuizLength> moved;
  size_t movedCount = 0;
  auto at = [&](size_t i) {
    for (size_t m = 0; m < movedCount; ++m)
      if (moved[m].first == i) return moved[m].second;
    return i;
  };
  auto put = [&](size_t i, size_t value) {
    for (size_t m = 0; m < movedCount; ++m)
      if (moved[m].first == i) {
        moved[m].second = value;
        return;
      }
    moved[movedCount++] = {i, value};
  };
  for (size_t i = 0; i < k; ++i) {
    const size_t j = n - i > 1 ? i + random.below(n - i) : i;
    const size_t picked = at(j);
    if (j != i) put(j, at(i));
    out[i] = picked;
  }
  return k;
}

template <class T>
void shuffle(std::vector<T>& items, QuizRandom& random) {
  for (size_t i = 0; i + 1 < items.size(); ++i) std::swap(items[i], items[i + random.below(items.size() - i)]);
}

// The answer and up to three of `count` distractors (the k-th given by
// `nth`), shuffled together.
template <class Nth>
std::vector<std::string> drawChoices(const std::string& answer, size_t count, Nth nth, QuizRandom& random) {
  std::array<size_t, 3> picked;
  const size_t n = shuffledPrefix(count, 3, random, picked.data());
  std::vector<std::string> choices{answer};
  for (size_t i = 0; i < n; ++i) choices.emplace_back(nth(picked[i]));
  shuffle(choices, random);
  return choices;
}

// Distractor candidates of a name pool: its trimmed, non-empty values, each
// case-blind text once (as first met), in pool order, with how many values
// of the pool fold to it. A value is known by its slot, its place in that
// order. Views texts that outlive it.
class DistinctPool {
 public:
  static constexpr size_t kNone = size_t(-1);

  explicit DistinctPool(size_t expected) {
    _texts.reserve(expected);
    _counts.reserve(expected);
    _index.reserve(expected);
  }

  // The slot of the value's case-blind text; kNone for an empty value.
  size_t add(std::string_view trimmed, std::string_view key) {
    if (trimmed.empty()) return kNone;
    auto [it, inserted] = _index.try_emplace(key, _texts.size());
    if (inserted) {
      _texts.push_back(trimmed);
      _counts.push_back(0);
    }
    ++_counts[it->second];
    return it->second;
  }

  int count(size_t slot) const { return slot == kNone ? 0 : _counts[slot]; }
  // How many distractors an answer of that slot has.
  size_t distractors(size_t slot) const { return _texts.size() - (slot == kNone ? 0 : 1); }

  // The answer and up to three of the others; empty when there is no other.
  std::vector<std::string> choicesFor(const std::string& answer, size_t slot, QuizRandom& random) const {
    const size_t count = distractors(slot);
    if (count == 0) return {};
    const size_t skipped = slot == kNone ? _texts.size() : slot;
    return drawChoices(
        answer, count, [&](size_t k) { return _texts[k >= skipped ? k + 1 : k]; }, random);
  }

 private:
  std::vector<std::string_view> _texts;
  std::vector<int> _counts;
  std::unordered_map<std::string_view, size_t> _index;
};

// A question that can be made, before its choices are drawn.
struct Pending {
  QuizMode mode;
  size_t entry;  // in the eligible list
  size_t photo = 0;
  size_t group = 0;  // in the trait vocabulary
  const std::string* answer = nullptr;
};

struct Eligible {
  const Plant* plant;
  std::string latin;   // trimmed
  std::string common;  // trimmed
  std::string latinKey;
  std::string commonKey;
  size_t latinSlot = DistinctPool::kNone;
  size_t commonSlot = DistinctPool::kNone;
};

// Equal texts; most differ in length or first letter, which is cheaper to see.
bool same(const std::string& a, const std::string& b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && a.compare(b) == 0));
}

// An entry's recorded values of one trait group that belong to its vocabulary.
struct RecordedGroup {
  size_t group;
  size_t count;
  std::array<const std::string*, 16> values;
};

const std::vector<std::string>* valuesOf(const Plant& plant, size_t group) {
  // Stored entries hold their groups in vocabulary order: try that place first.
  const std::string& name = Traits::vocabulary()[group].name;
  if (group < plant.traits.size() && same((plant.traits.begin() + long(group))->first, name))
    return &(plant.traits.begin() + long(group))->second;
  return plant.traits.find(name);
}

size_t recordedGroups(const Plant& plant, std::array<RecordedGroup, 16>& out) {
  const auto& vocabulary = Traits::vocabulary();
  size_t n = 0;
  for (size_t g = 0; g < vocabulary.size() && g < out.size(); ++g) {
    const std::vector<std::string>* values = valuesOf(plant, g);
    if (!values) continue;
    RecordedGroup& r = out[n];
    r.group = g;
    r.count = 0;
    const auto& allowed = vocabulary[g].values;
    for (const std::string& v : *values) {
      if (r.count == r.values.size() ||
          std::none_of(allowed.begin(), allowed.end(), [&](const std::string& a) { return same(a, v); }))
        continue;
      if (std::none_of(r.values.begin(), r.values.begin() + long(r.count),
                       [&](const std::string* x) { return same(*x, v); }))
        r.values[r.count++] = &v;
    }
    if (r.count > 0) ++n;
  }
  return n;
}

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
  // Reserved up front: the pools view these texts, so the list never moves.
  std::vector<Eligible> eligible;
  eligible.reserve(plants.size());
  for (const Plant& plant : plants) {
    if (plant.deleted || !EntryTypes::isPlant(plant)) continue;
    std::string latin = trimmed(plant.latin);
    if (latin.empty()) continue;
    std::string common = trimmed(plant.common);
    std::string latinKey = foldKey(latin), commonKey = foldKey(common);
    eligible.push_back({&plant, std::move(latin), std::move(common), std::move(latinKey), std::move(commonKey)});
  }

  DistinctPool latinPool(eligible.size()), commonPool(eligible.size());
  for (Eligible& e : eligible) {
    e.latinSlot = latinPool.add(e.latin, e.latinKey);
    e.commonSlot = commonPool.add(e.common, e.commonKey);
  }

  const bool latinMode = modes.contains(QuizMode::latin), commonMode = modes.contains(QuizMode::common),
             traitsMode = modes.contains(QuizMode::traits);
  const auto& vocabulary = Traits::vocabulary();
  std::vector<Pending> pending;
  std::array<RecordedGroup, 16> recorded;
  for (size_t i = 0; i < eligible.size(); ++i) {
    const Eligible& e = eligible[i];
    // A name question needs the other name to single the entry out.
    if (latinMode && !e.common.empty() && commonPool.count(e.commonSlot) == 1 && latinPool.distractors(e.latinSlot) > 0)
      pending.push_back({QuizMode::latin, i, 0, 0, &e.latin});
    if (commonMode && !e.common.empty() && latinPool.count(e.latinSlot) == 1 &&
        commonPool.distractors(e.commonSlot) > 0)
      pending.push_back({QuizMode::common, i, 0, 0, &e.common});
    if (!traitsMode) continue;
    std::array<size_t, 2> kept;
    const size_t keptCount = shuffledPrefix(recordedGroups(*e.plant, recorded), 2, random, kept.data());
    for (size_t k = 0; k < keptCount; ++k) {
      const RecordedGroup& g = recorded[kept[k]];
      size_t answer;
      shuffledPrefix(g.count, 1, random, &answer);
      // With every value of the group recorded there is nothing to offer beside the answer.
      if (g.count < vocabulary[g.group].values.size())
        pending.push_back({QuizMode::traits, i, 0, g.group, g.values[answer]});
    }
  }

  if (modes.contains(QuizMode::pictures)) {
    std::unordered_map<std::string_view, size_t> byId;
    byId.reserve(eligible.size());
    for (size_t i = 0; i < eligible.size(); ++i) byId[eligible[i].plant->id] = i;
    for (size_t p = 0; p < photos.size(); ++p) {
      auto it = byId.find(photos[p].plant_id());
      if (it == byId.end() || !categories.contains(photos[p].category())) continue;
      const Eligible& e = eligible[it->second];
      if (latinPool.distractors(e.latinSlot) > 0) pending.push_back({QuizMode::pictures, it->second, p, 0, &e.latin});
    }
  }

  std::array<size_t, kQuizLength> chosen;
  const size_t count = shuffledPrefix(pending.size(), kQuizLength, random, chosen.data());
  std::vector<QuizQuestion> questions;
  questions.reserve(count);
  for (size_t c = 0; c < count; ++c) {
    const Pending& q = pending[chosen[c]];
    const Eligible& e = eligible[q.entry];
    QuizQuestion question;
    question.answer = *q.answer;
    switch (q.mode) {
      case QuizMode::latin:
        question.prompt = "Which Latin name matches " + e.plant->common + "?";
        question.choices = latinPool.choicesFor(question.answer, e.latinSlot, random);
        break;
      case QuizMode::common:
        question.prompt = "Which common name is recorded for " + e.plant->latin + "?";
        question.choices = commonPool.choicesFor(question.answer, e.commonSlot, random);
        break;
      case QuizMode::traits: {
        // The group's vocabulary without the entry's values: distinct, and
        // none equal to the answer, even without regard to case.
        const TraitGroup& group = vocabulary[q.group];
        const std::vector<std::string>* mine = valuesOf(*e.plant, q.group);
        std::vector<const std::string*> pool;
        for (const std::string& v : group.values)
          if (std::find(mine->begin(), mine->end(), v) == mine->end()) pool.push_back(&v);
        question.prompt = "Which " + text::lower(group.name) + " is recorded for " + e.plant->latin + "?";
        question.choices = drawChoices(
            question.answer, pool.size(), [&](size_t k) { return *pool[k]; }, random);
        break;
      }
      case QuizMode::pictures:
        question.prompt = "Identify this plant from its " + photoCaption(photos[q.photo].category()) + ".";
        question.choices = latinPool.choicesFor(question.answer, e.latinSlot, random);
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

std::vector<Photo> quizPhotographs(const std::vector<Photo>& rows, const std::set<std::string>& categories,
                                   const std::function<std::filesystem::path(const Photo&)>& fileOf) {
  std::vector<Photo> usable;
  for (const Photo& photo : rows)
    if (categories.contains(photo.category()) && std::filesystem::exists(fileOf(photo))) usable.push_back(photo);
  return usable;
}

}  // namespace hvl
