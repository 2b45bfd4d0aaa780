/*
 * Checks which questions buildQuiz makes from a set of entries and photos, in what order and with
 * which choices. Where exact lists are compared in order, a scripted QuizRandom stands in for
 * chance; where the system's randomness is used, only properties that hold for any draw are
 * checked. The helpers entry, build and prompts keep a case down to its names, modes and expected
 * prompts. Diseases, insects and weeds go in as Plant records too, with their kind set afterwards.
 */
#include "app/research/quiz_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/base/text.h"
#include "app/core/entry_types.h"
#include "tests/support/library_fixture.h"

namespace hvl {
namespace {

// Always the first choice: every shuffle keeps its order.
class FirstRandom final : public QuizRandom {
 public:
  // 0 is a valid index for any n above 0, so the argument can be ignored.
  size_t below(size_t) override { return 0; }
};

// Always the last choice: a shuffle of n items starts n-1, 0, 1, 2, ...
class LastRandom final : public QuizRandom {
 public:
  // n must be at least 1, since n - 1 would wrap around for 0.
  size_t below(size_t n) override { return n - 1; }
};

// begin and end come from two calls, so photoCategories() must return the same container each
// time.
const std::set<std::string> kAllCategories(photoCategories().begin(), photoCategories().end());

// The id is made of both names, so entries may share one name but not both. Names are stored
// untrimmed, which lets the cases below pass leading and trailing blanks through to the engine.
Plant entry(const std::string& latin, const std::string& common, TraitMap traits = {},
            const std::string& kind = "Plant") {
  Plant p = Plant::empty("id:" + latin + ":" + common, "device", 1);
  p.latin = latin;
  p.common = common;
  for (const auto& [group, values] : traits) p.traits.set(group, values);
  if (kind != "Plant") EntryTypes::setKind(p, kind);
  return p;
}

std::vector<std::string> prompts(const std::vector<QuizQuestion>& questions) {
  std::vector<std::string> out;
  for (const auto& q : questions) out.push_back(q.prompt);
  return out;
}

std::vector<QuizQuestion> build(const std::set<QuizMode>& modes, const std::vector<Plant>& plants,
                                const std::vector<Photo>& photos = {},
                                const std::set<std::string>& categories = kAllCategories) {
  // Keeps the order in which the questions were made, so callers can compare whole lists.
  FirstRandom random;
  return buildQuiz(categories, modes, photos, plants, random);
}

TEST(QuizEngine, KeepsConstructionOrderUnderAnOrderKeepingSource) {
  TraitMap holly;
  holly.set("Leaf margin", {"Spiny"});
  const std::vector<Plant> plants = {entry("Acer rubrum", "red maple"), entry("Ilex opaca", "American holly", holly),
                                     entry("Quercus alba", "white oak")};
  const auto questions = build({QuizMode::latin, QuizMode::common, QuizMode::traits}, plants);
  // Entry by entry, the questions come as Latin name, common name, then trait. The answer leads
  // its choices because the order is kept, and the distractors follow in entry order, so Ilex
  // opaca is followed by Acer rubrum and Quercus alba. Only the holly has a trait recorded; its
  // three wrong margins come from the vocabulary, not from other entries.
  const std::vector<QuizQuestion> expected = {
      {"Which Latin name matches red maple?", "Acer rubrum", {"Acer rubrum", "Ilex opaca", "Quercus alba"}, {}},
      {"Which common name is recorded for Acer rubrum?", "red maple", {"red maple", "American holly", "white oak"}, {}},
      {"Which Latin name matches American holly?", "Ilex opaca", {"Ilex opaca", "Acer rubrum", "Quercus alba"}, {}},
      {"Which common name is recorded for Ilex opaca?",
       "American holly",
       {"American holly", "red maple", "white oak"},
       {}},
      {"Which leaf margin is recorded for Ilex opaca?", "Spiny", {"Spiny", "Entire", "Serrated", "Crenate"}, {}},
      {"Which Latin name matches white oak?", "Quercus alba", {"Quercus alba", "Acer rubrum", "Ilex opaca"}, {}},
      {"Which common name is recorded for Quercus alba?",
       "white oak",
       {"white oak", "red maple", "American holly"},
       {}},
  };
  EXPECT_EQ(questions, expected);
}

TEST(QuizEngine, TheRandomSourceChoosesTwentyOfThirty) {
  std::vector<Plant> plants;
  for (int i = 0; i < 30; ++i) plants.push_back(entry("Genus" + std::to_string(i), "name" + std::to_string(i)));
  LastRandom random;
  const auto questions = buildQuiz({}, {QuizMode::latin}, {}, plants, random);
  ASSERT_EQ(questions.size(), 20u);
  // The shuffle runs over all thirty before the cut to twenty: 29 comes first, then 0 to 18, which
  // makes 1 + 19. Cutting first would leave name29 out.
  std::vector<std::string> expected = {"Which Latin name matches name29?"};
  for (int i = 0; i < 19; ++i) expected.push_back("Which Latin name matches name" + std::to_string(i) + "?");
  EXPECT_EQ(prompts(questions), expected);
}

TEST(QuizEngine, SevenPossibleQuestionsAreAllAsked) {
  std::vector<Plant> plants;
  for (int i = 0; i < 7; ++i) plants.push_back(entry("Genus" + std::to_string(i), "name" + std::to_string(i)));
  SystemQuizRandom random;
  const auto questions = buildQuiz({}, {QuizMode::latin}, {}, plants, random);
  std::vector<std::string> asked = prompts(questions), all;
  // These prompts are already in sorted order, which holds only while the numbers have one digit;
  // name10 would sort ahead of name2.
  for (int i = 0; i < 7; ++i) all.push_back("Which Latin name matches name" + std::to_string(i) + "?");
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, all);
}

struct EligibilityCase {
  const char* name;
  std::set<QuizMode> modes;
  std::vector<Plant> plants;
  std::vector<std::string> prompts;
};

// A question is dropped when its prompt would fit two entries or when no wrong choice remains. Two
// entries called maple make the Latin question ambiguous, while their common name questions stay
// valid as soon as a third name can serve as distractor. Names are compared trimmed and without
// case.
TEST(QuizEngine, AsksOnlyWhatHasAnUnambiguousAnswerAndADistractor) {
  // allLight holds the whole Light vocabulary, so no wrong value is left to offer. In someLight,
  // Sunny is no vocabulary value and Full sun remains as the answer.
  TraitMap allLight, someLight;
  allLight.set("Light", {"Full sun", "Partial shade", "Full shade"});
  allLight.set("Soil moisture", {"Dry"});
  someLight.set("Light", {"Full sun", "Sunny"});
  Plant deleted = entry("Betula nigra", "river birch");
  deleted.deleted = true;
  const std::vector<EligibilityCase> cases = {
      {"a single entry has no distractor",
       {QuizMode::latin, QuizMode::common},
       {entry("Acer rubrum", "red maple")},
       {}},
      {"common names equal without case or spaces: no Latin question for either",
       {QuizMode::latin, QuizMode::common},
       {entry("Acer rubrum", "Maple"), entry("Acer saccharum", " maple ")},
       // Both answers fold to one distractor candidate: nothing is left to offer.
       {}},
      {"common names equal without case: common questions stay when a third name exists",
       {QuizMode::latin, QuizMode::common},
       {entry("Acer rubrum", "Maple"), entry("Acer saccharum", " maple "), entry("Quercus alba", "white oak")},
       {"Which common name is recorded for Acer rubrum?", "Which common name is recorded for Acer saccharum?",
        "Which Latin name matches white oak?", "Which common name is recorded for Quercus alba?"}},
      {"Latin names equal without case: no common question for either",
       {QuizMode::common},
       {entry("Acer rubrum", "red maple"), entry("acer Rubrum ", "swamp maple"), entry("Quercus alba", "white oak")},
       {"Which common name is recorded for Quercus alba?"}},
      {"deleted entries and the other kinds are never asked nor offered",
       {QuizMode::latin},
       {entry("Acer rubrum", "red maple"), deleted, entry("Puccinia graminis", "stem rust", {}, "Disease"),
        entry("Popillia japonica", "Japanese beetle", {}, "Insect"),
        entry("Digitaria sanguinalis", "crabgrass", {}, "Weed")},
       {}},
      {"a blank Latin name makes an entry unusable",
       {QuizMode::latin},
       {entry("Acer rubrum", "red maple"), entry("  ", "mystery")},
       {}},
      {"an entry without a common name gives neither name question",
       {QuizMode::latin, QuizMode::common},
       {entry("Acer rubrum", " "), entry("Quercus alba", "white oak"), entry("Ilex opaca", "holly")},
       {"Which Latin name matches white oak?", "Which common name is recorded for Quercus alba?",
        "Which Latin name matches holly?", "Which common name is recorded for Ilex opaca?"}},
      {"a group with every value recorded gives no question; values outside the vocabulary are ignored",
       {QuizMode::traits},
       {entry("Acer rubrum", "red maple", allLight), entry("Ilex opaca", "holly", someLight)},
       {"Which soil moisture is recorded for Acer rubrum?", "Which light is recorded for Ilex opaca?"}},
      {"names in prompts as stored",
       {QuizMode::latin},
       {entry(" Acer rubrum", "red maple "), entry("Quercus alba", "white oak")},
       {"Which Latin name matches red maple ?", "Which Latin name matches white oak?"}},
  };
  for (const EligibilityCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prompts(build(c.modes, c.plants)), c.prompts);
  }
}

TEST(QuizEngine, DistractorsDifferFromEachOtherAndTheAnswerWithoutCase) {
  // Six entries but three distinct Latin names. The common names all differ, so each entry still
  // gets its question, yet only two distractors exist for any of them: three choices, not four.
  const std::vector<Plant> plants = {entry("Acer rubrum", "red maple"),     entry("ACER RUBRUM", "scarlet maple"),
                                     entry(" acer rubrum ", "swamp maple"), entry("Ilex opaca", "holly"),
                                     entry("ILEX OPACA", "American holly"), entry("Quercus alba", "white oak")};
  const auto questions = build({QuizMode::latin}, plants);
  ASSERT_EQ(questions.size(), 6u);
  EXPECT_EQ(questions[0].answer, "Acer rubrum");
  EXPECT_EQ(questions[0].choices, (std::vector<std::string>{"Acer rubrum", "Ilex opaca", "Quercus alba"}));
  // The answer is trimmed; the first spelling met stands for its name.
  EXPECT_EQ(questions[2].answer, "acer rubrum");
  EXPECT_EQ(questions[2].choices, (std::vector<std::string>{"acer rubrum", "Ilex opaca", "Quercus alba"}));
  // The answer keeps its own entry's spelling, while the distractor takes the first spelling in
  // the list, Acer rubrum and not ACER RUBRUM.
  EXPECT_EQ(questions[4].choices, (std::vector<std::string>{"ILEX OPACA", "Acer rubrum", "Quercus alba"}));
}

TEST(QuizEngine, PictureQuestionsUseTheChosenCategoriesOfUsableEntries) {
  Plant rust = entry("Puccinia graminis", "stem rust", {}, "Disease");
  const std::vector<Plant> plants = {entry("Acer rubrum", "red maple"), entry("Quercus alba", "white oak"), rust};
  // Only p1 and p2 qualify: p3 belongs to a disease, p4 to an id that no entry has, and p5 has a
  // category that was not chosen.
  const std::vector<Photo> photos = {
      Photo("p1", plants[0].id, "bark_stem", "p1.png", 1), Photo("p2", plants[1].id, "leaf", "p2.png", 1),
      Photo("p3", rust.id, "leaf", "p3.png", 1),           Photo("p4", "gone", "leaf", "p4.png", 1),
      Photo("p5", plants[1].id, "whole", "p5.png", 1),
  };
  const auto questions = build({QuizMode::pictures}, plants, photos, {"bark_stem", "leaf"});
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0].prompt, "Identify this plant from its bark / stems.");
  EXPECT_EQ(questions[0].answer, "Acer rubrum");
  EXPECT_EQ(questions[0].choices, (std::vector<std::string>{"Acer rubrum", "Quercus alba"}));
  EXPECT_EQ(questions[0].photo, photos[0]);
  EXPECT_EQ(questions[1].prompt, "Identify this plant from its leaves.");
  EXPECT_EQ(questions[1].photo, photos[1]);
  // An empty category set means no pictures, not all of them.
  EXPECT_TRUE(build({QuizMode::pictures}, plants, photos, {}).empty());
}

// Over a realistic library and the system's randomness, every question is
// well formed.
TEST(QuizEngine, EveryQuestionOffersTheAnswerOnceAmongDistinctChoices) {
  test::EntryGenerator generator(3);
  std::vector<Plant> plants;
  std::vector<Photo> photos;
  for (int i = 0; i < 300; ++i) {
    plants.push_back(generator.next("device"));
    // Photos exist for even i only, so i % 6 takes the values 0, 2 and 4, and three categories are
    // covered.
    if (i % 2 == 0) photos.push_back(generator.photoFor(plants.back(), photoCategories()[i % 6]));
  }
  std::set<QuizMode> all(quizModes().begin(), quizModes().end());
  // Each round draws anew from the same library, so repeating widens what the checks see.
  for (int round = 0; round < 20; ++round) {
    const auto questions = buildQuiz(kAllCategories, all, photos, plants);
    ASSERT_EQ(questions.size(), kQuizLength);
    for (const QuizQuestion& q : questions) {
      SCOPED_TRACE(q.prompt);
      ASSERT_GE(q.choices.size(), 2u);
      ASSERT_LE(q.choices.size(), 4u);
      std::set<std::string> folded;
      for (const std::string& choice : q.choices) folded.insert(text::lower(choice));
      // Equal sizes mean that no two choices differ only in case.
      EXPECT_EQ(folded.size(), q.choices.size());
      EXPECT_EQ(std::count(q.choices.begin(), q.choices.end(), q.answer), 1);
      // Checks both directions: a picture question carries a photo, and no other question does.
      EXPECT_EQ(q.photo.has_value(), text::startsWith(q.prompt, "Identify this plant"));
    }
  }
}

}  // namespace
}  // namespace hvl
