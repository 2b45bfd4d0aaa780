#pragma once

#include <QHash>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <QPointer>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/library_sort.h"
#include "app/core/plant.h"
#include "app/core/ui/home_shell.h"

class QLabel;
class QLineEdit;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace hvl {

// An entry's primary whole-plant photograph and its file.
struct LibraryPhoto {
  Photo photo;
  QString file;
};

// What the Library tab needs of the home screen. All run on the UI thread.
struct LibraryTabHooks {
  // The current generation of entries and their index.
  std::function<HomeEntries()> entries;
  // The thumbnail photograph of an entry; none when it has none.
  std::function<std::optional<LibraryPhoto>(const Plant& entry)> thumbnailOf;
  // A row was chosen.
  std::function<void(const Plant& entry)> openDetail;
  // The add button: the add view in place of the list.
  std::function<void()> enterAddMode;
};

// Thumbnails decoded at 144 pixels wide off the UI thread, kept by photo id
// (with its file and time, so a replaced file is decoded again).
class ThumbnailCache : public QObject {
  Q_OBJECT

 public:
  explicit ThumbnailCache(QObject* parent = nullptr) : QObject(parent) {}
  // The decoded picture, a null pixmap for a file that cannot be loaded, or
  // none while it is being decoded (ready() follows).
  std::optional<QPixmap> get(const Photo& photo, const QString& file);
  int pending() const { return _pending; }
  // What a picture is cached under: its photo, time and file.
  static QString keyOf(const Photo& photo, const QString& file);

 signals:
  void ready(const QString& key);

 private:
  QHash<QString, QPixmap> _done;
  QHash<QString, bool> _running;
  int _pending = 0;
};

// A 60 x 60 rounded square: the entry's primary whole-plant photograph
// cropped to fill, or a plant placeholder. Refilled in place when its row is
// reused for another entry.
class LibraryThumbnail : public QWidget {
  Q_OBJECT

 public:
  LibraryThumbnail(ThumbnailCache* cache, QWidget* parent = nullptr);
  // None: the placeholder.
  void setPhoto(const std::optional<LibraryPhoto>& photo);
  bool showsPhoto() const { return !_picture.isNull(); }
  QSize pictureSize() const { return _picture.size(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ThumbnailCache* _cache;
  std::optional<LibraryPhoto> _photo;
  QPixmap _picture;
  QString _key;  // of the picture awaited or shown; empty for the placeholder
};

class LibrarySlot;

// The Library tab: the search row, the count line and the grouped list of the
// entries, laid out wide (a table under group headings) from 740 logical
// pixels on, else as cards of collapsible sections. Rows are made as they
// come near the visible part of the list (a screenful at a time), so a redraw
// costs what is shown, not the library's size; and a redraw refills the rows
// already made (each a LibrarySlot) with the new list's entries rather than
// making new ones, hiding those left over and deleting them a page at a time
// on later turns of the event loop.
class LibraryTab : public QWidget {
  Q_OBJECT

 public:
  static constexpr int wideBreakpoint = 740;
  // Rows made but not shown that are kept to be refilled by the next redraws.
  static constexpr int spareRows = 240;

  LibraryTab(LibraryTabHooks hooks, QWidget* parent = nullptr);
  ~LibraryTab() override;

  // Redraws the list from the entries and the search text.
  void rebuild();
  bool isWide() const { return _wide; }
  ThumbnailCache* thumbnails() const { return _cache; }
  // Section states by key, as the user left them.
  const std::map<QString, bool>& sectionStates() const { return _sectionOpen; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // A row still to be shown, with the headings that go above it (wide).
  struct PendingItem {
    const Plant* entry = nullptr;
    QString groupHeading;
    QString subgroupHeading;
  };
  // The rows of one layout, in order, from `insertAt` on. They go in pages of
  // a few dozen, so adding some lays out the last page and the list of
  // pages, not every row made so far. `items` point into the entries of the
  // generation the list was made from (_shownGeneration).
  struct Fill {
    QPointer<QWidget> container;
    QVBoxLayout* layout = nullptr;
    int insertAt = 0;
    bool wide = false;
    std::vector<PendingItem> items;
    size_t next = 0;                       // items [0, next) are shown in cells [0, next)
    std::vector<LibrarySlot*> cells;       // made, in order; from `next` on hidden until refilled
    std::vector<QPointer<QWidget>> pages;  // of 48 rows each
  };
  void reset(Fill& fill, std::vector<PendingItem> items);
  // Hides the made rows past the shown ones, at most `pageBudget` whole pages
  // now (false: some are left) and the rest on later turns.
  bool hideLeftovers(Fill& fill, int& pageBudget);
  void hideLeftovers(int pageBudget);
  // Puts a page that hideLeftovers took out back into its place in the layout.
  void attachPage(Fill& fill, size_t page);
  void buildWide(const LibraryListing& listing);
  void buildNarrow(const LibraryListing& listing, const std::string& query);
  struct NarrowGroup;
  // A narrow group's subsections and fills, for the listing it holds now.
  void buildNarrowGroup(NarrowGroup& group, const std::string& query);
  void openEntry(const std::string& id);
  void forEachFill(const std::function<void(Fill&)>& visit);
  bool sectionStartsOpen(const QString& key, const std::string& query) const;
  // Makes up to `budget` rows of the shown fills from `first` on, in order.
  void fillInOrder(size_t first, int budget);
  // A section was opened: rows for these fills of it.
  void shownAgain(const std::vector<Fill*>& fills);
  void makeItems(Fill& fill, int count);
  // After the list has been laid out: more rows where the made ones end
  // within a screenful below the visible part.
  void scheduleFill();
  void fillVisible();
  // Deletes pages of hidden rows beyond the spare ones, a few per turn.
  void scheduleTrim();
  void trimSlice();
  // A new, empty list for the current layout; the replaced one is hidden and
  // deleted a few pages per turn of the event loop.
  void replaceList();
  void discardSlice();

  LibraryTabHooks _hooks;
  QLineEdit* _search;
  QToolButton* _addButton;
  QLabel* _countLine;
  QWidget* _header;
  QScrollArea* _scroll;
  QWidget* _holder;  // the scroll area's widget; holds the shown list
  QWidget* _list = nullptr;
  QLabel* _empty = nullptr;
  ThumbnailCache* _cache;
  std::map<QString, bool> _sectionOpen;
  // The lists of the current layout, kept across redraws: the wide table, or
  // the narrow layout's group cards by group rank.
  Fill _wideFill;
  struct NarrowSubgroup;
  std::map<int, std::unique_ptr<NarrowGroup>> _groups;
  std::vector<Fill*> _fills;  // of the shown list, in list order
  bool _fillScheduled = false;
  bool _trimScheduled = false;
  bool _hideScheduled = false;
  // What the shown list was made from.
  std::string _shownQuery;
  uint64_t _shownGeneration = 0;
  bool _listWide = false;
  std::deque<QPointer<QWidget>> _discarded;
  bool _discarding = false;
  bool _wide = false;
};

}  // namespace hvl
