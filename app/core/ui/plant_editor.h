#pragma once

#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/plant.h"
#include "app/research/research_photo.h"
#include "app/ui/photo.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace hvl {

class EditorTextField;
class PlantStorage;
struct EditorSaveOutcome;

namespace ui {
class Chip;
class CollapsibleSection;
}  // namespace ui

// The bytes of an image the user picked, for the store to check. A file that
// is not a plain one (a pipe, a device) or is larger than the store takes is
// refused with the store's size message before anything is read, and no more
// than one byte past the store's limit is ever read. Runs on a worker thread.
std::string readPickedImage(const std::filesystem::path& file);

// The full-page form in which one library entry of any kind (Plant, Disease,
// Insect, Weed) is created or changed, with its photograph panel.
//
// An opener pushes the page and pops it when `closed` arrives: true after a
// save or a deletion, none when the user left by the back control (which every
// opener treats as not saved). For example, from the home screen:
//
//   auto* page = new PlantEditor(storage, entry.copy(), /*isEdit=*/true, {},
//                                [=] { return editUnlockedTest(); },
//                                [=] { return photoDeletionTest(); });
//   connect(page, &PlantEditor::closed, this, [=](std::optional<bool>) { pop(page); refresh(); });
//
// Inputs are fixed for the life of the page; the given entry (`inputPlant`)
// is never changed: the page works on its copy `plant`. `pendingPhotos` are
// research photographs stored only when the entry is saved; each save takes
// the pending list as it stands when the save starts. `editUnlocked` is asked,
// on the UI thread, before every Edit Mode action of the page; without it the
// page makes no Edit Mode check of its own and shows no photograph management
// controls. `photoDeletionAvailable` tells whether single photographs may be
// deleted now (absent: never). Store calls run off the UI thread; the page may
// be destroyed at any time, and late results are then dropped.
class PlantEditor : public QWidget {
  Q_OBJECT

 public:
  using Check = std::function<bool()>;

  PlantEditor(PlantStorage& storage, Plant plant, bool isEdit, std::vector<ResearchPhoto> pendingPhotos = {},
              Check editUnlocked = {}, Check photoDeletionAvailable = {}, QWidget* parent = nullptr);
  ~PlantEditor() override;

  // Inputs.
  PlantStorage& storage;
  const Plant inputPlant;
  const bool isEdit;
  const std::vector<ResearchPhoto> pendingPhotos;
  const Check editUnlocked;
  const Check photoDeletionAvailable;

  // Page state (working copy, form and flags).
  Plant plant;
  std::vector<ResearchPhoto> pending;
  std::map<int, EditorTextField*> _fieldControllers;
  std::map<std::string, EditorTextField*> _otherControllers;
  bool _saving = false;
  // Set once the entry is in the library: from the start when isEdit, after
  // the first save otherwise. A later save is then an "edit" and never a second
  // "create", whatever happened after the entry was written.
  bool _stored = false;

  // Photograph panel state.
  std::vector<Photo> _photos;
  std::set<std::string> _primaryPhotoIds;
  bool _loadingPhotos = true;
  bool _photoLoadFailed = false;
  int _photoLoadGeneration = 0;
  bool _managingPhoto = false;
  bool _attachingPhoto = false;

  bool busy() const { return _saving || _managingPhoto || _attachingPhoto; }
  bool _canManagePhotos() const;
  bool _photoDeletionAvailable() const;

  // Form and saving.
  void save();
  void autoFill();
  void deleteEntry();
  void back();

  // Photograph panel.
  void _reloadEditorPhotos(std::function<void()> then = {});
  // `check` runs on the UI thread just before the operation; what it throws fails the operation.
  void _managePhoto(std::function<void(PlantStorage&)> operation, std::function<void()> check = {});
  void _moveEditorPhoto(const Photo& photo, int delta);
  void _selectEditorPrimary(const Photo& photo);
  void _requestEditorPhotoDeletion(const Photo& photo);
  void _openEditorPhotoViewer(const Photo& photo);
  void attach(const std::string& category);
  void findOnline(const std::string& category);
  void exclude(int pendingIndex);

  // What a "View photograph" button opens: the category's caption, its
  // photographs in display order, the primary ids, the chosen id and the file
  // of each photograph. None set: the shared gallery viewer (showPhotoGallery).
  using PhotoViewer = std::function<void(QWidget* context, const QString& title, const std::vector<Photo>& photos,
                                         const std::set<std::string>& primaryIds, const std::string& selectedId,
                                         std::function<std::string(const Photo&)> fileOf)>;
  static void setPhotoViewer(PhotoViewer viewer);

  // The caption of a photo category for this entry's kind (the key itself when there is none).
  QString categoryCaption(const std::string& category) const;
  // The section of one photo category ("editor-category-" + key).
  ui::CollapsibleSection* categorySection(const std::string& category) const;
  EditorTextField* field(int n) const;
  EditorTextField* otherField(const std::string& key) const;

 signals:
  void closed(std::optional<bool> result);

 private:
  void buildPage();
  void buildKindFields(QVBoxLayout* layout);
  void buildPlantSections(QVBoxLayout* layout);
  void buildTraits(QVBoxLayout* layout);
  void buildPhotoPanel(QVBoxLayout* layout);
  bool validate();
  void copyFormIntoPlant();
  void updateTitle();
  void updateBusy();
  void updateTraitTitles();
  void setTrait(const std::string& group, const std::string& value, bool selected);
  void redrawPhotos();
  void redrawPending();
  QWidget* _editorPhotoCard(const Photo& photo, int number, int count);
  void decodePendingThumbnails();
  void finishSave(EditorSaveOutcome outcome);
  void finishAttach();
  void finish(std::optional<bool> result);

  QLabel* _title = nullptr;
  QToolButton* _backButton = nullptr;
  QToolButton* _saveAction = nullptr;
  QPushButton* _saveEntry = nullptr;
  QPushButton* _deleteEntry = nullptr;
  QPushButton* _autoFill = nullptr;
  std::map<std::string, ui::CollapsibleSection*> _traitSections;
  std::map<std::string, std::vector<ui::Chip*>> _traitChips;
  bool _settingChips = false;

  QWidget* _pendingArea = nullptr;
  QVBoxLayout* _pendingLayout = nullptr;
  QProgressBar* _photosLoading = nullptr;
  QWidget* _photoFailure = nullptr;
  std::map<std::string, ui::CollapsibleSection*> _categorySections;
  std::map<std::string, QPushButton*> _findOnline;
  std::map<std::string, QPushButton*> _addPhoto;
  std::map<std::string, QWidget*> _categoryCards;
  std::map<std::string, ui::DecodedPhoto> _thumbnails;         // photo id -> decoded at 220 wide
  std::map<std::string, ui::DecodedPhoto> _pendingThumbnails;  // file path -> decoded
};

}  // namespace hvl
