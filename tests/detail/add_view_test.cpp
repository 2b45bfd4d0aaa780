/*
 * Checks that the add view draws its cards from a state object and turns card clicks into
 * callbacks. The fixture owns the state; the view reads it through a function, so a test changes
 * the state, calls rebuild() and then looks widgets up by object name. Card actions do not run
 * inside click() but on a later pass of the event loop, so click counters are read after
 * processEvents(). The last test checks the keyboard order of the cards.
 */
#include <QTest>
#include <QToolButton>

#include "app/core/ui/add_view.h"
#include "app/core/ui/detail_widgets.h"
#include "tests/detail/detail_fixture.h"

namespace hvl::test {
namespace {

class AddViewCards : public ::testing::Test {
 protected:
  // The callbacks capture the fixture and count into its members. state is read when the view asks
  // for it, not copied here, so later changes reach the view at its next rebuild. A second call
  // would replace the view and end earlier references to it.
  AddView& make() {
    AddViewActions actions;
    actions.manualEntry = [this] { ++manual; };
    actions.research = [this] { ++research; };
    actions.reviewDraft = [this] { ++reviews; };
    actions.dismissFailure = [this] {
      state.researchFailure.reset();
      view->rebuild();
    };
    view = std::make_unique<AddView>([this] { return state; }, actions);
    return *view;
  }
  QString text(const QWidget* root, const char* name) {
    auto* label = root->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<none>");
  }
  // Looks the card up anew at each call; a pointer kept across rebuild() could name a card that is
  // gone.
  TapCard* card(const char* name) { return view->findChild<TapCard*>(QString::fromLatin1(name)); }
  QWidget* widget(const char* name) { return view->findChild<QWidget*>(QString::fromLatin1(name)); }

  AddViewState state;
  std::unique_ptr<AddView> view;
  int manual = 0, research = 0, reviews = 0;
};

TEST_F(AddViewCards, IdleViewOffersManualEntryAndResearch) {
  AddView& v = make();
  EXPECT_EQ(text(&v, "addHeading"), "Create a library entry");
  EXPECT_EQ(text(card("manualEntryCard"), "cardTitle"), "Manual entry · Plants, Diseases, Insects, Weeds");
  EXPECT_EQ(text(card("manualEntryCard"), "cardText"),
            "Add any plant (including plants not on the NC CPP list), disease, insect or weed. Each entry type has "
            "its own fields and photo categories.");
  EXPECT_EQ(text(card("researchCard"), "cardTitle"), "AI Research · Paid, Windows + Android");
  EXPECT_EQ(text(card("researchCard"), "cardText"),
            "Requires Edit Mode password unless Admin Mode is active. Paid confirmation is always required. Runs "
            "independently while you browse the library.");
  EXPECT_TRUE(card("researchCard")->isEnabled());
  EXPECT_EQ(widget("researchProgressCard"), nullptr);
  EXPECT_EQ(widget("researchDraftCard"), nullptr);
  EXPECT_EQ(widget("researchFailureCard"), nullptr);
  // An empty library gives the count 0 in the same sentence.
  EXPECT_EQ(text(&v, "addFooter"),
            "Database currently contains 0 entries. Plants outside the NC CPP list are fully supported and do not "
            "alter fixed verification batches.");
  card("manualEntryCard")->click();
  card("researchCard")->click();
  EXPECT_EQ(manual, 0);  // after the click has returned
  QApplication::processEvents();
  EXPECT_EQ(manual, 1);
  EXPECT_EQ(research, 1);

  state.entryCount = 12;
  v.rebuild();
  EXPECT_TRUE(text(&v, "addFooter").startsWith("Database currently contains 12 entries. "));
}

TEST_F(AddViewCards, ResearchStatesShowTheirCardsAndLockTheResearchCard) {
  AddView& v = make();
  state.researchRunning = true;
  state.researchPercent = 42;
  state.researchMessage = "Searching plant references";
  v.rebuild();
  EXPECT_FALSE(card("researchCard")->isEnabled());
  // The event pass after this click is needed for the check to mean something: actions are
  // deferred, so the count would be 0 without it even if the disabled card had accepted the click.
  card("researchCard")->click();
  QApplication::processEvents();
  EXPECT_EQ(research, 0);
  EXPECT_EQ(text(widget("researchProgressCard"), "cardTitle"), "Researching · 42%");
  EXPECT_EQ(text(widget("researchProgressCard"), "researchMessage"), "Searching plant references");
  EXPECT_EQ(text(widget("researchProgressCard"), "researchPercent"), "42%");

  state.researchRunning = false;
  state.researchDraftReady = true;
  v.rebuild();
  EXPECT_EQ(widget("researchProgressCard"), nullptr);
  EXPECT_FALSE(card("researchCard")->isEnabled());
  card("researchCard")->click();
  EXPECT_EQ(text(card("researchDraftCard"), "cardTitle"), "New plant entry ready for review!");
  // One event pass serves this click and the one on the disabled research card, so research 0 with
  // reviews 1 shows that only the draft card acted.
  card("researchDraftCard")->click();
  QApplication::processEvents();
  EXPECT_EQ(research, 0);
  EXPECT_EQ(reviews, 1);

  state.researchDraftReady = false;
  // A failure file written by an older run may still hold the type name.
  state.researchFailure = "Bad state: The research answer was empty.";
  v.rebuild();
  EXPECT_TRUE(card("researchCard")->isEnabled());
  EXPECT_EQ(text(widget("researchFailureCard"), "cardTitle"), "AI Research failed");
  EXPECT_EQ(text(widget("researchFailureCard"), "researchFailureText"), "The research answer was empty.");
  // Closing the card hides the shown failure.
  view->findChild<QToolButton*>("dismissResearchFailure")->click();
  QApplication::processEvents();
  EXPECT_EQ(widget("researchFailureCard"), nullptr);
}

// Tab goes from card to card, never stopping on the view's scroll area.
TEST_F(AddViewCards, TabGoesFromCardToCard) {
  AddView& v = make();
  v.resize(800, 700);
  v.show();
  EXPECT_EQ(objectNames(tabStops(v)), (std::vector<std::string>{"manualEntryCard", "researchCard"}));
}

}  // namespace
}  // namespace hvl::test
