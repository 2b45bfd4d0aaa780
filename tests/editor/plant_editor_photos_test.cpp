/*
 * Tests how the editor attaches, orders, deletes, views and searches for photographs. Answers for
 * the coming dialogs are queued first, in the order the dialogs will open; a click then starts the
 * action and settle lets the background work end. The outcome is compared in the page's own lists,
 * in its cards and in the library, which have to agree. Edit Mode and permission to delete reach
 * the page as functions, so a test can change either while the page stays open.
 */
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QUrlQuery>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/base/errors.h"
#include "app/core/ui/gallery_viewer.h"
#include "tests/editor/editor_fixture.h"
#include "tests/peers/photo_sources.h"

namespace hvl::test {
namespace {

// Catches the addresses the page hands to the browser.
class UrlCatcher : public QObject {
  Q_OBJECT

 public:
  // Qt calls the handler's slot by its name, so the string must match the slot below. The class
  // needs Q_OBJECT for this, and as it lives in a source file, its moc output is included at the
  // end.
  UrlCatcher() { QDesktopServices::setUrlHandler("https", this, "open"); }
  // The handler is registered for the whole application and would otherwise still name this object
  // after it is gone.
  ~UrlCatcher() override { QDesktopServices::unsetUrlHandler("https"); }
  std::vector<QUrl> urls;

 public slots:
  void open(const QUrl& url) { urls.push_back(url); }
};

// The helpers look at editor, the page currently open, so they go on working after a test opens
// another one. Page order and library order are read separately, since a failed write could leave
// them different.
class EditorPhotos : public EditorFixture {
 protected:
  // The path is captured by value because the answer runs later, when the dialog opens and the
  // caller's variable may be gone.
  static ui::DialogAnswer pick(const std::filesystem::path& file) {
    return ui::DialogAnswer::act([file](QDialog& dialog) {
      // Casting to a reference throws if some other dialog has opened, so an answer given to the
      // wrong dialog cannot pass unnoticed.
      auto& picker = dynamic_cast<QFileDialog&>(dialog);
      picker.selectFile(QString::fromStdString(file.string()));
      dialog.accept();  // QFileDialog's own accept, which checks the file
    });
  }
  // Found by the photograph's id on each call: cards are drawn again when the photographs reload,
  // so a pointer kept from earlier may be stale. The result is null when the photograph has no
  // card.
  QWidget* card(const Photo& photo) {
    return editor->findChild<QWidget*>(QString::fromStdString("editor-photo-" + photo.id()));
  }
  QToolButton* button(const Photo& photo, const char* name) {
    QWidget* c = card(photo);
    // Records the missing card as a failure and carries on, with null as the answer.
    EXPECT_NE(c, nullptr);
    return c ? c->findChild<QToolButton*>(name) : nullptr;
  }
  std::vector<std::string> shownIds(const std::string& category) {
    std::vector<std::string> ids;
    for (const Photo& photo : editor->_photos)
      if (photo.category() == category) ids.push_back(photo.id());
    return ids;
  }
  // Reads the order from the library, bypassing the page. If primary is given, it receives the id
  // of the primary photograph and is left untouched when no row is marked.
  std::vector<std::string> storedOrder(const std::string& plantId, const std::string& category,
                                       std::string* primary = nullptr) {
    std::vector<Photo> photos;
    for (const Photo& photo : storage().photos(plantId))
      if (photo.category() == category) photos.push_back(photo);
    Presentations rows = storage().readPhotoPresentation(photos);
    // Sorted by the stored position, so the result does not depend on the order in which the rows
    // were read.
    std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.display_order < b.display_order; });
    std::vector<std::string> ids;
    for (const auto& row : rows) {
      ids.push_back(row.photo_id);
      if (row.is_primary && primary) *primary = row.photo_id;
    }
    return ids;
  }
  QString headerText(const std::string& category) {
    return find<QToolButton>(QString::fromStdString("editorCategoryHeader-" + category))->text();
  }
};

// Attaching takes two dialogs, the picker and then the citation, so two answers are queued before
// each click.
TEST_F(EditorPhotos, AddedPhotographNeedsACitationAndIsShownInItsStrip) {
  const Plant entry = stored("Cercis canadensis");
  PlantEditor& page = open(entry, true, {}, [] { return true; });
  page.categorySection("leaf")->setExpanded(true);
  EXPECT_EQ(find<QLabel>("editorNoPhotos", find<QWidget>("editorCategoryPhotos-leaf"))->text(),
            "No photographs attached");
  const std::filesystem::path image = downloads / "My Leaf.PNG";
  // The picture is not square and its extension is in capitals; the checks below cover the square
  // thumbnail and the lower-case extension made from them.
  writeFile(image, pngBytes(640, 480));

  // A blank citation stores nothing.
  ui::DialogSeam::answerNext(pick(image));
  // Only blanks are typed, which must count as no citation at all.
  ui::DialogSeam::answerNext(ui::DialogAnswer::text("   "));
  find<QPushButton>("editorAddPhoto-leaf")->click();
  EXPECT_TRUE(settle());
  EXPECT_EQ(notices(), (std::vector<QString>{"User-added photographs require a citation."}));
  EXPECT_TRUE(storage().photos(entry.id).empty());

  ui::DialogSeam::answerNext(pick(image));
  ui::DialogSeam::answerNext(ui::DialogAnswer::text("  Photo by Jane Doe "));
  find<QPushButton>("editorAddPhoto-leaf")->click();
  // Both conditions are needed: the photograph may already be listed while the page is still
  // finishing its work.
  ASSERT_TRUE(waitUntil([&] { return page._photos.size() == 1 && !page.busy(); }));
  const std::vector<Photo> photos = storage().photos(entry.id);
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(photos[0].category(), "leaf");
  EXPECT_EQ(photos[0].credit(), "Photo by Jane Doe");
  EXPECT_EQ(photos[0].source(), "");
  // The stored name is 32 characters followed by the extension, so nothing of "My Leaf" is kept.
  EXPECT_EQ(photos[0].file_name().substr(32), ".png");
  EXPECT_EQ(ui::DialogSeam::opened().back().title, "Photo citation / source");

  QWidget* shown = card(photos[0]);
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(find<QWidget>("editorCategoryPhotos-leaf")->isAncestorOf(shown));
  EXPECT_EQ(find<QLabel>("photoNumber", shown)->text(), "Photograph 1");
  EXPECT_EQ(find<QLabel>("photoCredit", shown)->text(), "Photo by Jane Doe");
  // The first photograph of a category becomes primary without anyone choosing it.
  EXPECT_NE(shown->findChild<QWidget*>("photoPrimaryMark"), nullptr);
  EXPECT_FALSE(find<QLabel>("photoThumbnail", shown)->property("broken").toBool());
  EXPECT_EQ(find<QLabel>("photoThumbnail", shown)->pixmap().size(), QSize(76, 76));
  EXPECT_EQ(headerText("leaf"), "Leaves\n1 photographs attached");
}

// A WebP (as the research sources send them) shows as a picture, stored or
// pending; a file this Qt cannot decode shows a placeholder naming its type.
TEST_F(EditorPhotos, WebpShowsAndAnUndecodablePhotographNamesItsType) {
  const Plant entry = stored("Asimina triloba");
  const Photo webp = storage().addPhoto(entry, "leaf", peers::makeWebp(320, 240, 7), "webp", "");
  const Photo heic = storage().addPhoto(entry, "leaf", photographBytes(30, "JPG"), "jpg", "");
  // The stored file is replaced behind the library's back. Its name still says jpg, so the label
  // HEIC can only come from reading the bytes.
  writeFile(storage().photoFile(heic), heicBytes());
  ResearchPhoto pendingWebp = researchPhoto("flower", "Asimina_flower");
  // The file and its extension are changed together so that the pending record matches the WebP
  // written below.
  pendingWebp.file = downloads.path() / "Asimina_flower.webp";
  pendingWebp.extension = "webp";
  writeFile(pendingWebp.file, peers::makeWebp(320, 240, 11));
  ResearchPhoto pendingHeic = researchPhoto("fruit", "Asimina_fruit");
  writeFile(pendingHeic.file, heicBytes());
  open(entry, true, {pendingWebp, pendingHeic}, [] { return true; });

  auto thumbnail = [&](QWidget* card, const char* name) { return card ? card->findChild<QLabel*>(name) : nullptr; };
  // Thumbnails are loaded after the page opens, and the labels are looked up again on each try
  // because the cards may have been redrawn meanwhile.
  ASSERT_TRUE(waitUntil([&] {
    QLabel* stored = thumbnail(card(webp), "photoThumbnail");
    QLabel* pending = thumbnail(find<QWidget>("editor-pending-0"), "pendingThumbnail");
    return stored && pending && !stored->property("broken").toBool() && !pending->property("broken").toBool();
  }));
  for (QLabel* label :
       {thumbnail(card(heic), "photoThumbnail"), thumbnail(find<QWidget>("editor-pending-1"), "pendingThumbnail")}) {
    // A missing label has to stop the test here, as the lines below use it.
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->property("broken").toBool());
    EXPECT_EQ(label->property("placeholderType").toString(), "HEIC");
    EXPECT_EQ(label->toolTip(), "HEIC image — cannot be shown here");
    EXPECT_EQ(label->pixmap().size(), label->size());  // the framed placeholder, not the small icon
  }
}

// The picker offers only what the store keeps and this Qt can show.
TEST_F(EditorPhotos, ThePickerOffersOnlyTypesThatCanBeShown) {
  const Plant entry = stored("Liriodendron tulipifera");
  open(entry, true, {}, [] { return true; });
  QStringList filters;
  ui::DialogSeam::answerNext(ui::DialogAnswer::act([&](QDialog& dialog) {
    // The filters are noted while the picker is open, and it is then rejected so that no citation
    // prompt follows.
    filters = dynamic_cast<QFileDialog&>(dialog).nameFilters();
    dialog.reject();
  }));
  find<QPushButton>("editorAddPhoto-whole")->click();
  EXPECT_TRUE(settle());
  // The list has one entry, so there is no choice that shows all files. This only guides the user;
  // a typed name can still pick another type, as the next test does.
  EXPECT_EQ(filters, QStringList{"Images (*.jpg *.jpeg *.png *.webp)"});
}

TEST_F(EditorPhotos, RefusedOrImpossibleAttachmentsStoreNothing) {
  const std::filesystem::path gif = downloads / "leaf.gif";
  writeFile(gif, "GIF89a not really");
  // A new entry never opens the picker.
  open(newEntry(), false, {}, [] { return true; });
  // A photograph needs a stored entry to belong to, so an entry that is still new gets the notice
  // before any dialog opens.
  find<QPushButton>("editorAddPhoto-whole")->click();
  EXPECT_TRUE(settle());
  EXPECT_EQ(notices(), (std::vector<QString>{"Save this new plant first; then use Edit to attach photographs."}));
  EXPECT_TRUE(ui::DialogSeam::opened().empty());

  const Plant entry = stored("Liriodendron tulipifera");
  bool unlocked = true;
  open(entry, true, {}, [&] { return unlocked; });
  // The file is picked by name in spite of the filter, so the refusal has to come from the check
  // made after both dialogs.
  ui::DialogSeam::answerNext(pick(gif));
  ui::DialogSeam::answerNext(ui::DialogAnswer::text("Me"));
  find<QPushButton>("editorAddPhoto-whole")->click();
  EXPECT_TRUE(settle());
  // Only this one notice is expected, without the earlier one, so each check has to stay next to
  // the action it belongs to.
  EXPECT_EQ(notices(), (std::vector<QString>{"Unable to attach image: Use JPG, PNG or WebP images."}));

  // The page stays open while Edit Mode ends, which shows that the state is asked for at the click
  // and not remembered from opening.
  unlocked = false;
  find<QPushButton>("editorAddPhoto-whole")->click();
  EXPECT_TRUE(settle());
  EXPECT_EQ(notices(), (std::vector<QString>{"Edit Mode has expired."}));
  EXPECT_TRUE(storage().photos(entry.id).empty());
  EXPECT_EQ(ui::DialogSeam::unanswered(), 0);
}

// A typed name can pick a pipe, and a huge file must not be read whole:
// both are refused with the store's message before anything is read.
TEST_F(EditorPhotos, APipeOrAnOversizedFileIsRefusedBeforeItIsRead) {
  // Opening a pipe for reading waits until someone writes to it, so a page that simply opened this
  // file would hang. The ordinary extension gives no hint of what it is.
  const std::filesystem::path pipe = downloads / "camera.jpg";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::filesystem::path huge = downloads / "huge.jpg";
  {
    std::ofstream sparse(huge, std::ios::binary);
    sparse.seekp(std::streamoff(PlantStorage::kMaxPhotoBytes));
    sparse.put('\0');  // 26,214,401 bytes, almost none of them on disk
  }
  ASSERT_EQ(std::filesystem::file_size(huge), PlantStorage::kMaxPhotoBytes + 1);
  const Plant entry = stored("Magnolia virginiana");
  open(entry, true, {}, [] { return true; });
  for (const std::filesystem::path& file : {pipe, huge}) {
    ui::DialogSeam::answerNext(pick(file));
    ui::DialogSeam::answerNext(ui::DialogAnswer::text("Me"));
    find<QPushButton>("editorAddPhoto-flower")->click();
    // The outcome is kept and not asserted yet, because the pipe has to be released first. Opening
    // it for writing without blocking fails at once when nobody is reading, so in the good case
    // there is nothing to close.
    const bool settled = settle();
    // A reader stuck on the pipe is let go, so a failure here cannot hang the run.
    if (const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0) ::close(writer);
    ASSERT_TRUE(settled) << file;
    EXPECT_EQ(notices(), (std::vector<QString>{"Unable to attach image: Photograph must be between 1 byte "
                                               "and 25 MB."}))
        << file;
  }
  EXPECT_TRUE(storage().photos(entry.id).empty());
}

TEST(PickedImage, IsReadWholeUpToTheStoresLimit) {
  TempDir folder;
  const std::filesystem::path limit = folder / "limit.png";
  {
    std::ofstream sparse(limit, std::ios::binary);
    // Seeking to one byte before the limit and writing one byte gives a file of exactly the limit,
    // the largest size still accepted. The refused file in the test above is one byte longer.
    sparse.seekp(std::streamoff(PlantStorage::kMaxPhotoBytes - 1));
    sparse.put('x');
  }
  const std::string bytes = readPickedImage(limit);
  EXPECT_EQ(bytes.size(), PlantStorage::kMaxPhotoBytes);
  // The rest of the file reads as zeros, so finding the x at the end shows that the read reached
  // the last byte and did not merely return a buffer of the right size.
  EXPECT_EQ(bytes.back(), 'x');
  writeFile(folder / "small.png", "PNG bytes");
  EXPECT_EQ(readPickedImage(folder / "small.png"), "PNG bytes");
  // A file that cannot be found and a path that is not a regular file throw different types, so a
  // caller can tell the two apart.
  EXPECT_THROW(readPickedImage(folder / "absent.png"), FileSystemError);
  EXPECT_THROW(readPickedImage(folder.path()), StateError);
}

// The folder is chosen each time the picker opens. The same page is therefore used twice, with
// Pictures created in between.
TEST_F(EditorPhotos, PickerOpensInThePicturesFolderOrAtHome) {
  const Plant entry = stored("Ilex opaca");
  open(entry, true, {}, [] { return true; });
  QString shown;
  // Builds a new answer for each opening. The dialog writes into shown by reference, so shown has
  // to outlive both clicks.
  auto lookAndCancel = [&shown] {
    return ui::DialogAnswer::act([&shown](QDialog& dialog) {
      shown = dynamic_cast<QFileDialog&>(dialog).directory().absolutePath();
      dialog.reject();
    });
  };
  const QString home = QDir::homePath();
  // The first half depends on the folder being absent; if it were there already, the fallback to
  // the home folder would go untested.
  ASSERT_FALSE(QFileInfo(home + "/Pictures").exists());
  ui::DialogSeam::answerNext(lookAndCancel());
  find<QPushButton>("editorAddPhoto-leaf")->click();
  EXPECT_TRUE(settle());
  EXPECT_EQ(shown.toStdString(), QDir(home).absolutePath().toStdString());

  ASSERT_TRUE(QDir(home).mkdir("Pictures"));
  ui::DialogSeam::answerNext(lookAndCancel());
  find<QPushButton>("editorAddPhoto-leaf")->click();
  EXPECT_TRUE(settle());
  EXPECT_EQ(shown.toStdString(), QDir(home + "/Pictures").absolutePath().toStdString());
}

TEST_F(EditorPhotos, ReorderAndPrimaryChoiceArePersistedThroughTheStore) {
  const Plant entry = stored("Hamamelis virginiana");
  // One photograph has a credit, one only a source and one neither, so each form of attribution
  // text appears on some card.
  const Photo a = storedPhoto(entry, "flower", "Ann", "", 10);
  const Photo b = storedPhoto(entry, "flower", "", "https://source.example/b", 80);
  const Photo c = storedPhoto(entry, "flower", "", "", 160);
  PlantEditor& page = open(entry, true, {}, [] { return true; });
  page.categorySection("flower")->setExpanded(true);
  ASSERT_EQ(shownIds("flower"), (std::vector<std::string>{a.id(), b.id(), c.id()}));
  // The photographs at the two ends cannot move further out. The first is also primary by default,
  // so its own choice button is off.
  EXPECT_FALSE(button(a, "movePhotographEarlier")->isEnabled());
  EXPECT_TRUE(button(a, "movePhotographLater")->isEnabled());
  EXPECT_FALSE(button(c, "movePhotographLater")->isEnabled());
  EXPECT_FALSE(button(a, "primaryPhotograph")->isEnabled());
  EXPECT_EQ(button(a, "primaryPhotograph")->toolTip(), "Primary photograph");
  EXPECT_EQ(button(b, "primaryPhotograph")->toolTip(), "Set as primary photograph");
  EXPECT_EQ(button(b, "primaryPhotograph")->accessibleName(), "Set as primary photograph");
  EXPECT_EQ(find<QLabel>("photoSource", card(b))->text(), "https://source.example/b");
  EXPECT_EQ(find<QLabel>("photoAttributionMissing", card(c))->text(), "Attribution not recorded");

  button(a, "movePhotographLater")->click();
  // Read straight after the click: the page marks itself as managing at once, while the change to
  // the library is finished in settle.
  EXPECT_TRUE(page._managingPhoto);
  ASSERT_TRUE(settle());
  EXPECT_EQ(storedOrder(entry.id, "flower"), (std::vector<std::string>{b.id(), a.id(), c.id()}));
  EXPECT_EQ(shownIds("flower"), (std::vector<std::string>{b.id(), a.id(), c.id()}));
  // The number follows the position, so the moved photograph goes from 1 to 2 and does not keep
  // its old one.
  EXPECT_EQ(find<QLabel>("photoNumber", card(a))->text(), "Photograph 2");

  // Choosing the primary photograph must not reorder the strip. It is last here and has to be last
  // still when the page is opened again below.
  button(c, "primaryPhotograph")->click();
  ASSERT_TRUE(settle());
  std::string primary;
  storedOrder(entry.id, "flower", &primary);
  EXPECT_EQ(primary, c.id());
  EXPECT_EQ(page._primaryPhotoIds, (std::set<std::string>{c.id()}));
  EXPECT_FALSE(button(c, "primaryPhotograph")->isEnabled());
  EXPECT_NE(card(c)->findChild<QWidget*>("photoPrimaryMark"), nullptr);
  EXPECT_EQ(card(a)->findChild<QWidget*>("photoPrimaryMark"), nullptr);

  // A fresh page reads the same order back from the library.
  open(entry, true, {}, [] { return true; });
  EXPECT_EQ(shownIds("flower"), (std::vector<std::string>{b.id(), a.id(), c.id()}));
  EXPECT_EQ(editor->_primaryPhotoIds, (std::set<std::string>{c.id()}));
}

TEST_F(EditorPhotos, ManagementFollowsEditModeAndTheOpener) {
  const Plant entry = stored("Itea virginica");
  const Photo a = storedPhoto(entry, "whole");
  const Photo b = storedPhoto(entry, "whole");
  bool unlocked = true;
  PlantEditor& page = open(entry, true, {}, [&] { return unlocked; });
  EXPECT_NE(page.findChild<QWidget*>("editorPhotosNote"), nullptr);
  unlocked = false;
  // Called directly, as if a button drawn while Edit Mode was active were used after it ended. The
  // method has to check for itself and not trust that the button was allowed.
  page._moveEditorPhoto(a, +1);
  EXPECT_EQ(notices(), (std::vector<QString>{"Photograph management requires active Edit Mode."}));
  EXPECT_EQ(storedOrder(entry.id, "whole"), (std::vector<std::string>{a.id(), b.id()}));

  // Opened without an Edit Mode test (research or audit): no management at all.
  open(entry, true);
  EXPECT_EQ(editor->findChild<QWidget*>("editorPhotosNote"), nullptr);
  ASSERT_NE(card(a), nullptr);
  EXPECT_EQ(card(a)->findChild<QToolButton*>("primaryPhotograph"), nullptr);
  // Looking at photographs needs no Edit Mode, so this button stays when the management buttons
  // are gone.
  EXPECT_NE(card(a)->findChild<QPushButton*>("viewPhotograph"), nullptr);
}

// Goes through deletion not being available, being cancelled and being confirmed, in that order,
// on the same two photographs.
TEST_F(EditorPhotos, DeletionNeedsSyncAndAConfirmation) {
  const Plant entry = stored("Fothergilla major");
  const Photo a = storedPhoto(entry, "leaf");
  const Photo b = storedPhoto(entry, "leaf");
  bool deletable = false;
  PlantEditor& page = open(
      entry, true, {}, [] { return true; }, [&] { return deletable; });
  EXPECT_EQ(button(a, "deletePhotograph")->toolTip(), "Deletion unavailable until sync is supported");
  // The button still answers a click while deletion is unavailable, and opens a dialog that
  // explains why, without deleting.
  button(a, "deletePhotograph")->click();
  ASSERT_EQ(ui::DialogSeam::opened().size(), 1u);
  EXPECT_EQ(ui::DialogSeam::opened()[0].title, "Photograph deletion unavailable");
  EXPECT_TRUE(settle());
  EXPECT_EQ(storage().photos(entry.id).size(), 2u);

  deletable = true;
  // The cards were drawn with the earlier answer, so the photographs are loaded again to draw them
  // with the new one.
  page._reloadEditorPhotos();
  ASSERT_TRUE(settle());
  EXPECT_EQ(button(a, "deletePhotograph")->toolTip(), "Delete photograph");
  ui::DialogSeam::answerNext(ui::DialogAnswer::cancel());
  button(a, "deletePhotograph")->click();
  EXPECT_EQ(ui::DialogSeam::opened().back().title, "Delete photograph?");
  EXPECT_TRUE(settle());
  EXPECT_EQ(storage().photos(entry.id).size(), 2u);

  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  button(a, "deletePhotograph")->click();
  ASSERT_TRUE(settle());
  const std::vector<Photo> left = storage().photos(entry.id);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id(), b.id());
  EXPECT_EQ(shownIds("leaf"), (std::vector<std::string>{b.id()}));
  // The deleted photograph was the primary one, and the one left takes over the mark without being
  // chosen.
  EXPECT_EQ(page._primaryPhotoIds, (std::set<std::string>{b.id()}));
  EXPECT_TRUE(notices().empty());
}

// Photographs found by research wait beside the form and enter the library only when the entry is
// saved. Excluding one removes it from the waiting list and does not touch its file.
TEST_F(EditorPhotos, PendingResearchPhotographIsSavedWithTheEntryUnlessExcluded) {
  Plant draft = newEntry();
  draft.setField(2, "Asimina triloba");
  ResearchPhoto leaf = researchPhoto("leaf", "Asimina_leaf");
  // Neither author nor rights are known for this one, and the credit stored further down is then
  // the single word Unknown.
  leaf.author = ResearchPhoto::kUnknownAuthor;
  leaf.license = "Rights not specified";
  const ResearchPhoto flower = researchPhoto("flower", "Asimina_flower");
  // The pending cards are numbered in the order given here, so the leaf is card 0 and the flower
  // card 1.
  PlantEditor& page = open(draft, false, {leaf, flower});
  EXPECT_TRUE(find<QWidget>("editorPending")->isVisible());
  EXPECT_EQ(headerText("leaf"), "Leaves\n0 photographs attached (AI images pending)");
  EXPECT_EQ(headerText("flower"), "Flowers\n0 photographs attached (AI images pending)");
  QWidget* second = find<QWidget>("editor-pending-1");
  EXPECT_EQ(find<QLabel>("pendingCaption", second)->text(), "Flowers");
  EXPECT_EQ(find<QLabel>("pendingAttribution", second)->text(),
            "Source: https://commons.example/wiki/File:Asimina_flower\nRights: CC BY-SA 4.0");
  auto* exclude = find<QToolButton>("excludePendingPhoto", second);
  EXPECT_EQ(exclude->toolTip(), "Exclude this image");
  EXPECT_EQ(exclude->accessibleName(), "Exclude this image");
  ASSERT_TRUE(waitUntil([&] {
    return !find<QLabel>("pendingThumbnail", find<QWidget>("editor-pending-0"))->property("broken").toBool();
  }));

  // The cards were drawn again with their thumbnails.
  find<QToolButton>("excludePendingPhoto", find<QWidget>("editor-pending-1"))->click();
  // Lets the removal of the old cards take effect before the test checks that card 1 is gone.
  QApplication::processEvents();
  EXPECT_EQ(page.pending, (std::vector<ResearchPhoto>{leaf}));
  EXPECT_EQ(headerText("flower"), "Flowers\n0 photographs attached");
  EXPECT_EQ(page.findChild<QWidget*>("editor-pending-1"), nullptr);

  find<QPushButton>("editorSaveEntry")->click();
  ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
  EXPECT_EQ(results, (std::vector<std::optional<bool>>{true}));
  EXPECT_TRUE(notices().empty());
  const std::vector<Photo> photos = storage().photos(draft.id);
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(photos[0].category(), "leaf");
  EXPECT_EQ(photos[0].credit(), "Unknown");
  EXPECT_EQ(photos[0].source(), leaf.pageUrl);
  // The contents are compared byte for byte, so the picture has to be stored as it was found and
  // not encoded again.
  EXPECT_EQ(readFile(storage().photoFile(photos[0])), readFile(leaf.file));
  // The excluded file stays where the search left it.
  EXPECT_TRUE(std::filesystem::exists(flower.file));
  // The order matters: the entry is created first, and the photograph is then added to it.
  EXPECT_EQ(auditEvents(draft.id), (std::vector<std::string>{"create", "photo-add:leaf"}));
}

// The viewer receives only the photographs of the chosen one's category. The clicked flower is
// third of all and has index 2 there, but second among the flowers, so the viewer has to report 1.
TEST_F(EditorPhotos, ViewerOpensOnTheChosenPhotographOfItsCategory) {
  const Plant entry = stored("Aesculus pavia", "Plant");
  storedPhoto(entry, "whole");
  storedPhoto(entry, "flower");
  const Photo second = storedPhoto(entry, "flower");
  open(entry, true);
  int index = -1;
  // The viewer runs inside the click, so index is set by the time the click returns and no wait is
  // needed.
  ui::DialogSeam::answerNext(ui::DialogAnswer::act([&](QDialog& dialog) {
    auto& viewer = dynamic_cast<PhotoGalleryViewer&>(dialog);
    index = viewer.index();
    dialog.reject();
  }));
  find<QPushButton>("viewPhotograph", card(second))->click();
  ASSERT_EQ(ui::DialogSeam::opened().size(), 1u);
  EXPECT_EQ(ui::DialogSeam::opened()[0].objectName, "photoGalleryViewer");
  EXPECT_EQ(ui::DialogSeam::opened()[0].title, "Flowers");
  EXPECT_EQ(index, 1);  // the second of the two flowers, not the whole-plant photograph
}

TEST_F(EditorPhotos, FailedLoadShowsRetryAndNoManagement) {
  const Plant entry = stored("Clethra alnifolia");
  storedPhoto(entry, "leaf");
  // With the library closed, the photographs cannot be read. The page can still be opened because
  // it is given the entry itself.
  storage().close();
  PlantEditor& page = open(entry, true, {}, [] { return true; });
  // Checked without a wait, so this depends on open returning only after the first load has ended.
  EXPECT_TRUE(page._photoLoadFailed);
  EXPECT_TRUE(find<QWidget>("editorPhotosFailure")->isVisible());
  EXPECT_FALSE(find<QWidget>("editorPhotosLoading")->isVisible());
  EXPECT_FALSE(page._canManagePhotos());
  // A failed load must leave the strip empty; showing the text for no photographs would claim
  // something the page does not know.
  EXPECT_EQ(find<QWidget>("editorCategoryPhotos-leaf")->findChildren<QWidget*>().size(), 0);
  find<QPushButton>("editorPhotosRetry")->click();
  EXPECT_TRUE(find<QWidget>("editorPhotosFailure")->isVisible());  // until the new load has finished
  ASSERT_TRUE(settle());
  // Each load gets its own number: opening the page was 1 and the retry is 2. The library is still
  // closed, so the second one fails as well.
  EXPECT_EQ(page._photoLoadGeneration, 2);
  EXPECT_TRUE(page._photoLoadFailed);
}

TEST_F(EditorPhotos, FindOnlineSearchesTheTypedNameOrTheStoredOne) {
  // Set up before the first click; without it the addresses would go to the real browser of the
  // machine running the test.
  UrlCatcher catcher;
  Plant entry = stored("Rhus typhina", "Plant");
  open(entry, true, {}, [] { return true; });
  // A name field holding only blanks falls back to the name the entry was stored with, which is
  // what the first search is expected to use.
  field(2)->setText("  ");
  find<QPushButton>("editorFindOnline-bark_stem")->click();
  // A typed name wins over the stored one even though it was never saved. Its plus sign and spaces
  // have to come through the address unchanged.
  field(2)->setText("Rhus glabra + hybrid");
  find<QPushButton>("editorFindOnline-fruit")->click();
  ASSERT_EQ(catcher.urls.size(), 2u);
  for (const QUrl& url : catcher.urls) {
    EXPECT_EQ(url.scheme(), "https");
    EXPECT_EQ(url.path(), "/search");
    EXPECT_EQ(QUrlQuery(url).queryItemValue("tbm"), "isch");
  }
  // The search text is the name followed by the category's shown label, so bark_stem turns into
  // "Bark / stems" and the key itself never appears.
  EXPECT_EQ(QUrlQuery(catcher.urls[0]).queryItemValue("q", QUrl::FullyDecoded), "Rhus typhina Bark / stems");
  EXPECT_EQ(QUrlQuery(catcher.urls[1]).queryItemValue("q", QUrl::FullyDecoded), "Rhus glabra + hybrid Fruit");
}

}  // namespace
}  // namespace hvl::test

#include "plant_editor_photos_test.moc"
