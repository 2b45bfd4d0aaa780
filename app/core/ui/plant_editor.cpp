/*
 * Builds the entry form, keeps a working copy of the entry and runs saving and deletion on a
 * worker thread. Typed text stays in the inputs until autoFill or save copies it into `plant`,
 * while a trait chip changes `plant` at once through setTrait. A save validates, sets _saving,
 * copies the form and hands a snapshot to runEditorSave; finishSave then takes the outcome into
 * the page. Deletion holds the same flag, and updateBusy has to follow each change of it so that
 * the buttons agree with busy(). Saving, deleting and going back all end in finish, which emits
 * closed.
 */
#include "app/core/ui/plant_editor.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/catalog.h"
#include "app/core/entry_types.h"
#include "app/core/storage.h"
#include "app/core/trait_inference.h"
#include "app/core/traits.h"
#include "app/core/ui/editor_flow_layout.h"
#include "app/core/ui/editor_save_outcome.h"
#include "app/core/ui/editor_text_field.h"
#include "app/platform/fs.h"
#include "app/ui/background.h"
#include "app/ui/chip.h"
#include "app/ui/collapsible_section.h"
#include "app/ui/dialogs.h"
#include "app/ui/failure_text.h"
#include "app/ui/icons.h"
#include "app/ui/qt_text.h"

namespace hvl {

namespace {

using ui::qs;

// A section header is a button, whose "&" would mark a shortcut letter.
QString headerText(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

// What the form holds for a field, trimmed at both ends.
std::string trimmed(const EditorTextField& input) { return text::trim(input.value()); }

// A run of catalog rows under one header; `first` and `last` are both included.
struct CatalogSection {
  const char* title;
  int first;
  int last;
};

// Rows between two ranges get no input: General ends at 17 and Leaves starts at 19, so field(18)
// is null. Code that walks the catalog rows must therefore check field(n) before using it.
constexpr CatalogSection kSections[] = {
    {"General", 2, 17},  {"Leaves", 19, 25}, {"Bark & stems", 27, 33},
    {"Flowers", 35, 42}, {"Fruit", 44, 51},  {"Propagation", 53, 56},
};

// Long-text fields grow further than the rest.
int maxLinesOf(int n) {
  // The cases are catalog row numbers, and five of them (17, 25, 42, 51, 56) are the last rows of
  // their sections in kSections. Renumbering rows means changing both places.
  switch (n) {
    case 17:
    case 25:
    case 29:
    case 32:
    case 42:
    case 51:
    case 56:
      return 5;
    default:
      return 3;
  }
}

struct KindNames {
  const char* name;
  const char* common;
};

// Captions for rows 2 and 4 of an entry that is not a Plant. Any kind other than Disease and
// Insect gets the Weed captions.
KindNames namesOf(const std::string& kind) {
  if (kind == "Disease") return {"Disease / pathogen name", "Common disease name"};
  if (kind == "Insect") return {"Insect / pest name", "Common insect name"};
  return {"Weed name (scientific or common)", "Other common name"};
}

// A key the entry does not have reads as empty text, so an input can be filled without asking
// first whether the field exists. Numbered rows use their decimal number as key, such as "2".
std::string valueOf(const Plant& plant, const std::string& key) {
  const auto value = plant.fields.find(key);
  return value ? std::string(*value) : std::string();
}

QLabel* paragraph(const QString& text, const QString& name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setWordWrap(true);
  return label;
}

}  // namespace

// The order of the steps matters: buildPage reads `plant` and creates the widgets that updateTitle
// and updateBusy then use without a null check, apart from the delete button.
PlantEditor::PlantEditor(PlantStorage& storage, Plant plant, bool isEdit, std::vector<ResearchPhoto> pendingPhotos,
                         Check editUnlocked, Check photoDeletionAvailable, QWidget* parent)
    : QWidget(parent),
      storage(storage),
      inputPlant(std::move(plant)),
      isEdit(isEdit),
      pendingPhotos(std::move(pendingPhotos)),
      editUnlocked(std::move(editUnlocked)),
      photoDeletionAvailable(std::move(photoDeletionAvailable)) {
  setObjectName(QStringLiteral("plantEditor"));
  // `this->` is needed because the parameter `plant` hides the member and has already been moved
  // from. The copy is taken from inputPlant for the same reason.
  this->plant = inputPlant.copy();
  // Here too the parameter of the same name is moved from; the member holds the list. `pending`
  // shrinks as photographs are stored, while the input list stays as given.
  pending = this->pendingPhotos;
  _stored = isEdit;
  buildPage();
  updateTitle();
  decodePendingThumbnails();
  _reloadEditorPhotos();
  updateBusy();
}

PlantEditor::~PlantEditor() = default;

// The title bar sits outside the scroll area, so Back and Save stay in view however far the form
// is scrolled.
void PlantEditor::buildPage() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("editorTitleBar"));
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(8, 6, 8, 6);
  _backButton = new QToolButton(bar);
  _backButton->setObjectName(QStringLiteral("editorBack"));
  ui::setThemedIcon(_backButton, ui::Icon::back);
  _backButton->setIconSize(QSize(24, 24));
  _backButton->setAutoRaise(true);
  _backButton->setToolTip(QStringLiteral("Back"));
  _backButton->setAccessibleName(QStringLiteral("Back"));
  connect(_backButton, &QToolButton::clicked, this, &PlantEditor::back);
  _title = new QLabel(bar);
  _title->setObjectName(QStringLiteral("editorTitle"));
  QFont titleFont = _title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.35);
  _title->setFont(titleFont);
  _saveAction = new QToolButton(bar);
  _saveAction->setObjectName(QStringLiteral("editorSaveAction"));
  ui::setThemedIcon(_saveAction, ui::Icon::save);
  _saveAction->setIconSize(QSize(24, 24));
  _saveAction->setAutoRaise(true);
  _saveAction->setToolTip(QStringLiteral("Save"));
  _saveAction->setAccessibleName(QStringLiteral("Save"));
  connect(_saveAction, &QToolButton::clicked, this, &PlantEditor::save);
  barLayout->addWidget(_backButton);
  barLayout->addWidget(_title, 1);
  barLayout->addWidget(_saveAction);
  outer->addWidget(bar);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("editorScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // Not a stop of its own for Tab: it shows no focus; Tab goes through its contents.
  scroll->setFocusPolicy(Qt::NoFocus);
  auto* content = new QWidget(scroll);
  content->setObjectName(QStringLiteral("editorContent"));
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(16, 8, 16, 16);
  layout->setSpacing(8);

  const std::string kind = EntryTypes::kind(plant);
  auto* heading = new QLabel(qs(kind + " information"), content);
  heading->setObjectName(QStringLiteral("editorHeading"));
  QFont headingFont = heading->font();
  headingFont.setBold(true);
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.2);
  heading->setFont(headingFont);
  layout->addWidget(heading);
  layout->addWidget(paragraph(QStringLiteral("All information is manually reviewable. A name is required; the NC CPP "
                                             "reference list does not limit new entries."),
                              QStringLiteral("editorIntro"), content));

  // The kind is read once, while the page is built. validate and copyFormIntoPlant rely on the
  // inputs created here matching it.
  if (EntryTypes::isPlant(plant)) {
    buildPlantSections(layout);
    buildTraits(layout);
  } else {
    buildKindFields(layout);
  }
  buildPhotoPanel(layout);

  _saveEntry = new QPushButton(QStringLiteral("Save entry"), content);
  ui::setThemedIcon(_saveEntry, ui::Icon::save);
  _saveEntry->setObjectName(QStringLiteral("editorSaveEntry"));
  connect(_saveEntry, &QPushButton::clicked, this, &PlantEditor::save);
  layout->addWidget(_saveEntry);
  // isEdit is fixed, so a new entry gets no delete button even after its first save. _deleteEntry
  // then stays null, which updateBusy checks.
  if (isEdit) {
    _deleteEntry = new QPushButton(QStringLiteral("Delete entry"), content);
    ui::setThemedIcon(_deleteEntry, ui::Icon::remove);
    _deleteEntry->setObjectName(QStringLiteral("editorDeleteEntry"));
    connect(_deleteEntry, &QPushButton::clicked, this, &PlantEditor::deleteEntry);
    layout->addWidget(_deleteEntry);
  }
  layout->addStretch(1);
  // Set only once the layout is in place: QScrollArea needs the widget's layout to exist before
  // setWidget, or the contents may not show.
  scroll->setWidget(content);
  outer->addWidget(scroll, 1);
}

// Rows 2 and 4 go into _fieldControllers as they do for a Plant, so validate finds the name under
// 2 for every kind. The kind's own fields have text keys and go into _otherControllers.
void PlantEditor::buildKindFields(QVBoxLayout* layout) {
  QWidget* parent = layout->parentWidget();
  const std::string kind = EntryTypes::kind(plant);
  const KindNames names = namesOf(kind);
  auto* name = new EditorTextField(QString::fromUtf8(names.name), 0, QStringLiteral("editorField2"), parent);
  auto* common = new EditorTextField(QString::fromUtf8(names.common), 0, QStringLiteral("editorField4"), parent);
  // Only the name can be given an error by validate, so only it keeps room for one.
  name->reserveErrorLine();
  name->setStoredValue(valueOf(plant, "2"));
  common->setStoredValue(valueOf(plant, "4"));
  _fieldControllers[2] = name;
  _fieldControllers[4] = common;
  layout->addWidget(name);
  layout->addWidget(common);
  for (const std::string& label : EntryTypes::otherFields(kind)) {
    const std::string key = EntryTypes::otherKey(label);
    auto* input = new EditorTextField(qs(label), 3, qs("editorOther-" + key), parent);
    input->setStoredValue(valueOf(plant, key));
    _otherControllers[key] = input;
    layout->addWidget(input);
  }
}

void PlantEditor::buildPlantSections(QVBoxLayout* layout) {
  QWidget* parent = layout->parentWidget();
  for (const CatalogSection& section : kSections) {
    const QString title = QString::fromUtf8(section.title);
    // Only General, whose first row is 2, starts open; it holds the required name.
    auto* box = new ui::CollapsibleSection(headerText(title), parent, section.first == 2);
    box->setObjectName(QStringLiteral("editorSection-") + title);
    box->header()->setObjectName(QStringLiteral("editorSectionHeader-") + title);
    // `<=` because `last` belongs to the section: Leaves, 19 to 25, makes seven inputs.
    for (int n = section.first; n <= section.last; ++n) {
      auto* input = new EditorTextField(qs(Catalog::label(n)), maxLinesOf(n), QStringLiteral("editorField%1").arg(n),
                                        box->content());
      input->setStoredValue(valueOf(plant, std::to_string(n)));
      if (n == 2) input->reserveErrorLine();
      _fieldControllers[n] = input;
      box->contentLayout()->addWidget(input);
    }
    layout->addWidget(box);
  }
}

void PlantEditor::buildTraits(QVBoxLayout* layout) {
  QWidget* parent = layout->parentWidget();
  auto* row = new QHBoxLayout;
  auto* heading = new QLabel(QStringLiteral("Simplified identification traits"), parent);
  heading->setObjectName(QStringLiteral("editorTraitsHeading"));
  QFont font = heading->font();
  font.setBold(true);
  heading->setFont(font);
  _autoFill = new QPushButton(QStringLiteral("Auto-fill"), parent);
  ui::setThemedIcon(_autoFill, ui::Icon::wand);
  _autoFill->setObjectName(QStringLiteral("editorAutoFill"));
  connect(_autoFill, &QPushButton::clicked, this, &PlantEditor::autoFill);
  row->addWidget(heading, 1);
  row->addWidget(_autoFill);
  layout->addLayout(row);
  layout->addWidget(paragraph(QStringLiteral("Auto-fill uses recognized terms from the corresponding Morvessa fields. "
                                             "Always check the selected traits."),
                              QStringLiteral("editorTraitsNote"), parent));
  // Each group of the vocabulary becomes a closed section with one chip per value. Sections and
  // chips are kept by group name so that updateTraitTitles can find them again.
  for (const TraitGroup& group : Traits::vocabulary()) {
    auto* section = new ui::CollapsibleSection(qs(group.name), parent, false);
    section->setObjectName(qs("editorTraits-" + group.name));
    section->header()->setObjectName(qs("editorTraitsHeader-" + group.name));
    auto* chips = new QWidget(section->content());
    chips->setObjectName(qs("editorTraitChips-" + group.name));
    auto* flow = new EditorFlowLayout(chips);
    for (const std::string& value : group.values) {
      auto* chip = new ui::Chip(qs(value), chips);
      chip->setObjectName(qs("traitChip-" + group.name + "-" + value));
      const auto* chosen = plant.traits.find(group.name);
      // Checked before the signal is connected, so showing the stored choice does not call
      // setTrait.
      chip->setChecked(chosen && std::find(chosen->begin(), chosen->end(), value) != chosen->end());
      // The group name and value are captured by copy, because the handler runs long after the
      // loop variables are gone.
      connect(chip, &ui::Chip::toggled, this, [this, name = group.name, value](bool on) {
        if (!_settingChips) setTrait(name, value, on);
      });
      flow->addWidget(chip);
      _traitChips[group.name].push_back(chip);
    }
    section->contentLayout()->addWidget(chips);
    _traitSections[group.name] = section;
    layout->addWidget(section);
  }
  // The headers were created with the bare group name; this adds the counts.
  updateTraitTitles();
}

// Adds or removes one value in the working copy. Adding a value already there changes nothing, and
// removing takes out every equal one. A group whose last value goes stays in the map with an empty
// list, which shows as (0).
void PlantEditor::setTrait(const std::string& group, const std::string& value, bool selected) {
  std::vector<std::string>* values = plant.traits.find(group);
  if (!values) {
    plant.traits.set(group, {});
    // Looked up again because the first lookup gave null; `values` must point at the list just
    // stored.
    values = plant.traits.find(group);
  }
  if (selected) {
    if (std::find(values->begin(), values->end(), value) == values->end()) values->push_back(value);
  } else {
    values->erase(std::remove(values->begin(), values->end(), value), values->end());
  }
  updateTraitTitles();
}

// Brings headers and chips in line with plant.traits, so call it after any change to the traits.
// The count is the length of the stored list: two values give "(2)", and a stored value that has
// no chip is still counted.
void PlantEditor::updateTraitTitles() {
  // setChecked can emit toggled, which would call setTrait and come back here. While this flag is
  // set the chip handler ignores the signal.
  _settingChips = true;
  for (const TraitGroup& group : Traits::vocabulary()) {
    const auto* chosen = plant.traits.find(group.name);
    const size_t count = chosen ? chosen->size() : 0;
    auto section = _traitSections.find(group.name);
    if (section != _traitSections.end())
      section->second->setTitle(headerText(qs(group.name) + QStringLiteral("   (%1)").arg(count)));
    for (ui::Chip* chip : _traitChips[group.name]) {
      // The chip's text is the value itself, so showing other words on a chip would break this
      // comparison.
      const std::string value = chip->text().toStdString();
      chip->setChecked(chosen && std::find(chosen->begin(), chosen->end(), value) != chosen->end());
    }
  }
  _settingChips = false;
}

// Null for a row without an input, which includes most rows when the entry is not a Plant.
EditorTextField* PlantEditor::field(int n) const {
  auto it = _fieldControllers.find(n);
  return it == _fieldControllers.end() ? nullptr : it->second;
}

EditorTextField* PlantEditor::otherField(const std::string& key) const {
  auto it = _otherControllers.find(key);
  return it == _otherControllers.end() ? nullptr : it->second;
}

// Follows isEdit and not _stored, so a new entry keeps its "New insect" style of title after its
// first save.
void PlantEditor::updateTitle() {
  if (isEdit)
    _title->setText(qs("Edit: " + plant.latin));
  else
    _title->setText(qs("New " + text::lower(EntryTypes::kind(plant))));
}

void PlantEditor::updateBusy() {
  const bool idle = !busy();
  _saveAction->setEnabled(idle);
  _saveEntry->setEnabled(idle);
  if (_deleteEntry) _deleteEntry->setEnabled(idle);
  for (auto& [category, button] : _addPhoto) button->setEnabled(idle);
  // Unlike adding a photograph, the online search stays available while photographs are being
  // managed or attached; only a save or deletion blocks it.
  for (auto& [category, button] : _findOnline) button->setEnabled(!_saving);
  redrawPhotos();
}

// The inputs are copied first so that inference sees what is typed now and not what was last
// stored. Nothing is written to the library until a save.
void PlantEditor::autoFill() {
  for (int n : Catalog::textRows())
    if (EditorTextField* input = field(n)) plant.setField(n, trimmed(*input));
  // The present traits are passed in along with the fields, and the result replaces the whole set.
  plant.traits = inferTraits(plant.fields, plant.traits);
  updateTraitTitles();
  updateTitle();
}

// Only row 2 is checked, after trimming, so a name of spaces counts as missing. A valid name also
// clears an error left by an earlier try.
bool PlantEditor::validate() {
  EditorTextField* name = field(2);
  if (!name) return true;
  if (trimmed(*name).empty()) {
    name->setError(EntryTypes::isPlant(plant) ? QStringLiteral("Latin name is required")
                                              : QStringLiteral("Name is required"));
    return false;
  }
  name->setError({});
  return true;
}

// For a Plant, catalog rows without an input are skipped and keep the value they had.
void PlantEditor::copyFormIntoPlant() {
  if (EntryTypes::isPlant(plant)) {
    for (int n : Catalog::textRows())
      if (EditorTextField* input = field(n)) plant.setField(n, trimmed(*input));
    return;
  }
  plant.setField(2, trimmed(*field(2)));
  plant.setField(4, trimmed(*field(4)));
  plant.setField(5, "Other");
  for (const std::string& label : EntryTypes::otherFields(EntryTypes::kind(plant))) {
    const std::string key = EntryTypes::otherKey(label);
    // at() finds each input because buildKindFields walked the same list of labels. A key without
    // an input would throw, and save reports that as a failed save.
    plant.fields.set(key, trimmed(*_otherControllers.at(key)));
  }
}

// Nothing changes if the page is busy or the name is missing. Once _saving is set, each path that
// leaves the page open must clear it and call updateBusy, or the Save buttons stay disabled.
void PlantEditor::save() {
  if (busy()) return;
  if (!validate()) return;
  _saving = true;
  updateBusy();
  try {
    copyFormIntoPlant();
  } catch (...) {
    ui::notice(this, QStringLiteral("Unable to save: ") + ui::failureText(std::current_exception()));
    _saving = false;
    updateBusy();
    return;
  }
  // What this save writes is fixed here: the entry as the form stands and the
  // pending photographs as chosen now. Exclude stays usable while the save
  // runs, but only a later save sees its effect.
  EditorSaveRequest request{plant, pending, _stored ? "edit" : "create"};
  // The work uses only the store and its own request, never the page, so the form can be edited
  // while it runs.
  ui::Background::run(
      this, [&store = storage, request = std::move(request)] { return runEditorSave(store, request); },
      [this](EditorSaveOutcome outcome) { finishSave(std::move(outcome)); },
      [this](std::exception_ptr error) {
        ui::notice(this, QStringLiteral("Unable to save: ") + ui::failureText(error));
        _saving = false;
        updateBusy();
      });
}

void PlantEditor::finishSave(EditorSaveOutcome outcome) {
  // The entry is in the library now, whatever became of its photographs: the
  // page follows the stored entry, and the photographs that were attached
  // leave the pending list, so a second save neither creates the entry again
  // nor attaches them twice.
  _stored = true;
  // Only the stamps are taken over. Replacing the whole entry would lose trait chips changed while
  // the save was running.
  plant.updated_at = outcome.saved.updated_at;
  plant.updated_by = outcome.saved.updated_by;
  // One pending item is removed per attached photograph: with A, B and C pending and A and C
  // attached, B stays for the next save. One excluded in the meantime is no longer found and is
  // skipped.
  for (const ResearchPhoto& attached : outcome.attached) {
    auto it = std::find(pending.begin(), pending.end(), attached);
    if (it != pending.end()) pending.erase(it);
  }
  redrawPending();
  if (!outcome.failures.empty()) {
    QStringList texts;
    for (const std::string& failure : outcome.failures) texts << qs(failure);
    ui::notice(this, QStringLiteral("Saved plant. Some photos failed: ") + texts.join(QStringLiteral("; ")));
  }
  // A slot on closed may destroy the page during finish, so no member may be touched afterwards
  // unless `self` is still set. If the page remains, it becomes usable again.
  QPointer<PlantEditor> self(this);
  finish(true);
  if (!self) return;
  _saving = false;
  updateBusy();
}

void PlantEditor::deleteEntry() {
  if (!isEdit) return;
  QPointer<PlantEditor> self(this);
  const bool confirmed = ui::confirm(this, QStringLiteral("Delete entry?"),
                                     QStringLiteral("This entry will be hidden from the library and future "
                                                    "identification results. Its record is retained as a "
                                                    "synchronization tombstone and can be recovered from a backup."),
                                     QStringLiteral("Delete entry"));
  // The page may have gone or become busy while the question was open. `self` is tested before
  // busy(), which reads members.
  if (!confirmed || !self || busy()) return;
  // Asked after the confirmation, so an Edit Mode that runs out while the dialog is open still
  // stops the deletion. Without a check the deletion goes ahead.
  if (editUnlocked && !editUnlocked()) {
    ui::notice(this, QStringLiteral("Edit Mode has expired."));
    return;
  }
  // The deletion is a store write like a save: it holds the same flag, so
  // neither a save nor a second deletion can start meanwhile.
  _saving = true;
  updateBusy();
  // The worker erases through its own copy of the entry, hence `mutable`, and returns that copy so
  // that the page can take over the deletion mark and stamps.
  ui::Background::run(
      this,
      [&store = storage, entry = plant]() mutable {
        store.erase(entry);
        return entry;
      },
      [this](Plant erased) {
        plant.deleted = erased.deleted;
        plant.updated_at = erased.updated_at;
        plant.updated_by = erased.updated_by;
        // Guarded as in finishSave, since closed may destroy the page here too.
        QPointer<PlantEditor> self(this);
        finish(true);
        if (!self) return;
        _saving = false;
        updateBusy();
      },
      [this](std::exception_ptr error) {
        ui::notice(this, QStringLiteral("Deletion failed: ") + ui::failureText(error));
        _saving = false;
        updateBusy();
      });
}

// Works during a save or deletion as well, because updateBusy leaves the back button enabled.
void PlantEditor::back() { finish(std::nullopt); }

// Callers must treat the page as possibly destroyed once this returns.
void PlantEditor::finish(std::optional<bool> result) { emit closed(result); }

}  // namespace hvl
