/*
 * Drives the editor's form through its named widgets and checks what reaches the library. A test
 * opens a page, types into fields by number, clicks a button and waits for results, which receives
 * true once an entry is stored or deleted and an empty optional when the page is left by Back. A
 * refused save adds nothing there, so those tests look at messages and notices instead. Loops that
 * wait on results clear it first, or the wait would pass on the previous page's answer.
 */
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <map>

#include "app/base/text.h"
#include "app/core/traits.h"
#include "app/ui/chip.h"
#include "tests/editor/editor_fixture.h"

namespace hvl::test {
namespace {

class EditorForm : public EditorFixture {};

// The typed blanks and the final newline are there to be cut: "  Acer rubrum " has to be stored as
// "Acer rubrum". Saving ends after the click returns, hence the wait before the library is read.
TEST_F(EditorForm, NewPlantIsStoredTrimmedWithEveryTextFieldAndCloses) {
  PlantEditor& page = open(newEntry(), false);
  EXPECT_EQ(find<QLabel>("editorTitle")->text(), "New plant");
  EXPECT_EQ(find<QLabel>("editorHeading")->text(), "Plant information");
  EXPECT_EQ(find<QWidget>("editorField2Label")->property("text").toString(), QString::fromStdString(Catalog::label(2)));
  // An entry not yet stored has nothing to delete, so the button is not created at all rather than
  // disabled.
  EXPECT_EQ(page.findChild<QWidget*>("editorDeleteEntry"), nullptr);
  field(2)->setText("  Acer rubrum ");
  field(4)->setText("Red maple");
  field(17)->setText("Native to eastern North America.\n");
  find<QPushButton>("editorSaveEntry")->click();
  ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
  // Comparing the whole list also proves that the page closed once, not twice.
  EXPECT_EQ(results, (std::vector<std::optional<bool>>{true}));

  const std::optional<Plant> saved = storage().byId(page.plant.id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->latin, "Acer rubrum");
  EXPECT_EQ(saved->common, "Red maple");
  EXPECT_EQ(saved->field(17), "Native to eastern North America.");
  // Every text row is written, the untouched ones empty; photo rows never.
  EXPECT_EQ(*saved->fields.find("56"), "");
  EXPECT_FALSE(saved->fields.contains("18"));
  EXPECT_FALSE(saved->fields.contains(EntryTypes::kKindKey));
  EXPECT_EQ(auditEvents(page.plant.id), (std::vector<std::string>{"create"}));
}

// An input shows as many lines as its text has, but at least one and at most its own limit: three
// for field 3, five for fields 17 and 56. Seven lines in field 3 therefore show as 3, and four
// lines in field 17 as 4.
TEST_F(EditorForm, TextInputsGrowWithTheirTextUpToTheirLimit) {
  open(newEntry(), false);
  struct Case {
    int field;
    int lines;
    int shown;
  };
  for (const Case& c : {Case{3, 0, 1}, Case{3, 2, 2}, Case{3, 7, 3}, Case{17, 4, 4}, Case{17, 9, 5}, Case{56, 9, 5}}) {
    QStringList lines;
    // With a count of zero nothing is joined and the text is empty, which still has to show one
    // line.
    for (int i = 0; i < c.lines; ++i) lines << QStringLiteral("line %1").arg(i);
    field(c.field)->setText(lines.join('\n'));
    EXPECT_EQ(field(c.field)->textEdit()->shownLines(), c.shown) << c.field << " with " << c.lines;
  }
}

// Kinds other than Plant replace the general section and the trait auto-fill with their own
// labelled fields, each stored under a key made by EntryTypes::otherKey.
TEST_F(EditorForm, WeedShowsItsLabelledFieldsAndStoresEveryKindKey) {
  PlantEditor& page = open(newEntry("Weed"), false);
  EXPECT_EQ(find<QLabel>("editorTitle")->text(), "New weed");
  EXPECT_EQ(find<QLabel>("editorHeading")->text(), "Weed information");
  EXPECT_EQ(find<QLabel>("editorField2Label")->text(), "Weed name (scientific or common)");
  EXPECT_EQ(find<QLabel>("editorField4Label")->text(), "Other common name");
  EXPECT_EQ(page.findChild<QWidget*>("editorSection-General"), nullptr);
  EXPECT_EQ(page.findChild<QWidget*>("editorAutoFill"), nullptr);
  const auto& labels = EntryTypes::otherFields("Weed");
  // One input is expected for each label of the kind, so a label added to the list without an
  // input fails here.
  ASSERT_EQ(page._otherControllers.size(), labels.size());
  const std::string familyKey = EntryTypes::otherKey("Plant family");
  EXPECT_EQ(find<QLabel>(QString::fromStdString("editorOther-" + familyKey + "Label"))->text(), "Plant family");
  EXPECT_EQ(find<QWidget>("editor-category-whole")->findChild<QToolButton*>("editorCategoryHeader-whole")->text(),
            "Whole weed\n0 photographs attached");

  field(2)->setText("Digitaria sanguinalis");
  field(4)->setText("Crabgrass");
  page.otherField(familyKey)->setText(" Poaceae ");
  find<QToolButton>("editorSaveAction")->click();
  ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
  const Plant saved = *storage().byId(page.plant.id);
  EXPECT_EQ(EntryTypes::kind(saved), "Weed");
  EXPECT_EQ(saved.latin, "Digitaria sanguinalis");
  // No input was given this value; the save itself writes it for a kind other than Plant.
  EXPECT_EQ(saved.field(5), "Other");
  EXPECT_EQ(*saved.fields.find(familyKey), "Poaceae");
  // Fields left alone are stored too, as empty strings, so a reader finds each key of the kind
  // present.
  for (const std::string& label : labels) EXPECT_TRUE(saved.fields.contains(EntryTypes::otherKey(label))) << label;
  EXPECT_EQ(*saved.fields.find(EntryTypes::otherKey("Similar species")), "");
}

// Saving overwrites field 5 but must not drop rows that the page has no input for. Row 9 is such a
// row on a disease page, and its text has to survive.
TEST_F(EditorForm, DiseaseFieldFiveIsOtherWhateverItHeld) {
  Plant disease = stored("Botrytis cinerea", "Disease");
  disease.setField(5, "Shrub");
  disease.fields.set("9", "kept as it was");
  PlantEditor& page = open(disease, true, {}, [] { return true; });
  EXPECT_EQ(find<QLabel>("editorTitle")->text(), "Edit: Botrytis cinerea");
  find<QPushButton>("editorSaveEntry")->click();
  ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
  const Plant saved = *storage().byId(page.plant.id);
  EXPECT_EQ(saved.field(5), "Other");
  EXPECT_EQ(saved.field(9), "kept as it was");
  EXPECT_EQ(auditEvents(saved.id), (std::vector<std::string>{"create", "edit"}));
}

// The page edits its own plant and leaves inputPlant as it was given. Typing must change only the
// first, so that the original remains available for comparison.
TEST_F(EditorForm, EditWorksOnACopyAndStoresAnEdit) {
  Plant entry = newEntry();
  entry.setField(2, "Quercus alba");
  entry.setField(3, "Fagaceae");
  entry.fields.set("7", "  padded  ");
  storage().save(entry, "create");
  const Plant original = *storage().byId(entry.id);
  PlantEditor& page = open(original, true, {}, [] { return true; });
  EXPECT_EQ(field(7)->text(), "  padded  ");  // shown untrimmed
  field(3)->setText("Beech family");
  find<QPushButton>("editorSaveEntry")->click();
  ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
  // Compared after the save, when a page working on the caller's entry would already have changed
  // it.
  EXPECT_EQ(page.inputPlant, original);
  const Plant saved = *storage().byId(entry.id);
  EXPECT_EQ(saved.field(3), "Beech family");
  // The user never touched this field, yet its outer blanks are removed on saving.
  EXPECT_EQ(saved.field(7), "padded");
  EXPECT_EQ(saved.created_at, original.created_at);
  // An edit keeps the creation time and has to move the update time strictly forward; an equal
  // time would fail.
  EXPECT_GT(saved.updated_at, original.updated_at);
  EXPECT_EQ(auditEvents(entry.id), (std::vector<std::string>{"create", "edit"}));
}

// The inputs rewrite some characters of what they show; a field the user did
// not touch is saved as its stored value trimmed, with nothing inside changed.
TEST_F(EditorForm, UntouchedFieldsAreSavedAsTheirStoredValueTrimmed) {
  const std::string nbsp = "\u00A0";
  // Each text holds something an input may alter when it shows it. The last is longer than 32,767
  // characters, the default limit of a QLineEdit, so a single-line input left at that limit would
  // cut it short.
  const std::string inner[] = {
      "no-break" + nbsp + "space",
      "windows\r\nline\r\nends",
      "lone\rcarriage return",
      "line\u2028and\u2029paragraph separators",
      "tab\tinside",
      std::string(40000, 'w') + nbsp + "long",
  };
  for (const std::string& kind : {std::string("Plant"), std::string("Disease")}) {
    for (size_t i = 0; i < std::size(inner); ++i) {
      // The blanks around the text are to be trimmed and the inside kept. In field 2 the case
      // number follows, which keeps the names distinct within the kind and turns the trailing
      // blanks into inner ones that must be kept as well.
      const std::string value = nbsp + "  " + inner[i] + " \r\n";
      Plant entry = newEntry(kind);
      // The name field of every kind, a single-line one for the other kinds.
      std::map<std::string, std::string> storedFields{{"2", value + std::to_string(i)}, {"4", value}};
      // Plants and the other kinds have different inputs, so the awkward text is put into one of
      // each sort that the kind offers.
      if (kind == "Plant") {
        storedFields["17"] = value;  // a five-line input
        storedFields["3"] = value;   // a three-line input
      } else {
        storedFields[EntryTypes::otherKey(EntryTypes::otherFields(kind).front())] = value;
      }
      for (const auto& [key, text] : storedFields) entry.fields.set(key, text);
      // The rows above were written straight into fields, so latin and common are given the same
      // texts here to agree with rows 2 and 4.
      entry.latin = storedFields["2"];
      entry.common = value;
      storage().save(entry, "create");
      // Without this the wait below would end at once on the previous round's result, before this
      // save is done.
      results.clear();
      PlantEditor& page = open(*storage().byId(entry.id), true, {}, [] { return true; });
      find<QPushButton>("editorSaveEntry")->click();
      ASSERT_TRUE(waitUntil([&] { return !results.empty(); })) << kind << " " << i;
      const Plant saved = *storage().byId(page.plant.id);
      // The expected value is worked out from the stored text and not from what the input shows,
      // so any character rewritten on the way through the input is caught.
      for (const auto& [key, text] : storedFields)
        EXPECT_EQ(*saved.fields.find(key), text::trim(text)) << kind << " field " << key << " case " << i;
      EXPECT_EQ(saved.latin, text::trim(storedFields["2"])) << kind << " " << i;
      if (kind != "Plant") {
        EXPECT_EQ(saved.field(5), "Other");
      }
    }
  }
}

// A field the user changed is saved as typed, trimmed.
TEST_F(EditorForm, AnEditedFieldIsSavedAsTyped) {
  Plant entry = newEntry("Insect");
  entry.setField(2, "Popillia japonica");
  // Again longer than the default limit of a QLineEdit, so the size check below fails if the input
  // cuts its text.
  entry.setField(4, std::string(33000, 'j'));
  storage().save(entry, "create");
  open(*storage().byId(entry.id), true, {}, [] { return true; });
  EXPECT_EQ(field(4)->text().size(), 33000);  // a long name is shown whole
  // Once changed, the field must give up its long stored value and save what the input now holds.
  field(4)->setText(" Japanese beetle ");
  find<QPushButton>("editorSaveEntry")->click();
  ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
  EXPECT_EQ(storage().byId(entry.id)->field(4), "Japanese beetle");
}

// Tab goes through the page in reading order, and never stops on the page's
// scroll area, which shows no focus.
TEST_F(EditorForm, TabFollowsReadingOrder) {
  PlantEditor& page = open(stored("Botrytis cinerea", "Disease"), true, {}, [] { return true; });
  // The stops are compared by object name as one whole list, so an extra stop fails the test just
  // as a missing or misplaced one does.
  const std::vector<std::string> stops = objectNames(tabStops(page));
  std::vector<std::string> expected{"editorBack", "editorSaveAction", "editorField2", "editorField4"};
  // The kind's own fields come from the same list the page uses and follow it when it grows,
  // whereas the category order is spelled out and has to be changed by hand.
  for (const std::string& label : EntryTypes::otherFields("Disease"))
    expected.push_back("editorOther-" + EntryTypes::otherKey(label));
  for (const char* category : {"whole", "leaf", "bark_stem", "flower", "fruit", "propagation"})
    expected.push_back(std::string("editorCategoryHeader-") + category);
  expected.push_back("editorSaveEntry");
  expected.push_back("editorDeleteEntry");
  EXPECT_EQ(stops, expected);
}

// A name made only of blanks counts as empty. The refusal happens inside the click, before any
// work for the library starts, so the message can be read straight away.
TEST_F(EditorForm, BlankNameIsRefusedUnderTheFieldAndNothingIsStored) {
  struct Case {
    std::string kind;
    QString message;
  };
  for (const Case& c : {Case{"Plant", "Latin name is required"}, Case{"Insect", "Name is required"}}) {
    SCOPED_TRACE(c.kind);
    results.clear();
    open(newEntry(c.kind), false);
    field(2)->setText("   ");
    field(4)->setText("Something");
    find<QPushButton>("editorSaveEntry")->click();
    EXPECT_EQ(field(2)->error(), c.message);
    EXPECT_TRUE(find<QLabel>("editorField2Error")->isVisible());
    EXPECT_FALSE(editor->_saving);
    // Lets anything started by mistake finish first; otherwise the empty results and the missing
    // entry would prove nothing.
    EXPECT_TRUE(settle());
    EXPECT_TRUE(results.empty());
    EXPECT_FALSE(storage().byId(editor->plant.id));
    // A valid name clears the message on the next save.
    field(2)->setText("Named now");
    find<QPushButton>("editorSaveEntry")->click();
    ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
    EXPECT_EQ(field(2)->error(), "");
    Plant saved = *storage().byId(editor->plant.id);
    storage().erase(saved);
    editor.reset();
  }
}

// The name's message appears in a line kept free for it, so nothing under the
// field moves when a save is refused (a pointer aimed at a button still hits it).
TEST_F(EditorForm, ARefusedNameMovesNothingUnderIt) {
  for (const std::string& kind : {std::string("Plant"), std::string("Weed")}) {
    SCOPED_TRACE(kind);
    open(newEntry(kind), false);
    auto* save = find<QPushButton>("editorSaveEntry");
    auto* next = field(4)->input();
    // Pending events are handled first, so a layout change caused by the message is applied before
    // measuring. Positions are taken inside the page's content, which keeps scrolling out of the
    // comparison.
    auto placeOf = [&](QWidget* w) {
      QApplication::processEvents();
      return w->mapTo(find<QWidget>("editorContent"), QPoint(0, 0));
    };
    const QPoint saveBefore = placeOf(save);
    const QPoint nextBefore = placeOf(next);
    // The new entry's name was never filled in, so this click is certain to be refused.
    save->click();
    ASSERT_FALSE(field(2)->error().isEmpty());
    EXPECT_EQ(placeOf(save), saveBefore);
    EXPECT_EQ(placeOf(next), nextBefore);
    editor.reset();
  }
}

// Names are compared without regard to case within one kind. This refusal comes after saving has
// begun, so the test waits for _saving to fall and not for results, which stay empty.
TEST_F(EditorForm, NameTakenWithinItsKindIsRefusedAndTheInputKept) {
  stored("Acer rubrum");
  PlantEditor& page = open(newEntry(), false);
  field(2)->setText("ACER RUBRUM");
  field(4)->setText("typed");
  find<QPushButton>("editorSaveEntry")->click();
  ASSERT_TRUE(waitUntil([&] { return !page._saving; }));
  EXPECT_EQ(notices(), (std::vector<QString>{"Unable to save: This name already exists within the "
                                             "selected entry category."}));
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(field(4)->text(), "typed");
  EXPECT_FALSE(storage().byId(page.plant.id));
  // The button has to work again after a refusal, or the user could not correct the name and
  // retry.
  EXPECT_TRUE(find<QPushButton>("editorSaveEntry")->isEnabled());

  // The same name in another kind is free.
  open(newEntry("Disease"), false);
  field(2)->setText("Acer rubrum");
  find<QPushButton>("editorSaveEntry")->click();
  ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
  EXPECT_EQ(results.back(), std::optional<bool>(true));
}

// Takes the same page through a cancelled deletion, one tried after Edit Mode has ended, and one
// that goes through.
TEST_F(EditorForm, DeleteAsksFirstAndLeavesATombstone) {
  const Plant entry = stored("Cornus florida");
  bool unlocked = true;
  // The page is given a function, not a value, so changing this variable later changes what the
  // open page is told.
  PlantEditor& page = open(entry, true, {}, [&] { return unlocked; });

  ui::DialogSeam::answerNext(ui::DialogAnswer::cancel());
  find<QPushButton>("editorDeleteEntry")->click();
  EXPECT_TRUE(settle());
  ASSERT_EQ(ui::DialogSeam::opened().size(), 1u);
  EXPECT_EQ(ui::DialogSeam::opened()[0].title, "Delete entry?");
  EXPECT_FALSE(storage().byId(entry.id)->deleted);

  unlocked = false;
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  find<QPushButton>("editorDeleteEntry")->click();
  EXPECT_TRUE(settle());
  EXPECT_EQ(notices(), (std::vector<QString>{"Edit Mode has expired."}));
  EXPECT_FALSE(storage().byId(entry.id)->deleted);
  EXPECT_TRUE(results.empty());

  unlocked = true;
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  find<QPushButton>("editorDeleteEntry")->click();
  ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
  EXPECT_EQ(results, (std::vector<std::optional<bool>>{true}));
  // The entry can still be read by its id after deletion, with only its deleted mark set.
  EXPECT_TRUE(storage().byId(entry.id)->deleted);
  EXPECT_EQ(auditEvents(entry.id), (std::vector<std::string>{"create", "delete"}));
  // The page's working copy is marked too, and does not go on claiming a live entry.
  EXPECT_TRUE(page.plant.deleted);
}

// Auto-fill reads what is typed in the inputs at that moment and puts the recognised traits into
// the page's working copy. The library changes only at the later save.
TEST_F(EditorForm, AutoFillTakesTheUnsavedTextsAndStoresNothing) {
  PlantEditor& page = open(newEntry(), false);
  field(2)->setText("Ilex opaca");
  field(23)->setText("Leaf margins spiny, sometimes entire");
  field(6)->setText("Evergreen");
  find<QPushButton>("editorAutoFill")->click();
  // A missing trait gives a null pointer, so the check must come before the value is read. The
  // pointer leads into the working copy, which the chip clicks further down change.
  const auto* margin = page.plant.traits.find("Leaf margin");
  ASSERT_TRUE(margin);
  // The values are not listed in the order of the typed text, where spiny comes before entire.
  EXPECT_EQ(*margin, (std::vector<std::string>{"Entire", "Spiny"}));
  EXPECT_EQ(page.plant.latin, "Ilex opaca");
  EXPECT_TRUE(find<QPushButton>("traitChip-Leaf margin-Spiny")->isChecked());
  EXPECT_FALSE(find<QPushButton>("traitChip-Leaf margin-Lobed")->isChecked());
  EXPECT_EQ(find<QToolButton>("editorTraitsHeader-Leaf margin")->text(), "Leaf margin   (2)");
  EXPECT_EQ(*page.plant.traits.find("Foliage habit"), (std::vector<std::string>{"Evergreen"}));
  EXPECT_TRUE(storage().allPlants(true).empty());

  // Chips change the working copy; the count follows at once.
  find<QPushButton>("traitChip-Leaf margin-Spiny")->click();
  find<QPushButton>("traitChip-Leaf margin-Entire")->click();
  // Clearing the last chip leaves the trait in place with an empty list; the lookup is expected to
  // find it still.
  EXPECT_TRUE(page.plant.traits.find("Leaf margin")->empty());
  EXPECT_EQ(find<QToolButton>("editorTraitsHeader-Leaf margin")->text(), "Leaf margin   (0)");
  find<QPushButton>("traitChip-Flower color-Red")->click();
  find<QPushButton>("editorSaveEntry")->click();
  ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
  const Plant saved = *storage().byId(page.plant.id);
  EXPECT_EQ(*saved.traits.find("Flower color"), (std::vector<std::string>{"Red"}));
  // This trait was filled in by the text search and never clicked, so it shows that auto-filled
  // values are saved along with chosen ones.
  EXPECT_EQ(*saved.traits.find("Foliage habit"), (std::vector<std::string>{"Evergreen"}));
}

// Leaving by Back is told apart from a save by its empty result. It happens inside the click and
// asks no question, even though typed text is lost.
TEST_F(EditorForm, BackClosesWithoutAResultAndStoresNothing) {
  const Plant entry = stored("Magnolia grandiflora");
  open(entry, true, {}, [] { return true; });
  field(4)->setText("typed, never saved");
  find<QToolButton>("editorBack")->click();
  EXPECT_EQ(results, (std::vector<std::optional<bool>>{std::nullopt}));
  EXPECT_TRUE(ui::DialogSeam::opened().empty());
  // The whole entry is compared, so even a changed update time would show that something was
  // written.
  EXPECT_EQ(*storage().byId(entry.id), entry);
}

}  // namespace
}  // namespace hvl::test
